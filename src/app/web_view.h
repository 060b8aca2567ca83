// The station's web view as the content of a desktop program: where the page's storage lives,
// where the page may navigate, what its context menu offers, where a download is saved, how the
// page comes back after its web process died or stopped answering, and how the page's script
// errors reach the log.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace kestrav {

// How the page comes back after its web process died, or was ended for leaving the window
// unanswered for hang_limit. It is loaded again at once, up to max_reloads times within
// reload_span; past that it gives way to a notice and is tried again after first_wait, each further
// give-up waiting twice as long up to longest_wait. A page that stays up for `steady` after such a
// try has its reloads counted afresh.
struct Recovery {
  int max_reloads = 3;
  std::chrono::milliseconds reload_span = std::chrono::seconds(60);
  std::chrono::milliseconds first_wait = std::chrono::seconds(30);
  std::chrono::milliseconds longest_wait = std::chrono::minutes(4);
  std::chrono::milliseconds steady = std::chrono::seconds(60);
  // Long enough for the longest stretch a busy page (3,000 tracks) keeps its main thread.
  std::chrono::milliseconds hang_limit = std::chrono::seconds(10);
};

struct WebViewSettings {
  // The page the view shows; its origin is the only one the view navigates to.
  std::string home_url;
  // Where the page's local storage, IndexedDB, cookies and cache are kept.
  std::filesystem::path storage_dir;
  // The colour painted until the page's first frame ("#181F27"); empty keeps the toolkit's.
  std::string background;
  // The languages the page is given, first preferred ("fr-FR"): navigator.language and the
  // default locale of dates and numbers. Empty keeps the system's.
  std::vector<std::string> languages;
  // Draw the page on the CPU, repainting only what changed, rather than through OpenGL.
  bool cpu_drawing = false;
  Recovery recovery;
};

// The OpenGL renderer's name on the display ("llvmpipe (LLVM 15.0.6, 256 bits)"), empty when the
// display offers no OpenGL.
std::string gl_renderer();

// True for the renderers that draw OpenGL on the CPU (Mesa's llvmpipe and softpipe, SwiftShader):
// through one of them the engine redraws its whole window on every change, on every core.
bool is_software_renderer(std::string_view renderer);

// How a navigation was asked for.
enum class Trigger {
  other,       // a script, a dropped address, the program
  link_click,  // a link followed in the window (the page's own save links among them)
  new_window,  // a request for a new window
};

// What becomes of a navigation of the main frame, or of a request for a new window.
enum class Navigation {
  load,          // the station's page: "/" or "/config" of the home origin
  save,          // a blob: address of the home origin followed by a link: the page saves a file
  open_outside,  // an http(s) address elsewhere: the system's browser shows it
  refuse,        // anything else: other addresses of the home origin (its API, its static files,
                 // a dropped blob:), file:, data:, other schemes, new windows on the home origin
};
Navigation judge_navigation(std::string_view home_url, std::string_view target, Trigger trigger);

// The web view and what the window shows of it: a stack holding the view and the notice that
// replaces the page while it does not come back.
struct StationView {
  GtkWidget* content = nullptr;  // a floating reference, for a container to take
  WebKitWebView* view = nullptr;
};

// A web view built to the settings, loading nothing yet:
// - navigations are judged by judge_navigation; a refusal is logged at WARN;
// - the context menu keeps editing entries only (copy, paste ...): no back, reload or link entry;
// - a download asks where to save it (the user's download folder and the suggested name first,
//   a confirmation before replacing a file); a refused or failed save is logged;
// - when its web process ends other than by the program's request, an ERROR names the reason and
//   the page comes back as settings.recovery says; while it is given up, the content shows a
//   French notice instead: what happened, since when no picture is shown, when the next try is,
//   and a button that loads the page again. Each reload, give-up and return to steady running is
//   logged;
// - the page is asked every fifth of the hang limit to run a script that returns at once; one left
//   unanswered for the hang limit (a script in an endless loop, a stuck engine, a stopped process)
//   is logged at ERROR, its process ended, and the page comes back as after a death. The page's
//   alerts, confirmations and prompts are shown in dialogs of the window, and its print() opens
//   the print dialog: while the page waits on one of them its silence is not counted, however
//   long the dialog stays open, and it counts again from the dialog's close;
// - the view and the notice are painted in settings.background;
// - the page is drawn on the CPU when cpu_drawing is set;
// - uncaught script errors, rejected promises and console.error of the page are logged at ERROR
//   (target "kestrav::page") with the page's file, line and column.
StationView new_station_view(const WebViewSettings& settings);

}  // namespace kestrav
