#include "app/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/web_view.h"
#include "base/log.h"

namespace kestrav {

namespace {
constexpr std::string_view kTarget = "kestrav::shell";
}  // namespace

// ---- Runtime -------------------------------------------------------------------------------

struct Runtime::Impl {
  boost::asio::io_context context;
  // Keeps the workers running while no task is queued yet.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      context.get_executor()};
  std::vector<std::thread> workers;
};

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  impl_->workers.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    impl_->workers.emplace_back([ctx = &impl_->context] { ctx->run(); });
  }
}

Runtime::~Runtime() {
  impl_->work.reset();
  impl_->context.stop();
  for (auto& worker : impl_->workers) worker.join();
}

boost::asio::io_context& Runtime::context() { return impl_->context; }

unsigned Runtime::thread_count() const { return static_cast<unsigned>(impl_->workers.size()); }

// ---- Shell state ---------------------------------------------------------------------------

struct ShellWindow {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

class ShellCore {
 public:
  explicit ShellCore(AppContext context) : context_(std::move(context)) {}
  ~ShellCore() {
    // Closing what is left must not end a loop that is not running any more.
    auto windows = std::move(windows_);
    windows_.clear();
    for (auto& w : windows) {
      g_signal_handlers_disconnect_by_data(w.window, this);
      gtk_widget_destroy(w.window);
    }
  }
  ShellCore(const ShellCore&) = delete;
  ShellCore& operator=(const ShellCore&) = delete;

  const AppContext& context() const { return context_; }
  Runtime& runtime() { return runtime_; }
  std::vector<ShellWindow>& windows() { return windows_; }
  const std::vector<ShellWindow>& windows() const { return windows_; }

  const ShellWindow* find(std::string_view label) const {
    auto it = std::find_if(windows_.begin(), windows_.end(),
                           [&](const ShellWindow& w) { return w.label == label; });
    return it == windows_.end() ? nullptr : &*it;
  }

  // The last window closed ends the event loop, and with it the program.
  static void on_window_destroyed(GtkWidget* widget, gpointer data) {
    auto* core = static_cast<ShellCore*>(data);
    std::erase_if(core->windows_, [&](const ShellWindow& w) { return w.window == widget; });
    if (core->windows_.empty() && core->loop_running_) gtk_main_quit();
  }

  int run() {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
    return 0;
  }

 private:
  AppContext context_;
  Runtime runtime_;
  std::vector<ShellWindow> windows_;
  bool loop_running_ = false;
};

namespace {

// Pages get no device, location or notification access: every request is refused here rather
// than left to the web view's default.
gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// Names each page that a web view has finished loading, for the operator's diagnostics.
void log_page_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  log::debug(kTarget, {{"url", uri == nullptr ? "" : uri}}, "page chargée");
}

// The work area of the monitor the window opens on (the primary one, or else the first): the
// screen less the desktop's panels. None when the display names no monitor.
std::optional<GdkRectangle> work_area() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// The display shows a window's own background from its mapping until GTK draws it, then GTK
// draws the window's background until the page draws its first frame: both are the page's.
void fill_native_window(GtkWidget* window, gpointer colour) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // the one way to set what the display fills a window with
  gdk_window_set_background_rgba(gtk_widget_get_window(window), static_cast<GdkRGBA*>(colour));
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void paint_background(GtkWidget* window, const std::string& colour) {
  GdkRGBA rgba;
  if (colour.empty() || !gdk_rgba_parse(&rgba, colour.c_str())) return;
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + colour + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  g_signal_connect_data(
      window, "realize", G_CALLBACK(fill_native_window), gdk_rgba_copy(&rgba),
      [](gpointer data, GClosure*) { gdk_rgba_free(static_cast<GdkRGBA*>(data)); },
      G_CONNECT_AFTER);
}

void set_default_icon(const WindowIcon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

}  // namespace

// ---- App -----------------------------------------------------------------------------------

const AppContext& App::context() const { return core_.context(); }

boost::asio::io_context& App::runtime() const { return core_.runtime().context(); }

Result<std::filesystem::path> App::app_data_dir() const {
  const char* base = g_get_user_data_dir();
  if (base == nullptr || *base == '\0') {
    return Error("dossier de données de l'utilisateur introuvable");
  }
  return std::filesystem::path(base) / core_.context().identifier;
}

Result<void> App::create_window(const WindowSpec& wanted) {
  if (core_.find(wanted.label) != nullptr) {
    return Error("une fenêtre nommée « " + wanted.label + " » existe déjà");
  }
  auto data_dir = app_data_dir();
  if (!data_dir) return std::move(data_dir).error();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), wanted.title.c_str());
  paint_background(window, wanted.background);
  // A window larger than the screen would put its controls and its title bar's buttons out of
  // reach: where the work area does not hold the size asked for, the window opens at the work
  // area's size, maximized so that a window manager fits its frame in as well, and its minimum
  // never exceeds the work area.
  int width = wanted.width, height = wanted.height;
  int min_width = wanted.min_width, min_height = wanted.min_height;
  if (const auto area = work_area()) {
    if (width > area->width || height > area->height) gtk_window_maximize(GTK_WINDOW(window));
    width = std::min(width, area->width);
    height = std::min(height, area->height);
    min_width = std::min(min_width, area->width);
    min_height = std::min(min_height, area->height);
  }
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GdkGeometry limits{};
  limits.min_width = min_width;
  limits.min_height = min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);

  // Without a GPU the engine's OpenGL drawing runs on a software renderer that redraws the whole
  // window on every core for each change: the page is then drawn on the CPU, where a change
  // repaints only itself.
  const std::string renderer = gl_renderer();
  const bool cpu_drawing = renderer.empty() || is_software_renderer(renderer);
  if (cpu_drawing) {
    log::info(kTarget, {{"renderer", renderer}},
              "pas de rendu OpenGL matériel : la page est dessinée par le processeur");
  }
  const StationView station = new_station_view(WebViewSettings{
      .home_url = wanted.url,
      .storage_dir = *data_dir / "webview",
      .background = wanted.background,
      .languages = wanted.languages,
      .cpu_drawing = cpu_drawing,
      .recovery = {},
  });
  WebKitWebView* view = station.view;
  g_signal_connect(view, "permission-request", G_CALLBACK(deny_permission), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(log_page_loaded), nullptr);
  gtk_container_add(GTK_CONTAINER(window), station.content);
  g_signal_connect(window, "destroy", G_CALLBACK(ShellCore::on_window_destroyed), &core_);
  core_.windows().push_back(ShellWindow{wanted.label, window, view});
  webkit_web_view_load_uri(view, wanted.url.c_str());
  log::debug(kTarget, {{"label", wanted.label}, {"url", wanted.url}}, "fenêtre créée");
  return {};
}

// ---- Shell ---------------------------------------------------------------------------------

Shell::Shell(std::unique_ptr<ShellCore> core) : core_(std::move(core)) {}
Shell::Shell(Shell&&) noexcept = default;
Shell& Shell::operator=(Shell&&) noexcept = default;
Shell::~Shell() = default;

int Shell::run() { return core_->run(); }

boost::asio::io_context& Shell::runtime() { return core_->runtime().context(); }

GtkWindow* Shell::window(std::string_view label) const {
  const ShellWindow* w = core_->find(label);
  return w == nullptr ? nullptr : GTK_WINDOW(w->window);
}

WebKitWebView* Shell::web_view(std::string_view label) const {
  const ShellWindow* w = core_->find(label);
  return w == nullptr ? nullptr : w->view;
}

ShellBuilder& ShellBuilder::setup(SetupHook hook) {
  hook_ = std::move(hook);
  return *this;
}

Result<Shell> ShellBuilder::build(AppContext context) {
  // The program name gives the windows their class, which desktop entries match on. GLib takes
  // each name once per process.
  static std::once_flag named;
  std::call_once(named, [&] {
    if (g_get_prgname() == nullptr) g_set_prgname(context.identifier.c_str());
    g_set_application_name(context.product_name.c_str());
  });
  if (!gtk_init_check(nullptr, nullptr)) {
    return Error("impossible d'ouvrir l'affichage graphique");
  }
  if (context.window_icon) set_default_icon(*context.window_icon);

  auto core = std::make_unique<ShellCore>(std::move(context));
  if (hook_) {
    App app(*core);
    if (auto done = hook_(app); !done) return std::move(done).error();  // core closes its windows
  }
  for (auto& w : core->windows()) gtk_widget_show_all(w.window);
  return Shell(std::move(core));
}

namespace {

log::Level toolkit_level(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::info;
  return log::Level::debug;
}

GLogWriterOutput write_toolkit_record(GLogLevelFlags flags, const GLogField* fields, gsize n_fields,
                                      gpointer) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    const GLogField& field = fields[i];
    if (field.value == nullptr) continue;
    const auto* text = static_cast<const char*>(field.value);
    const std::string_view value =
        field.length < 0 ? std::string_view(text)
                         : std::string_view(text, static_cast<std::size_t>(field.length));
    if (std::strcmp(field.key, "GLIB_DOMAIN") == 0 && !value.empty()) {
      domain = value;
    } else if (std::strcmp(field.key, "MESSAGE") == 0) {
      message = value;
    }
  }
  log::emit(toolkit_level(flags), domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_toolkit_logs() {
  static std::once_flag routed;
  std::call_once(routed, [] {
    g_log_set_debug_enabled(log::passes(log::Level::debug, log::max_level()));
    g_log_set_writer_func(write_toolkit_record, nullptr, nullptr);
  });
}

std::string startup_failure_report(const Error& error) {
  return "échec du démarrage de Kestrav: " + error.chain();
}

}  // namespace kestrav
