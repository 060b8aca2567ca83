/*
 * Runs a Python script as a child process and drives it over two pipes. Each control method writes
 * one line of JSON to the child's standard input and blocks until one line of JSON comes back on
 * its standard output. The first line the child writes is not a reply: it carries the ports and
 * the CA file, so the constructor reads it before any command can go out. Methods that fetch
 * recorded traffic turn the reply into structs, while the others only need it not to be a refusal.
 * One mutex covers each write and its read, so threads cannot take each other's replies.
 */
#include "fake_cop/fake_cop.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

#include "base/text.h"

extern char** environ;

namespace kestrav::testing {
namespace {

// Folds ASCII letters only and leaves other bytes alone, whatever the locale, which is enough to
// compare HTTP header names.
std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The reference points into the object passed in, so callers keep the parsed reply in a named
// variable while they use it. A missing key throws with its name.
const json::Value& member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr) throw std::runtime_error("fake COP reply lacks " + std::string(key));
  return *v;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a plain char may be negative and would index before the table. Byte
  // 0xE9 gives 14 and 9, hence "e9".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

int integer(const json::Value& v) {
  // Signed and unsigned numbers sit in different members of the value, so the kind decides which
  // one to read. The caller must pass a number.
  return v.kind == json::Value::Kind::i64 ? static_cast<int>(v.i) : static_cast<int>(v.u);
}

// A command object: {"cmd": name, ...members written by fill}.
template <class Fill>
std::string command_text(std::string_view name, Fill fill) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("cmd");
  w.string(name);
  // The object is still open here, so fill must write whole key and value pairs and close whatever
  // it opens. A fill that writes nothing leaves a command with its name alone.
  fill(w);
  w.end_object();
  return out;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  // Copies the text, because a later setenv may invalidate the pointer from getenv, and keeps an
  // unset variable distinct from an empty one.
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  std::string wanted = to_lower(name);
  for (const auto& [key, value] : headers) {
    // Both sides are folded, so "content-type" finds "Content-Type". When a header is repeated,
    // the first one received wins.
    if (to_lower(key) == wanted) return value;
  }
  return std::nullopt;
}

FakeCop::FakeCop() {
  std::random_device rd;
  // The random number keeps the folders of test processes running at the same time apart.
  dir_ = std::filesystem::temp_directory_path() / ("kestrav-fake-cop-" + std::to_string(rd()));
  std::filesystem::create_directories(dir_);

  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps the pipe ends out of every other program the tests start; a stray copy of
  // the write end would hide the end of input from this child. The copies made by adddup2 below do
  // not carry the flag, so the child keeps its descriptors 0 and 1.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("fake COP: pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::string script = KESTRAV_FAKE_COP_SCRIPT;
  std::string dir = dir_.string();
  std::string python = KESTRAV_PYTHON;
  char* argv[] = {python.data(), script.data(), const_cast<char*>("--dir"), dir.data(), nullptr};
  int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends. If it kept the write end of the output pipe, a child
  // that died would never show as end of file and read_line would block forever.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    throw std::runtime_error("fake COP: " + python + " could not be started");
  }
  // From here the streams own the descriptors, and fclose in the destructor closes them.
  to_peer_ = fdopen(in_pipe[1], "w");
  from_peer_ = fdopen(out_pipe[0], "r");

  // Blocks until the child reports that it is up. A child that exits without writing anything ends
  // the pipe, and read_line throws.
  auto ready = json::parse_value(read_line());
  if (!ready.ok()) throw std::runtime_error("fake COP: unreadable start line");
  https_port_ = integer(member(*ready, "https_port"));
  tls12_port_ = integer(member(*ready, "tls12_port"));
  http_port_ = integer(member(*ready, "http_port"));
  ca_file_ = member(*ready, "ca_file").s;
}

FakeCop::~FakeCop() {
  // Closing this pipe first gives the child its end of input, and so a chance to exit by itself
  // before the wait below.
  if (to_peer_ != nullptr) std::fclose(to_peer_);
  if (from_peer_ != nullptr) std::fclose(from_peer_);
  if (pid_ > 0) {
    int status = 0;
    // At most 250 waits of 20 ms, about 5 seconds, before SIGKILL.
    for (int i = 0; i < 250; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is reaped and its number may be reused, so this keeps the kill below from
        // reaching another process.
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  std::error_code ec;
  // Removed only once the child is gone, so it cannot write here any more. The error code form
  // keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::string FakeCop::read_line() {
  std::string line;
  // An int, since EOF must stay distinct from the byte 0xFF. The newline is dropped, and a last
  // line cut off by the end of the stream is still returned if it holds anything.
  int c;
  while ((c = std::fgetc(from_peer_)) != EOF && c != '\n') line += static_cast<char>(c);
  if (c == EOF && line.empty()) throw std::runtime_error("fake COP: the peer ended");
  return line;
}

std::string FakeCop::https_url() const {
  return "https://127.0.0.1:" + std::to_string(https_port_);
}
std::string FakeCop::tls12_url() const {
  return "https://127.0.0.1:" + std::to_string(tls12_port_);
}
std::string FakeCop::http_url() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
std::string FakeCop::wss_url(std::string_view path) const {
  return "wss://127.0.0.1:" + std::to_string(https_port_) + std::string(path);
}
std::string FakeCop::ws_url(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(http_port_) + std::string(path);
}

// The text must hold no raw newline, because the newline marks the end of a command and one inside
// would put replies out of step with commands.
json::Value FakeCop::command(const std::string& json_line) {
  std::lock_guard lock(mutex_);
  std::fputs(json_line.c_str(), to_peer_);
  std::fputc('\n', to_peer_);
  // Without the flush the command could stay in the stdio buffer while both sides wait for each
  // other.
  std::fflush(to_peer_);
  auto reply = json::parse_value(read_line());
  if (!reply.ok()) throw std::runtime_error("fake COP: unreadable reply");
  const json::Value* ok = reply->find("ok");
  // A reply with no "ok" member counts as a refusal too.
  if (ok == nullptr || !ok->b) {
    const json::Value* error = reply->find("error");
    throw std::runtime_error("fake COP refused " + json_line + ": " +
                             (error != nullptr ? error->s : std::string("?")));
  }
  return std::move(reply).value();
}

void FakeCop::add_user(std::string_view username, std::string_view password, std::string_view token,
                       std::string_view profile_json) {
  command(command_text("user", [&](json::Writer& w) {
    w.key("username");
    w.string(username);
    w.key("password");
    w.string(password);
    w.key("token");
    w.string(token);
    w.key("profile");
    // Written as it stands, so it must be one complete JSON value on a single line, as
    // fake_profile_json returns.
    w.raw(profile_json);
  }));
}

void FakeCop::route(std::string_view method, std::string_view path,
                    std::vector<FakeAnswer> answers) {
  command(command_text("route", [&](json::Writer& w) {
    w.key("method");
    w.string(method);
    w.key("path");
    w.string(path);
    w.key("responses");
    w.begin_array();
    for (const FakeAnswer& a : answers) {
      w.begin_object();
      w.key("status");
      w.i64(a.status);
      // Each answer carries either "body" or "body_hex", never both: the bytes FF D8 go as
      // body_hex "ffd8".
      if (is_valid_utf8(a.body)) {
        w.key("body");
        w.string(a.body);
      } else {
        w.key("body_hex");  // bytes that JSON text cannot carry, such as an image
        w.string(to_hex(a.body));
      }
      w.key("content_type");
      w.string(a.content_type);
      w.key("headers");
      w.begin_object();
      for (const auto& [name, value] : a.headers) {
        w.key(name);
        w.string(value);
      }
      w.end_object();
      w.key("delay_s");
      w.f64(a.delay_s);
      w.key("hold");
      w.boolean(a.hold);
      w.key("drop");
      w.boolean(a.drop);
      w.key("short_body");
      w.boolean(a.short_body);
      w.end_object();
    }
    w.end_array();
  }));
}

void FakeCop::release() {
  command(command_text("release", [](json::Writer&) {}));
}

void FakeCop::unroute(std::string_view method, std::string_view path) {
  command(command_text("unroute", [&](json::Writer& w) {
    w.key("method");
    w.string(method);
    w.key("path");
    w.string(path);
  }));
}

void FakeCop::set_channels(std::string_view body_json) {
  command(command_text("channels", [&](json::Writer& w) {
    w.key("body");
    // Sent as a JSON string, not embedded like the profile in add_user, so the text need not be
    // valid JSON itself.
    w.string(body_json);
  }));
}

void FakeCop::set_ws(const FakeWsMode& mode) {
  command(command_text("ws", [&](json::Writer& w) {
    w.key("path");
    w.string(mode.path);
    w.key("status");
    // The key is always written, with null when no status is set.
    if (mode.status) {
      w.i64(*mode.status);
    } else {
      w.null();
    }
    w.key("silent");
    w.boolean(mode.silent);
    w.key("on_open");
    w.begin_array();
    for (const std::string& text : mode.on_open) w.string(text);
    w.end_array();
  }));
}

std::vector<RecordedRequest> FakeCop::requests() {
  json::Value reply = command(command_text("requests", [](json::Writer&) {}));
  std::vector<RecordedRequest> out;
  for (const json::Value& r : member(reply, "requests").items) {
    RecordedRequest request;
    request.method = member(r, "method").s;
    request.target = member(r, "target").s;
    for (const json::Value& h : member(r, "headers").items) {
      // Each header comes as a two-item array, not as an object member, so repeated names and
      // their order survive.
      request.headers.emplace_back(h.items.at(0).s, h.items.at(1).s);
    }
    request.body = member(r, "body").s;
    request.port = integer(member(r, "port"));
    out.push_back(std::move(request));
  }
  return out;
}

FakeFrames FakeCop::frames() {
  json::Value reply = command(command_text("frames", [](json::Writer&) {}));
  FakeFrames out;
  for (const json::Value& f : member(reply, "frames").items) {
    RecordedFrame frame;
    frame.conn = integer(member(f, "conn"));
    frame.opcode = integer(member(f, "opcode"));
    // Either member may be absent from a frame; the matching field then keeps its initial value.
    if (const json::Value* text = f.find("text")) frame.text = text->s;
    if (const json::Value* hex = f.find("hex")) frame.hex = hex->s;
    out.frames.push_back(std::move(frame));
  }
  out.open = integer(member(reply, "open"));
  out.accepted = integer(member(reply, "accepted"));
  return out;
}

std::vector<std::string> FakeCop::texts() {
  std::vector<std::string> out;
  // The range loop keeps the temporary from frames() alive, so its texts can be moved out. Opcode
  // 1 is a WebSocket text frame.
  for (RecordedFrame& f : frames().frames) {
    if (f.opcode == 1) out.push_back(std::move(f.text));
  }
  return out;
}

void FakeCop::clear() {
  command(command_text("clear", [](json::Writer&) {}));
}
void FakeCop::reset() {
  command(command_text("reset", [](json::Writer&) {}));
}
void FakeCop::down() {
  command(command_text("down", [](json::Writer&) {}));
}
void FakeCop::up() {
  command(command_text("up", [](json::Writer&) {}));
}

void FakeCop::silent(bool on) {
  command(command_text("silent", [&](json::Writer& w) {
    w.key("on");
    w.boolean(on);
  }));
}

void FakeCop::ws_send(std::string_view text) {
  command(command_text("ws_send", [&](json::Writer& w) {
    w.key("text");
    w.string(text);
  }));
}
void FakeCop::ws_send_then_pong(std::string_view text, std::string_view pong) {
  command(command_text("ws_send", [&](json::Writer& w) {
    w.key("text");
    w.string(text);
    w.key("pong");
    w.string(pong);
  }));
}
void FakeCop::ws_send_large(std::size_t bytes) {
  command(command_text("ws_send", [&](json::Writer& w) {
    // Only the size crosses the pipe, not the message. It shares the "ws_send" command with the
    // two methods above, and the keys tell the forms apart.
    w.key("size");
    w.u64(bytes);
  }));
}
void FakeCop::ws_send_binary(std::string_view data_hex) {
  command(command_text("ws_send_binary", [&](json::Writer& w) {
    w.key("data_hex");
    w.string(data_hex);
  }));
}
void FakeCop::ws_ping() {
  command(command_text("ws_ping", [](json::Writer&) {}));
}
void FakeCop::ws_pong(std::string_view text) {
  command(command_text("ws_pong", [&](json::Writer& w) {
    w.key("text");
    w.string(text);
  }));
}
void FakeCop::ws_pong_ahead(int n) {
  command(command_text("ws_pong", [&](json::Writer& w) {
    w.key("ahead");
    w.i64(n);
  }));
}
void FakeCop::ws_close(int code) {
  command(command_text("ws_close", [&](json::Writer& w) {
    w.key("code");
    w.i64(code);
  }));
}
void FakeCop::ws_close_then_cut(bool reset) {
  command(command_text("ws_close", [&](json::Writer& w) {
    w.key("then");
    w.string(reset ? "reset" : "cut");
  }));
}
void FakeCop::ws_drop() {
  command(command_text("ws_drop", [](json::Writer&) {}));
}
void FakeCop::ws_refuse(std::string_view text, std::optional<int> code) {
  command(command_text("ws_refuse", [&](json::Writer& w) {
    w.key("text");
    w.string(text);
    // Here an absent code leaves the key out altogether, unlike the null status in set_ws.
    if (code) {
      w.key("code");
      w.i64(*code);
    }
  }));
}
void FakeCop::ws_limit(std::size_t bytes) {
  command(command_text("ws_limit", [&](json::Writer& w) {
    w.key("bytes");
    w.u64(bytes);
  }));
}
void FakeCop::rate(std::size_t bytes_per_s) {
  command(command_text("rate", [&](json::Writer& w) {
    w.key("bytes_per_s");
    w.u64(bytes_per_s);
  }));
}

bool FakeCop::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts. As done() also runs before any sleep, a zero limit still succeeds when the
    // condition already holds.
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string fake_profile_json(std::string_view id, std::string_view username,
                              std::string_view role) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("id");
  w.string(id);
  w.key("username");
  w.string(username);
  w.key("display_name");
  w.string(username);
  w.key("role");
  w.string(role);
  w.key("preferences");
  w.raw(R"({"theme":"flight","speed_unit":"knots","distance_unit":"nautical_miles",)"
        R"("coordinate_format":"dms","selected_map_base":"osm","show_trails":true,)"
        R"("show_osm_maritime":true,"show_infrastructures":true,"center_lat":48.35,)"
        R"("center_lon":-4.6,"zoom_level":10.5,"active_labels":["label"],)"
        R"("notifications_enabled":true})");
  w.key("created_at");
  w.string("2025-03-01T08:30:00Z");
  w.key("last_active");
  w.string("2025-03-01T08:30:00Z");
  w.end_object();
  return out;
}

TrustOnly::TrustOnly(const std::filesystem::path& pem_file)
    : file_(env_value("SSL_CERT_FILE")), dir_(env_value("SSL_CERT_DIR")) {
  // The old values were saved by the initialisers above, before this overwrites them. These are
  // the variables OpenSSL reads for its default trust locations; the directory is unset so that it
  // adds no other certificates. The environment belongs to the whole process, so the change
  // reaches every thread.
  setenv("SSL_CERT_FILE", pem_file.c_str(), 1);
  unsetenv("SSL_CERT_DIR");
}

TrustOnly::~TrustOnly() {
  // A variable that was unset before is unset again, not left empty. Nested instances must end in
  // reverse order to bring back the first values.
  restore_env("SSL_CERT_FILE", file_);
  restore_env("SSL_CERT_DIR", dir_);
}

}  // namespace kestrav::testing
