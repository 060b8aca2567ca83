// The session's bounded queue of text lines `nmea_lines`, from the source tasks (many senders) to
// the processing task (one receiver). A full queue makes senders wait; the queue closes for the
// receiver once every sending end is gone and for senders once the receiving end is gone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace kestrav {

inline constexpr size_t kNmeaLinesCapacity = 512;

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

  // The next line in the order the sends completed, waiting while the queue is empty; nothing
  // once every sending end is gone and no line is left.
  boost::asio::awaitable<std::optional<std::string>> receive();

 private:
  friend LineQueue make_line_queue(boost::asio::any_io_executor, size_t);
  explicit LineReceiver(std::shared_ptr<LineQueueCore> core) : core_(std::move(core)) {}
  std::shared_ptr<LineQueueCore> core_;
};

struct LineQueue {
  LineSender sender;
  LineReceiver receiver;
};

inline LineQueue make_nmea_lines(boost::asio::any_io_executor executor) {
  return make_line_queue(std::move(executor), kNmeaLinesCapacity);
}

}  // namespace kestrav
