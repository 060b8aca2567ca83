// The COP server that the answer fuzz targets put behind the station: a plain HTTP listener on
// 127.0.0.1 that reads each request and answers it with the bytes it was given, as they are
// (status line, header fields and body, however malformed), then closes the connection. The
// station reaches it through its own HTTPS client, with a session as a login leaves it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "client/net/https_client.h"
#include "client/net/tls.h"
#include "client/relay/relay_queue.h"
#include "client/state.h"
#include "fuzz_station.h"
#include "fuzz_support.h"

namespace kestrav::fuzz {

class FuzzPeer {
 public:
  // The one peer of the process, started at first use.
  static FuzzPeer& get() {
    static FuzzPeer* peer = new FuzzPeer();
    return *peer;
  }

  // The bytes every next request is answered with.
  void answer_with(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    answer_.assign(bytes);
  }

  // A session on the peer, as a login leaves it.
  OpenSession session() const { return OpenSession{base_url_, "tok-fuzz", client_}; }

 private:
  FuzzPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    require(listener_ >= 0, "the peer's socket is opened");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    require(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                ::listen(listener_, 16) == 0 &&
                ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0,
            "the peer listens");
    base_url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    auto tls = build_tls_config();  // plain HTTP: the roots are never used
    require(tls.ok(), "the TLS settings are built");
    auto client = make_https_client(*tls, std::chrono::seconds(20));
    require(client.ok(), "the HTTPS client starts");
    client_ = *client;
    std::thread([this] { serve(); }).detach();
  }

  // One connection at a time: the station's requests come one after the other.
  void serve() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      timeval timeout{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      if (read_request(fd)) {
        // Sent from the kept bytes under the lock: no copy is let go after the station has the
        // answer, outside its input.
        std::lock_guard lock(mutex_);
        size_t sent = 0;
        while (sent < answer_.size()) {
          const ssize_t n = ::send(fd, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
      }
      ::close(fd);
    }
  }

  // Reads the head and the body its Content-Length announces (none after "Expect:
  // 100-continue": the answer comes first), so that closing leaves nothing unread. False when the
  // client went away first.
  static bool read_request(int fd) {
    std::string received;
    char buffer[16384];
    size_t head_end = std::string::npos;
    size_t wanted = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = received.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::string head = received.substr(0, head_end);
          std::transform(head.begin(), head.end(), head.begin(),
                         [](unsigned char c) { return std::tolower(c); });
          const size_t length_at = head.find("\r\ncontent-length:");
          const size_t length = length_at == std::string::npos
                                    ? 0
                                    : std::strtoull(head.c_str() + length_at + 17, nullptr, 10);
          const bool expects = head.find("\r\nexpect: 100-continue") != std::string::npos;
          wanted = head_end + 4 + (expects ? 0 : length);
        }
      }
      if (head_end != std::string::npos && received.size() >= wanted) return true;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      received.append(buffer, static_cast<size_t>(n));
    }
  }

  int listener_ = -1;
  std::string base_url_;
  std::shared_ptr<HttpsClient> client_;
  std::mutex mutex_;
  std::string answer_;
};

// The station reset before an input, signed in with a session on the peer, which answers every
// request with the bytes given.
inline FuzzStation& station_behind_peer(std::string_view answer) {
  FuzzStation& station = FuzzStation::get();
  FuzzPeer& peer = FuzzPeer::get();
  station.reset();
  peer.answer_with(answer);
  station.set_session(peer.session());
  return station;
}

// One replay pass of the relay queue with the session as it stands, then the properties that hold
// whatever the server answered: a pass that succeeds leaves the queue empty, one that fails keeps
// the one write it was given, and the queue's report to the page is JSON.
inline void replay_one_write(FuzzStation& station) {
  const AppState& state = station.state();
  const Result<void> replayed = station.run(replay_relay_outbox(clone_app_state(state)));
  const Result<int64_t> pending = station.run(count_relay_writes(state.db_pool));
  require(pending.ok() && *pending == (replayed.ok() ? 0 : 1),
          "a replay that succeeds leaves the queue empty, one that fails keeps the write");
  const HttpResponse report = station.get("/api/relay/status");
  require(report.status == 200 && json::parse_value(report.body).ok(),
          "the queue's report is JSON");
}

}  // namespace kestrav::fuzz
