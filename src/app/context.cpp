/*
 * Builds the AppContext that describes the program to its shell, from constants compiled into it.
 * generated_context parses the version text first and gives up with an exception if that fails,
 * then fills in the names and the start page and has the icon rendered. A failed icon only leaves
 * window_icon empty. The GLib objects used for rendering stay inside load_window_icon, which hands
 * back plain bytes.
 */
#include "app/context.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <charconv>
#include <cstring>
#include <stdexcept>

#include "base/log.h"

namespace kestrav {
namespace {

// Set by the build from the project's version.
constexpr std::string_view kVersionText = KESTRAV_VERSION;

// from_chars takes no sign for an unsigned value and reports overflow through ec. The end check
// refuses trailing characters: "0" and "12" pass, while "", "07", "+1" and "7a" do not.
std::optional<unsigned> parse_version_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be visible in this source file only.
const std::string_view kStartupPage =
    "<!doctype html>\n<html lang=\"fr\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<title>Kestrav</title>\n</head>\n"
    "<body style=\"height:100vh;margin:0;background:#181F27;color:#E2E8F0;"
    "font-family:sans-serif;display:grid;place-items:center\">\n"
    "<p>Démarrage du poste de bord…</p>\n</body>\n</html>";

std::string SemanticVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  const auto first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = parse_version_number(text.substr(0, first));
  auto minor = parse_version_number(text.substr(first + 1, second - first - 1));
  auto patch = parse_version_number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  return SemanticVersion{*major, *minor, *patch};
}

std::optional<WindowIcon> load_window_icon() {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", &error);
  GdkPixbuf* pixbuf = nullptr;
  if (loader != nullptr) {
    // The size has to be set before any data is written, so that the drawing is rendered at this
    // size.
    gdk_pixbuf_loader_set_size(loader, kWindowIconSize, kWindowIconSize);
    const auto* bytes = reinterpret_cast<const guchar*>(kAppIconSvg.data());
    if (gdk_pixbuf_loader_write(loader, bytes, kAppIconSvg.size(), &error) &&
        gdk_pixbuf_loader_close(loader, &error)) {
      pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
      // The loader owns the pixbuf it returns. This call makes a separate one, always with an
      // alpha channel, that outlives the loader and must be released here.
      if (pixbuf != nullptr) pixbuf = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);  // own copy
    } else {
      // error already holds the first failure and must not be set twice, so this close reports
      // nothing.
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  if (pixbuf == nullptr || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
      gdk_pixbuf_get_n_channels(pixbuf) != 4) {
    log::warn("kestrav::context", "icône de fenêtre illisible : {}",
              error != nullptr ? error->message : "image vide");
    if (error != nullptr) g_error_free(error);
    if (pixbuf != nullptr) g_object_unref(pixbuf);
    return std::nullopt;
  }

  WindowIcon icon;
  icon.width = gdk_pixbuf_get_width(pixbuf);
  icon.height = gdk_pixbuf_get_height(pixbuf);
  // A row in the pixbuf may be padded, so stride can exceed the 32 * 4 = 128 bytes of pixels.
  // Copying row by row drops the padding and leaves 4096 contiguous bytes.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const std::size_t row_bytes = static_cast<std::size_t>(icon.width) * 4;
  icon.rgba.resize(row_bytes * static_cast<std::size_t>(icon.height));
  for (int y = 0; y < icon.height; ++y) {
    std::memcpy(icon.rgba.data() + row_bytes * static_cast<std::size_t>(y),
                pixels + static_cast<std::ptrdiff_t>(stride) * y, row_bytes);
  }
  g_object_unref(pixbuf);
  return icon;
}

AppContext generated_context() {
  auto version = parse_semantic_version(kVersionText);
  if (!version) throw std::runtime_error("version du programme illisible");
  AppContext context;
  context.product_name = "Kestrav";
  context.version = *version;
  context.identifier = kAppIdentifier;
  context.package_name = "kestrav-desktop";
  context.description = "Kestrav — poste de bord tactique maritime (client lourd)";
  context.bundle_icons = {
      "icons/hicolor/scalable/apps/fr.brumel.kestrav.svg",
      "icons/hicolor/32x32/apps/fr.brumel.kestrav.png",
      "icons/hicolor/128x128/apps/fr.brumel.kestrav.png",
      "icons/hicolor/256x256/apps/fr.brumel.kestrav.png",
  };
  context.assets.emplace("/index.html", std::string(kStartupPage));
  context.window_icon = load_window_icon();
  return context;
}

}  // namespace kestrav
