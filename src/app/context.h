// The application context: the fixed description of the desktop program that the shell is built
// with (identity, version, icons, the one page compiled into the program and the web view's access
// list, which is empty so the page can call no native command).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrav {

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;

  std::string text() const;  // "1.7.2"
  bool operator==(const SemanticVersion&) const = default;
};

// Reads "MAJOR.MINOR.PATCH" (decimal, no sign, no leading zero but for "0", no suffix).
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// A decoded image, 8 bits a channel, rows top to bottom, bytes red, green, blue, alpha.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// The native commands that a page may call. The program grants none: all four lists stay empty.
struct AccessList {
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::vector<std::string> command_scopes;
  std::vector<std::string> global_scopes;
};

struct AppContext {
  std::string product_name;
  SemanticVersion version;
  std::string identifier;  // also names the per-user data folder
  std::string package_name;
  std::string description;
  std::vector<std::string> bundle_icons;      // installed icon files, below the share folder
  std::map<std::string, std::string> assets;  // path -> bytes of the pages compiled in
  std::optional<WindowIcon> window_icon;      // default icon of every window; none if unreadable
  AccessList access_list;
};

inline constexpr char kAppIdentifier[] = "fr.brumel.kestrav";
inline constexpr int kWindowIconSize = 32;

// The program's own icon drawing (SVG text), compiled in from data/icons.
extern const std::string_view kAppIconSvg;

// The page compiled into the program, stored under "/index.html". No window shows it in normal
// operation: the main window loads the back-end's own page.
extern const std::string_view kStartupPage;

// Renders the compiled-in icon at kWindowIconSize. None, after a warning, when it cannot be read.
std::optional<WindowIcon> load_window_icon();

// Builds the context. Throws only if the compiled-in version text is not a semantic version,
// which a build of this program never produces.
AppContext generated_context();

}  // namespace kestrav
