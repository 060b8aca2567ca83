// The session's bounded queue of text lines `nmea_lines`, from the source tasks (many senders) to
// the processing task (one receiver). A full queue makes senders wait; the queue closes for the
// receiver once every sending end is gone and for senders once the receiving end is gone. Lines
// travel in batches: a source puts in every line of one read at once and the receiver takes every
// queued line at once, so a busy stream costs one lock and at most one wake-up per batch, and the
// batches' buffers are reused rather than allocated per line.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrav {

inline constexpr size_t kNmeaLinesCapacity = 512;

// Lines in order, kept end to end in one buffer. Clearing keeps the memory for the next batch.
class LineBatch {
 public:
  void add(std::string_view line) {
    bytes_.append(line);
    ends_.push_back(bytes_.size());
  }
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }
  void clear() {
    bytes_.clear();
    ends_.clear();
  }
  void swap(LineBatch& other) noexcept {
    bytes_.swap(other.bytes_);
    ends_.swap(other.ends_);
  }

 private:
  std::string bytes_;
  std::vector<size_t> ends_;
};

struct LineQueueCore;
class LineSenderSide;
struct LineQueue;
LineQueue make_line_queue(boost::asio::any_io_executor executor, size_t capacity);

// A sending end. Copies are further sending ends of the same queue.
class LineSender {
 public:
  // Puts one line in, waiting while the queue is full. False when the queue is closed (the
  // receiving end is gone); the line is then dropped.
  boost::asio::awaitable<bool> send(std::string line) const;
  // Puts the lines in, in their order, each as soon as there is room for it. False when the queue
  // is closed; the lines not yet put in are then dropped. The batch must outlive the await.
  boost::asio::awaitable<bool> send(const LineBatch& lines) const;
  // Whether the receiving end is gone.
  bool is_closed() const;
  LineSender clone() const { return *this; }

 private:
  friend LineQueue make_line_queue(boost::asio::any_io_executor, size_t);
  std::shared_ptr<LineQueueCore> core_;
  std::shared_ptr<LineSenderSide> side_;  // the queue's count of sending ends
};

// The receiving end. Destroying it closes the queue for the senders and discards what it holds.
class LineReceiver {
 public:
  LineReceiver(LineReceiver&&) noexcept = default;
  LineReceiver& operator=(LineReceiver&&) noexcept = default;
  LineReceiver(const LineReceiver&) = delete;
  LineReceiver& operator=(const LineReceiver&) = delete;
  ~LineReceiver();

  // Every queued line, in the order the sends put them in, replacing what `lines` held; waits
  // while the queue is empty. False, with `lines` empty, once every sending end is gone and no
  // line is left.
  boost::asio::awaitable<bool> receive(LineBatch& lines);
  // The next line alone, taken the same way; nothing at the end of the stream.
  boost::asio::awaitable<std::optional<std::string>> receive();

 private:
  friend LineQueue make_line_queue(boost::asio::any_io_executor, size_t);
  explicit LineReceiver(std::shared_ptr<LineQueueCore> core) : core_(std::move(core)) {}
  std::shared_ptr<LineQueueCore> core_;
  LineBatch taken_;  // lines received but not yet given by receive()
  size_t next_ = 0;
};

struct LineQueue {
  LineSender sender;
  LineReceiver receiver;
};

inline LineQueue make_nmea_lines(boost::asio::any_io_executor executor) {
  return make_line_queue(std::move(executor), kNmeaLinesCapacity);
}

}  // namespace kestrav
