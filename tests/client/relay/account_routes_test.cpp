/*
 * Drives the account and avatar routes of the local API while a fake server behind it gives
 * scripted answers. A test usually signs in, queues answers for a server path, calls the API, then
 * checks the reply, the requests the server recorded and the account left in the shared state.
 * Queued answers are used up in order, one for each request. Two tests switch the account from a
 * second thread while a request is still open, to show that a late answer is not stored under the
 * new account.
 */
#include "client/relay/account_routes.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "client/relay/relay_peer_support.h"

namespace kestrav {
namespace {

using testing::FakeAnswer;
using testing::RawResponse;
using testing::RelayPeerTest;

// The "extra" field is there to be lost: the expected output below is the same list without it,
// which shows that channels are parsed and written again, not passed through as text.
constexpr std::string_view kChannels =
    R"([{"id":"C1","name":"Général","member_ids":["U1"],"created_by":"U1",)"
    R"("created_at":"2025-03-01T08:30:00.250Z","extra":1}])";
constexpr std::string_view kChannelsWritten =
    R"([{"id":"C1","name":"Général","member_ids":["U1"],"created_by":"U1",)"
    R"("created_at":"2025-03-01T08:30:00.250Z"}])";

class AccountRoutesTest : public RelayPeerTest {
 protected:
  std::string stored_user_id() {
    return state().account_state->read(
        [](const AccountState& a) { return a.user ? a.user->id : std::string("none"); });
  }
  // Having no user and having a user without an avatar both read as nullopt; a test that must tell
  // them apart also checks the stored id.
  std::optional<std::string> stored_avatar() {
    return state().account_state->read(
        [](const AccountState& a) { return a.user ? a.user->avatar : std::nullopt; });
  }
};

TEST_F(AccountRoutesTest, BeforeAnyLoginNothingIsAskedOfTheServer) {
  RawResponse answer = api().get("/api/account");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  EXPECT_EQ(answer.body, R"({"user":null,"channels":[]})");
  EXPECT_TRUE(peer().requests().empty());
}

TEST_F(AccountRoutesTest, TheChannelsAreRefreshedWhileASessionIsHeld) {
  sign_in();
  peer().route(
      "GET", "/api/v1/chat/channels",
      {FakeAnswer{200, std::string(kChannels)}, FakeAnswer{401, "{}"}, FakeAnswer{200, "[]"}});
  // The qualified call is required, because inside its own initializer the name user already means
  // this string. The profile is written with the program's own function, so the test fixes where
  // it stands in the answer and not its format.
  const std::string user = user_profile_to_json(this->user());
  EXPECT_EQ(api().get("/api/account").body,
            R"({"user":)" + user + R"(,"channels":)" + std::string(kChannelsWritten) + "}");
  // One read of the account costs exactly one request to the server. The check also guards the
  // index on the next line.
  ASSERT_EQ(peer().requests().size(), 1u);
  EXPECT_EQ(peer().requests()[0].header("Authorization"), "Bearer tok-relay");
  // A refusal leaves the list; an empty answer empties it.
  EXPECT_EQ(api().get("/api/account").body,
            R"({"user":)" + user + R"(,"channels":)" + std::string(kChannelsWritten) + "}");
  EXPECT_EQ(api().get("/api/account").body, R"({"user":)" + user + R"(,"channels":[]})");
}

TEST_F(AccountRoutesTest, ChannelsFetchedForAPreviousAccountAreNotStored) {
  sign_in("U1");
  peer().route("GET", "/api/v1/chat/channels",
               {FakeAnswer{200, std::string(kChannels), "application/json", {}, 1.0}});
  std::thread switcher([&] {
    // The account changes once the request is with the server, whose answer takes 1 s.
    EXPECT_TRUE(testing::FakeCop::wait_until([&] { return peer().requests().size() == 1; }));
    // Emptying the list here is what gives the last check its meaning: only the late list fetched
    // for U1 could fill it again.
    state().account_state->write([&](AccountState& a) {
      a.user = user("U2");
      a.channels.clear();
    });
  });
  // This call stays blocked for the server's one second while the other thread switches accounts.
  // Its answer must describe the account held at the end, U2, and not the one that started the
  // request.
  RawResponse answer = api().get("/api/account");
  switcher.join();
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find(R"("id":"U2")"), std::string::npos);
  EXPECT_NE(answer.body.find(R"("channels":[])"), std::string::npos) << answer.body;
}

TEST_F(AccountRoutesTest, AvatarRefusals) {
  // Not JSON: refused by the request reader before anything else, signed in or not.
  EXPECT_EQ(api().request("POST", "/api/v1/profiles/U1/avatar", "text/plain", "{}").status, 415);
  // Still signed out, broken JSON gives 400 while the well-formed body after it gives 503, so the
  // body is parsed before the session is looked at.
  EXPECT_EQ(api().post_json("/api/v1/profiles/U1/avatar", "{").status, 400);
  RawResponse offline = api().post_json("/api/v1/profiles/U1/avatar", R"({"avatar":null})");
  EXPECT_EQ(offline.status, 503);
  EXPECT_EQ(offline.body, R"({"error":"Liaison COP hors ligne : photo non modifiable."})");

  sign_in("U1");
  // "u1" differs from the signed-in id by case alone, so ids have to be compared exactly.
  for (const char* id : {"U2", "u1"}) {
    SCOPED_TRACE(id);
    RawResponse foreign =
        api().post_json(std::string("/api/v1/profiles/") + id + "/avatar", R"({"avatar":null})");
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.body, R"({"error":"Seule la photo du compte connecté est modifiable."})");
  }
  // Every refusal so far was decided locally, without a request to the server.
  EXPECT_TRUE(peer().requests().empty());

  std::string lacking_created_at = testing::fake_profile_json("U1", "alice");
  // Renames one required key and leaves the JSON valid. The 12 is the length of the key with its
  // two quotes: 10 characters plus 2.
  lacking_created_at.replace(lacking_created_at.find("\"created_at\""), 12, "\"created_on\"");
  // The first answer is a refusal whose text is not JSON: the relay reports the status and leaves
  // that text out. The second is a 200 that cannot be read as a profile, which also becomes a 502,
  // naming the absent field.
  peer().route("POST", "/api/v1/profiles/U1/avatar",
               {FakeAnswer{413, "trop grand"}, FakeAnswer{200, lacking_created_at}});
  RawResponse too_large = api().post_json("/api/v1/profiles/U1/avatar", R"({"avatar":"data:x"})");
  EXPECT_EQ(too_large.status, 502);
  // The delimiter j is needed because the message itself contains a closing parenthesis followed
  // by a quote.
  EXPECT_EQ(too_large.body,
            R"j({"error":"Image refusée par le serveur (413 Payload Too Large)"})j");
  RawResponse unreadable = api().post_json("/api/v1/profiles/U1/avatar", R"({"avatar":"data:x"})");
  EXPECT_EQ(unreadable.status, 502);
  EXPECT_NE(unreadable.body.find("created_at"), std::string::npos) << unreadable.body;

  peer().down();
  // The wording of a connection failure is not fixed here, so only the shape of the error object
  // is checked.
  RawResponse down = api().post_json("/api/v1/profiles/U1/avatar", R"({"avatar":"data:x"})");
  EXPECT_EQ(down.status, 502);
  EXPECT_TRUE(down.body.starts_with(R"({"error":")")) << down.body;
  peer().up();
  // None of the failed uploads may touch the stored profile.
  EXPECT_EQ(stored_avatar(), std::nullopt);
}

TEST_F(AccountRoutesTest, AnAcceptedAvatarIsStoredAndAnsweredWithSortedKeys) {
  // The space and the slash force escaping: the id travels as "U%201%2Fx", is matched decoded
  // against the signed-in account, and must reach the server escaped. A bare slash would split it
  // into two path segments.
  sign_in("U 1/x");
  std::string returned = testing::fake_profile_json("U 1/x", "alice");
  // Inserts before the last character, the closing brace, so the avatar becomes the object's last
  // member.
  returned.insert(returned.size() - 1, R"(,"avatar":"data:image/jpeg;base64,AA")");
  peer().route("POST", "/api/v1/profiles/*", {FakeAnswer{200, returned}});
  RawResponse answer = api().post_json("/api/v1/profiles/U%201%2Fx/avatar",
                                       R"({"b":1,"avatar":{"z":[{"y":1,"x":2}],"a":null},"b":3})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  std::vector<testing::RecordedRequest> seen = peer().requests();
  ASSERT_EQ(seen.size(), 1u);
  const testing::RecordedRequest& sent = seen[0];
  EXPECT_EQ(sent.target, "/api/v1/profiles/U%201%2Fx/avatar");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Authorization"), "Bearer tok-relay");
  // Keys are sorted at every depth, including objects inside arrays: {"y":1,"x":2} becomes
  // {"x":2,"y":1}. Of the two "b" members the later one wins, so 3 is sent and 1 is dropped.
  EXPECT_EQ(sent.body, R"({"avatar":{"a":null,"z":[{"x":2,"y":1}]},"b":3})");

  // The answer lists the profile's keys in ascending order.
  const std::array<std::string_view, 11> keys = {
      R"("avatar")", R"("callsign")",   R"("created_at")",  R"("display_name")",
      R"("email")",  R"("id")",         R"("last_active")", R"("preferences")",
      R"("role")",   R"("station_id")", R"("username")"};
  // Each key has to be found beyond the one before it. Starting from 0 works because the opening
  // brace puts the first key at 1.
  std::size_t at = 0;
  for (std::string_view key : keys) {
    std::size_t found = answer.body.find(key);
    if (found == std::string::npos) continue;  // absent optional texts are left out
    EXPECT_GT(found, at) << key;
    at = found;
  }
  EXPECT_NE(answer.body.find(R"("preferences":{"active_labels")"), std::string::npos);
  EXPECT_EQ(stored_avatar(), "data:image/jpeg;base64,AA");
  // No channel answer is queued in this test, and the account reply must carry the stored avatar
  // all the same.
  EXPECT_NE(api().get("/api/account").body.find(R"("avatar":"data:image/jpeg;base64,AA")"),
            std::string::npos);
}

TEST_F(AccountRoutesTest, AnAvatarAnsweredAfterAnAccountSwitchIsNotStored) {
  sign_in("U1");
  std::string returned = testing::fake_profile_json("U1", "alice");
  returned.insert(returned.size() - 1, R"(,"avatar":"data:new")");
  peer().route("POST", "/api/v1/profiles/U1/avatar",
               {FakeAnswer{200, returned, "application/json", {}, 1.0}});
  std::thread switcher([&] {
    // The account changes once the request is with the server, whose answer takes 1 s.
    EXPECT_TRUE(testing::FakeCop::wait_until([&] { return peer().requests().size() == 1; }));
    state().account_state->write([&](AccountState& a) { a.user = user("U2"); });
  });
  RawResponse answer = api().post_json("/api/v1/profiles/U1/avatar", R"({"avatar":"data:new"})");
  switcher.join();
  // The server accepted the upload, so the caller still gets 200. The returned profile belongs to
  // U1 while the state now holds U2, so neither the user nor the avatar may change.
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(stored_user_id(), "U2");
  EXPECT_EQ(stored_avatar(), std::nullopt);
}

}  // namespace
}  // namespace kestrav
