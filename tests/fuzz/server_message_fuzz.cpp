// Frames of the COP server's link: a sync session runs on the station and each frame is read and
// applied to its picture (tracks into the table and the store, removals, the wipe of a bubble
// change, chat, stations, refusals). An input is up to sixteen frames separated by NUL bytes (a
// NUL never stands in valid JSON); after the last, the server closes the link.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "client/sync/link.h"
#include "client/sync/session.h"
#include "fuzz_station.h"

namespace {

constexpr size_t kMaxFrames = 16;

class DroppingSender final : public kestrav::FrameSender {
 public:
  boost::asio::awaitable<kestrav::Result<void>> send_text(std::string) override {
    co_return kestrav::Result<void>();
  }
};

// The frames in order, then the server's close.
class ListedFrames final : public kestrav::FrameSource {
 public:
  explicit ListedFrames(std::deque<std::string> frames) : frames_(std::move(frames)) {}
  boost::asio::awaitable<kestrav::IncomingFrame> next() override {
    if (frames_.empty()) co_return kestrav::IncomingFrame::closed_link();
    std::string text = std::move(frames_.front());
    frames_.pop_front();
    co_return kestrav::IncomingFrame::text_frame(std::move(text));
  }

 private:
  std::deque<std::string> frames_;
};

// A clock whose tick never comes: the frames alone drive the session.
class StillClock final : public kestrav::SessionClock {
 public:
  kestrav::UtcTime now() override { return kestrav::UtcTime{1'740'830'400, 0}; }
  boost::asio::awaitable<void> next_tick() override {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await never.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
};

// The session over the frames, to its end. A function of its own: g++ 12 gives a coroutine
// lambda inside an extern "C" function a symbol it defines twice.
boost::asio::awaitable<kestrav::Error> run_over(const kestrav::AppState& state,
                                                std::deque<std::string> frames) {
  const kestrav::ClientConfig config = state.client_config->snapshot();
  DroppingSender sender;
  ListedFrames source(std::move(frames));
  StillClock clock;
  co_return co_await kestrav::run_session(state, config, sender, source, clock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kestrav::fuzz::require;
  kestrav::fuzz::FuzzStation& station = kestrav::fuzz::FuzzStation::get();
  station.reset();
  std::deque<std::string> frames;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (frames.size() < kMaxFrames && !input.empty()) {
    const size_t end = input.find('\0');
    frames.emplace_back(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  const kestrav::AppState& state = station.state();
  const kestrav::Error ended = station.run(run_over(state, std::move(frames)));
  require(ended.message() == "Liaison fermée par le serveur",
          "the session ends only with the server's close");
  state.track_table->read([](const kestrav::TrackTable& tracks) {
    for (const auto& [id, track] : tracks)
      require(id == track.id, "a track is filed under its own id");
  });
  return 0;
}
