/*
 * Sends real local HTTP requests through the relay and compares what the page gets back, what the
 * fake peer recorded and what the local SQLite store holds. A typical test signs in, gives the
 * peer its answers, sends through the local API, then reads the peer's requests, relay_cache or
 * the count of kept writes. Reads fall back on a stored copy when the peer is down; writes of some
 * families are queued with a 202 and others refused with a 503. The peer is shared by the suite
 * while the station is new for each test, so a test that takes the peer down must bring it up
 * again.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "client/relay/relay_peer_support.h"
#include "client/store.h"

namespace kestrav {
namespace {

using test::run_async;
using testing::FakeAnswer;
using testing::FakeCop;
using testing::RawResponse;
using testing::RecordedRequest;
using testing::RelayPeerTest;

// Adds raw requests with chosen headers and a direct look at the cache table, so that assertions
// on rows do not rest on the relay's own store functions.
class RelayForwardTest : public RelayPeerTest {
 protected:
  // One request with extra header lines, as the page (or anything on the machine) may send.
  RawResponse send(std::string_view method, std::string_view target,
                   std::vector<std::string> headers, std::string_view body = {}) {
    // Only the header vector is owned here and moved on; method, target and body are views that
    // must stay valid until the call returns.
    return testing::local_request(api().port(), method, target, std::move(headers), body);
  }

  RawResponse head(std::string_view target) {
    return testing::local_request(api().port(), "HEAD", target);
  }

  int64_t cache_rows() {
    // A separate read-only connection to the file the station is using. The 5000 ms busy timeout
    // waits for a lock held by the station instead of failing at once.
    SQLite::Database db(api().dir() / "kestrav-client.db", SQLite::OPEN_READONLY, 5000);
    return db.execAndGet("SELECT COUNT(*) FROM relay_cache").getInt64();
  }
};

TEST_F(RelayForwardTest, EachPatternIsForwardedWithItsMethodOnlyTheTokenAndTheContentType) {
  sign_in();
  struct Case {
    const char* method;
    const char* target;
    const char* route;  // the peer's route for it
  };
  // The size is written out: a number larger than the list would leave trailing cases with null
  // pointers, from which no std::string can be built below.
  const std::array<Case, 13> cases = {{
      {"GET", "/api/v1/tracks/T1/photos", "/api/v1/tracks/T1/photos"},
      {"DELETE", "/api/v1/tracks/T1/photos/P%201", "/api/v1/tracks/T1/photos/*"},
      {"GET", "/api/v1/photos/P1/full?size=2", "/api/v1/photos/*"},
      {"POST", "/api/v1/missions", "/api/v1/missions"},
      {"PUT", "/api/v1/missions/M1?notify=1", "/api/v1/missions/*"},
      {"PATCH", "/api/v1/zones", "/api/v1/zones"},
      {"DELETE", "/api/v1/zones/Z1", "/api/v1/zones/*"},
      {"GET", "/api/v1/landmarks", "/api/v1/landmarks"},
      {"POST", "/api/v1/landmarks/L1/verify", "/api/v1/landmarks/*"},
      {"GET", "/api/v1/weather/grid?min_lat=1&max_lat=2", "/api/v1/weather/*"},
      {"GET", "/api/v1/profiles", "/api/v1/profiles"},
      {"OPTIONS", "/api/v1/bubbles", "/api/v1/bubbles"},
      {"PURGE", "/api/v1/bubbles/B1", "/api/v1/bubbles/*"},
  }};
  for (const Case& c : cases) {
    peer().route(c.method, c.route, {FakeAnswer{200, R"({"ok":true})"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Drops the requests of earlier cases, so that seen[0] belongs to this one. The routes set
    // above survive it, otherwise the second case would already go unanswered.
    peer().clear();
    // The page's own bearer token must be replaced by the session's, and X-Page and Cookie must be
    // dropped. The body goes along with every method, GET and DELETE included.
    RawResponse answer = send(c.method, c.target,
                              {"Content-Type: application/json; charset=utf-8",
                               "Authorization: Bearer page-token", "X-Page: 1", "Cookie: a=b"},
                              R"({"x":1})");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"ok":true})");
    std::vector<RecordedRequest> seen = peer().requests();
    // Fatal on purpose: with no recorded request, seen[0] below would read past the end of the
    // vector.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    // Compared in its escaped form: "P%201" must arrive as "P%201", neither decoded to a space nor
    // escaped again to "P%25201".
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + std::string(testing::kToken));
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(seen[0].header("X-Page"), std::nullopt);
    EXPECT_EQ(seen[0].header("Cookie"), std::nullopt);
    EXPECT_EQ(seen[0].body, R"({"x":1})");
  }
}

TEST_F(RelayForwardTest, PathsOutsideTheRelayedFamiliesAndRefusedOnesNeverReachThePeer) {
  sign_in();
  // A catch-all answer for GET: a path let through by mistake would show up as a 200 to the page
  // and as a recorded request.
  peer().route("GET", "/*", {FakeAnswer{200, "{}"}});
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // "zonesx" shows that a family name must match a whole segment. The dot cases cover plain and
  // escaped forms: "/api/v1/zones/%2e%2e/%2E%2E/admin" decodes to "/api/v1/zones/../../admin",
  // which resolves to "/api/admin", outside the family. The last two targets do belong to relayed
  // families, so their 405 comes from the method alone.
  const std::array<Case, 12> cases = {{
      {"GET", "/api/v1/profiles/U1", 404},
      {"GET", "/api/v1/tracks/T1", 404},
      {"POST", "/api/v1/tracks/T1/photo", 404},
      {"GET", "/api/v1/zonesx", 404},
      {"GET", "/api/v2/zones", 404},
      {"GET", "/api/v1/zones/../../admin", 404},
      {"GET", "/api/v1/zones/%2e%2e/%2E%2E/admin", 404},
      {"GET", "/api/v1/photos/..%2F..%2Fadmin", 404},
      {"GET", "/api/v1/weather/a%5c..%5cadmin", 404},
      {"DELETE", "/api/v1/zones/./Z1", 404},
      {"TRACE", "/api/v1/zones", 405},
      {"CONNECT", "/api/v1/missions", 405},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(send(c.method, c.target, {}).status, c.status);
  }
  // Checked once after the loop, because nothing clears the record in between. The refused POST,
  // DELETE, TRACE and CONNECT must not end up in the queue either.
  EXPECT_TRUE(peer().requests().empty());
  EXPECT_EQ(pending(), 0);
}

TEST_F(RelayForwardTest, TheServersStatusesAndBodiesPassThrough) {
  sign_in();
  // One route with six answers, used up in this order, one per request. The table below has to
  // keep the same order.
  peer().route("GET", "/api/v1/zones",
               {FakeAnswer{201, "created", "text/plain; charset=utf-8"},
                FakeAnswer{404, R"({"error":"absent"})"}, FakeAnswer{500, "panne"},
                FakeAnswer{204, "", ""}, FakeAnswer{200, "bytes", ""},
                FakeAnswer{302, "", "", {{"Location", "https://127.0.0.1:1/elsewhere"}}}});
  struct Case {
    int status;
    const char* content_type;
    const char* body;
  };
  // Row by row what the page must see. The 404 and 500 answers, set up without a type, arrive as
  // application/json; those with an empty type arrive as application/octet-stream.
  const std::array<Case, 6> cases = {{
      {201, "text/plain; charset=utf-8", "created"},
      {404, "application/json", R"({"error":"absent"})"},
      {500, "application/json", "panne"},
      {204, "application/octet-stream", ""},
      {200, "application/octet-stream", "bytes"},
      {302, "application/octet-stream", ""},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    RawResponse answer = api().get("/api/v1/zones");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header("Content-Type"), c.content_type);
    EXPECT_EQ(answer.body, c.body);
    // This header marks a stored copy. Even the final 302 must come without it, although the
    // request before it got a 200 for the same target.
    EXPECT_EQ(answer.header("x-kestrav-cache"), std::nullopt);
    EXPECT_EQ(answer.header("Location"), std::nullopt);
  }
  // No redirect was followed: one request per page request.
  EXPECT_EQ(peer().requests().size(), cases.size());
}

TEST_F(RelayForwardTest, SuccessfulReadsAreCopiedAndServedWhenThePeerIsDown) {
  sign_in();
  peer().route("GET", "/api/v1/zones", {FakeAnswer{200, R"([{"id":"Z1"}])"}});
  peer().route("GET", "/api/v1/missions", {FakeAnswer{404, "{}"}});
  peer().route("GET", "/api/v1/weather/grid",
               {FakeAnswer{200, "grid-1"}, FakeAnswer{200, "grid-2"}});
  EXPECT_EQ(api().get("/api/v1/zones").status, 200);
  EXPECT_EQ(api().get("/api/v1/missions?status=open").status, 404);
  // The order of the two grid requests matters: min_lat=2 is fetched last, so its copy is the
  // newest one when the peer goes down.
  EXPECT_EQ(api().get("/api/v1/weather/grid?min_lat=1").body, "grid-1");
  EXPECT_EQ(api().get("/api/v1/weather/grid?min_lat=2").body, "grid-2");
  // Zones plus two grids: the query is part of the key, so the two grid requests fill two rows.
  EXPECT_EQ(cache_rows(), 3);  // the 404 is not kept

  peer().down();
  RawResponse zones = api().get("/api/v1/zones");
  EXPECT_EQ(zones.status, 200);
  EXPECT_EQ(zones.body, R"([{"id":"Z1"}])");
  EXPECT_EQ(zones.header("Content-Type"), "application/json");
  // Fatal because the next line dereferences the header. Its value is a time, by which the page
  // can tell how old the copy is.
  ASSERT_TRUE(zones.header("x-kestrav-cache").has_value());
  EXPECT_TRUE(parse_time(*zones.header("x-kestrav-cache")).ok());
  // Another grid query gets the newest grid; other keys are compared whole.
  EXPECT_EQ(api().get("/api/v1/weather/grid?min_lat=9").body, "grid-2");
  // A copy of "/api/v1/zones" exists, but it must not stand in for the filtered list, so the
  // answer is a 503.
  RawResponse other = api().get("/api/v1/zones?bubble=B1");
  EXPECT_EQ(other.status, 503);
  EXPECT_TRUE(
      other.body.starts_with(R"j({"error":"Liaison COP hors ligne et aucune copie locale ()j"))
      << other.body;
  // The live 404 left no copy behind, so the same request now gets a 503 and not the old refusal.
  RawResponse missions = api().get("/api/v1/missions?status=open");
  EXPECT_EQ(missions.status, 503);
  // The next test of the suite uses this same peer and would find it down.
  peer().up();
}

// The answer is kept under the target the server answered: raw bytes above 0x7F and a "#" go out
// escaped, and the same request finds the copy once the server is down.
TEST_F(RelayForwardTest, AnAnswerIsKeptUnderTheTargetAsSent) {
  peer().reset();  // no earlier test's route for these paths
  sign_in();
  peer().route("GET", "/api/v1/zones/*", {FakeAnswer{200, R"({"id":"Zé#1"})"}});
  // The bytes C3 A9 become "%C3%A9" and "#" becomes "%23", in the path as in the query, while "?"
  // and "=" stay. In the literal, the "#" also ends the hex escape; a hex digit there would be
  // read as part of it.
  const std::string sent = "/api/v1/zones/Z\xc3\xa9#1?q=\xc3\xa9#";
  const std::string as_sent = "/api/v1/zones/Z%C3%A9%231?q=%C3%A9%23";
  RawResponse live = api().get(sent);
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, R"({"id":"Zé#1"})");
  std::vector<RecordedRequest> asked = peer().requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, as_sent);
  // Looks the copy up under the escaped target directly in the store, so a key kept in raw form
  // would be caught here.
  auto kept = run_async([&] { return cached_relay_answer(state().db_pool, as_sent); });
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(kept->has_value());

  peer().down();
  // Asks again in the raw form: the lookup has to escape the target just as the store step did, or
  // it would miss the row.
  RawResponse copy = api().get(sent);
  EXPECT_EQ(copy.status, 200);
  EXPECT_EQ(copy.body, R"({"id":"Zé#1"})");
  EXPECT_TRUE(copy.header("x-kestrav-cache").has_value());
  peer().up();
}

TEST_F(RelayForwardTest, AnAnswerIsSentEvenWhenItsCopyCannotBeWritten) {
  sign_in();
  peer().route("GET", "/api/v1/landmarks", {FakeAnswer{200, "[]"}});
  {
    // The inner block closes this connection before the request is sent. Dropping the table makes
    // the write of the copy fail while the forward itself still works.
    SQLite::Database db(api().dir() / "kestrav-client.db", SQLite::OPEN_READWRITE, 5000);
    db.exec("DROP TABLE relay_cache");
  }
  RawResponse answer = api().get("/api/v1/landmarks?bbox=1");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "[]");
  // The log is cleared before each test, so the single line comes from this request. It names the
  // whole target with its query.
  EXPECT_EQ(testing::relay_log()
                .matching("Cache du relais COP non écrit (/api/v1/landmarks?bbox=1) : ")
                .size(),
            1u);
}

TEST_F(RelayForwardTest, HeadIsForwardedAndAnsweredWithoutABody) {
  sign_in();
  // The peer is given a body on purpose, to show that none of it reaches the page.
  peer().route("HEAD", "/api/v1/zones", {FakeAnswer{200, "[1,2]"}});
  RawResponse answer = head("/api/v1/zones");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "");
  std::vector<testing::RecordedRequest> seen = peer().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "HEAD");
  // Copies are looked up by target without a method, so one kept from a HEAD could later be
  // served, empty, to a GET.
  EXPECT_EQ(cache_rows(), 0);
}

TEST_F(RelayForwardTest, The501stKeyPrunesTheOldestCopy) {
  sign_in();
  {
    SQLite::Database db(api().dir() / "kestrav-client.db", SQLite::OPEN_READWRITE, 5000);
    // One transaction for the 500 rows saves a commit per row; leaving the block without commit()
    // would roll them back.
    SQLite::Transaction tx(db);
    SQLite::Statement insert(db, "INSERT INTO relay_cache VALUES (?, 'a/b', x'00', ?)");
    for (int i = 0; i < 500; ++i) {
      insert.bind(1, "/api/v1/zones/Z" + std::to_string(i));
      // Times rise by one second per row, from 1,600,000,000 for Z0 to 1,600,000,499 for Z499,
      // which makes Z0 the oldest.
      insert.bind(2, format_store_time(UtcTime::from_unix(1'600'000'000 + i)));
      insert.exec();
      // SQLite refuses to bind to a statement that has been stepped and not reset, so the next
      // turn of the loop depends on this.
      insert.reset();
    }
    tx.commit();
  }
  peer().route("GET", "/api/v1/zones", {FakeAnswer{200, "[]"}});
  EXPECT_EQ(api().get("/api/v1/zones").status, 200);
  // 500 rows plus the new one make 501, and pruning brings them back to 500. The lookups below
  // show that Z0 left and the new key stayed.
  EXPECT_EQ(cache_rows(), 500);
  auto oldest = run_async([&] { return cached_relay_answer(state().db_pool, "/api/v1/zones/Z0"); });
  EXPECT_TRUE(oldest.ok() && !oldest->has_value());
  auto newest = run_async([&] { return cached_relay_answer(state().db_pool, "/api/v1/zones"); });
  EXPECT_TRUE(newest.ok() && newest->has_value());
}

TEST_F(RelayForwardTest, WritesAreKeptOnlyForTheQueueableFamilies) {
  // Without a session, then with the peer down.
  for (bool signed_in : {false, true}) {
    SCOPED_TRACE(signed_in ? "peer down" : "no session");
    if (signed_in) {
      sign_in();
      peer().down();
    }
    RawResponse kept = api().request("DELETE", "/api/v1/zones/Z1");
    EXPECT_EQ(kept.status, 202);
    EXPECT_EQ(kept.header("x-kestrav-queued"), "1");
    RawResponse complete = api().post_json("/api/v1/missions/M1/complete", "{}");
    EXPECT_EQ(complete.status, 202);
    // Belonging to the missions family is not enough: preview and briefing are refused where
    // complete is kept. A HEAD is refused even for zones, whose DELETE is queued.
    for (const auto& [method, target] :
         std::vector<std::pair<std::string, std::string>>{{"POST", "/api/v1/missions/preview"},
                                                          {"POST", "/api/v1/missions/briefing?x=1"},
                                                          {"POST", "/api/v1/profiles"},
                                                          {"PUT", "/api/v1/bubbles/B1"},
                                                          {"HEAD", "/api/v1/zones"}}) {
      SCOPED_TRACE(method + " " + target);
      RawResponse refused =
          method == "HEAD" ? head(target) : api().request(method, target, "application/json", "{}");
      EXPECT_EQ(refused.status, 503);
      // The exact text is compared only for the missing session, and not for HEAD, whose answer
      // carries no body.
      if (!signed_in && method != "HEAD") {
        EXPECT_EQ(
            refused.body,
            R"({"error":"Liaison COP hors ligne : modification impossible (aucune session ouverte)."})");
      }
    }
  }
  // Two kept writes in each of the two rounds, 2 x 2 = 4; the refused ones added nothing.
  EXPECT_EQ(pending(), 4);
  peer().up();
}

// Writes in flight wait neither for each other's answers nor for a slow server's.
TEST_F(RelayForwardTest, QueueableWritesAreForwardedSideBySide) {
  sign_in();
  peer().route("POST", "/api/v1/missions", {FakeAnswer{.status = 201, .body = "{}", .hold = true}});
  // Atomic because the writers raise it while the test reads it. The statuses need no lock: each
  // thread writes its own element, and they are read after the joins.
  std::atomic<int> answered{0};
  std::array<int, 3> statuses{};
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // The index is captured by value; by reference, the threads would share the loop's changing
    // counter.
    writers.emplace_back([&, i] {
      statuses[i] = api().post_json("/api/v1/missions", "{}").status;
      ++answered;
    });
  }
  // All three reach the server while it holds every answer.
  EXPECT_TRUE(FakeCop::wait_until([&] { return peer().requests().size() == 3; }));
  // Checks up to the joins are non-fatal, since an early return would destroy joinable threads and
  // end the process.
  EXPECT_EQ(answered.load(), 0);
  // Has to come before the joins: the writers are waiting for the answers held by the peer.
  peer().release();
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(statuses, (std::array{201, 201, 201}));
  EXPECT_EQ(pending(), 0);
}

// A write whose forward fails after the account changed is not kept: replayed later, it would go
// out under the next account's session.
TEST_F(RelayForwardTest, AWriteFailedAcrossAnAccountSwitchIsNotKept) {
  sign_in("U1");
  // The request is recorded, held until release() and then fails, which lets the test choose what
  // happens while it is in flight.
  peer().route("DELETE", "/api/v1/zones/*", {FakeAnswer{.drop = true, .hold = true}});
  int status = 0;
  // A plain int is enough, because it is read only after join(), which orders the thread's write
  // before the read.
  std::thread writer([&] { status = api().request("DELETE", "/api/v1/zones/Z1").status; });
  ASSERT_TRUE(FakeCop::wait_until([&] { return peer().requests().size() == 1; }));
  // Replaces the session while the DELETE is on its way, so the failure comes back under another
  // account than the one that sent it.
  sign_in("U2");
  peer().release();
  writer.join();
  EXPECT_EQ(status, 503);
  EXPECT_EQ(pending(), 0);

  // Under the same account the failed write is kept.
  peer().clear();
  // The record was just emptied, so the wait below can only see Z2. The route still holds and
  // drops its requests.
  std::thread kept_writer([&] { status = api().request("DELETE", "/api/v1/zones/Z2").status; });
  ASSERT_TRUE(FakeCop::wait_until([&] { return peer().requests().size() == 1; }));
  peer().release();
  kept_writer.join();
  EXPECT_EQ(status, 202);
  // Only Z2, sent and failed under U2, is in the queue; Z1 was not added afterwards.
  EXPECT_EQ(pending(), 1);
}

}  // namespace
}  // namespace kestrav
