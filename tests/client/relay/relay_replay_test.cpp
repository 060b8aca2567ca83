/*
 * Replays kept writes against the fake peer and checks what is left in the queue, what the peer
 * received and which refusal was recorded. A pass sends rows oldest first; accepted writes and
 * those refused with a 404 or 409 leave the queue, while a missing session, a dead link or a 503
 * leaves the rows in place. Rows are inserted directly or arrive through the local API while the
 * peer fails. The final test runs the repeating task instead of single passes.
 */
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/relay/relay_peer_support.h"
#include "client/store.h"
#include "support/runtime.h"

namespace kestrav {
namespace {

using namespace std::chrono_literals;
using test::run_async;
using testing::FakeAnswer;
using testing::FakeCop;
using testing::RawResponse;
using testing::RelayPeerTest;

class RelayReplayTest : public RelayPeerTest {
 protected:
  // Goes straight to the store, past the forwarding route, so a row can be queued while the peer
  // is up or no session is open.
  void keep(std::string method, std::string path, std::string body = "{}") {
    Result<void> stored = run_async([&] {
      return insert_relay_write(state().db_pool, method, path, "application/json", body);
    });
    // A fatal failure returns from this helper only; the calling test is marked as failed but
    // carries on.
    ASSERT_TRUE(stored.ok());
  }
  Result<void> pass() {
    return run_async([&] { return replay_relay_outbox(state()); });
  }
  std::optional<std::string> last_reject() {
    auto value = run_async([&] { return get_meta(state().db_pool, "relay_last_reject"); });
    // nullopt stands both for a refusal that was never stored and for a failed read.
    return value.ok() ? *value : std::nullopt;
  }
  std::vector<std::string> sent_targets() {
    std::vector<std::string> targets;
    for (const auto& r : peer().requests()) targets.push_back(r.method + " " + r.target);
    return targets;
  }
};

// With nothing to send, the missing session does not matter; the next test shows the same pass
// failing once a row exists.
TEST_F(RelayReplayTest, AnEmptyQueueSucceedsWithoutASession) { EXPECT_TRUE(pass().ok()); }

TEST_F(RelayReplayTest, WithoutASessionEveryRowStays) {
  keep("POST", "/api/v1/zones");
  Result<void> result = pass();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().chain(), "aucune session ouverte");
  EXPECT_EQ(pending(), 1);
}

TEST_F(RelayReplayTest, AcceptedAndRefusedWritesLeaveTheQueueInOrder) {
  sign_in();
  // The middle answer refuses n=2. The pass must drop that row and still send n=3, or one bad
  // write would block those behind it.
  peer().route("POST", "/api/v1/zones",
               {FakeAnswer{201, "{}"}, FakeAnswer{404, "Zone inconnue\r\nligne 2", "text/plain"},
                FakeAnswer{201, "{}"}});
  keep("POST", "/api/v1/zones?n=1");
  keep("POST", "/api/v1/zones?n=2");
  keep("POST", "/api/v1/zones?n=3");
  EXPECT_TRUE(pass().ok());
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(sent_targets(),
            (std::vector<std::string>{"POST /api/v1/zones?n=1", "POST /api/v1/zones?n=2",
                                      "POST /api/v1/zones?n=3"}));
  // The stored refusal keeps the line break of the server's text, whereas the log line below has
  // it removed: "inconnue", CR, LF, "ligne 2" becomes "inconnueligne 2".
  EXPECT_EQ(last_reject(), "POST /api/v1/zones?n=2 refusée (404) : Zone inconnue\r\nligne 2");
  // The log line is one line, and never carries the token.
  test::LogCapture& log = testing::relay_log();
  EXPECT_EQ(log.matching("Saisie hors ligne transmise : POST /api/v1/zones?n=").size(), 2u);
  std::vector<std::string> refused = log.matching(
      "Saisie hors ligne refusée (404 Not Found) : POST /api/v1/zones?n=2 Zone inconnueligne 2");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("WARN"), std::string::npos);
  EXPECT_TRUE(log.matching(testing::kToken).empty());
}

TEST_F(RelayReplayTest, AServerErrorStopsThePassAndNewWritesQueueBehind) {
  sign_in();
  // The single answer serves repeatedly: the pass below gets it, and so does the replay set off by
  // the page's write.
  peer().route("POST", "/api/v1/missions", {FakeAnswer{503, "maintenance"}});
  keep("POST", "/api/v1/missions", R"({"n":1})");
  keep("POST", "/api/v1/missions", R"({"n":2})");
  Result<void> result = pass();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().chain(), "serveur COP en erreur (503 Service Unavailable)");
  EXPECT_EQ(pending(), 2);
  // The page's next write replays first, finds the server failing, and is kept behind the two.
  peer().clear();
  RawResponse kept = api().post_json("/api/v1/missions", R"({"n":3})");
  EXPECT_EQ(kept.status, 202);
  EXPECT_EQ(pending(), 3);
  // One request, carrying n=1: the replay stopped at the first row, and n=3 was not sent ahead of
  // older writes.
  ASSERT_EQ(peer().requests().size(), 1u);
  EXPECT_EQ(peer().requests()[0].body, R"({"n":1})");
  // A server error is no refusal: the rows stay for a later pass and nothing is recorded against
  // them.
  EXPECT_EQ(last_reject(), std::nullopt);
}

TEST_F(RelayReplayTest, ARefusalIsCutTo300CharactersAndMadeValidText) {
  std::string accents;
  for (int i = 0; i < 1000; ++i) accents += "é";
  // The limit counts characters, not bytes: 300 times the two bytes of "é" make 600.
  EXPECT_EQ(relay_refusal_text(accents).size(), 600u);
  // The literal is split because "b" is a hex digit and would be read as part of the escape. The
  // lone byte FF is replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(relay_refusal_text(std::string("a\xff"
                                           "b",
                                           3)),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(relay_refusal_text(""), "");
  // Exactly 300 characters in 301 bytes: a cut at 300 bytes would split the last one.
  EXPECT_EQ(relay_refusal_text(std::string(299, 'x') + "é"), std::string(299, 'x') + "é");

  sign_in();
  peer().route("DELETE", "/api/v1/zones/Z1", {FakeAnswer{409, "", ""}});
  keep("DELETE", "/api/v1/zones/Z1", "");
  EXPECT_TRUE(pass().ok());
  // An empty answer still leaves a full record of method, path and status, with nothing after the
  // colon.
  EXPECT_EQ(last_reject(), "DELETE /api/v1/zones/Z1 refusée (409) : ");
}

TEST_F(RelayReplayTest, TheTaskDeliversAKeptWriteOnceTheLinkIsBack) {
  sign_in();
  peer().route("POST", "/api/v1/zones", {FakeAnswer{201, R"({"id":"Z9"})"}});
  peer().down();
  RawResponse kept = api().post_json("/api/v1/zones", R"({"id":"Z9"})");
  EXPECT_EQ(kept.status, 202);
  EXPECT_EQ(api().get("/api/relay/status").body, R"({"last_reject":null,"pending":1})");

  test::Runtime runtime;
  boost::asio::co_spawn(runtime.executor(),
                        replay_relay_outbox_task(clone_app_state(state()), 50ms),
                        boost::asio::detached);
  // Time for about four rounds at 50 ms; a failed round must neither lose the write nor end the
  // task.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pending(), 1);  // passes fail while the peer is down
  // Cleared before the peer comes back, since clearing afterwards could wipe out the delivery
  // counted below.
  peer().clear();
  peer().up();
  EXPECT_TRUE(FakeCop::wait_until([&] { return pending() == 0; }));
  // Gives the task further rounds after the delivery, to show that the write is not sent twice.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(peer().requests().size(), 1u);
  EXPECT_EQ(api().get("/api/relay/status").body, R"({"last_reject":null,"pending":0})");
}

}  // namespace
}  // namespace kestrav
