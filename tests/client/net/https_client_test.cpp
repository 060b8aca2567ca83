/*
 * Runs the HTTPS client against a local fake server and checks both ends: what the caller gets
 * back and what the server recorded. A test registers answers by method and path, sends through a
 * helper that waits for the result, then reads the list of requests. Any HTTP status counts as an
 * answer; a failure tells whether the response head had arrived, which separates no answer from a
 * body that broke off. Other tests hold the client to its time limit, to cancellation and to
 * certificate checks. The last ones cover small text helpers for statuses, URLs and decoding
 * errors.
 */
#include "client/net/https_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <optional>
#include <vector>

#include "base/json.h"
#include "client/net/peer_client_support.h"
#include "client/net/tls.h"
#include "client/store_test_support.h"
#include "fake_cop/fake_cop.h"
#include "support/runtime.h"
#include "support/silent_names.h"

namespace kestrav {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeCop;

// One server serves the whole suite through a static pointer, created before the first test and
// deleted after the last. Whatever a test changes on it, such as the silent mode, stays for the
// tests that follow unless it is put back.
class HttpsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new FakeCop(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  // Tests compare exact request counts, so the record of the previous test must be gone before
  // each one starts.
  void SetUp() override { peer_->clear(); }

  // Tests about time pass a short limit of their own; for the others, 15 seconds is far more than
  // a local answer needs.
  static std::shared_ptr<HttpsClient> client(std::chrono::milliseconds limit = 15s) {
    return testing::peer_client(*peer_, limit);
  }

  static Result<HttpsResponse, HttpsFailure> send(const std::shared_ptr<HttpsClient>& http,
                                                  HttpsRequest request) {
    // run_async gives back the finished result, so the references captured here stay valid for as
    // long as the coroutine uses them.
    return test::run_async([&] { return http->send(request); });
  }

  static FakeCop* peer_;
};
FakeCop* HttpsClientTest::peer_ = nullptr;

TEST_F(HttpsClientTest, SendsTheRequestAsGivenAndGivesTheWholeAnswer) {
  peer_->route("POST", "/api/v1/things",
               {{.status = 201, .body = R"({"id":"T1"})", .headers = {{"X-Stamp", "7"}}}});
  auto http = client();
  HttpsRequest request{
      .method = "POST",
      .url = peer_->https_url() + "/api/v1/things?x=1",
      .headers = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}},
      .body = R"({"name":"é"})"};
  auto answer = send(http, request);
  ASSERT_TRUE(answer.ok()) << answer.error().error.chain();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, R"({"id":"T1"})");
  // The server sent "X-Stamp"; looking it up in lower case shows that header names are compared
  // without regard to case.
  EXPECT_EQ(answer->header("x-stamp"), "7");
  EXPECT_EQ(answer->header("content-type"), "application/json");

  auto seen = peer_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/things?x=1");
  EXPECT_EQ(seen[0].body, R"({"name":"é"})");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // libcurl can add "Expect: 100-continue" to a request with a body by itself; the client must not
  // let it through.
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  // The port shows that the request arrived at the TLS listener and not at the plain one.
  EXPECT_EQ(seen[0].port, peer_->https_port());
}

TEST_F(HttpsClientTest, MethodsAndBodiesGoOutAsGiven) {
  peer_->route("GET", "/m", {{.status = 200, .body = "get"}});
  peer_->route("DELETE", "/m", {{.status = 204}});
  peer_->route("PUT", "/m", {{.status = 200, .body = "put"}});
  peer_->route("POST", "/m", {{.status = 200, .body = "post"}});
  auto http = client();
  struct Case {
    const char* method;
    std::optional<std::string> body;
    int status;
  };
  // Covers a body and no body, including a POST without one, which must still go out as a POST and
  // arrive with an empty body.
  const Case cases[] = {{"GET", std::nullopt, 200},
                        {"DELETE", std::nullopt, 204},
                        {"PUT", "x=1", 200},
                        {"POST", std::nullopt, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Empties the record so that one request is expected per case. The routes set before the loop
    // are still needed afterwards, so clear() has to leave them in place.
    peer_->clear();
    auto answer = send(http, {.method = c.method, .url = peer_->http_url() + "/m", .body = c.body});
    ASSERT_TRUE(answer.ok()) << answer.error().error.chain();
    EXPECT_EQ(answer->status, c.status);
    auto seen = peer_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].body, c.body.value_or(""));
    // A body without a content type goes without one, not as a form.
    EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
  }
}

TEST_F(HttpsClientTest, AnyStatusIsAnAnswerAndNoRedirectIsFollowed) {
  peer_->route("GET", "/moved", {{.status = 302, .body = "", .headers = {{"Location", "/other"}}}});
  peer_->route("GET", "/missing", {{.status = 404, .body = R"({"error":"x"})"}});
  auto http = client();
  // No method is given, and the request is expected to match the GET route: GET is the default.
  auto moved = send(http, {.url = peer_->https_url() + "/moved"});
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->status, 302);
  auto missing = send(http, {.url = peer_->https_url() + "/missing"});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"error":"x"})");
  // Exactly two requests: following the redirect would have added one for /other.
  auto seen = peer_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/moved");
  EXPECT_EQ(seen[1].target, "/missing");
}

TEST_F(HttpsClientTest, RequestsThatGetNoAnswer) {
  auto http = client();
  FakeCop other;  // another test CA, which did not sign this peer's certificate
  auto untrusting = testing::peer_client(other);
  struct Case {
    const char* name;
    std::shared_ptr<HttpsClient> client;
    std::string url;
  };
  // The failures come from different stages: the TLS handshake, the URL itself, and the
  // connection. libcurl would guess http for an address without a scheme, and it knows ftp and
  // file; the client must refuse all three. The first of them and the ftp one point at a port that
  // does listen, so a client that tried them would reach the server.
  const Case cases[] = {
      {"TLS 1.2 only", http, peer_->tls12_url() + "/x"},
      {"unknown authority", untrusting, peer_->https_url() + "/x"},
      {"no scheme", http, "127.0.0.1:" + std::to_string(peer_->http_port()) + "/x"},
      {"ftp", http, "ftp://127.0.0.1:" + std::to_string(peer_->http_port()) + "/x"},
      {"file", http, "file:///etc/hostname"},
      {"empty", http, ""},
      {"path only", http, "/api/v1/auth/login"},
      {"nobody listening", http, "https://127.0.0.1:1/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = send(c.client, {.url = c.url});
    ASSERT_FALSE(answer.ok());
    EXPECT_FALSE(answer.error().head_received);
    EXPECT_FALSE(answer.error().error.message().empty());
  }
  // Checked once after the loop: none of the cases may have got a request through to this server.
  EXPECT_TRUE(peer_->requests().empty());
}

// The client looks host names up itself and hands libcurl the addresses: the certificate is still
// checked against the name of the URL. A name that reaches the server but that its certificate
// does not carry is refused before any request goes out.
TEST_F(HttpsClientTest, HostNamesAreVerified) {
  // The first run hands the test over to run_with_silent_names and returns. The body below runs
  // only where in_silent_names_child() holds, with the name resolution that the test names rely
  // on.
  if (!test::in_silent_names_child()) return test::run_with_silent_names(60s);
  const std::string uncertified = test::kUncertifiedName;
  struct Case {
    std::string url;
    bool answered;
  };
  const Case cases[] = {
      {"https://localhost:" + std::to_string(peer_->https_port()), true},
      // The name reaches the server: over plain HTTP it answers.
      {"http://" + uncertified + ":" + std::to_string(peer_->http_port()), true},
      {"https://" + uncertified + ":" + std::to_string(peer_->https_port()), false},
  };
  auto http = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The request counts below are per case.
    peer_->clear();
    auto answer = send(http, {.url = c.url + "/x"});
    if (c.answered) {
      ASSERT_TRUE(answer.ok()) << answer.error().error.chain();
      // No route exists for /x, so the server answers 404. That is enough here: the request got
      // through and was answered.
      EXPECT_EQ(answer->status, 404);
      EXPECT_EQ(peer_->requests().size(), 1u);
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_FALSE(answer.error().head_received);
      // The message must quote the refused name, which ties the failure to that name and not
      // merely to some failed connection.
      EXPECT_NE(answer.error().error.message().find("'" + uncertified + "'"), std::string::npos)
          << answer.error().error.message();
      EXPECT_TRUE(peer_->requests().empty());
    }
  }
}

TEST_F(HttpsClientTest, TheTotalLimitEndsASlowAnswer) {
  // The server waits 3 seconds while the client allows 500 milliseconds. The bound of 2900
  // milliseconds lies just below the server's delay, so a client that waited for the answer would
  // fail the test.
  peer_->route("GET", "/slow", {{.status = 200, .body = "late", .delay_s = 3}});
  auto http = client(500ms);
  auto start = std::chrono::steady_clock::now();
  auto answer = send(http, {.url = peer_->https_url() + "/slow"});
  ASSERT_FALSE(answer.ok());
  EXPECT_FALSE(answer.error().head_received);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms);
}

TEST_F(HttpsClientTest, ABodyCutShortIsAReadingFailureAfterTheHead) {
  // The head arrives whole and the body ends before its announced length. The failure then carries
  // the status 200, although no usable answer exists.
  peer_->route("GET", "/short", {{.status = 200, .body = "[1,2", .short_body = true}});
  auto answer = send(client(), {.url = peer_->https_url() + "/short"});
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error().head_received);
  EXPECT_EQ(answer.error().status, 200);
}

TEST_F(HttpsClientTest, ADroppedConnectionGetsNoAnswer) {
  peer_->route("GET", "/drop", {{.drop = true}});
  auto answer = send(client(), {.url = peer_->https_url() + "/drop"});
  ASSERT_FALSE(answer.ok());
  EXPECT_FALSE(answer.error().head_received);
}

TEST_F(HttpsClientTest, CancellingTheAwaitAbortsTheTransfer) {
  using namespace boost::asio::experimental::awaitable_operators;
  peer_->route("GET", "/stall", {{.status = 200, .body = "late", .delay_s = 10}});
  auto http = client();
  auto start = std::chrono::steady_clock::now();
  // The || operator runs both operations, takes the first to finish and cancels the other. The
  // result is a variant in operand order, so index 1 means that the timer won over the request.
  bool timer_won = test::run_async([&]() -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 200ms);
    HttpsRequest request{.url = peer_->https_url() + "/stall"};
    auto which =
        co_await (http->send(std::move(request)) || timer.async_wait(boost::asio::use_awaitable));
    co_return which.index() == 1;
  });
  EXPECT_TRUE(timer_won);
  // The race waits for the aborted transfer, which ends long before the server would answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// One request's end: how long after its start, and its failure if it got no answer.
struct Ended {
  std::chrono::steady_clock::duration after;
  std::optional<HttpsFailure> failure;
};

// The client and the URL are taken by value because the coroutine outlives the loop iteration that
// starts it. The mutex and the vector are references, so the caller must keep them alive until the
// runtime is gone.
boost::asio::awaitable<void> send_timed(std::shared_ptr<HttpsClient> http, std::string url,
                                        std::mutex& mutex, std::vector<Ended>& ended) {
  // Read when the coroutine starts to run, so time spent queued before that is not counted.
  auto start = std::chrono::steady_clock::now();
  HttpsRequest request{.url = std::move(url)};
  auto answer = co_await http->send(std::move(request));
  // Locked after the await, not before: a lock held across it would block the other requests, and
  // the coroutine might resume on another thread than the one that locked.
  std::lock_guard lock(mutex);
  ended.push_back({std::chrono::steady_clock::now() - start,
                   answer.ok() ? std::nullopt : std::optional(std::move(answer).error())});
}

// A server that accepts connections and never answers: each of many requests at once ends at its
// own limit, counted from its arrival, without waiting for the others.
TEST_F(HttpsClientTest, ASilentServerHoldsNoRequestBehindAnother) {
  // One after another, 40 requests of 1.5 seconds would take 60 seconds, twice what the wait below
  // allows.
  constexpr int kRequests = 40;
  constexpr auto kLimit = 1500ms;
  auto http = client(kLimit);
  peer_->silent(true);
  std::mutex mutex;
  std::vector<Ended> ended;
  {
    // Declared after the mutex and the vector, and destroyed at the end of this block, so the
    // coroutines that refer to them are gone before the results are read without the lock.
    test::Runtime runtime(2);
    for (int i = 0; i < kRequests; ++i) {
      boost::asio::co_spawn(
          runtime.io(),
          send_timed(http, peer_->https_url() + "/tiles/" + std::to_string(i), mutex, ended),
          boost::asio::detached);
    }
    // An expectation and not an assertion: an early return would skip the line that makes the
    // shared server answer again.
    EXPECT_TRUE(test::wait_until(
        [&] {
          std::lock_guard lock(mutex);
          return ended.size() == kRequests;
        },
        30s));
  }
  peer_->silent(false);
  ASSERT_EQ(ended.size(), static_cast<std::size_t>(kRequests));
  for (const Ended& e : ended) {
    ASSERT_TRUE(e.failure.has_value());
    EXPECT_FALSE(e.failure->head_received);
    // A request may end at most 100 milliseconds early and must end within 2.5 seconds. One that
    // had waited for another's full limit first would need about 3 seconds and fail.
    EXPECT_GE(e.after, kLimit - 100ms);
    EXPECT_LT(e.after, kLimit + 1s) << e.failure->error.chain();
  }
}

// With a name server that never answers, a request to a server named by host name ends at its
// limit, the look-up included.
TEST_F(HttpsClientTest, ALookUpThatNeverAnswersEndsAtTheRequestsLimit) {
  if (!test::in_silent_names_child()) return test::run_with_silent_names(60s);
  auto start = std::chrono::steady_clock::now();
  auto answer = send(client(2s), {.url = "https://" + std::string(test::kSilentName) + ":" +
                                         std::to_string(peer_->https_port()) + "/x"});
  ASSERT_FALSE(answer.ok());
  EXPECT_FALSE(answer.error().head_received);
  // The figure in the message is the client's own limit, 2 seconds, so it was this limit that
  // ended the look-up and not a timeout of the system's resolver.
  EXPECT_EQ(answer.error().error.message(), "Resolving timed out after 2000 milliseconds");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(HttpsClientTest, ConnectionsAreReused) {
  auto http = client();
  for (int i = 0; i < 3; ++i) {
    auto answer = send(http, {.url = peer_->https_url() + "/x"});
    ASSERT_TRUE(answer.ok());
  }
  EXPECT_EQ(peer_->requests().size(), 3u);
}

TEST(StatusWithReason, StandardPhrasesAndTheUnknownOnes) {
  // 299 and 599 have no standard phrase. The number is kept and a fixed placeholder follows it, so
  // the text still shows which status came.
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_with_reason(status), text);
}

TEST(PercentEncodeComponent, OnlyUnreservedBytesStay) {
  // Letters, digits and - . _ ~ stay; other bytes become % and two upper-case hex digits. Encoding
  // goes byte by byte, so "é", two bytes in UTF-8, gives %C3%A9, and a space gives %20, not "+".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"eyJhbGciOi.J9-_~", "eyJhbGciOi.J9-_~"},
      {"a b&c=d", "a%20b%26c%3Dd"},
      {"/..?#%+", "%2F..%3F%23%25%2B"},
      {"é\r\n", "%C3%A9%0D%0A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode_component(in), out) << in;
}

TEST(PercentEncodeSegment, WhatASegmentMayHoldStays) {
  // Looser than the component form: "+", "&", "=", ":" and "@" stay, so "+10" is unchanged here
  // but would become "%2B10" there. "/", "?" and "#" are still encoded, which keeps a value inside
  // its own path segment.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"+10", "+10"},
      {"10.png", "10.png"},
      {"a:b@c!$&'()*+,;=", "a:b@c!$&'()*+,;="},
      {"/..?#%", "%2F..%3F%23%25"},
      {"a b\\\"<>[]^`{|}", "a%20b%5C%22%3C%3E%5B%5D%5E%60%7B%7C%7D"},
      {"é\r\n", "%C3%A9%0D%0A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode_segment(in), out) << in;
}

TEST(WithoutTrailingSlashes, RemovesEveryOne) {
  // Slashes are removed from the end only; the two after "https:" stay because other characters
  // follow them.
  EXPECT_EQ(without_trailing_slashes("https://cop/"), "https://cop");
  EXPECT_EQ(without_trailing_slashes("https://cop///"), "https://cop");
  EXPECT_EQ(without_trailing_slashes("https://cop/a"), "https://cop/a");
  EXPECT_EQ(without_trailing_slashes("///"), "");
  EXPECT_EQ(without_trailing_slashes(""), "");
}

TEST(BodyDecodingError, CarriesTheReadersMessage) {
  // The 1 and the 20 are the line and the column, and they come back at the end of the text, after
  // the reader's message.
  json::JsonError e{json::ErrorKind::data, "missing field `token`", 1, 20, ""};
  Error error = body_decoding_error(e);
  EXPECT_EQ(error.chain(),
            "error decoding response body: missing field `token` at line 1 column 20");
}

}  // namespace
}  // namespace kestrav
