// The source tasks of an acquisition session: serial port, TCP client, UDP listener, replay file
// and simulation. Each only pushes trimmed, non-empty lines into the session's line queue, handles
// its own failures (retry or end, with its log lines) and ends when it finds the queue closed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/acquisition/line_queue.h"
#include "client/net/name_lookup.h"
#include "nmea/serial.h"

namespace kestrav {

// The log target of the acquisition subsystem.
inline constexpr std::string_view kAcquisitionTarget = "kestrav_client::acquisition";

// The pauses of the sources. Tests shorten them; the session uses the defaults.
struct SourceTimings {
  std::chrono::milliseconds retry_delay{5000};        // serial reopening, TCP reconnection
  std::chrono::milliseconds replay_pace{200};         // after each replayed line
  std::chrono::milliseconds simulation_period{1000};  // one simulation tick
};

// The largest UDP datagram taken; a longer one is dropped whole.
inline constexpr size_t kMaxDatagramBytes = 2048;

// One attempt on a serial port: opens it, sends its lines until the stream ends or a send finds
// the queue closed (success), or gives the open or read error.
boost::asio::awaitable<Result<void, SerialError>> read_serial_port(const SerialSettings& settings,
                                                                   LineSender lines);

// The serial source task: an attempt, then 5 s, again, until the queue is found closed.
boost::asio::awaitable<void> read_serial_source(std::string port_name, LineSender lines,
                                                uint32_t baud_rate, SourceTimings timings = {});

// The TCP source task: connects to address ("host:port"), reads lines, connects again 5 s after
// every failure or end, until the queue is found closed. Host names are looked up with lookups;
// an abort ends a pending look-up's wait at once.
boost::asio::awaitable<void> read_tcp_source(std::string address, LineSender lines,
                                             SourceTimings timings = {},
                                             NameLookups& lookups = name_lookups());

// The UDP source task: binds bind_address ("host:port") and sends the lines of every datagram;
// ends for the session when the address cannot be bound.
boost::asio::awaitable<void> read_udp_source(std::string bind_address, LineSender lines,
                                             NameLookups& lookups = name_lookups());

// The replay source task: plays the file once, one line every 200 ms.
boost::asio::awaitable<void> replay_nmea_file(std::string file_path, LineSender lines,
                                              SourceTimings timings = {});

// The simulation task: once a second, the own ship's RMC (simulate_gps) and the three targets'
// AIVDM (simulate_ais); the first tick at once, late ticks made up one after the other.
boost::asio::awaitable<void> simulate_vessels(LineSender lines, bool simulate_gps,
                                              bool simulate_ais, SourceTimings timings = {});

// The trimmed, non-empty lines of one datagram (invalid UTF-8 replaced by U+FFFD).
std::vector<std::string> datagram_lines(std::string_view datagram);

// The connect error text of an address text that cannot be a socket address, or nothing when
// it is "host:port" with a port from 0 to 65535.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
Result<HostPort> split_host_port(std::string_view address);

// The text between double quotes, each backslash and double quote preceded by a backslash.
std::string quoted(std::string_view text);

}  // namespace kestrav
