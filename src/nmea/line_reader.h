// The line reader of the byte-stream sources (serial port, TCP connection, replay file): cuts the
// bytes of successive reads into text lines, without a read per byte. Holds no I/O of its own:
// the caller reads into read_space() and hands the count to filled(). Bytes that are not UTF-8
// (line noise, a receiver's binary protocol mixed with its sentences, a damaged capture) are
// replaced, each invalid sequence by U+FFFD, as the UDP source does: the line then fails its
// checksum, and the good sentences around it still come through.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace kestrav {

class LineReader {
 public:
  static constexpr size_t kBufferSize = 8192;
  // The most bytes kept of one line. NMEA sentences hold at most 82 characters; noise without a
  // line feed (a wrong baud rate, a binary protocol) must not grow memory without limit, so the
  // bytes of a line beyond this are dropped.
  static constexpr size_t kMaxLineBytes = 64 * 1024;

  enum class Step {
    line,       // a complete line was taken
    need_read,  // every buffered byte is taken: read more, then call filled()
    end,        // the stream has ended and nothing is pending
  };

  LineReader() : buffer_(kBufferSize) {}

  // Takes the next line out of the buffered bytes: the bytes up to a line feed, without it and
  // without one carriage return just before it.
  Step next_line(std::string& line);
  // Where the next read goes (the whole buffer); only once next_line() has asked for a read.
  std::span<char> read_space() { return buffer_; }
  void filled(size_t count);
  // The stream has ended: the pending bytes, when there are any, come out as the last line.
  Step finish(std::string& line);

 private:
  void append_pending(const char* begin, size_t count);
  Step take_pending(std::string& line);

  std::vector<char> buffer_;
  size_t read_pos_ = 0;
  size_t fill_ = 0;
  std::string pending_;
  bool pending_capped_ = false;
};

}  // namespace kestrav
