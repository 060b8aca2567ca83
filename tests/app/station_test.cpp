// The desktop program as a whole: the kestrav executable started under the test's display with a
// temporary data home, its back-end reached over HTTP, its window seen and closed through X.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/config.h"
#include "support/web_processes.h"
#include "fake_cop/fake_cop.h"
#include "support/raw_http.h"

// Xlib's macros (None, Bool, Status ...) would break the headers above: these come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

constexpr char kTitle[] = "Kestrav — Poste de bord tactique";
constexpr auto kPatience = 60s;  // generous: WebKit's first start under a sanitizer is slow

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Open-file limits given to the program.
struct DescriptorLimits {
  rlim_t soft;
  rlim_t hard;
};

// One run of the program, its standard output and error kept in files.
class Program {
 public:
  // Starts kestrav with the environment of the test, changed by `changes` ("NAME=value" sets,
  // "NAME" alone removes), under the given open-file limits or the test's own.
  Program(const fs::path& folder, const std::vector<std::string>& changes,
          std::optional<DescriptorLimits> limits = std::nullopt)
      : out_(folder / "stdout.txt"), err_(folder / "stderr.txt") {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& c : changes) replaced |= c.substr(0, c.find('=')) == name;
      if (!replaced) env.push_back(entry);
    }
    for (const auto& c : changes) {
      if (c.find('=') != std::string::npos) env.push_back(c);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string program = KESTRAV_PROGRAM;
    std::vector<std::string> args = {program};
    if (limits) {
      // The shell sets the limits on itself and becomes the program, which keeps them.
      args = {"/bin/sh", "-c",
              "ulimit -S -n " + std::to_string(limits->soft) + " && ulimit -H -n " +
                  std::to_string(limits->hard) + " && exec \"$0\"",
              program};
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The exit status once the program has ended; none while it runs.
  std::optional<int> poll() {
    if (!status_ && pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return status_;
  }

  std::optional<int> wait_for_exit(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!poll() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return status_;
  }

  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Waits until found() gives a value, the program ends, or the patience runs out.
template <class T>
std::optional<T> wait_for(Program& program, const std::function<std::optional<T>()>& found) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto value = found()) return value;
    if (program.poll()) return found();
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

// Local connections that never finish a request, as a stuck or hostile client holds them: each
// sends the piece of its request that `script` gives for each second since it was opened (the
// first at once, nothing when a piece is empty), and one that the server answers or closes is
// opened again within a tenth of a second.
class Flood {
 public:
  using Script = std::function<std::string(std::size_t second)>;

  Flood(unsigned short port, int count, Script script)
      : port_(port), connections_(count), script_(std::move(script)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (const Connection& c : connections_) ::close(c.fd);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  int reopened() const { return reopened_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection {
    int fd = -1;
    std::size_t second = 0;  // of the next piece
    Clock::time_point next_piece;
    std::string unsent;
  };

  void open(Connection& c) {
    if (c.fd >= 0) ::close(c.fd);
    c = Connection{
        ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), 0, Clock::now(), {}};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }

  // An answer or the end of the connection waits to be read, or the connection failed.
  static bool ended(const Connection& c) {
    char byte;
    return ::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 || errno != EAGAIN;
  }

  void run() {
    for (Connection& c : connections_) open(c);
    while (!stop_) {
      for (Connection& c : connections_) {
        if (Clock::now() >= c.next_piece) {
          c.unsent += script_(c.second++);
          c.next_piece += 1s;
        }
        // A connection still being opened takes its bytes at a later pass.
        const ssize_t sent = c.unsent.empty() ? 0
                                              : ::send(c.fd, c.unsent.data(), c.unsent.size(),
                                                       MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) c.unsent.erase(0, static_cast<std::size_t>(sent));
        if ((sent < 0 && errno != EAGAIN) || ended(c)) {
          open(c);
          ++reopened_;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  unsigned short port_;
  std::vector<Connection> connections_;
  Script script_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> reopened_ = 0;
  std::thread thread_;
};

// A request head that never ends: one more byte of it every second.
std::string idle_head(std::size_t second) {
  constexpr std::string_view kHead = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wait: ";
  return std::string(1, second < kHead.size() ? kHead[second] : 'x');
}

// A track of a million bytes announced at once, its body then coming one byte every 5 s.
std::string slow_track_body(std::size_t second) {
  if (second == 0) {
    return "POST /api/tracks HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: 1000000\r\n\r\n";
  }
  return second % 5 == 0 ? "{" : "";
}

// The port of the program's local server, from the address its window loads.
std::optional<unsigned short> window_port(Program& program) {
  const std::regex opened(R"(fenêtre créée label=main url=http://127\.0\.0\.1:(\d+)/)");
  return wait_for<unsigned short>(program, [&]() -> std::optional<unsigned short> {
    std::smatch m;
    const std::string out = program.out();
    if (std::regex_search(out, m, opened)) return std::stoi(m[1].str());
    return std::nullopt;
  });
}

// The status of GET /health on a new connection, or nothing when the connection or its answer
// did not come within 5 s.
std::optional<int> health_status(unsigned short port) {
  try {
    kestrav::test::HttpConnection connection(port);
    kestrav::test::RawResponse health;
    if (!connection.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\n\r\n") ||
        connection.read(health)) {
      return std::nullopt;
    }
    return health.status;
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

HttpAnswer http_get(const std::string& host, const std::string& port, const std::string& target) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  boost::asio::connect(socket, tcp::resolver(io).resolve(host, port));
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, host + ":" + port);
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  return {response.result_int(), response.body()};
}

// The test's own connection to the display the program uses.
class XView {
 public:
  // Windows of the program come and go while the test scans them (WebKit's helper windows): a
  // request on a window destroyed meanwhile fails with BadWindow, which Xlib's default handler
  // would turn into an exit of the test. Such a failed request just finds nothing.
  // The display of DISPLAY, or the one named.
  explicit XView(const char* name = nullptr) : display_(XOpenDisplay(name)) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XView() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Display* display() const { return display_; }

  // Top-level windows get reparented by no window manager here: they are children of the root.
  std::optional<Window> find_mapped_window(const std::string& title) {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<Window> found;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children,
                    &count)) {
      return found;
    }
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display_, children[i], &attributes) &&
          attributes.map_state == IsViewable &&
          utf8_property(children[i], "_NET_WM_NAME") == title) {
        found = children[i];
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  std::string utf8_property(Window window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1024, False,
                           XInternAtom(display_, "UTF8_STRING", False), &type, &format, &items,
                           &after, &data) == Success &&
        data != nullptr) {
      text.assign(reinterpret_cast<char*>(data), items);
    }
    if (data != nullptr) XFree(data);
    return text;
  }

  // The window's state as the window manager is asked for it (_NET_WM_STATE): its atoms' names.
  std::vector<std::string> wm_state(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<std::string> names;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_STATE", False), 0, 64,
                           False, XA_ATOM, &type, &format, &items, &after, &data) == Success &&
        data != nullptr) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);
      for (unsigned long i = 0; i < items; ++i) {
        char* name = XGetAtomName(display_, atoms[i]);
        names.emplace_back(name);
        XFree(name);
      }
    }
    if (data != nullptr) XFree(data);
    return names;
  }

  // Asks the window to close the way a window manager does.
  void request_close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

  // From now on, every window mapped on the display is counted by mapped_since().
  void watch_maps() {
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, True);
  }
  int mapped_since() {
    XSync(display_, False);
    int maps = 0;
    XEvent event;
    while (XCheckTypedEvent(display_, MapNotify, &event)) ++maps;
    return maps;
  }

 private:
  Display* display_;
};

// An X server of the test's own, with one screen of the given size.
class PrivateDisplay {
 public:
  PrivateDisplay(int width, int height) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    ::fcntl(ready[0], F_SETFD, FD_CLOEXEC);
    std::vector<std::string> args{KESTRAV_XVFB,
                                  "-displayfd",
                                  std::to_string(ready[1]),
                                  "-screen",
                                  "0",
                                  std::to_string(width) + "x" + std::to_string(height) + "x24",
                                  "-nolisten",
                                  "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, KESTRAV_XVFB, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    // The server writes its display number once it takes connections.
    std::string number;
    char c = 0;
    while (pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ready[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~PrivateDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  // ":N"; empty when the server did not start.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// What one frame of a window shows, from a sample of its pixels.
struct Frame {
  double at = 0;     // seconds since the sampling began
  double light = 0;  // the share of light pixels (relative luminance above one half)
  double drawn = 0;  // the share of pixels other than the page's background, #181F27
};

double luminance(unsigned long pixel) {
  auto channel = [](unsigned long v) {
    const double c = static_cast<double>(v & 0xff) / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(pixel >> 16) + 0.7152 * channel(pixel >> 8) + 0.0722 * channel(pixel);
}

std::optional<Frame> grab(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) {
    return std::nullopt;
  }
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  Frame frame;
  int samples = 0;
  for (int y = 1; y < attributes.height; y += 4) {
    for (int x = 1; x < attributes.width; x += 4) {
      const unsigned long pixel = XGetPixel(image, x, y) & 0xffffff;
      ++samples;
      frame.light += luminance(pixel) > 0.5;
      const int dr = static_cast<int>(pixel >> 16 & 0xff) - 0x18;
      const int dg = static_cast<int>(pixel >> 8 & 0xff) - 0x1f;
      const int db = static_cast<int>(pixel & 0xff) - 0x27;
      frame.drawn += std::max({std::abs(dr), std::abs(dg), std::abs(db)}) > 6;
    }
  }
  XDestroyImage(image);
  if (samples > 0) {
    frame.light /= samples;
    frame.drawn /= samples;
  }
  return frame;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class StationProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kestrav-station-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    data_home_ = folder_ / "data";
    fs::create_directories(data_home_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path station_dir() const { return data_home_ / "fr.brumel.kestrav"; }
  std::vector<std::string> environment() const {
    return {"XDG_DATA_HOME=" + data_home_.string(), "KESTRAV_LOG=info,kestrav::shell=debug",
            "NO_COLOR=1"};
  }

  fs::path folder_;
  fs::path data_home_;
};

TEST_F(StationProgram, StartsServesItsWindowAndEndsWhenTheWindowCloses) {
  XView x;
  ASSERT_NE(x.display(), nullptr) << "no display: run under xvfb-run";
  Program program(folder_, environment());
  ASSERT_TRUE(program.started());

  // The shell names the address its window loads.
  const std::regex opened(R"(fenêtre créée label=main url=http://(127\.0\.0\.1):(\d+)/)");
  auto address = wait_for<std::pair<std::string, std::string>>(
      program, [&]() -> std::optional<std::pair<std::string, std::string>> {
        std::smatch m;
        const std::string out = program.out();
        if (std::regex_search(out, m, opened)) return std::pair{m[1].str(), m[2].str()};
        return std::nullopt;
      });
  ASSERT_TRUE(address.has_value()) << "stdout:\n"
                                   << program.out() << "\nstderr:\n"
                                   << program.err();

  // The back-end answers there, and it keeps its files in the per-user data folder.
  const HttpAnswer health = http_get(address->first, address->second, "/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_NE(health.body.find("\"1.7.2\""), std::string::npos) << health.body;
  EXPECT_TRUE(fs::is_regular_file(station_dir() / "kestrav-client.json"));
  EXPECT_TRUE(fs::is_regular_file(station_dir() / "kestrav-client.db"));

  // The window, with its title and sizes.
  auto window = wait_for<Window>(program, [&] { return x.find_mapped_window(kTitle); });
  ASSERT_TRUE(window.has_value()) << "stderr:\n" << program.err();
  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(x.display(), *window, &attributes));
  EXPECT_EQ(attributes.width, 1600);
  EXPECT_EQ(attributes.height, 950);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(x.display(), *window, &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 1024);
  EXPECT_EQ(hints.min_height, 640);

  // The window loaded the station's page from that address, and the station keeps the port.
  const std::string loaded =
      "page chargée url=http://" + address->first + ":" + address->second + "/";
  EXPECT_TRUE(wait_for<bool>(program,
                             [&]() -> std::optional<bool> {
                               if (program.out().find(loaded) == std::string::npos)
                                 return std::nullopt;
                               return true;
                             })
                  .has_value())
      << "stdout:\n"
      << program.out();
  EXPECT_EQ(read_file(station_dir() / "kestrav-client.port"), address->second + "\n");
  const HttpAnswer page = http_get(address->first, address->second, "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("<title>Kestrav Client | Poste de Bord Tactique</title>"),
            std::string::npos);

  // Closing the window ends the program, with status 0.
  x.request_close(*window);
  EXPECT_EQ(program.wait_for_exit(kPatience), std::optional<int>(0)) << program.err();
}

// The window and its minimum size fit the screen's work area: 1600×950 where it holds that size,
// the work area's size (maximized) where it does not. No window manager runs here: the work area
// is the screen.
TEST_F(StationProgram, ItsWindowOpensInsideTheScreen) {
  struct Case {
    int screen_width, screen_height;
    int width, height, min_width, min_height;
    bool maximized;
  };
  const std::array<Case, 4> cases{{
      {800, 600, 800, 600, 800, 600, true},
      {1024, 768, 1024, 768, 1024, 640, true},
      {1280, 800, 1280, 800, 1024, 640, true},
      {1920, 1080, 1600, 950, 1024, 640, false},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.screen_width) + "x" + std::to_string(c.screen_height));
    PrivateDisplay screen(c.screen_width, c.screen_height);
    ASSERT_FALSE(screen.name().empty());
    XView x(screen.name().c_str());
    ASSERT_NE(x.display(), nullptr);
    auto env = environment();
    env.push_back("DISPLAY=" + screen.name());
    Program program(folder_, env);
    ASSERT_TRUE(program.started());
    auto window = wait_for<Window>(program, [&] { return x.find_mapped_window(kTitle); });
    ASSERT_TRUE(window.has_value()) << "stderr:\n" << program.err();
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(x.display(), *window, &attributes));
    EXPECT_GE(attributes.x, 0);
    EXPECT_GE(attributes.y, 0);
    EXPECT_LE(attributes.x + attributes.width, c.screen_width);
    EXPECT_LE(attributes.y + attributes.height, c.screen_height);
    EXPECT_EQ(attributes.width, c.width);
    EXPECT_EQ(attributes.height, c.height);
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(x.display(), *window, &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, c.min_width);
    EXPECT_EQ(hints.min_height, c.min_height);
    const auto state = x.wm_state(*window);
    for (const char* maximized : {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}) {
      EXPECT_EQ(std::find(state.begin(), state.end(), maximized) != state.end(), c.maximized)
          << maximized;
    }
    x.request_close(*window);
    EXPECT_EQ(program.wait_for_exit(kPatience), std::optional<int>(0)) << program.err();
  }
}

// Samples the window's frames until `done` holds after a frame that shows the page; gives the
// frames seen, or none when the page was not drawn within the patience.
std::optional<std::vector<Frame>> frames_until_drawn(XView& x, Window window, Program& program,
                                                     const std::function<bool()>& done) {
  std::vector<Frame> frames;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < start + kPatience && !program.poll()) {
    const bool loaded = done();
    auto frame = grab(x.display(), window);
    if (!frame) continue;
    frame->at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    frames.push_back(*frame);
    // The page's header and panels are drawn: more than a tenth of the window is not background.
    if (loaded && frame->drawn > 0.1 && frame->light < 0.5) return frames;
  }
  return std::nullopt;
}

// Light frames among them: frames where more than a quarter of the window is light.
std::string light_frames(const std::vector<Frame>& frames) {
  std::string found;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].light > 0.25) {
      found += "frame " + std::to_string(i) + " of " + std::to_string(frames.size()) + " at " +
               std::to_string(std::lround(frames[i].at * 1000)) + " ms: " +
               std::to_string(std::lround(frames[i].light * 100)) + " % light\n";
    }
  }
  return found;
}

// From the window's mapping until its page is drawn, and again from a crash of the page's web
// process until the page is back, no frame is light: the window is the page's dark colour.
TEST_F(StationProgram, ItsWindowIsDarkFromItsFirstFrameAndThroughAReloadAfterACrash) {
  XView x;
  ASSERT_NE(x.display(), nullptr) << "no display: run under xvfb-run";
  Program program(folder_, environment());
  ASSERT_TRUE(program.started());
  std::optional<Window> window;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!window && !program.poll() && std::chrono::steady_clock::now() < deadline) {
    window = x.find_mapped_window(kTitle);
  }
  ASSERT_TRUE(window.has_value()) << "stderr:\n" << program.err();
  auto frames = frames_until_drawn(
      x, *window, program, [&] { return program.out().find("page chargée") != std::string::npos; });
  ASSERT_TRUE(frames.has_value()) << "stdout:\n" << program.out();
  EXPECT_EQ(light_frames(*frames), "");

  const std::string before = program.out();
  const auto processes = kestrav::test::web_processes_of(program.pid());
  ASSERT_FALSE(processes.empty());
  for (pid_t pid : processes) ::kill(pid, SIGKILL);
  frames = frames_until_drawn(x, *window, program, [&] {
    const std::string out = program.out();
    return occurrences(out, "page rechargée") > occurrences(before, "page rechargée") &&
           occurrences(out, "page chargée") > occurrences(before, "page chargée");
  });
  ASSERT_TRUE(frames.has_value()) << "stdout:\n" << program.out();
  EXPECT_EQ(light_frames(*frames), "");

  x.request_close(*window);
  EXPECT_EQ(program.wait_for_exit(kPatience), std::optional<int>(0)) << program.err();
}

// With a COP server named in its configuration and trusted through SSL_CERT_FILE, the program's
// sync link logs in, opens its WebSocket and shows "online".
TEST_F(StationProgram, ItsSyncLinkComesOnlineAgainstTheCopServer) {
  kestrav::testing::FakeCop peer;
  peer.add_user("op", "pw", "tok-A1", kestrav::testing::fake_profile_json("U1", "op"));
  kestrav::ClientConfig config = kestrav::default_client_config();
  config.server_url = peer.https_url();
  config.ws_url = peer.wss_url();
  config.username = "op";
  config.password = "pw";
  fs::create_directories(station_dir());
  ASSERT_TRUE(kestrav::save_config(config, station_dir() / "kestrav-client.json").ok());

  XView x;
  ASSERT_NE(x.display(), nullptr) << "no display: run under xvfb-run";
  auto env = environment();
  env.push_back("SSL_CERT_FILE=" + peer.ca_file().string());
  env.push_back("SSL_CERT_DIR");
  Program program(folder_, env);
  ASSERT_TRUE(program.started());

  const std::regex opened(R"(fenêtre créée label=main url=http://(127\.0\.0\.1):(\d+)/)");
  auto address = wait_for<std::pair<std::string, std::string>>(
      program, [&]() -> std::optional<std::pair<std::string, std::string>> {
        std::smatch m;
        const std::string out = program.out();
        if (std::regex_search(out, m, opened)) return std::pair{m[1].str(), m[2].str()};
        return std::nullopt;
      });
  ASSERT_TRUE(address.has_value()) << "stderr:\n" << program.err();
  auto online = wait_for<bool>(program, [&]() -> std::optional<bool> {
    const HttpAnswer status = http_get(address->first, address->second, "/api/sync/status");
    if (status.body.find(R"("link":"online")") != std::string::npos) return true;
    return std::nullopt;
  });
  EXPECT_TRUE(online.has_value())
      << http_get(address->first, address->second, "/api/sync/status").body << "\nstdout:\n"
      << program.out();
  EXPECT_NE(program.out().find("Liaison COP établie (U1) avec " + peer.wss_url()),
            std::string::npos)
      << program.out();
  EXPECT_EQ(peer.frames().accepted, 1);

  auto window = wait_for<Window>(program, [&] { return x.find_mapped_window(kTitle); });
  ASSERT_TRUE(window.has_value()) << "stderr:\n" << program.err();
  x.request_close(*window);
  EXPECT_EQ(program.wait_for_exit(kPatience), std::optional<int>(0)) << program.err();
}

// This test program's open-file limit raised to its hard one, with room for a flood of `flood`
// connections beside its own files.
void raise_own_descriptors(int flood, rlimit& own) {
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GT(own.rlim_cur, static_cast<rlim_t>(flood + 100)) << "the flood needs descriptors";
}

// The window's back-end stays reachable while local connections that never finish a request head
// come in their hundreds, beyond what the open-file limit allows at once: a held hard limit, where
// only the server's bound on its connections helps, and a low soft limit, which the program
// raises to the hard one.
TEST_F(StationProgram, StaysReachableUnderAFloodOfIdleConnections) {
  constexpr int kFlood = 600;
  rlimit own{};
  ASSERT_NO_FATAL_FAILURE(raise_own_descriptors(kFlood, own));

  struct Case {
    const char* name;
    DescriptorLimits limits;
    bool over_the_bound;  // the server must close connections to make room
  };
  const std::array<Case, 2> cases{{
      {"hard limit 256", {256, 256}, true},
      {"soft limit 256", {256, std::min<rlim_t>(own.rlim_max, 4096)}, false},
  }};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program program(folder_, environment(), c.limits);
    ASSERT_TRUE(program.started());
    const std::optional<unsigned short> port = window_port(program);
    ASSERT_TRUE(port.has_value()) << "stdout:\n" << program.out() << "\nstderr:\n" << program.err();

    // The soft limit is the hard one once the program runs.
    const std::string held = std::to_string(c.limits.hard);
    const std::regex open_files(R"(Max open files +)" + held + " +" + held + " ");
    EXPECT_TRUE(std::regex_search(read_file("/proc/" + std::to_string(program.pid()) + "/limits"),
                                  open_files));

    Flood flood(*port, kFlood, idle_head);
    for (int probe = 0; probe < 5; ++probe) {
      SCOPED_TRACE(probe);
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(health_status(*port), std::optional<int>(200));
    }
    EXPECT_EQ(flood.reopened() > 0, c.over_the_bound) << flood.reopened();
  }
}

// The window's back-end stays reachable while local connections announce large bodies and send
// them a byte at a time, more of them than the usual open-file limit of 1,024 lets the server
// hold: /health is answered throughout, while such bodies run out of time and the held ones make
// room for newcomers.
TEST_F(StationProgram, StaysReachableUnderAFloodOfSlowRequestBodies) {
  constexpr int kFlood = 600;
  rlimit own{};
  ASSERT_NO_FATAL_FAILURE(raise_own_descriptors(kFlood, own));

  Program program(folder_, environment(), DescriptorLimits{1024, 1024});
  ASSERT_TRUE(program.started());
  const std::optional<unsigned short> port = window_port(program);
  ASSERT_TRUE(port.has_value()) << "stdout:\n" << program.out() << "\nstderr:\n" << program.err();

  Flood flood(*port, kFlood, slow_track_body);
  // Fifteen seconds: the bodies' first bytes are awaited, then they fall behind and connections
  // opened again take their place.
  for (int probe = 0; probe < 15; ++probe) {
    SCOPED_TRACE(probe);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(health_status(*port), std::optional<int>(200));
  }
  EXPECT_GT(flood.reopened(), 0);
}

// Every start-up failure: status 101, the report on standard error, and no window.
TEST_F(StationProgram, AFailedStartExits101WithTheReportAndNoWindow) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& station_dir)> prepare;
    std::vector<std::string> extra_env;
    const char* report;
  };
  const std::array<Case, 3> cases{{
      {"data folder blocked by a file",
       [](const fs::path& dir) { std::ofstream(dir) << "not a folder"; },
       {},
       "échec du démarrage de Kestrav: "},
      {"database that cannot be opened",
       [](const fs::path& dir) { fs::create_directories(dir / "kestrav-client.db"); },
       {},
       "échec du démarrage de Kestrav: Base locale inaccessible : "},
      {"no display",
       [](const fs::path&) {},
       {"DISPLAY", "WAYLAND_DISPLAY"},
       "échec du démarrage de Kestrav: impossible d'ouvrir l'affichage graphique"},
  }};
  XView x;
  ASSERT_NE(x.display(), nullptr) << "no display: run under xvfb-run";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(station_dir());
    c.prepare(station_dir());
    auto env = environment();
    env.insert(env.end(), c.extra_env.begin(), c.extra_env.end());
    x.watch_maps();
    Program program(folder_, env);
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait_for_exit(kPatience), std::optional<int>(101));
    EXPECT_TRUE(program.err().starts_with(c.report)) << program.err();
    EXPECT_EQ(x.mapped_since(), 0);
  }
}

}  // namespace
