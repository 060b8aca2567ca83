// The station's sensor intake: the supervisor `run_acquisition` that restarts the session on
// every configuration change, the session start (which sources, the recording file), the kinds of
// source text (`NmeaSource`) and the processing task, the one writer of the track table and of
// the sensor times within acquisition.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "client/config.h"
#include "client/acquisition/line_queue.h"
#include "client/state.h"
#include "client/task_set.h"

namespace kestrav {

// The kind of one configured source text with the parameters of the task that serves it.
struct NmeaSource {
  struct Serial {
    std::string port_name;
    uint32_t baud_rate = 0;
    bool operator==(const Serial&) const = default;
  };
  struct Tcp {
    std::string address;
    bool operator==(const Tcp&) const = default;
  };
  struct Udp {
    std::string bind_address;
    bool operator==(const Udp&) const = default;
  };
  struct Replay {
    std::string file_path;
    bool operator==(const Replay&) const = default;
  };
  std::variant<Serial, Tcp, Udp, Replay> kind;
  bool operator==(const NmeaSource&) const = default;
};

// The kind of a trimmed, non-empty text that is neither "none" nor "simulation". Case-sensitive:
// "replay:" path, "udp:" or "udp://" port or address, "tcp://" address, else a serial port name.
NmeaSource classify_nmea_source(std::string_view text, uint32_t baud_rate);

// What a session starts for a configuration: the simulation's two roles and the source tasks,
// one per distinct trimmed text (the GPS entry first).
struct AcquisitionPlan {
  bool simulate_gps = false;
  bool simulate_ais = false;
  std::vector<NmeaSource> sources;
};
AcquisitionPlan plan_acquisition(const ClientConfig& config);

// The recording file of a session, opened for appending: two sessions started within the same
// second share the name, and the second adds to the first's lines instead of destroying them.
class RecordingFile {
 public:
  // Appends each line followed by a line feed, in one write that runs off the runtime's threads.
  // Gives the system's error text when it fails.
  boost::asio::awaitable<Result<void>> append_lines(const LineBatch& lines);

  struct Handle;

 private:
  friend boost::asio::awaitable<Result<RecordingFile>> open_recording_file(std::filesystem::path);
  explicit RecordingFile(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<Handle> handle_;  // shared with a write in flight
};

// "recordings" in the data folder joined with the time as "%Y%m%d-%H%M%S.nmea".
std::filesystem::path recording_path(const std::filesystem::path& data_dir, UtcTime start);

// Creates the folder with its parents and opens the file for appending (blocking work off the
// runtime's threads).
boost::asio::awaitable<Result<RecordingFile>> open_recording_file(std::filesystem::path path);

// The processing task: takes the queued lines a batch at a time, records the batch, then applies
// each line in turn (own-ship sentence or AIS message) to the track table and sets the matching
// sensor time. Ends when the queue is closed and empty.
boost::asio::awaitable<void> process_nmea_lines(AppState state, LineReceiver lines,
                                                std::optional<RecordingFile> recording);

// Starts one session from a copy of the live configuration and gives its task set.
boost::asio::awaitable<TaskSet> start_acquisition(const AppState& state);

// The supervisor: a session, then on every configuration change the old session's tasks aborted
// and awaited (so its ports, sockets and file are released) and a new one started. Ends when the
// watch is closed.
boost::asio::awaitable<void> run_acquisition(AppState state, ConfigReceiver changes);

}  // namespace kestrav
