// The page's files compiled into the program image: each one's bytes by the name it was built from
// ("static/index.html", "vendor/maplibre-gl.js", ...). The bytes live for the whole process, so
// views of them can be sent without a copy. The definitions are generated at build time
// (page_files.cmake).
#pragma once

#include <optional>
#include <string_view>

namespace kestrav {

// The bytes of the named embedded file; none when no file of that name was compiled in.
std::optional<std::string_view> embedded_file(std::string_view name);

}  // namespace kestrav
