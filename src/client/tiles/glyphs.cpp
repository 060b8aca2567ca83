/*
 * Serves glyph requests from bytes linked into the program: a small table is filled once and each
 * request is matched against its names.
 */
#include "client/tiles/glyphs.h"

#include <array>
#include <optional>
#include <string_view>

namespace kestrav {

namespace detail {
// The bytes of data/glyphs/NAME, compiled in by the build (src/CMakeLists.txt).
std::optional<std::string_view> glyph_range(std::string_view name);
}  // namespace detail

std::span<const GlyphFile> glyph_files() {
  // Built on the first call and kept until the process ends, so the spans and views handed out
  // stay valid.
  static const std::array<GlyphFile, 3> files = [] {
    std::array<GlyphFile, 3> out{{{"0-255.pbf", {}}, {"256-511.pbf", {}}, {"8192-8447.pbf", {}}}};
    // A name added to the table needs a file of that name in data/glyphs.
    for (GlyphFile& file : out) file.bytes = *detail::glyph_range(file.name);
    return out;
  }();
  return files;
}

boost::asio::awaitable<HttpResponse> get_glyphs(HttpRequest& request) {
  constexpr std::string_view kProtobuf = "application/x-protobuf";
  const std::string_view range = request.param("range");
  for (const GlyphFile& file : glyph_files()) {
    if (file.name == range) co_return constant_response(kProtobuf, file.bytes);
  }
  co_return constant_response(kProtobuf, {});
}

}  // namespace kestrav
