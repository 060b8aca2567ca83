// The built-in glyph ranges served over HTTP: each range as raw protobuf for the stack "Open Sans
// Bold", whatever the requested stack, and an empty glyph set for any other range name.
#include "client/tiles/glyphs.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/api/local_api_test_support.h"
#include "client/tiles/tiles.h"

namespace kestrav {
namespace {

using testing::LocalApi;
using testing::RawResponse;

// The few protocol-buffer rules a glyph file needs: varints and length-delimited fields.
class ProtoReader {
 public:
  explicit ProtoReader(std::string_view bytes) : rest_(bytes) {}
  bool done() const { return rest_.empty(); }

  // Only the member that matches the wire type is filled: varint for type 0, bytes for type 2. The
  // bytes view into the reader's input, so that input has to outlive the field.
  struct Field {
    std::uint32_t number;
    std::uint32_t wire_type;
    std::uint64_t varint = 0;
    std::string_view bytes = {};
  };
  // Reads one field and moves past it. Nothing comes back for a truncated field or a wire type
  // other than 0 and 2. A key byte of 0x0A (10) gives number 10 >> 3 = 1 and wire type 10 & 7 = 2.
  std::optional<Field> next() {
    std::optional<std::uint64_t> key = varint();
    if (!key) return std::nullopt;
    Field f{static_cast<std::uint32_t>(*key >> 3), static_cast<std::uint32_t>(*key & 7)};
    if (f.wire_type == 0) {
      std::optional<std::uint64_t> v = varint();
      if (!v) return std::nullopt;
      f.varint = *v;
    } else if (f.wire_type == 2) {
      std::optional<std::uint64_t> length = varint();
      // The length is checked before the cut because remove_prefix beyond the end of a view is
      // undefined behaviour.
      if (!length || *length > rest_.size()) return std::nullopt;
      f.bytes = rest_.substr(0, *length);
      rest_.remove_prefix(*length);
    } else {
      return std::nullopt;
    }
    return f;
  }

 private:
  // Each byte carries seven bits, lowest group first, and its high bit says that another follows.
  // 0xAC 0x02 gives 44 + (2 << 7) = 300.
  std::optional<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64 && !rest_.empty(); shift += 7) {
      const auto byte = static_cast<std::uint8_t>(rest_.front());
      rest_.remove_prefix(1);
      value |= std::uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) return value;
    }
    // Reached when the input ends inside a number, or when ten bytes (shifts 0 to 63) all announce
    // another one.
    return std::nullopt;
  }
  std::string_view rest_;
};

// What a glyph file holds: its stacks' names and ranges, and each glyph's code point.
struct GlyphSet {
  std::vector<std::string> stack_names;
  std::vector<std::string> ranges;
  std::vector<std::uint64_t> code_points;
};

// Nothing when the bytes are not a well-formed glyph file.
std::optional<GlyphSet> decode_glyphs(std::string_view bytes) {
  GlyphSet set;
  ProtoReader top(bytes);
  while (!top.done()) {
    auto stack = top.next();
    // Anything but stacks at the top level is refused. Empty bytes never enter the loop and decode
    // to an empty set, not to nothing.
    if (!stack || stack->number != 1 || stack->wire_type != 2) return std::nullopt;
    ProtoReader fields(stack->bytes);
    while (!fields.done()) {
      auto f = fields.next();
      if (!f) return std::nullopt;
      if (f->number == 1) set.stack_names.emplace_back(f->bytes);
      if (f->number == 2) set.ranges.emplace_back(f->bytes);
      if (f->number != 3) continue;
      ProtoReader glyph(f->bytes);
      while (!glyph.done()) {
        auto g = glyph.next();
        if (!g) return std::nullopt;
        // The glyph's other fields are still read, so a malformed one makes the whole decoding
        // fail.
        if (g->number == 1) set.code_points.push_back(g->varint);
      }
    }
  }
  return set;
}

// A file that cannot be opened gives an empty string, which then fails the comparison with a
// served body that has bytes.
std::string committed_file(std::string_view name) {
  std::ifstream in(std::string(KESTRAV_SOURCE_DIR) + "/data/glyphs/" + std::string(name),
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct RangeCase {
  const char* name;
  const char* range_text;
  std::size_t glyphs;
  std::uint64_t first;
  std::uint64_t last;
};

// The counts are smaller than the spans because the font has gaps: 32 to 255 is 224 code points,
// of which 191 have a glyph.
constexpr std::array kRanges{
    RangeCase{"0-255.pbf", "0-255", 191, 32, 255},
    RangeCase{"256-511.pbf", "256-511", 140, 256, 511},
    RangeCase{"8192-8447.pbf", "8192-8447", 47, 8192, 8364},
};

class GlyphRouteTest : public ::testing::Test {
 protected:
  LocalApi api_{default_client_config(), [](const AppState& s) { return tile_routes(s); }};
};

TEST_F(GlyphRouteTest, EachRangeIsTheCommittedOpenSansBoldFile) {
  for (const RangeCase& c : kRanges) {
    SCOPED_TRACE(c.name);
    RawResponse r = api_.get(std::string("/static/glyphs/Open%20Sans%20Bold/") + c.name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/x-protobuf");
    EXPECT_FALSE(r.header("Cache-Control"));
    EXPECT_EQ(r.body, committed_file(c.name));

    std::optional<GlyphSet> decoded = decode_glyphs(r.body);
    ASSERT_TRUE(decoded);
    const GlyphSet& set = *decoded;
    EXPECT_EQ(set.stack_names, std::vector<std::string>{"Open Sans Bold"});
    EXPECT_EQ(set.ranges, std::vector<std::string>{c.range_text});
    // Fatal on purpose: front() and back() below are undefined on an empty vector.
    ASSERT_EQ(set.code_points.size(), c.glyphs);
    EXPECT_EQ(set.code_points.front(), c.first);
    EXPECT_EQ(set.code_points.back(), c.last);
  }
}

TEST_F(GlyphRouteTest, AnyFontStackGetsTheSameGlyphs) {
  const std::string expected = committed_file("0-255.pbf");
  for (const char* stack :
       {"Open%20Sans%20Bold", "Noto%20Sans%20Regular,Arial%20Unicode%20MS", "x", "%C3%A9t%C3%A9"}) {
    SCOPED_TRACE(stack);
    RawResponse r = api_.get(std::string("/static/glyphs/") + stack + "/0-255.pbf");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, expected);
  }
}

// The range name is matched exactly: a missing suffix, capitals, a leading space (%20) or an added
// suffix all miss. Zero bytes are a valid protobuf message without fields, so the answer is 200
// and not an error.
TEST_F(GlyphRouteTest, OtherRangeNamesGetAnEmptyGlyphSet) {
  for (const char* range : {"512-767.pbf", "0-255", "0-255.PBF", "%200-255.pbf", "0-255.pbf.gz"}) {
    SCOPED_TRACE(range);
    RawResponse r = api_.get(std::string("/static/glyphs/Open%20Sans%20Bold/") + range);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/x-protobuf");
    EXPECT_EQ(r.header("Content-Length"), "0");
    EXPECT_EQ(r.body, "");
  }
}

// The byte 0xFF never occurs in UTF-8, in the stack or in the range, whereas %C3%A9 in the test
// above decodes to a valid character.
TEST_F(GlyphRouteTest, SegmentNotUtf8OnceDecodedIsRefusedByThePathParser) {
  EXPECT_EQ(api_.get("/static/glyphs/%FF/0-255.pbf").status, 400);
  EXPECT_EQ(api_.get("/static/glyphs/Open%20Sans%20Bold/%FF").status, 400);
}

TEST(GlyphFiles, AreServedFromTheProgramsOwnBytes) {
  // The table's rows view compiled-in data; an answer views the same bytes instead of a copy.
  for (const GlyphFile& file : glyph_files()) {
    SCOPED_TRACE(std::string(file.name));
    HttpRequest request;
    request.params.emplace("fontstack", "Open Sans Bold");
    request.params.emplace("range", std::string(file.name));
    HttpResponse answer = test::run_async([&] { return get_glyphs(request); });
    // Compares the two addresses, not the contents. This is why the handler is called directly:
    // over HTTP the client would only see a copy.
    EXPECT_EQ(answer.constant_body.data(), file.bytes.data());
    EXPECT_EQ(answer.constant_body.size(), file.bytes.size());
    EXPECT_TRUE(answer.body.empty());
  }
}

}  // namespace
}  // namespace kestrav
