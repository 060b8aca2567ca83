#include "client/net/https_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <utility>
#include <vector>

#include "base/json_error.h"
#include "client/blocking_work.h"
#include "client/net/tls.h"

namespace kestrav {
namespace {

// Transfers block a thread for up to their time limit, so they get a pool of their own: tile
// bursts from the map never hold up the login or a relayed write behind the database's jobs.
constexpr int kTransferThreads = 16;

void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

boost::asio::thread_pool& transfer_pool() {
  // libcurl, and OpenSSL with it, are set up before the pool: their exit handlers then run after
  // the pool's threads have ended, so the per-thread state OpenSSL keeps for them is freed.
  static boost::asio::thread_pool pool(
      (global_init(), OPENSSL_init_ssl(0, nullptr), kTransferThreads));
  return pool;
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

// What one transfer gathers while libcurl runs it.
struct Collected {
  CURL* handle = nullptr;
  HttpsResponse response;
  bool head_received = false;
  const std::atomic<bool>* abort = nullptr;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  c->response.body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    c->response.headers.clear();  // an interim answer (100 Continue) or a proxy's CONNECT answer
  } else if (trim_blanks(line).empty()) {
    long code = 0;
    curl_easy_getinfo(c->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) c->head_received = true;  // the server's own final answer
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    c->response.headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                     std::string(trim_blanks(line.substr(colon + 1))));
  }
  return size * count;
}

// The transfer's connections are opened close-on-exec, like every socket of the back-end: helper
// processes of the web view must not inherit a connection to the COP server.
curl_socket_t open_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* c = static_cast<Collected*>(user);
  return c->abort->load() ? 1 : 0;
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  const auto* tls = static_cast<const TlsConfig*>(user);
  return tls->apply(static_cast<SSL_CTX*>(ssl_ctx)).ok() ? CURLE_OK : CURLE_SSL_CIPHER;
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

}  // namespace

struct HttpsClient::Impl {
  std::shared_ptr<const TlsConfig> tls;
  std::chrono::milliseconds limit;
  // Each request gets a handle of its own, and the client's live connections to the server and
  // its name look-ups are shared between them. A handle used again keeps state of its last answer
  // that libcurl 7.88 reads after freeing it (a first header line that continues a previous one),
  // so handles are never used twice.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Impl() {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }

  ~Impl() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->locks[data].unlock();
  }

  Result<HttpsResponse, HttpsFailure> perform(const HttpsRequest& request,
                                              const std::atomic<bool>& abort) {
    std::unique_ptr<CURL, HandleDeleter> h(curl_easy_init());
    if (!h || share == nullptr) return HttpsFailure{Error("libcurl: out of memory"), false};
    curl_easy_setopt(h.get(), CURLOPT_SHARE, share);
    return run(h.get(), request, abort);
  }

  Result<HttpsResponse, HttpsFailure> run(CURL* h, const HttpsRequest& request,
                                          const std::atomic<bool>& abort) {
    // The URL is parsed here, without scheme guessing: a text without "http://" or "https://"
    // is refused instead of being sent somewhere libcurl guessed.
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return HttpsFailure{Error("libcurl: out of memory"), false};
    unsigned int url_flags = request.path_as_is ? CURLU_PATH_AS_IS : 0;
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), url_flags)) {
      return HttpsFailure{Error(std::string("URL invalide : ") + curl_url_strerror(rc)), false};
    }

    Collected collected;
    collected.handle = h;
    collected.abort = &abort;
    std::array<char, CURL_ERROR_SIZE> error_text{};

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(headers.get(), line.c_str());
      if (next != nullptr) {
        (void)headers.release();
        headers.reset(next);
      }
    };
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
      if (iequals(name, "content-type")) has_content_type = true;
      add_header(name + ": " + value);
    }
    // libcurl would otherwise add a form content type to every body and wait for
    // "100 Continue" before large ones.
    bool sends_body = request.body || request.method == "POST";
    if (sends_body && !has_content_type) add_header("Content-Type:");
    add_header("Expect:");

    curl_easy_setopt(h, CURLOPT_CURLU, url.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, request.path_as_is ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_close_on_exec);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text.data());

    // TLS: the roots and settings of the TlsConfig only; libcurl's own CA bundle is not read.
    curl_easy_setopt(h, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_3) |
                         static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, tls.get());

    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &collected);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &collected);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &collected);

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

    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
      std::string text = error_text[0] != '\0' ? std::string(error_text.data())
                                               : std::string(curl_easy_strerror(code));
      if (code == CURLE_ABORTED_BY_CALLBACK) text = "transfert interrompu";
      long status = 0;
      if (collected.head_received) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      return HttpsFailure{Error(std::move(text)), collected.head_received,
                          static_cast<int>(status)};
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    collected.response.status = static_cast<int>(status);
    return std::move(collected.response);
  }
};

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
  struct Transfer {
    std::atomic<bool> abort{false};
    std::optional<Result<HttpsResponse, HttpsFailure>> result;
  };
  // Held by the job as well as by this frame, so the job never writes into a freed frame; the
  // job also holds the client, which lives until its last transfer ends.
  auto transfer = std::make_shared<Transfer>();
  auto initiation = [transfer, impl = impl_, req = std::move(request)](auto handler) mutable {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([transfer](boost::asio::cancellation_type) { transfer->abort = true; });
    }
    RuntimeReturn back(boost::asio::get_associated_executor(handler));
    boost::asio::post(transfer_pool(), [transfer, impl, req = std::move(req),
                                        handler = std::move(handler),
                                        back = std::move(back)]() mutable {
      transfer->result.emplace(impl->perform(req, transfer->abort));
      std::move(back).complete([handler = std::move(handler)]() mutable {
        boost::asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)();
      });
    });
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      std::move(initiation), boost::asio::use_awaitable);
  co_return std::move(*transfer->result);
}

boost::asio::awaitable<Result<std::shared_ptr<const TlsConfig>>> load_tls_config() {
  auto job = [] { return build_tls_config(); };
  co_return co_await run_blocking(transfer_pool(), std::move(job));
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
