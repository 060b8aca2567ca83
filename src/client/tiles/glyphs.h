// The map's built-in glyphs: the three glyph ranges of the font stack "Open Sans Bold" compiled
// into the program, and the route that serves them to the map library without any network.
#pragma once

#include <span>
#include <string_view>

#include "client/server/http.h"

namespace kestrav {

// One compiled-in glyph range: its file name as the map library asks for it ("0-255.pbf") and its
// bytes, a protocol-buffer glyph set used as it stands.
struct GlyphFile {
  std::string_view name;
  std::string_view bytes;
};

// The three ranges, in the order 0-255, 256-511, 8192-8447.
std::span<const GlyphFile> glyph_files();

// GET /static/glyphs/{fontstack}/{range}: 200 "application/x-protobuf" with the bytes of the range
// whose file name equals the range segment byte for byte, or an empty body (an empty glyph set) for
// any other name. The font stack is not looked at: every stack gets the same glyphs.
boost::asio::awaitable<HttpResponse> get_glyphs(HttpRequest& request);

}  // namespace kestrav
