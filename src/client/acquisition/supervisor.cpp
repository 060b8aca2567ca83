#include "client/acquisition/supervisor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "client/acquisition/sources.h"
#include "client/blocking_work.h"
#include "nmea/processing.h"

namespace kestrav {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::string_view kSimulation = "simulation";
constexpr std::string_view kNone = "none";

}  // namespace

// ---- Source texts

NmeaSource classify_nmea_source(std::string_view text, uint32_t baud_rate) {
  constexpr std::string_view kReplay = "replay:";
  constexpr std::string_view kUdpUrl = "udp://";
  constexpr std::string_view kUdp = "udp:";
  constexpr std::string_view kTcp = "tcp://";
  if (text.starts_with(kReplay)) {
    return NmeaSource{NmeaSource::Replay{std::string(text.substr(kReplay.size()))}};
  }
  std::optional<std::string_view> udp_rest;
  if (text.starts_with(kUdpUrl)) {
    udp_rest = text.substr(kUdpUrl.size());
  } else if (text.starts_with(kUdp)) {
    udp_rest = text.substr(kUdp.size());
  }
  if (udp_rest) {
    const std::string_view rest = trim_white_space(*udp_rest);
    if (!rest.empty()) {
      std::string bind = rest.find(':') != std::string_view::npos ? std::string(rest)
                                                                  : "0.0.0.0:" + std::string(rest);
      return NmeaSource{NmeaSource::Udp{std::move(bind)}};
    }
  }
  if (text.starts_with(kTcp)) {
    return NmeaSource{NmeaSource::Tcp{std::string(text.substr(kTcp.size()))}};
  }
  return NmeaSource{NmeaSource::Serial{std::string(text), baud_rate}};
}

AcquisitionPlan plan_acquisition(const ClientConfig& config) {
  const std::string_view gps = trim_white_space(config.gps_source);
  const std::string_view ais = trim_white_space(config.ais_source);
  AcquisitionPlan plan;
  plan.simulate_gps = gps == kSimulation;
  plan.simulate_ais = ais == kSimulation;
  std::vector<std::string_view> started;
  const std::pair<std::string_view, uint32_t> entries[] = {{gps, config.gps_baudrate},
                                                           {ais, config.ais_baudrate}};
  for (const auto& [text, baud_rate] : entries) {
    if (text.empty() || text == kSimulation || text == kNone) continue;
    if (std::find(started.begin(), started.end(), text) != started.end()) continue;
    started.push_back(text);
    plan.sources.push_back(classify_nmea_source(text, baud_rate));
  }
  return plan;
}

// ---- Recording

struct RecordingFile::Handle {
  explicit Handle(int f) : fd(f) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { ::close(fd); }
  int fd;
};

std::filesystem::path recording_path(const std::filesystem::path& data_dir, UtcTime start) {
  return data_dir / "recordings" / (format_compact_time(start) + ".nmea");
}

awaitable<Result<RecordingFile>> open_recording_file(std::filesystem::path path) {
  struct Opened {
    int fd = -1;
    std::string error;
  };
  // Jobs are named rather than temporaries of the co_await expression: g++ 12 may destroy such
  // temporaries twice.
  auto job = [path] {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return Opened{-1, error.message()};
    // Appending, never truncating: a quick configuration change can start two sessions within
    // the same second, and the second must not wipe the first one's lines.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return Opened{-1, std::strerror(errno)};
    return Opened{fd, {}};
  };
  const Opened opened = co_await run_blocking(acquisition_blocking_pool(), std::move(job));
  if (opened.fd < 0) co_return Error(opened.error);
  co_return RecordingFile(std::make_shared<RecordingFile::Handle>(opened.fd));
}

awaitable<Result<void>> RecordingFile::append_lines(const LineBatch& lines) {
  std::string data;
  for (size_t i = 0; i < lines.size(); ++i) {
    data.append(lines[i]);
    data.push_back('\n');
  }
  auto job = [handle = handle_, data = std::move(data)] {
    std::string_view rest = data;
    while (!rest.empty()) {
      const ssize_t written = ::write(handle->fd, rest.data(), rest.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return std::string(std::strerror(errno));
      }
      rest.remove_prefix(static_cast<size_t>(written));
    }
    return std::string();
  };
  const std::string failure = co_await run_blocking(acquisition_blocking_pool(), std::move(job));
  if (!failure.empty()) co_return Error(failure);
  co_return Result<void>();
}

// ---- Processing

awaitable<void> process_nmea_lines(AppState state, LineReceiver lines,
                                   std::optional<RecordingFile> recording) {
  AisFragmentBuffer fragments;
  LineBatch batch;
  while (co_await lines.receive(batch)) {
    // The whole batch is recorded before any of its lines is applied, in one write.
    if (recording) {
      const Result<void> written = co_await recording->append_lines(batch);
      if (!written.ok()) {
        log::warn(kAcquisitionTarget, "Enregistrement NMEA interrompu : {}",
                  written.error().message());
        recording.reset();
      }
    }
    // Taken once per batch: a configuration change restarts the session anyway.
    // Named rather than a structured binding, which clang 14 (the fuzz build) cannot capture.
    const std::pair<std::string, std::string> ids =
        state.client_config->read([](const ClientConfig& config) {
          return std::pair(config.client_id, own_track_id(config));
        });
    const std::string& client_id = ids.first;
    const std::string& own_id = ids.second;
    for (size_t i = 0; i < batch.size(); ++i) {
      const DecodedLine decoded = decode_line(fragments, batch[i]);
      if (std::holds_alternative<std::monostate>(decoded)) continue;
      // One lock after the other, never two at once: track table, then sensor times.
      const LineEffect effect = state.track_table->write([&](TrackTable& tracks) {
        return apply_decoded_line(tracks, decoded, own_id, client_id);
      });
      if (effect == LineEffect::none) continue;
      const UtcTime now = UtcTime::now();
      state.sensor_status->write([&](SensorStatus& status) {
        if (effect == LineEffect::gps_applied) {
          status.last_gps = now;
        } else {
          status.last_ais = now;
        }
      });
    }
  }
}

// ---- Session and supervisor

namespace {

void spawn_source(TaskSet& set, const NmeaSource& source, const LineSender& lines) {
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, NmeaSource::Serial>) {
          set.spawn(read_serial_source(kind.port_name, lines.clone(), kind.baud_rate));
        } else if constexpr (std::is_same_v<Kind, NmeaSource::Tcp>) {
          set.spawn(read_tcp_source(kind.address, lines.clone()));
        } else if constexpr (std::is_same_v<Kind, NmeaSource::Udp>) {
          set.spawn(read_udp_source(kind.bind_address, lines.clone()));
        } else {
          set.spawn(replay_nmea_file(kind.file_path, lines.clone()));
        }
      },
      source.kind);
}

// The recording set-up: the file and its path, or neither (WARN logged).
awaitable<std::optional<std::pair<std::filesystem::path, RecordingFile>>> set_up_recording(
    const std::filesystem::path& data_dir) {
  std::filesystem::path path = recording_path(data_dir, UtcTime::now());
  Result<RecordingFile> file = co_await open_recording_file(path);
  if (!file.ok()) {
    log::warn(kAcquisitionTarget, "Enregistrement NMEA impossible ({}) : {}", path.string(),
              file.error().message());
    co_return std::nullopt;
  }
  log::info(kAcquisitionTarget, "Enregistrement NMEA : {}", path.string());
  co_return std::pair(std::move(path), std::move(file).value());
}

}  // namespace

awaitable<TaskSet> start_acquisition(const AppState& state) {
  const ClientConfig config =
      state.client_config->read([](const ClientConfig& live) { return clone_client_config(live); });
  // The session's tasks hand lines to one another hundreds of times a second. A wake-up that one
  // of them gives runs on the thread that gave it, as soon as the giver waits, rather than waking
  // another runtime thread, which a loaded machine may not schedule for milliseconds.
  const asio::any_io_executor executor =
      asio::prefer(co_await asio::this_coro::executor, asio::execution::relationship.continuation);
  LineQueue queue = make_nmea_lines(executor);
  TaskSet set(executor);
  const AcquisitionPlan plan = plan_acquisition(config);
  {
    // The session's own sending end goes at the end of this block, so the queue closes once the
    // sources have all ended.
    const LineSender lines = std::move(queue.sender);
    if (plan.simulate_gps || plan.simulate_ais) {
      set.spawn(simulate_vessels(lines.clone(), plan.simulate_gps, plan.simulate_ais));
    }
    for (const NmeaSource& source : plan.sources) spawn_source(set, source, lines);
  }

  std::optional<RecordingFile> recording;
  std::optional<std::filesystem::path> recording_path;
  if (config.record_nmea) {
    auto set_up = co_await set_up_recording(state.data_dir);
    if (set_up) {
      recording_path = std::move(set_up->first);
      recording = std::move(set_up->second);
    }
  }
  state.sensor_status->write(
      [&](SensorStatus& status) { status.recording = std::move(recording_path); });

  set.spawn(
      process_nmea_lines(clone_app_state(state), std::move(queue.receiver), std::move(recording)));
  co_return set;
}

awaitable<void> run_acquisition(AppState state, ConfigReceiver changes) {
  for (;;) {
    TaskSet session = co_await start_acquisition(state);
    const bool changed = co_await changes.changed();
    if (!changed) co_return;  // dropping the set aborts the session's tasks
    log::info(kAcquisitionTarget, "Configuration modifiée : redémarrage de l'acquisition NMEA");
    session.abort_all();
    co_await session.join();
  }
}

}  // namespace kestrav
