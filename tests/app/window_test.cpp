// The station's window with its real page in the real engine: the back-end and the shell run in
// this process (ctest runs it under Xvfb), and the test drives the web view directly: scripts run
// in the page, snapshots of what the engine drew, the web process killed or stopped, the save
// dialog answered. Every wait is for a condition, but one that lets the hang limit pass by.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/context.h"
#include "app/setup.h"
#include "app/shell.h"
#include "app/web_view.h"
#include "base/log.h"
#include "client/lib.h"
#include "support/web_processes.h"

#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <webkit2/webkit2.h>

namespace kestrav {
namespace {

namespace fs = std::filesystem;

// ---- The process's one station -------------------------------------------------------------

std::mutex log_mutex;
std::vector<std::string> log_lines;

// Lines logged from now on hold `text`.
struct LogMark {
  std::size_t from;
  LogMark() {
    std::lock_guard lock(log_mutex);
    from = log_lines.size();
  }
  std::optional<std::string> find(std::string_view text) const {
    std::lock_guard lock(log_mutex);
    for (std::size_t i = from; i < log_lines.size(); ++i) {
      if (log_lines[i].find(text) != std::string::npos) return log_lines[i];
    }
    return std::nullopt;
  }
  std::size_t count(std::string_view text) const {
    std::lock_guard lock(log_mutex);
    std::size_t found = 0;
    for (std::size_t i = from; i < log_lines.size(); ++i) {
      found += log_lines[i].find(text) != std::string::npos;
    }
    return found;
  }
  // Everything logged since, for a failure's message.
  std::string since() const {
    std::lock_guard lock(log_mutex);
    std::string all;
    for (std::size_t i = from; i < log_lines.size(); ++i) all += log_lines[i];
    return all;
  }
};

// GLib reads the XDG variables once per process: they are set before anything of GLib runs.
struct Folders {
  fs::path root;
  fs::path downloads;
};
const Folders& folders() {
  static const Folders made = [] {
    std::string pattern = (fs::temp_directory_path() / "kestrav-window-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    Folders f{pattern, fs::path(pattern) / "Téléchargements"};
    fs::create_directories(f.root / "config");
    fs::create_directories(f.downloads);
    // The system's browser stands in as a program that writes down the address it was given.
    fs::create_directories(f.root / "data" / "applications");
    std::ofstream(f.root / "data" / "applications" / "kestrav-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Navigateur de test\n"
        << "Exec=sh -c 'echo \"$1\" >> " << (f.root / "browser.txt").string() << "' sh %u\n"
        << "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(f.root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=kestrav-test-browser.desktop\n"
        << "x-scheme-handler/https=kestrav-test-browser.desktop\n";
    std::ofstream(f.root / "config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"" << f.downloads.string() << "\"\n";
    ::setenv("XDG_DATA_HOME", (f.root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (f.root / "config").c_str(), 1);
    return f;
  }();
  return made;
}

bool pump_until(const std::function<bool()>& done,
                std::chrono::seconds patience = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
  return true;
}

// The text of a script's value (JSON.stringify it in the script for anything but a string), or
// none when it threw.
std::optional<std::string> run_script(WebKitWebView* view, const std::string& script,
                                      const char* source_uri = nullptr) {
  struct Outcome {
    bool done = false;
    std::optional<std::string> text;
  } outcome;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, source_uri, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
          gchar* text = jsc_value_to_string(value);
          out->text = text == nullptr ? "" : text;
          g_free(text);
          g_object_unref(value);
        } else {
          g_error_free(error);
        }
        out->done = true;
      },
      &outcome);
  if (!pump_until([&] { return outcome.done; })) return std::nullopt;
  return outcome.text;
}

// The station page has loaded in the view and run its scripts.
bool page_ready(WebKitWebView* view) {
  return pump_until([&] {
    return !webkit_web_view_is_loading(view) &&
           run_script(view, "typeof switchView === 'function' && !!document.getElementById('"
                            "header-vessel-name') ? 'prêt' : 'non'") == "prêt";
  });
}

class Station : public ::testing::Environment {
 public:
  void SetUp() override {
    (void)folders();
    auto filter = log::Filter::parse("off,kestrav::shell=info,kestrav::page=info");
    ASSERT_TRUE(filter.ok());
    ASSERT_TRUE(log::install(log::Logger(std::move(filter).value(), false,
                                         [](std::string_view line) {
                                           std::lock_guard lock(log_mutex);
                                           log_lines.emplace_back(line);
                                         }))
                    .ok());
    auto built = ShellBuilder()
                     .setup([](App& app) { return setup_station(app, start_client); })
                     .build(generated_context());
    ASSERT_TRUE(built.ok()) << built.error().chain();
    shell_.emplace(std::move(built).value());
    home_ = webkit_web_view_get_uri(view());
    ASSERT_TRUE(page_ready());
  }
  void TearDown() override { shell_.reset(); }

  static Station* get() { return instance_; }
  explicit Station() { instance_ = this; }

  GtkWindow* window() const { return shell_->window(kMainWindowLabel); }
  WebKitWebView* view() const { return shell_->web_view(kMainWindowLabel); }
  const std::string& home() const { return home_; }

  bool page_ready() const { return kestrav::page_ready(view()); }

 private:
  static inline Station* instance_ = nullptr;
  std::optional<Shell> shell_;
  std::string home_;
};

[[maybe_unused]] ::testing::Environment* const kStation =
    ::testing::AddGlobalTestEnvironment(new Station);

WebKitWebView* view() { return Station::get()->view(); }

std::string script(const std::string& text) { return run_script(view(), text).value_or("<throw>"); }

// ---- Navigation ----------------------------------------------------------------------------

TEST(StationWindow, NavigationsAwayFromTheStationAreRefusedAndThePageStays) {
  const fs::path dropped = folders().root / "zones.geojson";
  std::ofstream(dropped) << R"({"type":"FeatureCollection","features":[]})";
  const std::string file_uri = "file://" + dropped.string();
  // A track photo's thumbnail dragged onto the map is a blob: address of the station's origin.
  const std::string blob =
      script("URL.createObjectURL(new Blob(['photo de piste'], {type: 'text/plain'}))");
  ASSERT_TRUE(blob.starts_with("blob:" + Station::get()->home())) << blob;
  const std::string& home = Station::get()->home();
  struct Case {
    const char* name;
    std::string refused_url;
    std::function<void()> act;
  };
  const std::array<Case, 6> cases{{
      // A file dropped on the view is loaded the way the engine loads any address.
      {"file dropped on the window", file_uri,
       [&] { webkit_web_view_load_uri(view(), file_uri.c_str()); }},
      {"address of another scheme", "ftp://cop.example/zones.geojson",
       [] { webkit_web_view_load_uri(view(), "ftp://cop.example/zones.geojson"); }},
      {"data: address", "data:text/html,",
       [] { script("location.href = 'data:text/html,<p>autre</p>'; 'ok'"); }},
      // The station's own origin, other than its page.
      {"blob: address of the station dropped on the window", blob,
       [&] { webkit_web_view_load_uri(view(), blob.c_str()); }},
      {"the station's API", home + "api/tracks",
       [] { script("location.href = '/api/tracks'; 'ok'"); }},
      {"a static file of the station followed by a link", home + "static/theme.css",
       [] {
         script("const a = document.createElement('a'); a.href = '/static/theme.css'; "
                "document.body.appendChild(a); a.click(); a.remove(); 'ok'");
       }},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(script("window.kestravProbe = 'resté'; 'ok'"), "ok");
    LogMark mark;
    c.act();
    std::optional<std::string> line;
    ASSERT_TRUE(pump_until([&] { return (line = mark.find("navigation refusée")).has_value(); }))
        << mark.since();
    EXPECT_NE(line->find(" WARN kestrav::shell: "), std::string::npos) << *line;
    EXPECT_NE(line->find("url=" + c.refused_url), std::string::npos) << *line;
    // The same document is still there, on the station's address.
    EXPECT_EQ(script("window.kestravProbe"), "resté");
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), Station::get()->home());
  }
}

TEST(StationWindow, AnAddressElsewhereOpensInTheSystemsBrowser) {
  ASSERT_EQ(script("window.kestravProbe = 'resté'; 'ok'"), "ok");
  LogMark mark;
  ASSERT_EQ(script("location.href = 'https://www.shom.fr/avurnav?zone=atlantique'; 'ok'"), "ok");
  const fs::path written = folders().root / "browser.txt";
  std::string opened;
  ASSERT_TRUE(pump_until([&] {
    std::ifstream in(written);
    std::getline(in, opened);
    return !opened.empty();
  })) << mark.since();
  EXPECT_EQ(opened, "https://www.shom.fr/avurnav?zone=atlantique");
  EXPECT_TRUE(mark.find("adresse ouverte dans le navigateur du système").has_value());
  EXPECT_EQ(script("window.kestravProbe"), "resté");
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), Station::get()->home());
}

// Of the station's origin only its page loads; the page's save links save; elsewhere is the
// system browser's.
TEST(StationWindow, OnlyTheStationsPageLoadsInTheWindow) {
  const std::string home = "http://127.0.0.1:41234/";
  struct Case {
    std::string target;
    Trigger trigger;
    Navigation expected;
  };
  const std::array<Case, 12> cases{{
      {home, Trigger::other, Navigation::load},
      {"http://127.0.0.1:41234/config", Trigger::link_click, Navigation::load},
      {"http://127.0.0.1:41234/?vue=carte#zones", Trigger::other, Navigation::load},
      {"HTTP://127.0.0.1:41234/config?onglet=liaison", Trigger::other, Navigation::load},
      {"http://127.0.0.1:41234/api/tracks", Trigger::other, Navigation::refuse},
      {"http://127.0.0.1:41234/static/theme.css", Trigger::link_click, Navigation::refuse},
      {"http://127.0.0.1:41234/config/", Trigger::other, Navigation::refuse},
      {"blob:http://127.0.0.1:41234/6f1c0a52-5a7e-4d0e-9a43-0f3b1c2d4e5f", Trigger::other,
       Navigation::refuse},
      {"blob:http://127.0.0.1:41234/6f1c0a52-5a7e-4d0e-9a43-0f3b1c2d4e5f", Trigger::link_click,
       Navigation::save},
      {home, Trigger::new_window, Navigation::refuse},
      {"http://127.0.0.1:41235/", Trigger::other, Navigation::open_outside},
      {"https://www.shom.fr/", Trigger::new_window, Navigation::open_outside},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " trigger " + std::to_string(static_cast<int>(c.trigger)));
    EXPECT_EQ(judge_navigation(home, c.target, c.trigger), c.expected);
  }
}

// The engine's menu keeps only editing entries; without one no menu opens (the page's own
// right-click on the map is a page event, untouched).
TEST(StationWindow, TheContextMenuOffersNoNavigation) {
  struct Case {
    const char* name;
    std::vector<WebKitContextMenuAction> offered;
    std::vector<WebKitContextMenuAction> kept;  // in order; empty: no menu
  };
  const std::array<Case, 3> cases{{
      {"page background",
       {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
        WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD},
       {}},
      {"text field",
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL},
       {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
      {"link in selected text",
       {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,
        WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD},
       {WEBKIT_CONTEXT_MENU_ACTION_COPY}},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (auto action : c.offered) {
      webkit_context_menu_append(menu, action == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                           ? webkit_context_menu_item_new_separator()
                                           : webkit_context_menu_item_new_from_stock_action(action));
    }
    gboolean no_menu = FALSE;
    g_signal_emit_by_name(view(), "context-menu", menu, nullptr, nullptr, &no_menu);
    std::vector<WebKitContextMenuAction> left;
    for (GList* it = webkit_context_menu_get_items(menu); it != nullptr; it = it->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(it->data);
      left.push_back(webkit_context_menu_item_is_separator(item)
                         ? WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                         : webkit_context_menu_item_get_stock_action(item));
    }
    EXPECT_EQ(left, c.kept);
    EXPECT_EQ(no_menu, c.kept.empty());
    g_object_unref(menu);
  }
}

// ---- Web process -----------------------------------------------------------------------------

std::vector<pid_t> web_processes() { return kestrav::test::web_processes_of(::getpid()); }

TEST(StationWindow, ThePageIsLoadedAgainAfterItsWebProcessIsKilled) {
  ASSERT_EQ(script("window.kestravProbe = 'avant'; 'ok'"), "ok");
  const auto processes = web_processes();
  ASSERT_FALSE(processes.empty());
  LogMark mark;
  for (pid_t pid : processes) ::kill(pid, SIGKILL);
  std::optional<std::string> ended;
  ASSERT_TRUE(pump_until([&] {
    return (ended = mark.find("le processus de la page s'est arrêté")).has_value();
  }));
  EXPECT_NE(ended->find("ERROR kestrav::shell: "), std::string::npos) << *ended;
  EXPECT_NE(ended->find("reason=arrêt brutal"), std::string::npos) << *ended;
  EXPECT_TRUE(mark.find("page rechargée").has_value());
  // A fresh document of the station page, its scripts running again.
  ASSERT_TRUE(Station::get()->page_ready());
  EXPECT_EQ(script("String(window.kestravProbe)"), "undefined");
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view())), Station::get()->home());
}

// Every text the widget shows, its children's included, one per line.
std::string shown_text(GtkWidget* widget) {
  std::string text;
  if (GTK_IS_LABEL(widget)) text = std::string(gtk_label_get_text(GTK_LABEL(widget))) + "\n";
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* it = children; it != nullptr; it = it->next) {
      text += shown_text(GTK_WIDGET(it->data));
    }
    g_list_free(children);
  }
  return text;
}

GtkButton* find_button(GtkWidget* widget) {
  if (GTK_IS_BUTTON(widget)) return GTK_BUTTON(widget);
  GtkButton* found = nullptr;
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* it = children; it != nullptr && found == nullptr; it = it->next) {
      found = find_button(GTK_WIDGET(it->data));
    }
    g_list_free(children);
  }
  return found;
}

// The state of a process as /proc gives it ('S', 'T' when stopped, 'Z' when ended and not yet
// reaped), none once it is gone.
std::optional<char> process_state(pid_t pid) {
  const std::optional<std::string> stat = test::proc_stat(pid);
  if (!stat) return std::nullopt;
  const std::string& text = *stat;
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

bool ended(pid_t pid) {
  const auto state = process_state(pid);
  return !state || *state == 'Z' || *state == 'X';
}

// The time the notice gives after "depuis le " ("17/12/2026 à 17:02:00 UTC"), in seconds since the
// epoch.
std::optional<std::int64_t> notice_since(const std::string& text) {
  constexpr std::string_view kLead = "Aucune situation n'est affichée depuis le ";
  constexpr std::string_view kAt = " à ";
  const auto lead = text.find(kLead);
  if (lead == std::string::npos) return std::nullopt;
  const std::string date = text.substr(lead + kLead.size());
  const auto at = date.find(kAt);
  std::tm tm{};
  if (at == std::string::npos ||
      std::sscanf(date.c_str(), "%d/%d/%d", &tm.tm_mday, &tm.tm_mon, &tm.tm_year) != 3 ||
      std::sscanf(date.c_str() + at + kAt.size(), "%d:%d:%d UTC", &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec) != 3) {
    return std::nullopt;
  }
  tm.tm_mon -= 1;
  tm.tm_year -= 1900;
  return static_cast<std::int64_t>(::timegm(&tm));
}

std::int64_t utc_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A station page of its own, in a window of its own, with short recovery times: the test kills or
// stops its web processes, the station window's are left alone.
class OwnPage {
 public:
  OwnPage(const char* storage, const Recovery& recovery)
      : station_processes_(web_processes()),
        station_(new_station_view(WebViewSettings{
            .home_url = Station::get()->home(),
            .storage_dir = folders().root / storage,
            .background = kPageBackground,
            .languages = {kPageLanguage},
            .cpu_drawing = true,
            .recovery = recovery,
        })),
        window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
    gtk_window_set_default_size(GTK_WINDOW(window_), kMainWindowMinWidth, kMainWindowMinHeight);
    gtk_container_add(GTK_CONTAINER(window_), station_.content);
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view(), Station::get()->home().c_str());
  }
  ~OwnPage() { gtk_widget_destroy(window_); }
  OwnPage(const OwnPage&) = delete;
  OwnPage& operator=(const OwnPage&) = delete;

  WebKitWebView* view() const { return station_.view; }
  GtkWidget* content() const { return station_.content; }
  // A dialog of the given type shown over its window, or none.
  GtkWidget* dialog(GType type) const {
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it != nullptr; it = it->next) {
      auto* window = GTK_WINDOW(it->data);
      if (G_TYPE_CHECK_INSTANCE_TYPE(window, type) && gtk_widget_get_visible(GTK_WIDGET(window)) &&
          gtk_window_get_transient_for(window) == GTK_WINDOW(window_)) {
        found = GTK_WIDGET(window);
      }
    }
    g_list_free(toplevels);
    return found;
  }
  bool notice_shown() const {
    return gtk_stack_get_visible_child(GTK_STACK(station_.content)) != GTK_WIDGET(view());
  }
  // Its web processes that have not ended (a stopped one among them).
  std::vector<pid_t> processes() const {
    std::vector<pid_t> own = web_processes();
    std::erase_if(own, [&](pid_t pid) {
      return ended(pid) || std::find(station_processes_.begin(), station_processes_.end(), pid) !=
                               station_processes_.end();
    });
    return own;
  }
  // Whether the page still runs in processes it had when `before` was taken: none was started
  // for it since, as one would be for a reload. The engine may have let one of them go by itself.
  bool runs_in(const std::vector<pid_t>& before) const {
    const std::vector<pid_t> now = processes();
    return !now.empty() && std::ranges::all_of(now, [&](pid_t pid) {
      return std::ranges::find(before, pid) != before.end();
    });
  }

 private:
  std::vector<pid_t> station_processes_;
  StationView station_;
  GtkWidget* window_;
};

// Stops an own page's web processes with SIGSTOP; those it stopped are resumed when it goes,
// whatever happened (the test never resumes them before).
struct Stopped {
  std::vector<pid_t> pids;
  ~Stopped() {
    for (pid_t pid : pids) ::kill(pid, SIGCONT);
  }
  std::vector<pid_t> stop(const OwnPage& own) {
    const std::vector<pid_t> processes = own.processes();
    EXPECT_FALSE(processes.empty());
    for (pid_t pid : processes) {
      pids.push_back(pid);
      ::kill(pid, SIGSTOP);
    }
    return processes;
  }
};

// Lets `span` go by, the window running.
void pass(std::chrono::steady_clock::duration span) {
  const auto until = std::chrono::steady_clock::now() + span;
  pump_until([&] { return std::chrono::steady_clock::now() > until; });
}

// Runs `step` every 20 ms from whatever loop the window is in, until it returns true. The print
// dialog runs a loop of its own, from which the test's code does not return until it closes: the
// operator's part is played from here.
class Every {
 public:
  explicit Every(std::function<bool()> step) : step_(std::move(step)) {
    source_ = g_timeout_add(20, tick, this);
  }
  ~Every() {
    if (!done_) g_source_remove(source_);
  }
  Every(const Every&) = delete;
  Every& operator=(const Every&) = delete;

 private:
  static gboolean tick(gpointer data) {
    auto* every = static_cast<Every*>(data);
    if (!every->step_()) return G_SOURCE_CONTINUE;
    every->done_ = true;
    return G_SOURCE_REMOVE;
  }
  std::function<bool()> step_;
  guint source_ = 0;
  bool done_ = false;
};

// The print dialog's answer once it has chosen the file printer, which writes a PDF to `pdf`: the
// operator's choice of "Print to File" (as the toolkit names it in the user's language). False
// until the dialog has found that printer.
bool print_to_file(GtkPrintUnixDialog* dialog, const fs::path& pdf) {
  const char* file_printer = g_dgettext("gtk30", "Print to File");
  GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(dialog);
  if (printer == nullptr || g_strcmp0(gtk_printer_get_name(printer), file_printer) != 0) {
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, file_printer);
    gchar* uri = g_filename_to_uri(pdf.c_str(), nullptr, nullptr);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gtk_print_unix_dialog_set_settings(dialog, settings);
    g_object_unref(settings);
    return false;
  }
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  return true;
}

// Its web process is killed over and over.
TEST(StationWindow, APageThatKeepsDyingGivesWayToANoticeAndComesBackByItself) {
  using namespace std::chrono_literals;
  const OwnPage own("recovery-webview", {.max_reloads = 3,
                                         .reload_span = 60s,
                                         .first_wait = 1s,
                                         .longest_wait = 1500ms,
                                         .steady = 10s});
  WebKitWebView* page = own.view();
  ASSERT_TRUE(page_ready(page));

  const auto kill_page = [&] {
    const std::vector<pid_t> processes = own.processes();
    ASSERT_FALSE(processes.empty());
    for (pid_t pid : processes) ::kill(pid, SIGKILL);
  };
  const auto notice_shown = [&] { return own.notice_shown(); };

  // Three deaths in a row are met by reloads.
  for (int death = 1; death <= 3; ++death) {
    SCOPED_TRACE(death);
    LogMark mark;
    kill_page();
    ASSERT_TRUE(pump_until([&] { return mark.find("page rechargée").has_value(); }))
        << mark.since();
    ASSERT_TRUE(page_ready(page));
    EXPECT_FALSE(notice_shown());
  }

  // The fourth gives way to the notice: what happened, since when, the next try, a button. No
  // frame of the dead page stays on screen.
  LogMark given_up;
  const std::int64_t fourth_death = utc_seconds();
  kill_page();
  std::optional<std::string> line;
  ASSERT_TRUE(pump_until([&] {
    return (line = given_up.find("page non rechargée")).has_value();
  })) << given_up.since();
  EXPECT_NE(line->find(" ERROR kestrav::shell: "), std::string::npos) << *line;
  EXPECT_NE(line->find("next_try_s=1"), std::string::npos) << *line;
  EXPECT_TRUE(notice_shown());
  EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(page)));
  const std::string text = shown_text(own.content());
  for (const char* expected :
       {"Situation tactique non affichée\n",
        "Le processus de la page du poste s'arrête trop souvent (dernière cause : arrêt brutal) : "
        "la fenêtre a cessé de la recharger.\n",
        "Aucune situation n'est affichée depuis le ", "Nouvel essai automatique le ",
        " UTC.\n", "Recharger la page\n"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " in:\n" << text;
  }
  // No picture since the death that made it give way.
  const auto first_since = notice_since(text);
  ASSERT_TRUE(first_since.has_value()) << text;
  EXPECT_GE(*first_since, fourth_death) << text;
  EXPECT_LE(*first_since, utc_seconds()) << text;

  // Then the page comes back by itself.
  ASSERT_TRUE(pump_until([&] { return !notice_shown(); })) << given_up.since();
  EXPECT_EQ(given_up.count("page rechargée"), 1u) << given_up.since();
  ASSERT_TRUE(page_ready(page));

  // Dying again before it has been up for long, it gives way at once and waits longer; the button
  // brings it back before that. The picture was shown until this death, not the first one.
  LogMark again;
  const std::int64_t death_after_try = utc_seconds();
  kill_page();
  ASSERT_TRUE(pump_until([&] { return notice_shown(); })) << again.since();
  line = again.find("page non rechargée");
  ASSERT_TRUE(line.has_value()) << again.since();
  EXPECT_NE(line->find("next_try_s=1.5"), std::string::npos) << *line;
  const std::string text_after_try = shown_text(own.content());
  const auto since_after_try = notice_since(text_after_try);
  ASSERT_TRUE(since_after_try.has_value()) << text_after_try;
  EXPECT_GE(*since_after_try, death_after_try) << text_after_try;
  EXPECT_LE(*since_after_try, utc_seconds()) << text_after_try;
  EXPECT_GT(*since_after_try, *first_since) << text_after_try;
  GtkButton* reload = find_button(own.content());
  ASSERT_NE(reload, nullptr);
  gtk_button_clicked(reload);
  ASSERT_TRUE(pump_until([&] { return !notice_shown(); })) << again.since();
  ASSERT_TRUE(page_ready(page));

  // Up for the steady time, it is counted afresh: the next death is reloaded at once. The try that
  // the button made early was the only one.
  ASSERT_TRUE(pump_until([&] { return again.find("page rétablie").has_value(); }))
      << again.since();
  EXPECT_EQ(again.count("page rechargée"), 1u) << again.since();
  LogMark steady;
  kill_page();
  ASSERT_TRUE(pump_until([&] { return steady.find("page rechargée").has_value(); }))
      << steady.since();
  ASSERT_TRUE(page_ready(page));
  EXPECT_FALSE(notice_shown());
  EXPECT_FALSE(steady.find("page non rechargée").has_value()) << steady.since();
}

// Stopped with SIGSTOP, a web process looks from outside like a page stuck in an endless script or
// a hung engine: it takes no question and draws nothing. Such a page is ended and goes the way of a
// page that died; a page holding a confirmation open for the operator is not taken for hung.
TEST(StationWindow, APageThatStopsAnsweringIsEndedAndComesBackAsADeadOneWould) {
  using namespace std::chrono_literals;
  constexpr auto kHangLimit = 5s;
  const OwnPage own("hang-webview", {.max_reloads = 1,
                                     .reload_span = 60s,
                                     .first_wait = 1s,
                                     .longest_wait = 1s,
                                     .steady = 60s,
                                     .hang_limit = kHangLimit});
  ASSERT_TRUE(page_ready(own.view()));
  Stopped stopped;
  LogMark all;

  {
    SCOPED_TRACE("a confirmation waiting for the operator");
    ASSERT_EQ(run_script(own.view(),
                         "setTimeout(() => { window.kestravAnswer = "
                         "confirm('Supprimer cette piste ?'); }); 'ok'"),
              "ok");
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dialog = own.dialog(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; }));
    pass(kHangLimit + 3s);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    EXPECT_EQ(run_script(own.view(), "String(window.kestravAnswer)"), "false");
    EXPECT_FALSE(all.find("la page ne répond plus").has_value()) << all.since();
  }

  std::int64_t fell_silent = 0, first_ended = 0;
  {
    SCOPED_TRACE("first silence: reloaded at once");
    LogMark mark;
    // The reload's process is stopped in its turn as soon as its load has started, long before the
    // page can have loaded.
    struct Fresh {
      const OwnPage& own;
      Stopped& stopped;
      std::vector<pid_t> silent;
      bool done = false;
    } fresh{own, stopped, {}};
    const gulong handler =
        g_signal_connect(own.view(), "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                           auto& f = *static_cast<Fresh*>(data);
                           if (event != WEBKIT_LOAD_STARTED || f.done) return;
                           for (pid_t pid : f.own.processes()) {
                             if (std::find(f.silent.begin(), f.silent.end(), pid) != f.silent.end())
                               continue;
                             f.stopped.pids.push_back(pid);
                             ::kill(pid, SIGSTOP);
                             f.done = true;
                           }
                         }),
                         &fresh);
    fell_silent = utc_seconds();
    fresh.silent = stopped.stop(own);
    std::optional<std::string> line;
    ASSERT_TRUE(pump_until([&] {
      return (line = mark.find("la page ne répond plus : la fenêtre met fin à son processus")).has_value();
    })) << mark.since();
    first_ended = utc_seconds();
    EXPECT_NE(line->find(" ERROR kestrav::shell: "), std::string::npos) << *line;
    const bool reloaded = pump_until([&] { return fresh.done; });
    g_signal_handler_disconnect(own.view(), handler);
    ASSERT_TRUE(reloaded) << mark.since();
    EXPECT_TRUE(mark.find("page rechargée").has_value()) << mark.since();
    EXPECT_FALSE(own.notice_shown());
    // The stopped process was ended, never resumed.
    for (pid_t pid : fresh.silent) {
      EXPECT_TRUE(pump_until([&] { return ended(pid); }))
          << pid << " " << process_state(pid).value_or('-');
    }
  }

  {
    SCOPED_TRACE("second silence within the span: the notice, then a fresh page");
    LogMark mark;
    ASSERT_TRUE(pump_until([&] { return own.notice_shown(); })) << mark.since();
    const std::string text = shown_text(own.content());
    EXPECT_NE(text.find("Le processus de la page du poste s'arrête trop souvent (dernière cause : "
                        "la page ne répond plus) : la fenêtre a cessé de la recharger.\n"),
              std::string::npos)
        << text;
    // The second page never loaded: no picture since the first one fell silent (up to a
    // question's interval before its stop), which was the hang limit before it was ended.
    const auto since = notice_since(text);
    ASSERT_TRUE(since.has_value()) << text;
    EXPECT_GE(*since, fell_silent - 3) << text;
    EXPECT_LE(*since, first_ended - 4) << text;
    ASSERT_TRUE(pump_until([&] { return !own.notice_shown(); })) << mark.since();
    ASSERT_TRUE(page_ready(own.view()));
    EXPECT_EQ(mark.count("page rechargée"), 1u) << mark.since();
  }

  // Ending a silent process was never taken for a death of its own.
  EXPECT_EQ(all.count("la page ne répond plus : la fenêtre met fin à son processus"), 2u) << all.since();
  EXPECT_EQ(all.count("le processus de la page s'est arrêté"), 0u) << all.since();
  EXPECT_EQ(all.count("page non rechargée"), 1u) << all.since();
}

// A page's process can take longer than the hang limit to start on a busy machine (or one just
// booted, its libraries not yet read): the page is not asked before its process has begun loading
// it, so a slow start is not taken for a hang. Here the new process is stopped as soon as it
// exists, long before it can begin the load, for twice the hang limit.
TEST(StationWindow, APageWhoseProcessIsSlowToStartIsNotTakenForHung) {
  using namespace std::chrono_literals;
  constexpr auto kHangLimit = 5s;
  const OwnPage own("slow-start-webview", {.hang_limit = kHangLimit});
  ASSERT_TRUE(page_ready(own.view()));
  const std::vector<pid_t> dead = own.processes();
  ASSERT_FALSE(dead.empty());
  Stopped stopped;
  LogMark mark;

  // Every process of the page that appears from now on is stopped at once, from a thread of its
  // own: the window's thread takes the engine's messages meanwhile.
  std::mutex lock;
  std::vector<pid_t> held;
  std::atomic<bool> watching = true;
  std::thread catcher([&] {
    while (watching) {
      for (pid_t pid : own.processes()) {
        const std::lock_guard guard(lock);
        if (std::ranges::find(dead, pid) != dead.end() ||
            std::ranges::find(held, pid) != held.end())
          continue;
        ::kill(pid, SIGSTOP);
        held.push_back(pid);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto holding = [&] {
    const std::lock_guard guard(lock);
    return !held.empty();
  };
  bool load_started = false;
  const gulong handler =
      g_signal_connect(own.view(), "load-changed",
                       G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_STARTED) *static_cast<bool*>(data) = true;
                       }),
                       &load_started);

  for (pid_t pid : dead) ::kill(pid, SIGKILL);
  const bool caught = pump_until(holding);
  pass(2 * kHangLimit);
  watching = false;
  catcher.join();
  g_signal_handler_disconnect(own.view(), handler);
  stopped.pids = held;
  ASSERT_TRUE(caught) << mark.since();
  // The new page had not begun to load: its process was held before it could.
  EXPECT_FALSE(load_started);
  EXPECT_FALSE(mark.find("la page ne répond plus").has_value()) << mark.since();

  // Running again, it loads and is the one new page.
  for (pid_t pid : held) ::kill(pid, SIGCONT);
  ASSERT_TRUE(page_ready(own.view())) << mark.since();
  EXPECT_EQ(mark.count("page rechargée"), 1u) << mark.since();
  EXPECT_EQ(mark.count("la page ne répond plus"), 0u) << mark.since();
  EXPECT_FALSE(own.notice_shown());
}

// The editable entry inside a widget, if any.
GtkEntry* find_entry(GtkWidget* widget) {
  if (GTK_IS_ENTRY(widget)) return GTK_ENTRY(widget);
  GtkEntry* found = nullptr;
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* it = children; it != nullptr && found == nullptr; it = it->next) {
      found = find_entry(GTK_WIDGET(it->data));
    }
    g_list_free(children);
  }
  return found;
}

// An alert, a confirmation or a prompt holds the page's scripts until the operator answers: the
// page does not answer the window meanwhile, and however long the operator takes it is neither
// ended nor reloaded. The answer reaches the page.
TEST(StationWindow, APageWaitingOnAScriptDialogIsNeverTakenForHung) {
  using namespace std::chrono_literals;
  constexpr auto kHangLimit = 5s;
  const OwnPage own("dialog-webview", {.hang_limit = kHangLimit});
  ASSERT_TRUE(page_ready(own.view()));
  ASSERT_EQ(run_script(own.view(), "window.kestravProbe = 'même page'; 'ok'"), "ok");
  const std::vector<pid_t> processes = own.processes();
  LogMark all;
  struct Case {
    const char* call;     // the page's call that opens the dialog
    const char* message;  // what the dialog shows
    std::function<void(GtkDialog*)> answer;
    const char* outcome;  // what the call gave the page
  };
  const auto respond = [](GtkResponseType response) {
    return [response](GtkDialog* dialog) { gtk_dialog_response(dialog, response); };
  };
  const std::array<Case, 4> cases{{
      {"alert('Réglages enregistrés avec succès dans kestrav-client.json !')",
       "Réglages enregistrés avec succès dans kestrav-client.json !", respond(GTK_RESPONSE_OK),
       "undefined"},
      {"confirm('Supprimer définitivement cette mission ?')",
       "Supprimer définitivement cette mission ?", respond(GTK_RESPONSE_OK), "true"},
      {"confirm('Supprimer toutes les zones tactiques ?')",
       "Supprimer toutes les zones tactiques ?", respond(GTK_RESPONSE_DELETE_EVENT), "false"},
      {"prompt('Nom de la piste', 'VEDETTE 12')", "Nom de la piste",
       [](GtkDialog* dialog) {
         GtkEntry* entry = find_entry(GTK_WIDGET(dialog));
         ASSERT_NE(entry, nullptr);
         EXPECT_STREQ(gtk_entry_get_text(entry), "VEDETTE 12");
         gtk_entry_set_text(entry, "PATROUILLEUR 3");
         gtk_dialog_response(dialog, GTK_RESPONSE_OK);
       },
       "PATROUILLEUR 3"},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    ASSERT_EQ(run_script(own.view(), std::string("setTimeout(() => { window.kestravAnswer = String(") +
                                         c.call + "); }); 'ok'"),
              "ok");
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(pump_until([&] { return (dialog = own.dialog(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; }));
    EXPECT_NE(shown_text(dialog).find(c.message), std::string::npos) << shown_text(dialog);
    // The operator answers well after the hang limit.
    pass(kHangLimit + 3s);
    c.answer(GTK_DIALOG(dialog));
    EXPECT_EQ(run_script(own.view(), "String(window.kestravAnswer)"), c.outcome);
    EXPECT_EQ(own.dialog(GTK_TYPE_MESSAGE_DIALOG), nullptr);
  }
  EXPECT_FALSE(all.find("la page ne répond plus").has_value()) << all.since();
  EXPECT_FALSE(all.find("page rechargée").has_value()) << all.since();
  EXPECT_EQ(run_script(own.view(), "window.kestravProbe"), "même page");
  EXPECT_TRUE(own.runs_in(processes)) << "at the start " << testing::PrintToString(processes)
                                      << ", now " << testing::PrintToString(own.processes());
}

// The count of pages of a PDF file, none when it is not a whole PDF file.
std::optional<int> pdf_pages(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.starts_with("%PDF-") || text.rfind("%%EOF") == std::string::npos) return std::nullopt;
  int pages = 0;
  for (std::size_t at = text.find("/Type /Page"); at != std::string::npos;
       at = text.find("/Type /Page", at + 1)) {
    pages += text.compare(at, 12, "/Type /Pages") != 0;
  }
  return pages;
}

// "Imprimer / PDF" on a mission's sheet opens the print dialog, on which the page's print() waits.
// Left open past the hang limit, the page is not ended under it, and the sheet is printed when the
// operator prints it to a file.
TEST(StationWindow, APrintDialogLeftOpenPastTheHangLimitStillPrintsTheSheet) {
  using namespace std::chrono_literals;
  constexpr auto kHangLimit = 5s;
  const OwnPage own("print-webview", {.hang_limit = kHangLimit});
  ASSERT_TRUE(page_ready(own.view()));
  // A mission and its computed sheet as the COP server gives them.
  ASSERT_EQ(run_script(own.view(), R"JS(
    window.missionFetch = async (path) => path.endsWith('/sheet')
      ? { rows: [{ name: 'DEP', course_deg: 272, distance_nm: 12.4, times: ['01:14', '01:02'] },
                 { name: '1', course_deg: 305, distance_nm: 8.1, times: ['00:49', '00:41'] }],
          total_distance_nm: 20.5 }
      : { id: 'm-7', title: 'Patrouille Iroise', time_zone: 'Z', speeds_kn: [10, 12],
          declination_deg: -1.5, waypoints: [] };
    openMissionSheet('m-7');
    window.kestravProbe = 'même page';
    'ok')JS"),
            "ok");
  ASSERT_TRUE(pump_until([&] {
    return run_script(own.view(), "String([...document.querySelectorAll('button')].some("
                                  "(b) => b.textContent === 'Imprimer / PDF'))") == "true";
  }));
  const std::vector<pid_t> processes = own.processes();
  const fs::path pdf = folders().root / "fiche-navigation.pdf";
  fs::remove(pdf);  // the dialog would ask before replacing it
  LogMark mark;
  // The operator is away for twice the hang limit, then prints to a file. A dialog that does not
  // take the answer is cancelled a minute later, for the test to fail rather than wait in its loop.
  std::optional<std::chrono::steady_clock::time_point> shown;
  bool answered = false;
  const Every operator_([&] {
    auto* dialog = own.dialog(GTK_TYPE_PRINT_UNIX_DIALOG);
    if (dialog == nullptr) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!shown) shown = now;
    if (now - *shown < 2 * kHangLimit) return false;
    if (now - *shown > 2 * kHangLimit + std::chrono::minutes(1)) {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      return true;
    }
    return answered = print_to_file(GTK_PRINT_UNIX_DIALOG(dialog), pdf);
  });
  ASSERT_EQ(run_script(own.view(),
                       "setTimeout(() => { [...document.querySelectorAll('button')].find("
                       "(b) => b.textContent === 'Imprimer / PDF').click(); "
                       "window.kestravPrinted = 'oui'; }); 'ok'"),
            "ok");
  ASSERT_TRUE(pump_until([&] { return answered && pdf_pages(pdf).has_value(); }))
      << mark.since();
  EXPECT_GE(pdf_pages(pdf).value_or(0), 1);
  // print() returned to the same page, which answers.
  EXPECT_EQ(run_script(own.view(), "window.kestravProbe + ' ' + window.kestravPrinted"),
            "même page oui");
  EXPECT_TRUE(own.runs_in(processes)) << "at the start " << testing::PrintToString(processes)
                                      << ", now " << testing::PrintToString(own.processes());
  EXPECT_FALSE(mark.find("la page ne répond plus").has_value()) << mark.since();
  EXPECT_FALSE(mark.find("page rechargée").has_value()) << mark.since();
}

// A page that stops answering in the moments after a dialog it waited on closes is hung like any
// other: ended the hang limit after the close (its silence counts from there, not from the
// question asked before the dialog) and loaded again.
TEST(StationWindow, APageThatStopsRightAfterADialogClosesIsEndedWithinTheLimit) {
  using namespace std::chrono_literals;
  constexpr auto kHangLimit = 5s;
  const OwnPage own("after-dialog-webview", {.max_reloads = 10, .hang_limit = kHangLimit});
  ASSERT_TRUE(page_ready(own.view()));
  struct Case {
    const char* name;
    GType dialog;
    const char* opens;
    GtkResponseType answer;
  };
  const std::array<Case, 2> cases{{
      {"alert closed", GTK_TYPE_MESSAGE_DIALOG,
       "alert('Réglages enregistrés avec succès dans kestrav-client.json !')", GTK_RESPONSE_OK},
      {"print dialog cancelled", GTK_TYPE_PRINT_UNIX_DIALOG, "print()", GTK_RESPONSE_CANCEL},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stopped stopped;
    std::vector<pid_t> silent;
    std::optional<std::chrono::steady_clock::time_point> shown, closed;
    LogMark mark;
    // Held open past the hang limit, then closed and the page stopped at once, before it can
    // have answered anything since it opened.
    const Every operator_([&] {
      auto* dialog = own.dialog(c.dialog);
      if (dialog == nullptr) return false;
      if (!shown) shown = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() - *shown < kHangLimit + 1s) return false;
      closed = std::chrono::steady_clock::now();
      gtk_dialog_response(GTK_DIALOG(dialog), c.answer);
      silent = stopped.stop(own);
      return true;
    });
    ASSERT_EQ(run_script(own.view(), std::string("setTimeout(() => ") + c.opens + "); 'ok'"), "ok");
    std::optional<std::string> line;
    ASSERT_TRUE(pump_until(
        [&] {
          return (line = mark.find("la page ne répond plus : la fenêtre met fin à son processus"))
              .has_value();
        },
        std::chrono::seconds(30)))
        << mark.since();
    const auto ended_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(closed.has_value());
    EXPECT_GE(ended_at - *closed, kHangLimit) << *line;
    EXPECT_LE(ended_at - *closed, 2 * kHangLimit) << *line;
    ASSERT_TRUE(pump_until([&] { return mark.find("page rechargée").has_value(); })) << mark.since();
    ASSERT_TRUE(page_ready(own.view()));
    for (pid_t pid : silent) {
      EXPECT_TRUE(pump_until([&] { return ended(pid); }))
          << pid << " " << process_state(pid).value_or('-');
    }
  }
}

// ---- The page in the engine ------------------------------------------------------------------

TEST(StationWindow, DatesAndNumbersAreFrenchWhateverTheSystemLocale) {
  EXPECT_EQ(script("navigator.language"), "fr-FR");
  // The default locale of the page's scripts, which the date fields use as well.
  const std::string date =
      script("new Date(2026, 11, 16, 21, 31).toLocaleString(undefined, "
             "{dateStyle: 'short', timeStyle: 'short'})");
  EXPECT_EQ(date, "16/12/2026 21:31");
  EXPECT_EQ(script("(1234.5).toLocaleString()"), "1\u202f234,5");
}

// Resizes the window and waits until the page has its new width.
void resize_page(int width, int height) {
  gtk_window_resize(Station::get()->window(), width, height);
  ASSERT_TRUE(pump_until([&] {
    return script("innerWidth + 'x' + innerHeight") ==
           std::to_string(width) + "x" + std::to_string(height);
  }));
}

TEST(StationWindow, EveryHeaderControlLiesInsideTheWindowFrom1024PixelsUp) {
  // The controls that lie outside the window, under another, or whose text is cut.
  constexpr char kProblems[] = R"JS((() => {
    const header = document.querySelector('header');
    const bar = header.getBoundingClientRect();
    const controls = [...header.querySelectorAll('button, select')].filter((el) => el.offsetParent);
    const problems = [];
    const rects = controls.map((el) => [el, el.getBoundingClientRect()]);
    for (const [el, r] of rects) {
      const name = el.id || el.textContent.trim();
      if (r.width < 8 || r.left < 0 || r.right > innerWidth || r.top < bar.top || r.bottom > bar.bottom)
        problems.push(name + ' hors de la fenêtre ' + JSON.stringify(r));
      for (const [other, o] of rects) {
        if (other !== el && r.left < o.right - 1 && o.left < r.right - 1 && r.top < o.bottom - 1 && o.top < r.bottom - 1)
          problems.push(name + ' sous ' + (other.id || other.textContent.trim()));
      }
    }
    for (const id of ['header-vessel-name', 'clock']) {
      const el = document.getElementById(id);
      const r = el.getBoundingClientRect();
      if (r.width < 20 || r.right > innerWidth || el.scrollWidth > el.clientWidth + 1 ||
          el.parentElement.scrollWidth > el.parentElement.clientWidth + 1)
        problems.push(id + ' coupé ' + JSON.stringify(r));
    }
    return JSON.stringify(problems);
  })())JS";
  const std::array<std::pair<int, int>, 3> sizes{{{1024, 640}, {1280, 800}, {1600, 950}}};
  for (const auto& [width, height] : sizes) {
    SCOPED_TRACE(width);
    resize_page(width, height);
    // The vessel name as long as a real one, and the clock running.
    ASSERT_EQ(script("document.getElementById('header-vessel-name').textContent = "
                     "'Patrouilleur de haute mer Commandant Blaison'; "
                     "document.getElementById('clock').textContent = '21:31:07 UTC'; 'ok'"),
              "ok");
    EXPECT_EQ(script(kProblems), "[]");
  }
  resize_page(kMainWindowWidth, kMainWindowHeight);
}

// The pixels of the view as the engine drew them.
cairo_surface_t* snapshot() {
  struct Outcome {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } outcome;
  webkit_web_view_get_snapshot(
      view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        out->done = true;
      },
      &outcome);
  pump_until([&] { return outcome.done; });
  return outcome.surface;
}

double luminance(std::uint32_t pixel) {
  auto channel = [](std::uint32_t v) {
    const double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel((pixel >> 16) & 0xff) + 0.7152 * channel((pixel >> 8) & 0xff) +
         0.0722 * channel(pixel & 0xff);
}

TEST(StationWindow, TheChosenValueOfADropDownIsReadable) {
  resize_page(kMainWindowWidth, kMainWindowHeight);
  // The header's weather list, and one of the track dialog's.
  struct List {
    const char* id;
    const char* value;
    const char* open;
    const char* close;
  };
  const std::array<List, 2> lists{{
      {"weather-mode-select", "wind", "", ""},
      {"trk-stanag1166", "TM", "openTrackModalForCreate(48.1, -4.5);",
       "document.getElementById('modal-track').classList.add('hidden');"},
  }};
  for (const auto& [id, value, open, close] : lists) {
    SCOPED_TRACE(id);
    ASSERT_EQ(script(std::string(open) + "'ok'"), "ok");
    const std::string rect = script(std::string("(() => { const s = document.getElementById('") +
                                    id + "'); if (!s || s.tagName !== 'SELECT' || !s.offsetParent) "
                                    "return 'absent'; s.value = '" + value + "'; "
                                    "const r = s.getBoundingClientRect(); return [r.left, r.top, "
                                    "r.width, r.height].map(Math.round).join(' '); })()");
    ASSERT_NE(rect, "absent");
    int left = 0, top = 0, width = 0, height = 0;
    std::istringstream(rect) >> left >> top >> width >> height;
    ASSERT_GT(width, 10) << rect;
    // Let the engine draw the change before the snapshot.
    ASSERT_EQ(script("window.kestravDrawn = false; requestAnimationFrame(() => "
                     "requestAnimationFrame(() => { window.kestravDrawn = true; })); 'ok'"),
              "ok");
    ASSERT_TRUE(pump_until([] { return script("String(window.kestravDrawn)") == "true"; }));
    cairo_surface_t* surface = snapshot();
    ASSERT_NE(surface, nullptr);
    cairo_surface_flush(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // The control's own colour is the commonest; the text is what stands out most from it. The
    // left three fifths hold the chosen value's text, away from the list's arrow.
    std::map<std::uint32_t, int> counts;
    std::vector<std::uint32_t> pixels;
    for (int y = top + 3; y < top + height - 3; ++y) {
      for (int x = left + 3; x < left + width * 3 / 5; ++x) {
        const auto pixel =
            *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) & 0xffffff;
        pixels.push_back(pixel);
        ++counts[pixel];
      }
    }
    cairo_surface_destroy(surface);
    ASSERT_EQ(script(std::string(close) + "'ok'"), "ok");
    const std::uint32_t ground =
        std::max_element(counts.begin(), counts.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; })
            ->first;
    double best = 1;
    for (auto pixel : pixels) {
      const double a = luminance(pixel), b = luminance(ground);
      best = std::max(best, (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05));
    }
    EXPECT_GE(best, 4.5) << "ground " << std::hex << ground;
  }
}

// ---- The page's errors in the log ------------------------------------------------------------

TEST(StationWindow, ScriptAndConsoleErrorsOfThePageReachTheLog) {
  LogMark mark;
  ASSERT_EQ(run_script(view(),
                       "setTimeout(() => { throw new TypeError('sonde levée'); });\n"
                       "console.error('sonde console', {piste: 7}); 'ok'",
                       (Station::get()->home() + "sonde.js").c_str()),
            "ok");
  std::optional<std::string> thrown, console;
  ASSERT_TRUE(pump_until([&] {
    thrown = mark.find("sonde levée");
    console = mark.find("sonde console");
    return thrown && console;
  })) << mark.since();
  EXPECT_NE(thrown->find("ERROR kestrav::page: erreur de script : TypeError: sonde levée"),
            std::string::npos)
      << *thrown;
  EXPECT_NE(thrown->find("line=1"), std::string::npos) << *thrown;
  EXPECT_NE(console->find(R"(ERROR kestrav::page: console.error : sonde console {"piste":7})"),
            std::string::npos)
      << *console;
  EXPECT_NE(console->find("file=" + Station::get()->home() + "sonde.js"), std::string::npos)
      << *console;
  EXPECT_NE(console->find("line=2"), std::string::npos) << *console;
}

// ---- Downloads -------------------------------------------------------------------------------

GtkFileChooser* open_save_dialog() {
  GtkFileChooser* found = nullptr;
  pump_until([&] {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it != nullptr; it = it->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
        found = GTK_FILE_CHOOSER(it->data);
      }
    }
    g_list_free(toplevels);
    return found != nullptr;
  });
  return found;
}

TEST(StationWindow, AZoneExportAsksWhereToSaveAndNeverReplacesSilently) {
  const std::string expected_name =
      script("'zones-tactiques-' + new Date().toISOString().slice(0, 10) + '.geojson'");
  // Saved where the operator says.
  LogMark mark;
  ASSERT_EQ(script("exportZonesGeoJSON(); 'ok'"), "ok");
  GtkFileChooser* dialog = open_save_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(dialog), GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(dialog));
  gchar* name = gtk_file_chooser_get_current_name(dialog);
  EXPECT_EQ(std::string(name == nullptr ? "" : name), expected_name);
  g_free(name);
  // The folder is read once the dialog has loaded it.
  std::string folder;
  pump_until([&] {
    gchar* current = gtk_file_chooser_get_current_folder(dialog);
    folder = current == nullptr ? "" : current;
    g_free(current);
    return !folder.empty();
  });
  EXPECT_EQ(fs::path(folder), folders().downloads);
  const fs::path chosen = folders().downloads / "export-quart.geojson";
  std::ofstream(chosen) << "édition de l'opérateur";
  // The operator types the name of a file that is already there. (Selecting the file instead
  // depends on the chooser's listing of the folder, which may have been read before it was.)
  gtk_file_chooser_set_current_name(dialog, chosen.filename().c_str());
  gchar* typed = gtk_file_chooser_get_filename(dialog);
  const fs::path target = typed == nullptr ? "" : typed;
  g_free(typed);
  ASSERT_EQ(target, chosen);
  // The chooser asks before it replaces the file, in a dialog it runs in a loop of its own; the
  // operator confirms there.
  struct Confirmation {
    bool asked = false;
    guint source = 0;
    ~Confirmation() { g_source_remove(source); }
  } confirmation;
  confirmation.source = g_timeout_add(
      20,
      [](gpointer data) -> gboolean {
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* it = toplevels; it != nullptr; it = it->next) {
          if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
            static_cast<Confirmation*>(data)->asked = true;
            gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_ACCEPT);
          }
        }
        g_list_free(toplevels);
        return G_SOURCE_CONTINUE;
      },
      &confirmation);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([&] { return mark.find("fichier enregistré").has_value(); }));
  EXPECT_TRUE(confirmation.asked);
  std::ifstream saved(chosen);
  const std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"FeatureCollection\""), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(folders().downloads / expected_name));

  // Refused: nothing written, and the log says so.
  LogMark refused;
  ASSERT_EQ(script("exportZonesGeoJSON(); 'ok'"), "ok");
  dialog = open_save_dialog();
  ASSERT_NE(dialog, nullptr);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(pump_until([&] { return refused.find("enregistrement refusé").has_value(); }));
  EXPECT_FALSE(fs::exists(folders().downloads / expected_name));
  EXPECT_FALSE(refused.find("échec de l'enregistrement").has_value());
}

TEST(StationWindow, TheViewIsPaintedInThePageColourBeforeThePage) {
  GdkRGBA colour;
  webkit_web_view_get_background_color(view(), &colour);
  EXPECT_EQ(std::lround(colour.red * 255), 0x18);
  EXPECT_EQ(std::lround(colour.green * 255), 0x1F);
  EXPECT_EQ(std::lround(colour.blue * 255), 0x27);
  EXPECT_EQ(colour.alpha, 1.0);
}

}  // namespace
}  // namespace kestrav

namespace kestrav {
namespace {

TEST(StationWindow, WithoutAGpuThePageIsDrawnOnTheCpu) {
  const std::string renderer = gl_renderer();
  // Xvfb has no GPU: Mesa draws OpenGL in software.
  EXPECT_TRUE(is_software_renderer(renderer)) << renderer;
  EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view())),
            WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  struct Case {
    const char* renderer;
    bool software;
  };
  const std::array<Case, 5> cases{{
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Google SwiftShader", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
  }};
  for (const auto& c : cases) EXPECT_EQ(is_software_renderer(c.renderer), c.software) << c.renderer;
}

}  // namespace
}  // namespace kestrav
