// The shell layer and the station's set-up hook, driven in-process on a real display (ctest runs
// this under Xvfb) against a tiny HTTP server of the test's own on 127.0.0.1.

#include "app/shell.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/context.h"
#include "app/setup.h"

// Xlib's macros (None, Bool, Status ...) would break the headers above: these come last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kestrav {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// GLib reads XDG_DATA_HOME once per process, so the whole binary shares one temporary data home,
// set before anything of GLib runs.
const std::filesystem::path& data_home() {
  static const std::filesystem::path path = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrav-shell-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    ::setenv("XDG_DATA_HOME", made, 1);
    return std::filesystem::path(made);
  }();
  return path;
}
const bool kDataHomeSet = !data_home().empty();

std::filesystem::path station_dir() { return data_home() / kAppIdentifier; }

// Asks for notifications and the location, as a hostile page might, and reports what it got.
constexpr char kProbePage[] = R"(<!doctype html><html><head><title>sonde</title></head><body>
<script>
const report = (what) => fetch('/report?' + what);
if (window.Notification) {
  Notification.requestPermission().then((r) => report('notification=' + r));
} else {
  report('notification=absent');
}
localStorage.setItem('kestrav-probe', 'kept');
report('storage=' + localStorage.getItem('kestrav-probe'));
navigator.geolocation.getCurrentPosition(
  () => report('geolocation=granted'),
  (e) => report('geolocation=' + (e.code === e.PERMISSION_DENIED ? 'denied' : 'error' + e.code)));
</script></body></html>)";

// A tiny HTTP server standing in for the back-end: it binds where the start options say, serves
// the probe page at "/" and records every request target and the options it was started with.
class PageServer {
 public:
  struct State {
    std::mutex mutex;
    std::vector<std::string> targets;
    std::optional<StartOptions> options;
  };

  StartClientFn start_fn() {
    return [state = state_](StartOptions options) -> asio::awaitable<Result<tcp::endpoint>> {
      auto executor = co_await asio::this_coro::executor;
      // Like the back-end: another port when the one asked for is held and that is allowed.
      tcp::acceptor acceptor(executor, options.bind_addr.protocol());
      boost::system::error_code taken;
      acceptor.bind(options.bind_addr, taken);
      if (taken && options.any_port_if_taken) {
        acceptor.bind(tcp::endpoint(options.bind_addr.address(), 0));
      } else if (taken) {
        throw boost::system::system_error(taken);
      }
      acceptor.listen();
      const tcp::endpoint bound = acceptor.local_endpoint();
      {
        std::lock_guard lock(state->mutex);
        state->options = std::move(options);
      }
      asio::co_spawn(executor, accept_loop(std::move(acceptor), state), asio::detached);
      co_return bound;
    };
  }

  bool saw(std::string_view prefix) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& t : state_->targets) {
      if (t.starts_with(prefix)) return true;
    }
    return false;
  }

  std::vector<std::string> targets() const {
    std::lock_guard lock(state_->mutex);
    return state_->targets;
  }

  std::optional<StartOptions> options() const {
    std::lock_guard lock(state_->mutex);
    return state_->options;
  }

 private:
  static asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<State> state) {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), state), asio::detached);
    }
  }

  static asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<State> state) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(socket, buffer, request, asio::use_awaitable);
    const std::string target(request.target());
    {
      std::lock_guard lock(state->mutex);
      state->targets.push_back(target);
    }
    http::response<http::string_body> response;
    response.version(11);
    response.keep_alive(false);
    if (target == "/") {
      response.result(http::status::ok);
      response.set(http::field::content_type, "text/html; charset=utf-8");
      response.body() = kProbePage;
    } else {
      response.result(http::status::not_found);
    }
    response.prepare_payload();
    co_await http::async_write(socket, response, asio::use_awaitable);
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Turns the GTK loop until done() holds or 30 s have passed; true when done() held.
bool pump_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(5000);
  }
  return true;
}

// Asks a window to close the way a window manager does: a WM_DELETE_WINDOW client message.
void send_close_request(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = GDK_WINDOW_XID(gdk_window);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XFlush(display);
}

struct LoadWatch {
  bool finished = false;
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<LoadWatch*>(data)->finished = true;
  }
};

// True when the folder holds at least one file, at any depth.
bool holds_a_file(const std::filesystem::path& folder) {
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file()) return true;
  }
  return false;
}

TEST(StationShell, OpensTheMainWindowOnTheBackEndPageAndEndsWhenItIsClosed) {
  std::filesystem::remove(station_dir() / kPortFileName);
  std::filesystem::remove_all(station_dir() / "webview");
  PageServer server;
  auto built = ShellBuilder()
                   .setup([&](App& app) { return setup_station(app, server.start_fn()); })
                   .build(generated_context());
  ASSERT_TRUE(built.ok()) << built.error().chain();
  Shell& shell = *built;

  // The back-end was started with the configuration file of the per-user data folder, which
  // exists now, and on 127.0.0.1 with a port the system chooses.
  const auto options = server.options();
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->config_path, station_dir() / "kestrav-client.json");
  EXPECT_TRUE(std::filesystem::is_directory(station_dir()));
  EXPECT_EQ(options->bind_addr, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  EXPECT_TRUE(options->any_port_if_taken);

  GtkWindow* window = shell.window("main");
  WebKitWebView* view = shell.web_view("main");
  ASSERT_NE(window, nullptr);
  ASSERT_NE(view, nullptr);
  EXPECT_STREQ(gtk_window_get_title(window), "Kestrav — Poste de bord tactique");
  EXPECT_NE(gtk_window_get_default_icon_list(), nullptr);

  LoadWatch load;
  g_signal_connect(view, "load-changed", G_CALLBACK(LoadWatch::on_load_changed), &load);
  ASSERT_TRUE(pump_until([&] {
    return gtk_widget_get_mapped(GTK_WIDGET(window)) && load.finished &&
           server.saw("/report?notification=") && server.saw("/report?geolocation=");
  })) << "page requests seen: "
      << server.targets().size();

  // The page came from the server the hook started, at the address it bound.
  const std::string uri = webkit_web_view_get_uri(view);
  EXPECT_TRUE(uri.starts_with("http://127.0.0.1:")) << uri;
  EXPECT_TRUE(uri.ends_with("/")) << uri;
  EXPECT_TRUE(server.saw("/"));

  // The port bound is kept for the next start, and the page's local storage lives in the data
  // folder.
  const unsigned short port = remembered_port(station_dir() / kPortFileName);
  EXPECT_EQ(uri, window_url({asio::ip::address_v4::loopback(), port}));
  EXPECT_TRUE(server.saw("/report?storage=kept"));
  EXPECT_TRUE(pump_until([] { return holds_a_file(station_dir() / "webview"); }));

  // The page was refused what it asked of the system.
  EXPECT_TRUE(server.saw("/report?notification=denied")) << server.targets().back();
  EXPECT_TRUE(server.saw("/report?geolocation=denied")) << server.targets().back();

  // The window has the size and the minimum size asked for, as the X server sees them.
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  EXPECT_EQ(gdk_window_get_width(gdk_window), 1600);
  EXPECT_EQ(gdk_window_get_height(gdk_window), 950);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), &hints,
                                &supplied));
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 1024);
  EXPECT_EQ(hints.min_height, 640);

  // Closing the one window ends the event loop with status 0.
  send_close_request(window);
  guint watchdog = g_timeout_add_seconds(
      30,
      [](gpointer) -> gboolean {
        ADD_FAILURE() << "the event loop did not end after the window was closed";
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  EXPECT_EQ(shell.run(), 0);
  g_source_remove(watchdog);
  EXPECT_EQ(shell.window("main"), nullptr);
}

// Builds the shell on the test's page server, `port` kept from the last start.
Result<Shell> start_with_kept_port(unsigned short port, PageServer& server) {
  std::filesystem::create_directories(station_dir());
  std::ofstream(station_dir() / kPortFileName) << port << "\n";
  return ShellBuilder()
      .setup([&](App& app) { return setup_station(app, server.start_fn()); })
      .build(generated_context());
}

// A station asks for the port it used last, so the page keeps its origin (and its local storage).
TEST(StationShell, AsksForThePortUsedLast) {
  unsigned short free_port = 0;
  {
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    free_port = probe.local_endpoint().port();
  }
  PageServer server;
  auto built = start_with_kept_port(free_port, server);
  ASSERT_TRUE(built.ok()) << built.error().chain();
  const auto options = server.options();
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->bind_addr, tcp::endpoint(asio::ip::address_v4::loopback(), free_port));
  EXPECT_TRUE(options->any_port_if_taken);
  WebKitWebView* view = built->web_view("main");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)),
            window_url({asio::ip::address_v4::loopback(), free_port}));
  EXPECT_EQ(remembered_port(station_dir() / kPortFileName), free_port);
}

// A second copy finds the kept port held by the first: it listens elsewhere and leaves the kept
// port as it is, so the next single start keeps the usual origin.
TEST(StationShell, ACopyThatCannotBindTheKeptPortLeavesItKept) {
  asio::io_context io;
  tcp::acceptor first_copy(io, {asio::ip::address_v4::loopback(), 0});
  const unsigned short kept = first_copy.local_endpoint().port();
  PageServer server;
  auto built = start_with_kept_port(kept, server);
  ASSERT_TRUE(built.ok()) << built.error().chain();
  WebKitWebView* view = built->web_view("main");
  ASSERT_NE(view, nullptr);
  const std::string uri = webkit_web_view_get_uri(view);
  EXPECT_NE(uri, window_url({asio::ip::address_v4::loopback(), kept}));
  EXPECT_TRUE(uri.starts_with("http://127.0.0.1:")) << uri;
  EXPECT_EQ(remembered_port(station_dir() / kPortFileName), kept);
}

TEST(StationShell, APortFileThatHoldsNoPortCountsAsNone) {
  const std::filesystem::path file = station_dir() / "port-cases";
  std::filesystem::create_directories(station_dir());
  const std::array<std::pair<const char*, unsigned short>, 7> cases{{
      {"8080\n", 8080},
      {"65535", 65535},
      {"65536\n", 0},
      {"0\n", 0},
      {"80a\n", 0},
      {"-1\n", 0},
      {"", 0},
  }};
  for (const auto& [text, port] : cases) {
    SCOPED_TRACE(text);
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_EQ(remembered_port(file), port);
  }
  std::filesystem::remove(file);
  EXPECT_EQ(remembered_port(file), 0);
}

// Whatever fails in the set-up hook, no window is left and the error reaches the report whole.
TEST(StationShell, AFailedStartLeavesNoWindowAndReportsTheError) {
  bool started = false;
  const StartClientFn failing =
      [&started](StartOptions options) -> asio::awaitable<Result<tcp::endpoint>> {
    started = true;
    co_return Error("Base locale inaccessible : \"" +
                        (options.config_path.parent_path() / "kestrav-client.db").string() + "\"",
                    Error("file is not a database"));
  };
  auto built = ShellBuilder()
                   .setup([&](App& app) { return setup_station(app, failing); })
                   .build(generated_context());
  ASSERT_FALSE(built.ok());
  EXPECT_TRUE(started);
  EXPECT_EQ(startup_failure_report(built.error()),
            "échec du démarrage de Kestrav: Base locale inaccessible : \"" +
                (station_dir() / "kestrav-client.db").string() + "\": file is not a database");

  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(it->data)))
        << gtk_window_get_title(GTK_WINDOW(it->data));
  }
  g_list_free(toplevels);
}

TEST(StationShell, ADataFolderThatCannotBeCreatedStopsBeforeTheBackEndStarts) {
  // A plain file where the data folder should be.
  std::filesystem::remove_all(station_dir());
  std::ofstream(station_dir()) << "not a folder";
  bool started = false;
  const StartClientFn start = [&started](StartOptions) -> asio::awaitable<Result<tcp::endpoint>> {
    started = true;
    co_return tcp::endpoint();
  };
  auto built = ShellBuilder()
                   .setup([&](App& app) { return setup_station(app, start); })
                   .build(generated_context());
  std::filesystem::remove(station_dir());
  ASSERT_FALSE(built.ok());
  EXPECT_FALSE(started);
  EXPECT_FALSE(built.error().message().empty());
}

TEST(StationShell, AStartThatThrowsIsAnError) {
  const StartClientFn start = [](StartOptions) -> asio::awaitable<Result<tcp::endpoint>> {
    throw std::runtime_error("panne imprévue");
    co_return tcp::endpoint();
  };
  auto built = ShellBuilder()
                   .setup([&](App& app) { return setup_station(app, start); })
                   .build(generated_context());
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message(), "panne imprévue");
}

TEST(StationShell, WindowUrlPutsTheBoundAddressBetweenSchemeAndSlash) {
  struct Case {
    const char* name;
    tcp::endpoint address;
    const char* expected;
  };
  const std::array<Case, 3> cases{{
      {"loopback", {asio::ip::make_address("127.0.0.1"), 49152}, "http://127.0.0.1:49152/"},
      {"highest port", {asio::ip::make_address("127.0.0.1"), 65535}, "http://127.0.0.1:65535/"},
      {"IPv6 in brackets", {asio::ip::make_address("::1"), 8080}, "http://[::1]:8080/"},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(window_url(c.address), c.expected);
  }
}

TEST(Runtime, RunsOneWorkerPerLogicalProcessor) {
  Runtime runtime;
  EXPECT_EQ(runtime.thread_count(), std::max(1u, std::thread::hardware_concurrency()));
  // Work posted from the main thread runs on a worker.
  std::promise<std::thread::id> ran_on;
  asio::post(runtime.context(), [&] { ran_on.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace kestrav
