// The station's web view as the content of a desktop program: where the page's storage lives,
// where the page may navigate, what its context menu offers, where a download is saved, how the
// page comes back after its web process died, and how the page's script errors reach the log.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace kestrav {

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
};

// The OpenGL renderer's name on the display ("llvmpipe (LLVM 15.0.6, 256 bits)"), empty when the
// display offers no OpenGL.
std::string gl_renderer();

// True for the renderers that draw OpenGL on the CPU (Mesa's llvmpipe and softpipe, SwiftShader):
// through one of them the engine redraws its whole window on every change, on every core.
bool is_software_renderer(std::string_view renderer);

// What becomes of a navigation of the main frame, or of a request for a new window.
enum class Navigation {
  load,          // the home origin (a blob: address counts by the origin inside it)
  open_outside,  // an http(s) address elsewhere: the system's browser shows it
  refuse,        // anything else: file:, data:, other schemes, and new windows on the home origin
};
Navigation judge_navigation(std::string_view home_url, std::string_view target, bool new_window);

// A web view built to the settings, loading nothing yet (a floating reference, for a container to
// take):
// - navigations are judged by judge_navigation; a refusal is logged at WARN;
// - the context menu keeps editing entries only (copy, paste ...): no back, reload or link entry;
// - a download asks where to save it (the user's download folder and the suggested name first,
//   a confirmation before replacing a file); a refused or failed save is logged;
// - when its web process ends other than by the program's request, an ERROR names the reason and
//   the home page is loaded again, at most kMaxReloads times in kReloadSpanSeconds;
// - the page is drawn on the CPU when cpu_drawing is set;
// - uncaught script errors, rejected promises and console.error of the page are logged at ERROR
//   (target "kestrav::page") with the page's file, line and column.
WebKitWebView* new_station_view(const WebViewSettings& settings);

inline constexpr int kMaxReloads = 3;
inline constexpr int kReloadSpanSeconds = 60;

}  // namespace kestrav
