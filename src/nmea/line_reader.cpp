#include "nmea/line_reader.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace kestrav {

namespace {

// Length of text without a multi-byte UTF-8 sequence that the cap cut short, so that capping a
// line never makes valid text invalid.
size_t without_cut_sequence(const std::string& text) {
  size_t end = text.size();
  // A sequence is at most 4 bytes: look back over at most 3 continuation bytes for its lead byte.
  size_t back = 0;
  while (back < 3 && back < end &&
         (static_cast<unsigned char>(text[end - 1 - back]) & 0xC0) == 0x80) {
    ++back;
  }
  if (back == end) return end;
  const auto lead = static_cast<unsigned char>(text[end - 1 - back]);
  size_t want = 1;
  if ((lead & 0xE0) == 0xC0) {
    want = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    want = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    want = 4;
  }
  if (want > 1 && back + 1 < want) return end - 1 - back;
  return end;
}

}  // namespace

void LineReader::filled(size_t count) {
  read_pos_ = 0;
  fill_ = std::min(count, buffer_.size());
}

void LineReader::append_pending(const char* begin, size_t count) {
  if (pending_capped_) return;
  const size_t room = kMaxLineBytes - pending_.size();
  if (count > room) {
    pending_.append(begin, room);
    pending_.resize(without_cut_sequence(pending_));
    pending_capped_ = true;
    return;
  }
  pending_.append(begin, count);
}

LineReader::Step LineReader::take_pending(std::string& line) {
  if (is_valid_utf8(pending_)) {
    // Swapped rather than moved, so that both buffers keep their memory from line to line.
    line.swap(pending_);
  } else {
    line = to_valid_utf8_lossy(pending_);
  }
  pending_.clear();
  pending_capped_ = false;
  return Step::line;
}

LineReader::Step LineReader::next_line(std::string& line) {
  if (read_pos_ >= fill_) return Step::need_read;
  const char* begin = buffer_.data() + read_pos_;
  const size_t unread = fill_ - read_pos_;
  const void* found = std::memchr(begin, '\n', unread);
  if (found == nullptr) {
    append_pending(begin, unread);
    read_pos_ = fill_;
    return Step::need_read;
  }
  const size_t count = static_cast<size_t>(static_cast<const char*>(found) - begin);
  append_pending(begin, count);
  read_pos_ += count + 1;
  // The byte before the line feed, which may have come in an earlier read. A capped line has lost
  // its end, so nothing is removed from it.
  if (!pending_capped_ && !pending_.empty() && pending_.back() == '\r') pending_.pop_back();
  return take_pending(line);
}

LineReader::Step LineReader::finish(std::string& line) {
  if (pending_.empty() && !pending_capped_) return Step::end;
  return take_pending(line);
}

}  // namespace kestrav
