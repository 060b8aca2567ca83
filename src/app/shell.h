// The desktop shell: GTK 3 windows hosting WebKitGTK web views, the asynchronous runtime, the one
// set-up hook run while the shell is built, the GTK event loop and the start-up failure report.
// Pages get no native command: no custom URI scheme, no script-message handler but the one that
// logs the page's errors, and every permission request of a page (camera, location,
// notifications ...) is refused. How the web view behaves is web_view.h's.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.h"
#include "base/error.h"

namespace boost::asio {
class io_context;
}
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace kestrav {

// The runtime: one io_context run by one worker thread per logical processor. Destroying it stops
// the context and joins the workers.
class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context();
  unsigned thread_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One window with its web view. Sizes are logical pixels of the window's inner area; where the
// monitor's work area does not hold the size, the window opens at the work area's size
// (maximized), and its minimum never exceeds the work area.
struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  // The page's background colour, the window's from its first frame; empty keeps the toolkit's.
  std::string background;
  // The languages the page is given, first preferred; empty keeps the system's.
  std::vector<std::string> languages;
};

class ShellCore;

// The shell's handle on the application, given to the set-up hook.
class App {
 public:
  explicit App(ShellCore& core) : core_(core) {}

  const AppContext& context() const;
  boost::asio::io_context& runtime() const;
  // The per-user data folder: the user's data directory ($XDG_DATA_HOME) joined with the
  // context's identifier. Not created here.
  Result<std::filesystem::path> app_data_dir() const;
  // Creates a window whose web view loads wanted.url. The window is shown once the set-up hook has
  // succeeded; a hook that fails leaves no window behind.
  Result<void> create_window(const WindowSpec& wanted);

 private:
  ShellCore& core_;
};

using SetupHook = std::function<Result<void>(App&)>;

class Shell {
 public:
  explicit Shell(std::unique_ptr<ShellCore> core);
  Shell(Shell&&) noexcept;
  Shell& operator=(Shell&&) noexcept;
  ~Shell();  // closes the windows still open and stops the runtime

  // Runs the GTK event loop on the calling (main) thread until the last window is closed, then
  // gives the process exit status: 0.
  int run();

  boost::asio::io_context& runtime();
  // The open window and web view of that label; null when there is none.
  GtkWindow* window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;

 private:
  std::unique_ptr<ShellCore> core_;
};

class ShellBuilder {
 public:
  ShellBuilder& setup(SetupHook hook);
  // Opens the display, creates the runtime, runs the set-up hook on the calling thread and shows
  // the windows it opened. An error of the hook comes back unchanged.
  Result<Shell> build(AppContext context);

 private:
  SetupHook hook_;
};

// Sends the records of GLib, GTK and WebKit to the process's logger, with their log domain as
// target ("Gtk", "GLib-GObject"; "glib" when they name none), and has GLib produce DEBUG records
// only when the logger can let some through. Once per process; later calls do nothing.
void route_toolkit_logs();

// The text written to standard error when the program cannot start: "échec du démarrage de
// Kestrav: " followed by the error and its causes.
std::string startup_failure_report(const Error& error);

// The exit status of a program that could not start.
inline constexpr int kStartupFailureStatus = 101;

}  // namespace kestrav
