// A plain POSIX-socket HTTP/1.1 client for loopback tests and benchmarks: it writes raw request
// bytes and reads whole responses on one connection, with send and receive time-outs so a server
// that waits for bytes it should not need fails the caller instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace kestrav::test {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (equals_ignore_ascii_case(key, name)) return value;
    }
    return std::nullopt;
  }
};

// One client connection to 127.0.0.1:port speaking raw bytes.
class HttpConnection {
 public:
  explicit HttpConnection(unsigned short port, int timeout_seconds = 5) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    timeval timeout{timeout_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
  }
  ~HttpConnection() { ::close(fd_); }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Writes every byte; false when the peer stopped accepting them (closed or time-out).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one response into response. A HEAD response has no body whatever its Content-Length
  // says. On time-out, or when the connection ends before a full response, gives what went wrong
  // (response then holds what was read).
  std::optional<std::string> read(RawResponse& response, bool head = false) {
    response = RawResponse();
    std::size_t header_end;
    while ((header_end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive_some()) return "no complete response header; received: " + pending_;
    }
    std::string head_text = pending_.substr(0, header_end);
    pending_.erase(0, header_end + 4);
    std::size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    response.status = std::atoi(status_line.substr(9, 3).c_str());
    std::size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      std::size_t end = head_text.find("\r\n", pos);
      if (end == std::string::npos) end = head_text.size();
      std::string line = head_text.substr(pos, end - pos);
      std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      response.headers.emplace_back(line.substr(0, colon), value);
      pos = end + 2;
    }
    if (response.status == 100) return std::nullopt;  // an interim answer has no body
    if (response.header("Transfer-Encoding") == "chunked" && !head) {
      // Chunks: a hexadecimal size line, the bytes and CR LF; a size of 0 ends the body.
      for (;;) {
        std::size_t size_end;
        while ((size_end = pending_.find("\r\n")) == std::string::npos) {
          if (!receive_some()) return "chunk size line cut short";
        }
        const std::size_t size = std::stoul(pending_.substr(0, size_end), nullptr, 16);
        pending_.erase(0, size_end + 2);
        while (pending_.size() < size + 2) {
          if (!receive_some()) return "chunk cut short";
        }
        response.body.append(pending_, 0, size);
        pending_.erase(0, size + 2);
        if (size == 0) return std::nullopt;
      }
    }
    std::size_t length = 0;
    if (auto declared = response.header("Content-Length"); declared && !head) {
      length = std::stoul(*declared);
    }
    while (pending_.size() < length) {
      if (!receive_some()) return "response body cut short";
    }
    if (pending_.size() == length) {
      response.body = std::exchange(pending_, {});
    } else {
      response.body = pending_.substr(0, length);
      pending_.erase(0, length);
    }
    return std::nullopt;
  }

  // Everything received until the server closes the connection; false on time-out or error.
  bool read_until_closed(std::string& out) {
    for (;;) {
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0) return false;
      if (n == 0) break;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
    out = std::move(pending_);
    pending_.clear();
    return true;
  }

  // True when bytes from the server wait to be read, without waiting for any.
  bool has_bytes_waiting() const {
    char byte;
    return !pending_.empty() || ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  }

  // True when the server closed the connection (end of stream before any further byte).
  bool closed_by_server() {
    if (!pending_.empty()) return false;
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool receive_some() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
};

// The bytes of a request: request line, the given header lines (each "Name: value"), the body.
inline std::string request_text(std::string_view method, std::string_view target,
                                const std::vector<std::string>& header_lines,
                                std::string_view body = {}) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  for (const std::string& line : header_lines) text += line + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

}  // namespace kestrav::test
