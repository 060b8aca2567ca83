/*
 * Tests how the client reports its session and acting user, fetches the server's channel list and
 * words a JSON error. State is built on a store in a temporary folder, and a login is imitated by
 * writing the account record directly, after which the readers must reflect it. The channel list
 * comes from a fake server that is given its answer first and then asked what it received.
 */
#include "client/account.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/net/https_client.h"
#include "client/net/peer_client_support.h"
#include "client/net/tls.h"
#include "client/state.h"
#include "client/store_test_support.h"
#include "fake_cop/fake_cop.h"

namespace kestrav {
namespace {

// The state of a station whose configured callsign is given; dir holds its store.
AppState state_with(const test::TempDir& dir, std::string callsign) {
  ClientConfig config = default_client_config();
  config.callsign = std::move(callsign);
  // The store must be open before the state can be built on it. EXPECT is used because ASSERT
  // returns without a value and so cannot stand in a function that returns one.
  Result<DbPool> pool = test::run_async([&] { return open_store(dir / "kestrav-client.db"); });
  EXPECT_TRUE(pool.ok());
  Result<AppState> state =
      test::run_async([&] { return build_app_state(dir / "kestrav-client.json", config, *pool); });
  EXPECT_TRUE(state.ok());
  return std::move(state).value();
}

TEST(CurrentSession, NothingBeforeALoginThenACopyThatOutlivesAReplacement) {
  // Declared before the state so that it is destroyed after it, as the store's file lies in this
  // folder.
  test::TempDir dir;
  AppState state = state_with(dir, "ALPHA");
  EXPECT_FALSE(current_session(state).has_value());

  // A handle with a control block of its own: the count shows who shares the one client.
  std::shared_ptr<HttpsClient> http(static_cast<HttpsClient*>(nullptr), [](HttpsClient*) {});
  state.account_state->write([&](AccountState& account) {
    account.session = OpenSession{"https://cop.example", "tok-1", http};
  });
  // Taken before the second write, so the copy must keep tok-1 while the account moves on to
  // tok-2.
  std::optional<OpenSession> copy = current_session(state);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->base_url, "https://cop.example");
  EXPECT_EQ(copy->token, "tok-1");
  EXPECT_EQ(http.use_count(), 3);  // this test, the account state and the copy

  state.account_state->write([&](AccountState& account) {
    account.session = OpenSession{"https://cop.example", "tok-2", nullptr};
  });
  EXPECT_EQ(copy->token, "tok-1");
  EXPECT_EQ(copy->http, http);
  EXPECT_EQ(current_session(state)->token, "tok-2");
}

TEST(FetchChatChannels, ListsTheServersChannelsOrFailsWhole) {
  testing::FakeCop peer;
  OpenSession session{peer.https_url(), "tok-1", testing::peer_client(peer)};

  const std::string one =
      R"({"id":"GENERAL","name":"Général","member_ids":["U1","U2"],"created_by":"U1",)"
      R"("created_at":"2025-03-01T08:30:00.250Z","topic":"ignored"})";
  const std::string two =
      R"({"id":"OPS","name":"Ops","member_ids":[],"created_by":"U2","created_at":"2025-03-01T08:30:00Z"})";
  const std::string no_author =
      R"({"id":"X","name":"X","member_ids":[],"created_at":"2025-03-01T08:30:00Z"})";

  struct Accepted {
    const char* name;
    std::string body;
    std::vector<std::string> ids;
  };
  const Accepted accepted[] = {
      {"two channels in order, unknown member ignored",
       "[" + one + "," + two + "]",
       {"GENERAL", "OPS"}},
      {"empty list", "[]", {}},
      {"blanks around the array", " \r\n\t[" + two + "]\n ", {"OPS"}},
  };
  for (const Accepted& c : accepted) {
    SCOPED_TRACE(c.name);
    // Forgets the requests of the case before, or the count of one below would fail from the
    // second case on.
    peer.clear();
    peer.route("GET", "/api/v1/chat/channels", {{.status = 200, .body = c.body}});
    auto channels = test::run_async([&] { return fetch_chat_channels(session); });
    ASSERT_TRUE(channels.ok()) << channels.error().chain();
    std::vector<std::string> ids;
    for (const ChatChannel& channel : *channels) ids.push_back(channel.id);
    EXPECT_EQ(ids, c.ids);
    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/v1/chat/channels");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-1");
  }

  struct Refused {
    const char* name;
    testing::FakeAnswer answer;
    std::string message;
    bool has_cause;
  };
  // The status is judged before the body, so a 401 with a valid [] is still refused. On a 200, one
  // bad channel fails the whole list, and text after the array does too. Decoding failures carry a
  // cause and status refusals do not. 599 has no standard reason phrase, hence the fallback text.
  const Refused refused[] = {
      {"401",
       {.status = 401, .body = "[]"},
       "Canaux refusés par le serveur (401 Unauthorized)",
       false},
      {"500", {.status = 500}, "Canaux refusés par le serveur (500 Internal Server Error)", false},
      {"unlisted status",
       {.status = 599},
       "Canaux refusés par le serveur (599 <unknown status code>)",
       false},
      {"a channel without its author",
       {.status = 200, .body = "[" + one + "," + no_author + "]"},
       "error decoding response body",
       true},
      {"text after the array",
       {.status = 200, .body = "[] x"},
       "error decoding response body",
       true},
      {"not an array", {.status = 200, .body = one}, "error decoding response body", true},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    peer.route("GET", "/api/v1/chat/channels", {c.answer});
    auto channels = test::run_async([&] { return fetch_chat_channels(session); });
    ASSERT_FALSE(channels.ok());
    EXPECT_EQ(channels.error().message(), c.message);
    EXPECT_EQ(channels.error().cause() != nullptr, c.has_cause);
  }

  // Comes last, since the server is gone after this. A failed connection must not read as a
  // refusal by the server, so just the start of the message is checked and the rest left open.
  peer.down();
  auto unreachable = test::run_async([&] { return fetch_chat_channels(session); });
  ASSERT_FALSE(unreachable.ok());
  EXPECT_FALSE(unreachable.error().message().starts_with("Canaux refusés"));
}

TEST(CurrentActor, NamesTheSignedInUserOrTheConfiguredCallsign) {
  struct Case {
    const char* name;
    bool signed_in;
    std::optional<std::string> callsign;
    std::string display_name;
    UserRole role;
    Actor expected;
  };
  // Once someone is signed in, the configured ALPHA is out of play: a non-empty callsign wins,
  // then the display name, and with neither the name is empty. The first row has the supervisor
  // role, yet its flag must stay false because no user is stored.
  const std::vector<Case> cases = {
      {"nobody signed in", false, {}, "", UserRole::supervisor, {"ALPHA", false}},
      {"user's callsign", true, "VIGIE", "Vigie", UserRole::unit, {"VIGIE", false}},
      {"empty callsign gives the display name", true, "", "Vigie", UserRole::osc, {"Vigie", false}},
      {"no callsign gives the display name", true, {}, "Vigie", UserRole::unit, {"Vigie", false}},
      {"a blank callsign is used untrimmed", true, " ", "Vigie", UserRole::unit, {" ", false}},
      {"nothing to name", true, {}, "", UserRole::unit, {"", false}},
      {"supervisor", true, "CHEF", "Chef", UserRole::supervisor, {"CHEF", true}},
  };
  test::TempDir dir;
  AppState state = state_with(dir, "ALPHA");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.account_state->write([&](AccountState& account) {
      // The cases share one state, so the user of the case before must go first; the early return
      // then leaves nobody signed in.
      account.user.reset();
      if (!c.signed_in) return;
      UserProfile user;
      user.callsign = c.callsign;
      user.display_name = c.display_name;
      user.role = c.role;
      account.user = user;
    });
    EXPECT_EQ(current_actor(state), c.expected);
  }
}

TEST(CurrentActor, EmptyConfiguredCallsignBeforeLogin) {
  test::TempDir dir;
  // With neither a user nor a configured callsign the name is empty; no substitute is made up.
  EXPECT_EQ(current_actor(state_with(dir, "")), (Actor{"", false}));
}

TEST(JsonError, WritesOneEscapedErrorMember) {
  HttpResponse response = json_error(403, "x \"y\"\n");
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(response.header("Content-Type").value_or(""), "application/json");
  // In the raw string the backslashes are literal: the inner quotes and the line feed must leave
  // as two-character escapes, not as raw bytes.
  EXPECT_EQ(response.body, R"({"error":"x \"y\"\n"})");
}

}  // namespace
}  // namespace kestrav
