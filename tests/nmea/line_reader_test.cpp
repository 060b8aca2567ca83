/*
 * Feeds LineReader with streams cut into chosen reads and compares the lines that come out.
 * read_all() plays the part of the caller: it asks for lines until the reader needs bytes, copies
 * in the next read, and calls finish() once the reads are used up. The end is recorded as an entry
 * too, so missing or extra lines show up in the comparison.
 */
#include "nmea/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace kestrav {
namespace {

// What the reader gives for a stream delivered in the given reads: the lines, then "<end>".
std::vector<std::string> read_all(const std::vector<std::string>& reads) {
  LineReader reader;
  std::vector<std::string> out;
  size_t next_read = 0;
  std::string line;
  for (;;) {
    // Asked again after each line, because one read can hold several; new bytes go in only on
    // need_read.
    LineReader::Step step = reader.next_line(line);
    if (step == LineReader::Step::need_read) {
      if (next_read == reads.size()) {
        step = reader.finish(line);
        if (step == LineReader::Step::line) {
          out.push_back(line);
          // finish() may hand out a last line without feed first, so the loop goes round until it
          // reports the end.
          continue;
        }
      } else {
        const std::string& chunk = reads[next_read++];
        std::span<char> space = reader.read_space();
        // A read must fit the space offered, which is why the long streams below are cut into
        // pieces of kBufferSize.
        EXPECT_LE(chunk.size(), space.size());
        std::memcpy(space.data(), chunk.data(), chunk.size());
        reader.filled(chunk.size());
        continue;
      }
    }
    if (step == LineReader::Step::line) {
      out.push_back(line);
    } else if (step == LineReader::Step::end) {
      out.push_back("<end>");
      return out;
    }
  }
}

// The borders between `reads` are part of the case: the same bytes cut elsewhere must give the
// same lines.
struct Case {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> expected;
};

// Invalid UTF-8 becomes U+FFFD, bytes EF BF BD, once per broken sequence: the cut-off pair E2 82
// gives one, not two. The split C3 | A9 shows that a read border does not count as a broken
// character.
TEST(LineReaderTest, CutsLinesAtLineFeeds) {
  const std::vector<Case> cases = {
      {"CR LF and LF alone give the same line", {"$A*00\r\n$A*00\n"}, {"$A*00", "$A*00", "<end>"}},
      {"a line split over two reads comes once, whole",
       {"$GPR", "MC,1*00\r", "\n"},
       {"$GPRMC,1*00", "<end>"}},
      {"a carriage return inside a line stays", {"a\rb\n"}, {"a\rb", "<end>"}},
      {"only the one carriage return before the feed goes", {"a\r\r\n"}, {"a\r", "<end>"}},
      {"a carriage return alone never ends a line", {"a\rb\rc"}, {"a\rb\rc", "<end>"}},
      {"bytes after the last feed are a last line", {"a\nb"}, {"a", "b", "<end>"}},
      {"empty lines come out as they are", {"\n\r\n"}, {"", "", "<end>"}},
      {"an empty stream ends at once", {}, {"<end>"}},
      {"bytes that are not UTF-8 are replaced and reading goes on",
       {"a\nb\xFF\nc\n"},
       {"a", "b\xEF\xBF\xBD", "c", "<end>"}},
      {"each invalid sequence gives one replacement",
       {"\xB5\x62\x01\x07$G*00\xE2\x82\n"},
       {"\xEF\xBF\xBD\x62\x01\x07$G*00\xEF\xBF\xBD", "<end>"}},
      {"a last line without feed is replaced too",
       {"$A*00\n\xC0"},
       {"$A*00", "\xEF\xBF\xBD", "<end>"}},
      {"a multi-byte character split over reads is whole",
       {"\xC3", "\xA9\n"},
       {"\xC3\xA9", "<end>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.reads), c.expected);
  }
}

TEST(LineReaderTest, ANoisyLineWithoutFeedIsCappedAndTheNextLineComesIntact) {
  // Noise with no line feed for far more than the cap, then a real sentence.
  std::vector<std::string> reads;
  const std::string block(LineReader::kBufferSize, 'x');
  for (size_t sent = 0; sent < 4 * LineReader::kMaxLineBytes; sent += block.size()) {
    reads.push_back(block);
  }
  reads.push_back("\n$GPGGA*00\n");
  const std::vector<std::string> lines = read_all(reads);
  // One capped line, the sentence and the end: noise beyond the cap is thrown away up to the next
  // feed and does not come out as further lines.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(LineReader::kMaxLineBytes, 'x'));
  EXPECT_EQ(lines[1], "$GPGGA*00");
  EXPECT_EQ(lines[2], "<end>");
}

TEST(LineReaderTest, TheCapNeverCutsACharacterInTwo) {
  // "é" is two bytes: with an odd count of "a" first, the cap falls inside one of them.
  std::string text(LineReader::kMaxLineBytes - 1, 'a');
  while (text.size() < LineReader::kMaxLineBytes + 10) text += "\xC3\xA9";
  text += "\n";
  std::vector<std::string> reads;
  for (size_t at = 0; at < text.size(); at += LineReader::kBufferSize) {
    reads.push_back(text.substr(at, LineReader::kBufferSize));
  }
  const std::vector<std::string> lines = read_all(reads);
  ASSERT_EQ(lines.size(), 2u);
  // The first byte of "é" would be the last one under the cap, so the whole character goes and the
  // line is one byte shorter. A cut between its bytes would leave a lone C3.
  EXPECT_EQ(lines[0], std::string(LineReader::kMaxLineBytes - 1, 'a'));
  EXPECT_EQ(lines[1], "<end>");
}

}  // namespace
}  // namespace kestrav
