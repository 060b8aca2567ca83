#include "client/acquisition/sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "client/blocking_work.h"
#include "client/server/sockets.h"
#include "client/task_set.h"
#include "nmea/line_reader.h"
#include "nmea/simulation.h"

namespace kestrav {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;

namespace {

constexpr std::string_view kSerialTarget = "kestrav_nmea::serial";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

awaitable<void> pause(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// How reading a stream of lines ended.
enum class LinesEnd {
  queue_closed,  // a send found the receiving end gone
  stream_ended,  // the peer, port or file gave the end of its stream
  failed,        // a read failed; error holds the text
};
struct LinesOutcome {
  LinesEnd end = LinesEnd::stream_ended;
  std::string error;
};

// Reads a byte stream through the line reader and sends every line that is not blank once
// trimmed. Without a pace, the lines of one read go into the queue in one send, made before the
// next read; with one (the replay's), each line is sent alone and followed by that pause.
// read_some(space) gives {error, count}: a count of 0 or the error eof is the end of the stream.
template <class ReadSome>
awaitable<LinesOutcome> send_stream_lines(ReadSome& read_some, const LineSender& lines,
                                          std::optional<std::chrono::milliseconds> pace) {
  LineReader reader;
  std::string line;
  LineBatch batch;
  bool stream_ended = false;
  for (;;) {
    LineReader::Step step = reader.next_line(line);
    if (step != LineReader::Step::line && !batch.empty()) {
      const bool sent = co_await lines.send(batch);
      if (!sent) co_return LinesOutcome{LinesEnd::queue_closed, {}};
      batch.clear();
    }
    if (step == LineReader::Step::need_read) {
      if (stream_ended) co_return LinesOutcome{LinesEnd::stream_ended, {}};
      std::tuple<error_code, size_t> got = co_await read_some(reader.read_space());
      const error_code error = std::get<0>(got);
      const size_t count = std::get<1>(got);
      if (error && error != asio::error::eof) {
        co_await throw_if_aborted();
        co_return LinesOutcome{LinesEnd::failed, error.message()};
      }
      if (error || count == 0) {
        stream_ended = true;
        step = reader.finish(line);
      } else {
        reader.filled(count);
        continue;
      }
    }
    if (step == LineReader::Step::end) co_return LinesOutcome{LinesEnd::stream_ended, {}};
    const std::string_view trimmed = trim_white_space(line);
    if (trimmed.empty()) continue;
    batch.add(trimmed);
    if (pace) {
      const bool sent = co_await lines.send(batch);
      if (!sent) co_return LinesOutcome{LinesEnd::queue_closed, {}};
      batch.clear();
      co_await pause(*pace);
    }
  }
}

// An owned file descriptor.
struct FileDescriptor {
  explicit FileDescriptor(int f) : fd(f) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
  int fd;
};

std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Any number of leading zeros: "010110" is port 10110. A value too large for `unsigned` fails.
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// An IPv4 address, a colon and a port, or an IPv6 address in brackets, a colon and a port.
template <class Endpoint>
std::optional<Endpoint> literal_endpoint(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<uint16_t> port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  error_code error;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), error);
    if (error) return std::nullopt;
    return Endpoint(v6, *port);
  }
  const auto v4 = asio::ip::make_address_v4(std::string(host), error);
  if (error) return std::nullopt;
  return Endpoint(v4, *port);
}

// The endpoints of an address text: the literal one, or those of the name look-up. An abort ends
// the look-up's wait at once.
template <class Protocol>
awaitable<Result<std::vector<typename Protocol::endpoint>>> resolve_address(std::string_view text,
                                                                            NameLookups& lookups) {
  using Endpoint = typename Protocol::endpoint;
  if (std::optional<Endpoint> literal = literal_endpoint<Endpoint>(text)) {
    co_return std::vector<Endpoint>{*literal};
  }
  Result<HostPort> split = split_host_port(text);
  if (!split.ok()) co_return std::move(split).error();
  Result<Addresses> found = co_await lookups.resolve(split->host);
  if (!found.ok()) {
    co_await throw_if_aborted();
    co_return std::move(found).error();
  }
  std::vector<Endpoint> endpoints;
  for (const asio::ip::address& address : *found) endpoints.emplace_back(address, split->port);
  co_return endpoints;
}

awaitable<Result<asio::ip::tcp::socket>> connect_tcp(std::string_view address,
                                                     NameLookups& lookups) {
  Result<std::vector<asio::ip::tcp::endpoint>> endpoints =
      co_await resolve_address<asio::ip::tcp>(address, lookups);
  if (!endpoints.ok()) co_return std::move(endpoints).error();
  if (endpoints->empty()) co_return Error("could not resolve to any address");
  auto executor = co_await asio::this_coro::executor;
  error_code last;
  for (const auto& endpoint : *endpoints) {
    asio::ip::tcp::socket socket(executor);
    error_code opened;
    open_close_on_exec(socket, endpoint.protocol(), opened);
    if (opened) {
      last = opened;
      continue;
    }
    auto [error] = co_await socket.async_connect(endpoint, kTuple);
    if (!error) co_return std::move(socket);
    co_await throw_if_aborted();
    last = error;
  }
  co_return Error(last.message());
}

// How many blocks a TCP source takes in a row without waiting before it yields once.
constexpr int kReadsWithoutYield = 8;

// The reads of a connected TCP stream, for send_stream_lines. A block that the socket already
// holds is taken at once, without a trip through the reactor: on a busy link that trip costs a
// wake-up of another runtime thread for every block, and a loaded machine makes each of them
// wait. Only an empty socket is waited for. After kReadsWithoutYield blocks in a row the task
// yields once, so that an abort or another task of its thread has its turn while the peer never
// stops sending.
auto tcp_reads(asio::ip::tcp::socket& socket) {
  error_code unblocked;
  socket.non_blocking(true, unblocked);
  return [&socket, unblocked, in_a_row = 0](
             std::span<char> space) mutable -> awaitable<std::tuple<error_code, size_t>> {
    if (unblocked) co_return std::make_tuple(unblocked, size_t{0});
    for (;;) {
      if (in_a_row == kReadsWithoutYield) {
        in_a_row = 0;
        co_await asio::defer(asio::use_awaitable);
      }
      error_code error;
      const size_t count = socket.read_some(asio::buffer(space.data(), space.size()), error);
      if (error != asio::error::would_block) {
        ++in_a_row;
        co_return std::make_tuple(error, count);
      }
      in_a_row = 0;
      auto [waited] = co_await socket.async_wait(asio::socket_base::wait_read, kTuple);
      if (waited) co_return std::make_tuple(waited, size_t{0});
    }
  };
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Result<HostPort> split_host_port(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error("invalid socket address");
  const std::optional<uint16_t> port = parse_port(address.substr(colon + 1));
  if (!port) return Error("invalid port value");
  return HostPort{std::string(address.substr(0, colon)), *port};
}

std::vector<std::string> datagram_lines(std::string_view datagram) {
  const std::string text = to_valid_utf8_lossy(datagram);
  std::vector<std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

// ---- Serial

awaitable<Result<void, SerialError>> read_serial_port(const SerialSettings& settings,
                                                      LineSender lines) {
  Result<SerialPort, SerialError> opened = open_serial_port(settings);
  if (!opened.ok()) co_return std::move(opened).error();
  const SerialPort port = std::move(opened).value();
  log::info(kSerialTarget, "Acquisition NMEA démarrée sur {} ({} bauds)", settings.port_name,
            settings.baud_rate);

  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor);
  // The descriptor belongs to the port, which closes it (and restores its settings) itself.
  struct GiveBack {
    asio::posix::stream_descriptor& stream;
    ~GiveBack() {
      if (stream.is_open()) stream.release();
    }
  } give_back{stream};
  error_code assigned;
  stream.assign(port.native_handle(), assigned);
  if (assigned)
    co_return SerialError{SerialError::Kind::Read, settings.port_name, assigned.message()};

  auto read_some = [&stream](std::span<char> space) {
    return stream.async_read_some(asio::buffer(space.data(), space.size()), kTuple);
  };
  const LinesOutcome outcome = co_await send_stream_lines(read_some, lines, std::nullopt);
  switch (outcome.end) {
    case LinesEnd::queue_closed:
      log::debug(kSerialTarget, "Canal d'acquisition fermé par le récepteur");
      co_return Result<void, SerialError>();
    case LinesEnd::stream_ended:
      co_return Result<void, SerialError>();
    case LinesEnd::failed:
      break;
  }
  co_return SerialError{SerialError::Kind::Read, settings.port_name, outcome.error};
}

awaitable<void> read_serial_source(std::string port_name, LineSender lines, uint32_t baud_rate,
                                   SourceTimings timings) {
  const SerialSettings settings{port_name, baud_rate};
  for (;;) {
    LineSender attempt_lines = lines.clone();
    const Result<void, SerialError> attempt =
        co_await read_serial_port(settings, std::move(attempt_lines));
    if (attempt.ok()) {
      if (lines.is_closed()) co_return;
      log::warn(kAcquisitionTarget, "Port {} fermé, réouverture dans 5 s", port_name);
    } else {
      log::warn(kAcquisitionTarget, "{} — nouvelle tentative dans 5 s", attempt.error().text());
    }
    co_await pause(timings.retry_delay);
  }
}

// ---- TCP

awaitable<void> read_tcp_source(std::string address, LineSender lines, SourceTimings timings,
                                NameLookups& lookups) {
  for (;;) {
    if (lines.is_closed()) co_return;
    Result<asio::ip::tcp::socket> connected = co_await connect_tcp(address, lookups);
    if (!connected.ok()) {
      log::warn(kAcquisitionTarget, "NMEA TCP {} injoignable ({}) — nouvelle tentative dans 5 s",
                address, connected.error().message());
    } else {
      log::info(kAcquisitionTarget, "Acquisition NMEA TCP connectée à {}", address);
      asio::ip::tcp::socket socket = std::move(connected).value();
      auto read_some = tcp_reads(socket);
      const LinesOutcome outcome = co_await send_stream_lines(read_some, lines, std::nullopt);
      if (outcome.end == LinesEnd::queue_closed) co_return;
      log::warn(kAcquisitionTarget, "Liaison NMEA TCP {} fermée, reconnexion dans 5 s", address);
    }
    co_await pause(timings.retry_delay);
  }
}

// ---- UDP

awaitable<void> read_udp_source(std::string bind_address, LineSender lines, NameLookups& lookups) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<asio::ip::udp::socket> socket;
  Result<std::vector<asio::ip::udp::endpoint>> endpoints =
      co_await resolve_address<asio::ip::udp>(bind_address, lookups);
  if (endpoints.ok()) {
    for (const auto& endpoint : *endpoints) {
      asio::ip::udp::socket candidate(executor);
      error_code error;
      open_close_on_exec(candidate, endpoint.protocol(), error);
      if (!error) candidate.bind(endpoint, error);
      if (!error) {
        socket.emplace(std::move(candidate));
        break;
      }
    }
  }
  if (!socket) {
    log::warn(kAcquisitionTarget, "Écoute NMEA UDP impossible sur {}", bind_address);
    co_return;
  }
  log::info(kAcquisitionTarget, "Acquisition NMEA UDP active sur {}", bind_address);

  // One byte more than the largest datagram taken: a receive that fills it was cut short by the
  // system, and that datagram is dropped whole rather than read truncated.
  std::vector<char> buffer(kMaxDatagramBytes + 1, '\0');
  for (;;) {
    if (lines.is_closed()) co_return;
    auto [error, count] = co_await socket->async_receive(asio::buffer(buffer), kTuple);
    if (error) {
      co_await throw_if_aborted();
      continue;
    }
    if (count > kMaxDatagramBytes) continue;
    for (std::string& line : datagram_lines(std::string_view(buffer.data(), count))) {
      const bool sent = co_await lines.send(std::move(line));
      if (!sent) co_return;
    }
  }
}

// ---- Replay

namespace {

struct OpenedFile {
  int fd = -1;
  bool regular = false;
  int error = 0;
};

OpenedFile open_for_replay(const std::string& path) {
  // Non-blocking, so that a pipe without writer or a device does not hold the open, and its reads
  // can wait in the reactor where an abort reaches them.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return OpenedFile{-1, false, errno};
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  return OpenedFile{fd, regular, 0};
}

}  // namespace

awaitable<void> replay_nmea_file(std::string file_path, LineSender lines, SourceTimings timings) {
  auto open_job = [path = file_path] { return open_for_replay(path); };
  const OpenedFile opened = co_await run_blocking(acquisition_blocking_pool(), std::move(open_job));
  if (opened.fd < 0) {
    log::warn(kAcquisitionTarget, "Rejeu NMEA impossible ({}) : {}", quoted(file_path),
              std::strerror(opened.error));
    co_return;
  }
  auto file = std::make_shared<FileDescriptor>(opened.fd);
  log::info(kAcquisitionTarget, "Rejeu NMEA : {}", quoted(file_path));

  LinesOutcome outcome;
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor);
  error_code assigned = asio::error::operation_not_supported;
  if (!opened.regular) stream.assign(file->fd, assigned);
  if (!assigned) {
    // A pipe or a device: its reads may wait for ever, so they wait in the reactor.
    file->release();
    auto read_some = [&stream](std::span<char> space) -> awaitable<std::tuple<error_code, size_t>> {
      for (;;) {
        // Waiting first lets a pipe whose writer has not come yet wait for it, as a blocking open
        // would, instead of reading an immediate end.
        auto [waited] = co_await stream.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
        if (waited) co_return std::make_tuple(waited, size_t{0});
        const ssize_t count = ::read(stream.native_handle(), space.data(), space.size());
        if (count >= 0) co_return std::make_tuple(error_code(), static_cast<size_t>(count));
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          co_return std::make_tuple(error_code(errno, boost::system::system_category()), size_t{0});
        }
      }
    };
    outcome = co_await send_stream_lines(read_some, lines, timings.replay_pace);
  } else {
    // A regular file never makes a read wait on anything but the disk. The job reads into a
    // buffer that it owns with this task, never into the task's own memory: should the runtime be
    // torn down during a read, the pool thread still writes into live memory.
    auto chunk = std::make_shared<std::vector<char>>(LineReader::kBufferSize);
    auto read_some = [file,
                      chunk](std::span<char> space) -> awaitable<std::tuple<error_code, size_t>> {
      auto read_job = [file, chunk, wanted = std::min(space.size(), chunk->size())] {
        const ssize_t count = ::read(file->fd, chunk->data(), wanted);
        if (count < 0) {
          return std::make_tuple(error_code(errno, boost::system::system_category()), size_t{0});
        }
        return std::make_tuple(error_code(), static_cast<size_t>(count));
      };
      const auto [error, count] = co_await run_blocking(acquisition_blocking_pool(), read_job);
      std::copy_n(chunk->data(), count, space.data());
      co_return std::make_tuple(error, count);
    };
    outcome = co_await send_stream_lines(read_some, lines, timings.replay_pace);
  }
  if (outcome.end == LinesEnd::queue_closed) co_return;
  log::info(kAcquisitionTarget, "Rejeu NMEA terminé : {}", quoted(file_path));
}

// ---- Simulation

awaitable<void> simulate_vessels(LineSender lines, bool simulate_gps, bool simulate_ais,
                                 SourceTimings timings) {
  SimulatedFleet fleet = make_simulated_fleet();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A fixed schedule: a tick held up by a full queue leaves the next ones due at once, so each
  // missed second still moves the vessels one step.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    due += timings.simulation_period;
    std::vector<std::string> sentences = simulation_tick(fleet, simulate_gps, simulate_ais);
    for (std::string& sentence : sentences) {
      const bool sent = co_await lines.send(std::move(sentence));
      if (!sent) co_return;
    }
  }
}

}  // namespace kestrav
