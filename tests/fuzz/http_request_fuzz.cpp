// Bytes sent to the local HTTP server on 127.0.0.1, as a page or any local program could send
// them: header and body reading with their limits, keep-alive with several requests in a row,
// the guard, the router and the handlers. Each input is one connection: the bytes are sent, the
// sending side is closed, and the server must then answer and close the connection.
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "fuzz_station.h"

namespace {

// Sends the bytes and gives all the server sent back until it closed, or nothing when it kept the
// connection open for twenty seconds after the end of the request (a long wait: on a busy machine
// a niced fuzzer may wait seconds for its turn).
std::optional<std::string> exchange(unsigned short port, const uint8_t* data, size_t size) {
  using kestrav::fuzz::require;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  require(fd >= 0, "a socket is opened");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    require(false, "the server accepts a connection");
  }
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early, on a refused header for instance
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string received;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      received.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno == ECONNRESET) {
      ::close(fd);
      return received;
    } else {
      std::perror("recv");
      ::close(fd);
      return std::nullopt;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kestrav::fuzz::require;
  kestrav::fuzz::FuzzStation& station = kestrav::fuzz::FuzzStation::get();
  // libFuzzer's time-out alarm would interrupt this thread's socket calls (those with a time
  // limit fail with EINTR whatever the signal's flags): it goes to the station's threads, which
  // were started before and still take it.
  static const bool alarm_elsewhere = [] {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    return ::pthread_sigmask(SIG_BLOCK, &alarm, nullptr) == 0;
  }();
  require(alarm_elsewhere, "the alarm is kept off the fuzzing thread");
  station.reset();
  const std::optional<std::string> answer = exchange(station.port(), data, size);
  require(answer.has_value(), "the server closes a connection whose request has ended");
  require(answer->empty() || answer->starts_with("HTTP/1."), "the server answers in HTTP");
  station.settle();
  return 0;
}
