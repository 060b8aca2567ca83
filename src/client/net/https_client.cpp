#include "client/net/https_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/json_error.h"
#include "client/blocking_work.h"
#include "client/net/name_lookup.h"
#include "client/net/tls.h"

namespace kestrav {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// How long a host name's addresses are used again for the next requests, as libcurl's own cache
// of look-ups would.
constexpr std::chrono::seconds kAddressesKept{60};

void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct HandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next != nullptr) {
    (void)list.release();
    list.reset(next);
  }
}

// A URL part as libcurl gives it, or "" when it has none. libcurl may hand a text over with an
// error too (a part it cannot decode): it is freed whatever the outcome.
std::string url_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* text = nullptr;
  const CURLUcode code = curl_url_get(url, part, &text, flags);
  std::string out = code == CURLUE_OK && text != nullptr ? std::string(text) : std::string();
  curl_free(text);
  return out;
}

// Whether the environment names a proxy for the scheme, as libcurl reads it ("http_proxy" in
// lower case only, "{scheme}_proxy" in either case otherwise, then "all_proxy").
bool proxy_in_environment(const std::string& scheme) {
  auto set = [](const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr && *value != '\0';
  };
  std::string lower = scheme + "_proxy";
  std::string upper = lower;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
  if (set(lower) || (scheme != "http" && set(upper))) return true;
  return set("all_proxy") || set("ALL_PROXY");
}

// Whether host (as in a URL, an IPv6 address in brackets) is an address rather than a name.
bool is_address(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return true;
  boost::system::error_code error;
  asio::ip::make_address_v4(std::string(host), error);
  return !error;
}

// "host:port:address,address" for CURLOPT_RESOLVE, IPv6 addresses in brackets.
std::string resolve_entry(const std::string& host, const std::string& port,
                          const Addresses& addresses) {
  std::string entry = host + ":" + port + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ",";
    const asio::ip::address& a = addresses[i];
    entry += a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  }
  return entry;
}

// The transfer's connections are opened close-on-exec, like every socket of the back-end: helper
// processes of the web view must not inherit a connection to the COP server.
curl_socket_t open_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  const auto* tls = static_cast<const TlsConfig*>(user);
  return tls->apply(static_cast<SSL_CTX*>(ssl_ctx)).ok() ? CURLE_OK : CURLE_SSL_CIPHER;
}

}  // namespace

struct HttpsClient::Impl {
  std::shared_ptr<const TlsConfig> tls;
  std::chrono::milliseconds limit;
  // Each request gets a handle of its own, and the client's live connections to the server and
  // its addresses are shared between them. A handle used again keeps state of its last answer
  // that libcurl 7.88 reads after freeing it (a first header line that continues a previous one),
  // so handles are never used twice. The share is attached to a handle, used and let go of on the
  // transfer loop's thread only, and freed with the client, once no transfer holds it.
  CURLSH* share = nullptr;

  struct Kept {
    Addresses addresses;
    Clock::time_point until;
  };
  std::mutex kept_mutex;
  std::map<std::string, Kept> kept;  // by host name

  Impl() {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }

  ~Impl() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  std::optional<Addresses> kept_addresses(const std::string& host) {
    std::lock_guard lock(kept_mutex);
    auto found = kept.find(host);
    if (found == kept.end() || found->second.until <= Clock::now()) return std::nullopt;
    return found->second.addresses;
  }
  void keep_addresses(const std::string& host, const Addresses& addresses) {
    std::lock_guard lock(kept_mutex);
    std::erase_if(kept,
                  [now = Clock::now()](const auto& entry) { return entry.second.until <= now; });
    kept[host] = Kept{addresses, Clock::now() + kAddressesKept};
  }
};

namespace {

// One request from its arrival to its answer: what libcurl reads while it runs the transfer on
// the loop's thread, what it gathers, and the way back to the awaiting task.
struct Transfer {
  std::shared_ptr<HttpsClient::Impl> client;  // its share outlives the handle
  HttpsRequest request;                       // libcurl reads the body from here
  std::unique_ptr<CURLU, UrlDeleter> url;
  Slist headers;
  Slist resolve;
  std::array<char, CURL_ERROR_SIZE> error_text{};
  HttpsResponse response;
  bool head_received = false;
  std::atomic<bool> abort{false};
  std::optional<Result<HttpsResponse, HttpsFailure>> result;
  std::function<void()> done;  // posts the completion to the awaiting task's runtime; called once
  std::unique_ptr<CURL, HandleDeleter> handle;  // freed first

  // The answer or the failure, from libcurl's code for the transfer (CURLE_ABORTED_BY_CALLBACK
  // for one aborted by its task).
  void finish(CURLcode code) {
    long status = 0;
    if (code == CURLE_OK || head_received) {
      curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    }
    if (code == CURLE_OK) {
      response.status = static_cast<int>(status);
      result.emplace(std::move(response));
      return;
    }
    std::string text = error_text[0] != '\0' ? std::string(error_text.data())
                                             : std::string(curl_easy_strerror(code));
    if (code == CURLE_ABORTED_BY_CALLBACK) text = "transfert interrompu";
    result.emplace(HttpsFailure{Error(std::move(text)), head_received, static_cast<int>(status)});
  }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->response.body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // an interim answer (100 Continue) or a proxy's CONNECT answer
  } else if (trim_blanks(line).empty()) {
    long code = 0;
    curl_easy_getinfo(t->handle.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) t->head_received = true;  // the server's own final answer
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                     std::string(trim_blanks(line.substr(colon + 1))));
  }
  return size * count;
}

// The one thread that runs every transfer of the process through libcurl's multi interface: a
// transfer is its sockets, watched together, so that a server that never answers costs a
// connection per request and no thread, and no request waits for another to end.
class TransferLoop {
 public:
  TransferLoop() {
    // libcurl, and OpenSSL with it, are set up before the loop: their exit handlers then run
    // after the loop's thread has ended, so the per-thread state OpenSSL keeps for it is freed.
    global_init();
    OPENSSL_init_ssl(0, nullptr);
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { run(); });
  }
  ~TransferLoop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  void start(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      arrived_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
  }
  // Makes the loop look at the transfers' abort flags.
  void wake() { curl_multi_wakeup(multi_); }

 private:
  void run() {
    std::map<CURL*, std::shared_ptr<Transfer>> running;
    auto end = [&](std::shared_ptr<Transfer> transfer, CURLcode code) {
      curl_multi_remove_handle(multi_, transfer->handle.get());
      transfer->finish(code);
      // libcurl's part of the transfer ends on this thread, the only one that uses its share.
      transfer->handle.reset();
      std::exchange(transfer->done, nullptr)();
    };
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> arrived;
      bool stopping;
      {
        std::lock_guard lock(mutex_);
        arrived.swap(arrived_);
        stopping = stopping_;
      }
      if (stopping) break;
      for (std::shared_ptr<Transfer>& transfer : arrived) {
        CURL* handle = transfer->handle.get();
        curl_easy_setopt(handle, CURLOPT_SHARE, transfer->client->share);
        if (curl_multi_add_handle(multi_, handle) == CURLM_OK) {
          running.emplace(handle, std::move(transfer));
        } else {
          transfer->result.emplace(HttpsFailure{Error("libcurl: out of memory"), false, 0});
          transfer->handle.reset();
          std::exchange(transfer->done, nullptr)();
        }
      }
      for (auto it = running.begin(); it != running.end();) {
        if (it->second->abort) {
          end(std::move(it->second), CURLE_ABORTED_BY_CALLBACK);
          it = running.erase(it);
        } else {
          ++it;
        }
      }
      int still_running = 0;
      curl_multi_perform(multi_, &still_running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* handle = message->easy_handle;
        CURLcode code = message->data.result;
        auto found = running.find(handle);
        if (found == running.end()) continue;
        end(std::move(found->second), code);
        running.erase(found);
      }
      // libcurl's own time-outs shorten the wait; a new transfer or an abort ends it.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    for (auto& [handle, transfer] : running) end(std::move(transfer), CURLE_ABORTED_BY_CALLBACK);
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Transfer>> arrived_;
  bool stopping_ = false;
  std::thread thread_;
};

TransferLoop& transfer_loop() {
  static TransferLoop loop;
  return loop;
}

// Trust roots are read from files, off the runtime's threads. OpenSSL is set up before the pool,
// as before the transfer loop, so that its exit handler runs after the pool's thread has ended.
asio::thread_pool& trust_roots_pool() {
  static asio::thread_pool pool((global_init(), OPENSSL_init_ssl(0, nullptr), 1));
  return pool;
}

// Sets up the handle of a transfer whose URL has been parsed, except its name look-up and time
// limit.
void set_up(Transfer& t, const TlsConfig* tls) {
  CURL* h = t.handle.get();
  const HttpsRequest& request = t.request;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (iequals(name, "content-type")) has_content_type = true;
    append(t.headers, name + ": " + value);
  }
  // libcurl would otherwise add a form content type to every body and wait for
  // "100 Continue" before large ones.
  bool sends_body = request.body || request.method == "POST";
  if (sends_body && !has_content_type) append(t.headers, "Content-Type:");
  append(t.headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_CURLU, t.url.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, request.path_as_is ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A look-up of libcurl's own (a proxy's name) that is still running when the transfer ends is
  // left to finish on its thread instead of being waited for.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_close_on_exec);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error_text.data());

  // TLS: the roots and settings of the TlsConfig only; libcurl's own CA bundle is not read.
  curl_easy_setopt(
      h, CURLOPT_SSLVERSION,
      static_cast<long>(CURL_SSLVERSION_TLSv1_3) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, tls);
  // libcurl would otherwise keep the first connection's roots (the TlsConfig's) for every later
  // connection of the loop, whatever client it belongs to.
  curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);

  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && !request.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (sends_body) {
      // libcurl reads the body from the request itself, which outlives the transfer.
      std::string_view body = request.body ? std::string_view(*request.body) : "";
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    }
    if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }
}

}  // namespace

std::optional<std::string_view> HttpsResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

HttpsClient::HttpsClient(std::shared_ptr<const TlsConfig> tls,
                         std::chrono::milliseconds total_limit)
    : impl_(std::make_shared<Impl>()) {
  global_init();
  impl_->tls = std::move(tls);
  impl_->limit = total_limit;
}

HttpsClient::~HttpsClient() = default;

std::chrono::milliseconds HttpsClient::total_limit() const { return impl_->limit; }

boost::asio::awaitable<Result<HttpsResponse, HttpsFailure>> HttpsClient::send(
    HttpsRequest request) {
  const Clock::time_point deadline = Clock::now() + impl_->limit;
  // Held by the loop as well as by this frame, so the loop never writes into a freed frame; it
  // also holds the client, which lives until its last transfer ends.
  auto transfer = std::make_shared<Transfer>();
  transfer->client = impl_;
  transfer->request = std::move(request);
  transfer->handle.reset(curl_easy_init());
  transfer->url.reset(curl_url());
  if (!transfer->handle || !transfer->url || impl_->share == nullptr) {
    co_return HttpsFailure{Error("libcurl: out of memory"), false};
  }
  // The URL is parsed here, without scheme guessing: a text without "http://" or "https://" is
  // refused instead of being sent somewhere libcurl guessed.
  unsigned int url_flags = transfer->request.path_as_is ? CURLU_PATH_AS_IS : 0;
  if (CURLUcode rc = curl_url_set(transfer->url.get(), CURLUPART_URL, transfer->request.url.c_str(),
                                  url_flags)) {
    co_return HttpsFailure{Error(std::string("URL invalide : ") + curl_url_strerror(rc)), false};
  }
  set_up(*transfer, impl_->tls.get());

  // The host name is looked up here, within the request's limit, and libcurl is handed its
  // addresses; TLS still checks the certificate against the name. Through a proxy, the proxy
  // looks the server up, and libcurl the proxy.
  std::string scheme = url_part(transfer->url.get(), CURLUPART_SCHEME);
  std::string host = url_part(transfer->url.get(), CURLUPART_HOST, CURLU_PUNYCODE);
  if (!is_address(host) && !proxy_in_environment(scheme)) {
    std::optional<Addresses> addresses = impl_->kept_addresses(host);
    if (!addresses) {
      std::optional<Result<Addresses>> looked = co_await name_lookups().resolve(host, deadline);
      asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
      if (cancel.cancelled() != asio::cancellation_type::none) {
        co_return HttpsFailure{Error("transfert interrompu"), false};
      }
      if (!looked) {
        co_return HttpsFailure{Error("Resolving timed out after " +
                                     std::to_string(impl_->limit.count()) + " milliseconds"),
                               false};
      }
      Result<Addresses>& found = *looked;
      if (!found.ok() || found->empty()) {
        co_return HttpsFailure{Error("Could not resolve host: " + host), false};
      }
      impl_->keep_addresses(host, *found);
      addresses = std::move(found).value();
    }
    std::string port = url_part(transfer->url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    append(transfer->resolve, resolve_entry(host, port, *addresses));
    curl_easy_setopt(transfer->handle.get(), CURLOPT_RESOLVE, transfer->resolve.get());
  }

  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  curl_easy_setopt(transfer->handle.get(), CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<std::chrono::milliseconds::rep>(left.count(), 1)));

  auto start = [transfer](std::function<void()> resume) {
    transfer->done = std::move(resume);
    transfer_loop().start(transfer);
  };
  auto abort = [transfer] {
    transfer->abort = true;
    transfer_loop().wake();
  };
  co_await until_resumed(std::move(start), std::move(abort));
  co_return std::move(*transfer->result);
}

boost::asio::awaitable<Result<std::shared_ptr<const TlsConfig>>> load_tls_config() {
  auto job = [] { return build_tls_config(); };
  co_return co_await run_blocking(trust_roots_pool(), std::move(job));
}

Result<std::shared_ptr<HttpsClient>> make_https_client(std::shared_ptr<const TlsConfig> tls,
                                                       std::chrono::milliseconds total_limit) {
  global_init();
  // libcurl must be able to run a transfer at all (it cannot without its TLS back-end).
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return Error("libcurl : initialisation impossible");
  curl_easy_cleanup(probe);
  return std::make_shared<HttpsClient>(std::move(tls), total_limit);
}

std::string status_with_reason(int status) {
  struct Phrase {
    int code;
    const char* text;
  };
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const Phrase& p : kPhrases) {
    if (p.code == status) return std::to_string(status) + " " + p.text;
  }
  return std::to_string(status) + " <unknown status code>";
}

Error body_decoding_error(const json::JsonError& error) {
  return Error("error decoding response body", Error(error.to_string()));
}

namespace {

// Every byte for which keep is false as %XX (upper-case hex).
template <class Keep>
std::string percent_encode_unless(std::string_view text, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percent_encode_component(std::string_view text) {
  return percent_encode_unless(text, is_unreserved);
}

std::string percent_encode_segment(std::string_view text) {
  constexpr std::string_view kSegmentSymbols = "!$&'()*+,;=:@";
  return percent_encode_unless(text, [&](unsigned char c) {
    return is_unreserved(c) || kSegmentSymbols.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

std::string request_target_as_sent(std::string_view path_and_query) {
  return percent_encode_unless(path_and_query,
                               [](unsigned char c) { return c < 0x80 && c != '#'; });
}

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

}  // namespace kestrav
