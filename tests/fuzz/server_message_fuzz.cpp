// Frames of the COP server's link: one sync session runs on the station for the whole process and
// each frame is read and applied to its picture (tracks into the table and the store, removals,
// the wipe of a bubble change, chat, stations, refusals). An input is up to sixteen frames
// separated by NUL bytes (a NUL never stands in valid JSON); once the session has applied them and
// taken one tick (heartbeat and push) it waits for the next input's, and the station is reset in
// between. Nothing a server sends ends
// the session but the close of the link, which never comes here.
#include <chrono>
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
  boost::asio::awaitable<kestrav::Result<void>> send_part(std::string_view, bool, bool) override {
    co_return kestrav::Result<void>();
  }
  boost::asio::awaitable<kestrav::Result<void>> send_ping(std::string) override {
    co_return kestrav::Result<void>();
  }
};

// The frames of one input after the other's, and the session's clock: once the frames are
// applied the clock ticks once, so that each input ends with the heartbeat and the push of the
// picture its frames left, and no timer runs. The session asks for the next frame only once it has
// applied the last one: when it asks with none left after the tick, the input has been applied.
class InputFeed final : public kestrav::FrameSource, public kestrav::SessionClock {
 public:
  // Hands the frames to the session and waits until it has applied them all and taken the tick,
  // or has ended. Whether the session still runs.
  bool apply(std::deque<std::string> frames) {
    std::promise<void> applied;
    std::future<void> done = applied.get_future();
    {
      std::lock_guard lock(mutex_);
      if (ended_) return false;
      frames_ = std::move(frames);
      tick_given_ = false;
      ticked_ = false;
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
        if (!tick_given_) {
          tick_given_ = true;
          tick_due_.notify_one();
        } else if (ticked_) {
          if (applied_) applied_->set_value();
          applied_.reset();
        }
      }
      // A wait lost to the outbox or the tick takes nothing: the frames stay for the next call.
      co_await more_.notified();
    }
  }

  kestrav::UtcTime now() override { return kestrav::UtcTime{1'740'830'400, 0}; }
  // The input is the server: it is always there.
  std::chrono::steady_clock::time_point last_heard() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::steady_clock::time_point partway_until() const override {
    return std::chrono::steady_clock::now();
  }
  kestrav::PingLedger& pings() override { return pings_; }

  // Completes when the input's frames are applied. A cancelled wait throws, as the system clock's
  // does, and leaves the tick due.
  boost::asio::awaitable<void> next_tick() override {
    co_await tick_due_.notified();
    std::lock_guard lock(mutex_);
    ticked_ = true;
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> frames_;
  bool tick_given_ = false;  // the frames are out and the tick is due
  bool ticked_ = false;      // the session has taken the tick: it handles it before its next frame
  std::optional<std::promise<void>> applied_;
  bool ended_ = false;
  kestrav::Notify more_;
  kestrav::Notify tick_due_;
  kestrav::PingLedger pings_;  // never answered: the input is no server that reads
};

// The session of the process, started at first use on a thread that waits for its end.
class FuzzSession {
 public:
  static FuzzSession& get() {
    static FuzzSession* session = new FuzzSession();
    return *session;
  }

  InputFeed& feed() { return feed_; }

 private:
  FuzzSession() {
    kestrav::fuzz::FuzzStation& station = kestrav::fuzz::FuzzStation::get();
    config_ = station.state().client_config->snapshot();
    std::thread([this, &station] {
      const kestrav::Error ended = station.run(run_over(station.state()));
      std::fprintf(stderr, "session ended: %s\n", ended.chain().c_str());
      feed_.end();
    }).detach();
    // The opening exchange done, the session takes its first tick and asks for its first frame.
    kestrav::fuzz::require(feed_.apply({}), "the session opens");
  }

  // A member function: g++ 12 gives a coroutine lambda here a symbol it defines twice.
  boost::asio::awaitable<kestrav::Error> run_over(const kestrav::AppState& state) {
    co_return co_await kestrav::run_session(state, config_, sender_, feed_, feed_, triage_);
  }

  kestrav::ClientConfig config_;
  DroppingSender sender_;
  InputFeed feed_;
  kestrav::OutboxTriage triage_;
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
  require(session.feed().apply(std::move(frames)), "the session ends only with the link's close");
  station.state().track_table->read([](const kestrav::TrackTable& tracks) {
    for (const auto& [id, track] : tracks)
      require(id == track.id, "a track is filed under its own id");
  });
  return 0;
}
