/*
 * Writes one message at a time in bounded frames, holding back while too many bytes await the
 * answer to a ping. start() loads a message; flush() sends frames until the budget stops it and
 * resumes from the same offset when called again. Each ping records the position written before
 * it, and take_answers() turns answered pings into confirmed bytes, which both free room and raise
 * the budget.
 */
#include "client/sync/pacing.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace kestrav {

bool PacedWriter::may_start() {
  if (partway()) return false;
  take_answers();
  const uint64_t in_flight = written_ - confirmed_;
  return in_flight == 0 || in_flight + kPartBytes <= budget();
}

void PacedWriter::start(std::string text) {
  message_ = std::move(text);
  offset_ = 0;
}

boost::asio::awaitable<Result<bool>> PacedWriter::flush() {
  while (partway()) {
    take_answers();
    const std::size_t size = std::min(kPartBytes, message_.size() - offset_);
    const uint64_t in_flight = written_ - confirmed_;
    if (in_flight > 0 && in_flight + size > budget()) co_return false;
    const bool first = offset_ == 0;
    const bool last = offset_ + size == message_.size();
    const std::string_view part = std::string_view(message_).substr(offset_, size);
    if (Result<void> r = co_await sender_.send_part(part, first, last); !r.ok()) {
      co_return std::move(r).error();
    }
    offset_ += size;
    written_ += size;
    // At the floor of 96 KiB a quarter is 24 KiB, so the ping follows every second full frame, at
    // 32 KiB.
    if (written_ - pinged_ >= std::max(kPartBytes, budget() / 4)) {
      if (Result<void> r = co_await ping(); !r.ok()) co_return std::move(r).error();
    }
  }
  message_.clear();
  offset_ = 0;
  co_return true;
}

boost::asio::awaitable<Result<void>> PacedWriter::ping() {
  PingLedger::Ping next = pings_.next_ping();
  awaiting_.emplace_back(next.number, written_);
  pinged_ = written_;
  co_return co_await sender_.send_ping(std::move(next.payload));
}

void PacedWriter::take_answers() {
  const uint64_t answered = pings_.answered();
  const auto now = std::chrono::steady_clock::now();
  while (!awaiting_.empty() && awaiting_.front().first <= answered) {
    const uint64_t position = awaiting_.front().second;
    awaiting_.pop_front();
    // Two pings with nothing written between them share a position; the second must not add a
    // measurement.
    if (position <= confirmed_) continue;
    const std::size_t bytes = position - confirmed_;
    read_.push_back(Read{now, bytes});
    read_bytes_ += bytes;
    confirmed_ = position;
  }
}

std::size_t PacedWriter::budget() {
  const auto horizon = std::chrono::steady_clock::now() - kConfirmedHorizon;
  while (!read_.empty() && read_.front().at < horizon) {
    read_bytes_ -= read_.front().bytes;
    read_.pop_front();
  }
  return std::clamp(read_bytes_, kUnconfirmedFloor, kUnconfirmedCeiling);
}

}  // namespace kestrav
