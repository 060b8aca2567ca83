// Relayed GETs asked again while the same one is on its way to the fake COP server: they wait for
// its answer instead of crossing the link again, each as if it had been answered on its own.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/relay/relay_peer_support.h"
#include "client/server/http_test_support.h"
#include "support/runtime.h"

namespace kestrav {
namespace {

namespace asio = boost::asio;
using testing::FakeAnswer;
using testing::FakeCop;
using testing::RawResponse;
using testing::RelayPeerTest;

// The page sends this header with its reads, and the relay forwards it.
const std::vector<std::string> kPageHeaders = {"Content-Type: application/json"};
constexpr std::string_view kJoined =
    "GET relayé : réponse attendue de la même requête déjà en cours (";

// Requests sent from threads of their own, so that they are under way together.
class Requests {
 public:
  Requests() = default;
  Requests(const Requests&) = delete;
  Requests& operator=(const Requests&) = delete;
  ~Requests() { join(); }

  void send(unsigned short port, std::string method, std::string target,
            std::vector<std::string> headers = kPageHeaders, std::string body = {}) {
    answers_.push_back(std::make_unique<RawResponse>());
    RawResponse* slot = answers_.back().get();
    threads_.emplace_back(
        [=] { *slot = testing::local_request(port, method, target, headers, body); });
  }
  // Every answer, in the order the requests were sent.
  std::vector<RawResponse> answers() {
    join();
    std::vector<RawResponse> out;
    for (const auto& answer : answers_) out.push_back(*answer);
    return out;
  }

 private:
  void join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  std::vector<std::unique_ptr<RawResponse>> answers_;
  std::vector<std::thread> threads_;
};

// GET /api/v1/zones as the page sends it, through the router on a task of its own that can be
// cancelled, as the task of a request whose client has gone.
class CancellableRead {
 public:
  CancellableRead(const Router& router, asio::io_context& io) : strand_(asio::make_strand(io)) {
    request_.method = "GET";
    request_.target = request_.path = "/api/v1/zones";
    request_.headers = {{"Host", "127.0.0.1:8080"}, {"Content-Type", "application/json"}};
    auto read = [this, &router]() -> asio::awaitable<HttpResponse> {
      co_return co_await router.handle(request_);
    };
    auto done = [this](std::exception_ptr failure, HttpResponse answer) {
      if (failure) {
        done_.set_exception(failure);
      } else {
        done_.set_value(std::move(answer));
      }
    };
    asio::co_spawn(strand_, read, asio::bind_cancellation_slot(signal_.slot(), done));
  }
  CancellableRead(const CancellableRead&) = delete;
  CancellableRead& operator=(const CancellableRead&) = delete;

  void cancel() {
    asio::post(strand_, [this] { signal_.emit(asio::cancellation_type::terminal); });
  }
  // The answer, or none when the task ended cancelled, as a cancelled task does at its next wait.
  std::optional<HttpResponse> answer() {
    try {
      return done_.get_future().get();
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
      return std::nullopt;
    }
  }

 private:
  asio::strand<asio::io_context::executor_type> strand_;
  asio::cancellation_signal signal_;
  HttpRequest request_;
  std::promise<HttpResponse> done_;
};

class RelaySharedReadsTest : public RelayPeerTest {
 protected:
  // A test that failed half-way leaves no answer held for the station that is torn down.
  void TearDown() override { peer().release(); }

  std::size_t joined(std::string_view key) {
    return testing::relay_log().count(std::string(kJoined) + std::string(key) + ")");
  }
  std::size_t asked() { return peer().requests().size(); }

  int64_t cache_rows() {
    SQLite::Database db(api().dir() / "kestrav-client.db", SQLite::OPEN_READONLY, 5000);
    return db.execAndGet("SELECT COUNT(*) FROM relay_cache").getInt64();
  }
};

TEST_F(RelaySharedReadsTest, IdenticalReadsUnderWayCrossTheLinkOnceAndAllGetTheWholeAnswer) {
  sign_in();
  struct Case {
    const char* name;
    FakeAnswer answer;
    int64_t kept;  // copies it adds
  };
  const std::array<Case, 2> cases = {{
      {"a success, kept",
       FakeAnswer{
           .status = 200, .body = R"([{"id":"Z1"}])", .content_type = "text/x-zones", .hold = true},
       1},
      {"a refusal, passed on and not kept",
       FakeAnswer{.status = 404, .body = R"({"error":"absent"})", .hold = true}, 0},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer().clear();
    testing::relay_log().clear();
    peer().route("GET", "/api/v1/missions", {c.answer});
    const int64_t rows = cache_rows();
    Requests page;
    for (int i = 0; i < 5; ++i) page.send(api().port(), "GET", "/api/v1/missions?status=open");
    ASSERT_TRUE(FakeCop::wait_until(
        [&] { return asked() == 1 && joined("/api/v1/missions?status=open") == 4; }));
    peer().release();
    for (const RawResponse& answer : page.answers()) {
      EXPECT_EQ(answer.status, c.answer.status);
      EXPECT_EQ(answer.header("Content-Type"), c.answer.content_type);
      EXPECT_EQ(answer.body, c.answer.body);
      EXPECT_EQ(answer.header("x-kestrav-cache"), std::nullopt);
    }
    EXPECT_EQ(asked(), 1u);
    EXPECT_EQ(cache_rows(), rows + c.kept);
    // A read once answered is not shared any more: the next one goes out.
    EXPECT_EQ(
        testing::local_request(api().port(), "GET", "/api/v1/missions?status=open", kPageHeaders)
            .status,
        c.answer.status);
    EXPECT_EQ(asked(), 2u);
  }
}

TEST_F(RelaySharedReadsTest, ReadsThatDifferInWhatReachesTheServerAreNotJoined) {
  sign_in();
  enum class Session { same, other_token, other_login_same_token };
  struct Case {
    const char* name;
    const char* target;
    std::vector<std::string> headers;
    std::string body;
    Session session;
  };
  const std::vector<Case> cases = {
      {"another query", "/api/v1/zones?bubble=B2", kPageHeaders, "", Session::same},
      {"another path", "/api/v1/zones/B1", kPageHeaders, "", Session::same},
      {"no content type", "/api/v1/zones?bubble=B1", {}, "", Session::same},
      {"another content type",
       "/api/v1/zones?bubble=B1",
       {"Content-Type: text/plain"},
       "",
       Session::same},
      {"a body", "/api/v1/zones?bubble=B1", kPageHeaders, "{}", Session::same},
      {"another account's token", "/api/v1/zones?bubble=B1", kPageHeaders, "",
       Session::other_token},
      {"another login", "/api/v1/zones?bubble=B1", kPageHeaders, "",
       Session::other_login_same_token},
  };
  peer().route("GET", "/api/v1/zones*", {FakeAnswer{.status = 200, .body = "[]", .hold = true}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in();
    peer().clear();
    Requests page;
    page.send(api().port(), "GET", "/api/v1/zones?bubble=B1");
    ASSERT_TRUE(FakeCop::wait_until([&] { return asked() == 1; }));
    if (c.session != Session::same) {
      OpenSession other = session();
      if (c.session == Session::other_token) other.token = "tok-other";
      state().account_state->write([&](AccountState& a) { a.session = other; });
    }
    page.send(api().port(), "GET", c.target, c.headers, c.body);
    EXPECT_TRUE(FakeCop::wait_until([&] { return asked() == 2; }));
    peer().release();
    for (const RawResponse& answer : page.answers()) EXPECT_EQ(answer.status, 200);
    std::vector<testing::RecordedRequest> seen = peer().requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, c.target);
    EXPECT_EQ(seen[1].header("Authorization"), c.session == Session::other_token
                                                   ? "Bearer tok-other"
                                                   : "Bearer " + std::string(testing::kToken));
  }
}

// The page reads its list again after a write; a read sent before the write's answer came may
// not show it, so the new read goes out on its own.
TEST_F(RelaySharedReadsTest, AReadAfterAWriteDoesNotJoinAReadSentBeforeIt) {
  sign_in();
  peer().route("GET", "/api/v1/zones",
               {FakeAnswer{.status = 200, .body = "[]", .hold = true},
                FakeAnswer{.status = 200, .body = R"([{"id":"Z1"}])"}});
  peer().route("POST", "/api/v1/zones", {FakeAnswer{.status = 201, .body = R"({"id":"Z1"})"}});
  Requests page;
  page.send(api().port(), "GET", "/api/v1/zones");
  ASSERT_TRUE(FakeCop::wait_until([&] { return asked() == 1; }));
  EXPECT_EQ(api().post_json("/api/v1/zones", R"({"id":"Z1"})").status, 201);
  RawResponse after = testing::local_request(api().port(), "GET", "/api/v1/zones", kPageHeaders);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, R"([{"id":"Z1"}])");
  peer().release();
  std::vector<RawResponse> before = page.answers();
  EXPECT_EQ(before[0].body, "[]");
  EXPECT_EQ(asked(), 3u);
}

TEST_F(RelaySharedReadsTest, AFailedSharedReadGivesEveryWaiterTheCopy) {
  sign_in();
  peer().route("GET", "/api/v1/landmarks",
               {FakeAnswer{.status = 200, .body = "[copie]"},
                FakeAnswer{.status = 200, .body = "[", .short_body = true, .hold = true}});
  ASSERT_EQ(api().get("/api/v1/landmarks").status, 200);
  peer().clear();
  Requests page;
  for (int i = 0; i < 3; ++i) page.send(api().port(), "GET", "/api/v1/landmarks", {});
  ASSERT_TRUE(
      FakeCop::wait_until([&] { return asked() == 1 && joined("/api/v1/landmarks") == 2; }));
  peer().release();
  for (const RawResponse& answer : page.answers()) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "[copie]");
    EXPECT_TRUE(answer.header("x-kestrav-cache").has_value());
  }
  EXPECT_EQ(asked(), 1u);
}

// A request whose own task is cancelled (its client gone) ends at once, before the answer; the
// read goes on for the others, and only the last one to leave ends it.
TEST_F(RelaySharedReadsTest, ACancelledWaiterLeavesTheReadToTheOthers) {
  sign_in();
  peer().route("GET", "/api/v1/zones", {FakeAnswer{.status = 200, .body = "[]", .hold = true}});
  // One router, served on a port and called directly by a task that can be cancelled.
  Router router(testing::relay_groups(state()));
  testing::TestServer server(router);
  test::Runtime runtime;

  // The first asker, which started the read, leaves; the two others still get the answer.
  {
    CancellableRead first(router, runtime.io());
    ASSERT_TRUE(FakeCop::wait_until([&] { return asked() == 1; }));
    Requests page;
    page.send(server.port(), "GET", "/api/v1/zones");
    page.send(server.port(), "GET", "/api/v1/zones");
    ASSERT_TRUE(FakeCop::wait_until([&] { return joined("/api/v1/zones") == 2; }));
    first.cancel();
    EXPECT_FALSE(first.answer().has_value());
    peer().release();
    for (const RawResponse& answer : page.answers()) {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, "[]");
    }
    EXPECT_EQ(asked(), 1u);
  }

  // A lone asker that leaves ends the read: the next GET is not joined to it but goes out.
  peer().clear();
  testing::relay_log().clear();
  {
    CancellableRead lone(router, runtime.io());
    ASSERT_TRUE(FakeCop::wait_until([&] { return asked() == 1; }));
    lone.cancel();
    EXPECT_FALSE(lone.answer().has_value());
    Requests page;
    page.send(server.port(), "GET", "/api/v1/zones");
    EXPECT_TRUE(FakeCop::wait_until([&] { return asked() == 2; }));
    peer().release();
    EXPECT_EQ(page.answers()[0].status, 200);
    EXPECT_EQ(joined("/api/v1/zones"), 0u);
  }
}

}  // namespace
}  // namespace kestrav
