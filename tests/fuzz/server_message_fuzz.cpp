// Frames of the COP server's link: one sync session runs on the station for the whole process and
// each frame is read and applied to its picture (tracks into the table and the store, removals,
// the wipe of a bubble change, chat, stations, refusals). An input is up to sixteen frames
// separated by NUL bytes (a NUL never stands in valid JSON); once the session has applied them it
// waits for the next input's, and the station is reset in between. Nothing a server sends ends
// the session but the close of the link, which never comes here.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "client/signals.h"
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

// The frames of one input after the other's. The session asks for the next frame only once it has
// applied the last one: when it asks with none left, the input has been applied.
class InputFrames final : public kestrav::FrameSource {
 public:
  // Hands the frames to the session and waits until it has applied them all, or has ended.
  // Whether the session still runs.
  bool apply(std::deque<std::string> frames) {
    std::promise<void> applied;
    std::future<void> done = applied.get_future();
    {
      std::lock_guard lock(mutex_);
      if (ended_) return false;
      frames_ = std::move(frames);
      applied_ = std::move(applied);
    }
    more_.notify_one();
    done.wait();
    std::lock_guard lock(mutex_);
    return !ended_;
  }

  // Called once the session has ended: an input waiting for it is let go.
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    if (applied_) applied_->set_value();
    applied_.reset();
  }

  boost::asio::awaitable<kestrav::IncomingFrame> next() override {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!frames_.empty()) {
          std::string text = std::move(frames_.front());
          frames_.pop_front();
          co_return kestrav::IncomingFrame::text_frame(std::move(text));
        }
        if (applied_) applied_->set_value();
        applied_.reset();
      }
      // A wait lost to the outbox or the tick takes nothing: the frames stay for the next call.
      co_await more_.notified();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> frames_;
  std::optional<std::promise<void>> applied_;
  bool ended_ = false;
  kestrav::Notify more_;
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

// The session of the process, started at first use on a thread that waits for its end.
class FuzzSession {
 public:
  static FuzzSession& get() {
    static FuzzSession* session = new FuzzSession();
    return *session;
  }

  InputFrames& frames() { return frames_; }

 private:
  FuzzSession() {
    kestrav::fuzz::FuzzStation& station = kestrav::fuzz::FuzzStation::get();
    config_ = station.state().client_config->snapshot();
    std::thread([this, &station] {
      const kestrav::Error ended = station.run(run_over(station.state()));
      std::fprintf(stderr, "session ended: %s\n", ended.chain().c_str());
      frames_.end();
    }).detach();
    // The opening exchange done, the session asks for its first frame.
    kestrav::fuzz::require(frames_.apply({}), "the session opens");
  }

  // A member function: g++ 12 gives a coroutine lambda here a symbol it defines twice.
  boost::asio::awaitable<kestrav::Error> run_over(const kestrav::AppState& state) {
    co_return co_await kestrav::run_session(state, config_, sender_, frames_, clock_);
  }

  kestrav::ClientConfig config_;
  DroppingSender sender_;
  InputFrames frames_;
  StillClock clock_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kestrav::fuzz::require;
  kestrav::fuzz::FuzzStation& station = kestrav::fuzz::FuzzStation::get();
  FuzzSession& session = FuzzSession::get();
  station.reset();
  std::deque<std::string> frames;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (frames.size() < kMaxFrames && !input.empty()) {
    const size_t end = input.find('\0');
    frames.emplace_back(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  require(session.frames().apply(std::move(frames)), "the session ends only with the link's close");
  station.state().track_table->read([](const kestrav::TrackTable& tracks) {
    for (const auto& [id, track] : tracks)
      require(id == track.id, "a track is filed under its own id");
  });
  return 0;
}
