// The fake COP server of the loopback tests, seen from C++: starts tests/fake_cop/fake_cop.py (a
// test CA and server certificate made with `openssl` in a temporary folder; TLS 1.3, TLS-1.2-only
// and plain listeners on 127.0.0.1), then drives it through its command lines: accounts, scripted
// routes, the WebSocket's behaviour and frames, refusals, and the record of what it received.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace kestrav::testing {

// One scripted answer of a route.
struct FakeAnswer {
  int status = 200;
  std::string body{};  // any bytes
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  double delay_s = 0;       // waits this long before answering
  bool drop = false;        // closes the connection without an answer
  bool short_body = false;  // announces more body than it sends, then closes
  bool hold = false;        // waits for release() before answering
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as received
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int port = 0;  // the listener that received it

  // The first value of the named header (names compared without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;
};

struct RecordedFrame {
  int conn = 0;      // WebSocket connection number, from 1 in order of acceptance
  int opcode = 0;    // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string text;  // text frames
  std::string hex;   // other frames' payload
};

struct FakeFrames {
  std::vector<RecordedFrame> frames;
  int open = 0;      // WebSocket connections open now
  int accepted = 0;  // upgrades accepted since the start
};

// How the WebSocket route behaves.
struct FakeWsMode {
  std::string path = "/ws";
  std::optional<int> status{};         // refuses every upgrade with this status
  bool silent = false;                 // accepts the connection and never answers the upgrade
  std::vector<std::string> on_open{};  // text frames sent right after each upgrade
};

class FakeCop {
 public:
  // Starts the peer; throws when it does not come up.
  FakeCop();
  // Closes its command input and waits for it (killed after a few seconds).
  ~FakeCop();
  FakeCop(const FakeCop&) = delete;
  FakeCop& operator=(const FakeCop&) = delete;

  int https_port() const { return https_port_; }
  int tls12_port() const { return tls12_port_; }
  int http_port() const { return http_port_; }
  // The test CA's certificate (PEM): the station trusts the peer through it.
  const std::filesystem::path& ca_file() const { return ca_file_; }

  std::string https_url() const;  // "https://127.0.0.1:{https_port}"
  std::string tls12_url() const;
  std::string http_url() const;
  std::string wss_url(std::string_view path = "/ws") const;  // "wss://127.0.0.1:{https_port}/ws"
  std::string ws_url(std::string_view path = "/ws") const;   // "ws://127.0.0.1:{http_port}/ws"

  // Sends one command object (JSON text) and gives the reply; throws when the peer refuses it.
  json::Value command(const std::string& json_line);

  // An account that POST /api/v1/auth/login accepts; profile_json is the "user" it answers.
  void add_user(std::string_view username, std::string_view password, std::string_view token,
                std::string_view profile_json);
  // Answers method + path (query ignored; a path ending in "*" matches by prefix) with the answers
  // in turn, the last one again once the others are used. Replaces the built-in login and
  // channels answers for that path.
  void route(std::string_view method, std::string_view path, std::vector<FakeAnswer> answers);
  void unroute(std::string_view method, std::string_view path);
  // Lets every held answer go, and those held later, until the next clear() or reset().
  void release();
  // The body of GET /api/v1/chat/channels for a known bearer token.
  void set_channels(std::string_view body_json);
  void set_ws(const FakeWsMode& mode);

  std::vector<RecordedRequest> requests();
  FakeFrames frames();
  // Text frames received so far, in order.
  std::vector<std::string> texts();
  // Forgets the recorded requests and frames.
  void clear();
  // Also forgets the accounts, routes, channels and WebSocket behaviour, cuts the open WebSockets
  // and counts accepted upgrades from 0 again: the peer as started.
  void reset();

  // Stops accepting connections (they are refused) and cuts the live ones / accepts again.
  void down();
  void up();
  // The path dies silently (on) or comes back (off): every connection, WebSockets included, is
  // kept open and whatever arrives is dropped unanswered; see the peer's "silent" command.
  void silent(bool on);

  void ws_send(std::string_view text);
  // The text frame and a pong carrying pong, in one write: they arrive together.
  void ws_send_then_pong(std::string_view text, std::string_view pong);
  void ws_send_large(std::size_t bytes);  // one text frame of that many bytes
  void ws_send_binary(std::string_view data_hex);
  void ws_ping();
  // A pong of the peer's own: carrying text, or answering the last ping received ahead by n.
  void ws_pong(std::string_view text);
  void ws_pong_ahead(int n);
  void ws_close(int code = 1000);  // a close frame
  // A close frame, then the connection cut (no TLS close_notify) or, with reset, reset.
  void ws_close_then_cut(bool reset);
  void ws_drop();  // cuts the connections without a close frame
  // From now on a text frame holding text makes the peer end the link once read: with a close
  // frame of that code, or with none by cutting the connection. An empty text stops it.
  void ws_refuse(std::string_view text, std::optional<int> code = std::nullopt);
  // From now on a message over `bytes` makes the peer close with 1009 from the head of the frame
  // that takes it over (0: none).
  void ws_limit(std::size_t bytes);
  // The path carries bytes_per_s each way on the WebSockets (0: no limit); ws_send then returns
  // before its frame has gone out.
  void rate(std::size_t bytes_per_s);

  // Polls done() every 20 ms until it holds or the limit passes; gives its last value.
  static bool wait_until(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  std::string read_line();

  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  pid_t pid_ = -1;
  std::FILE* to_peer_ = nullptr;
  std::FILE* from_peer_ = nullptr;
  int https_port_ = 0;
  int tls12_port_ = 0;
  int http_port_ = 0;
  std::mutex mutex_;
};

// A user profile as the COP server writes it, for the login answer.
std::string fake_profile_json(std::string_view id, std::string_view username,
                              std::string_view role = "unit");

// Makes the station trust exactly the given PEM file (SSL_CERT_FILE, with SSL_CERT_DIR unset)
// while it lives, and puts the environment back afterwards. Create it before starting any thread.
class TrustOnly {
 public:
  explicit TrustOnly(const std::filesystem::path& pem_file);
  ~TrustOnly();
  TrustOnly(const TrustOnly&) = delete;
  TrustOnly& operator=(const TrustOnly&) = delete;

 private:
  std::optional<std::string> file_;
  std::optional<std::string> dir_;
};

}  // namespace kestrav::testing
