// One open WebSocket to the COP server, over TCP or inside TLS: its opening (time-limited, only the
// standard upgrade headers), its sending half for the session, and the reader that feeds the
// session's frame queue. Dropping it resets the connection, without a closing handshake.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/sync/link.h"

namespace kestrav {

class TlsConfig;

class WebSocketLink final : public FrameSender {
 public:
  struct Impl;

  // Opens the link at url: "ws://" over TCP, "wss://" inside TLS with tls (which must then be
  // given); port 80 or 443 when the URL names none; the upgrade on the URL's path and query with
  // Host, Connection, Upgrade, Sec-WebSocket-Version and Sec-WebSocket-Key only. Name look-up
  // (by the process's look-ups), connection, TLS handshake and upgrade must all end within limit,
  // and dropping the opening ends any of them at once. Errors are the WebSocket
  // layer's own; a refused upgrade gives the answer's status ("403 Forbidden"). The URL never
  // appears in an error (it carries the token).
  static boost::asio::awaitable<Result<std::unique_ptr<WebSocketLink>>> open(
      std::string url, std::shared_ptr<const TlsConfig> tls, std::chrono::milliseconds limit);

  explicit WebSocketLink(std::unique_ptr<Impl> impl);
  ~WebSocketLink() override;
  WebSocketLink(const WebSocketLink&) = delete;
  WebSocketLink& operator=(const WebSocketLink&) = delete;

  // One frame of a text message, flushed to the socket. A send fails when the connection is
  // ending, and the reading half then still delivers the cause of that end: its last item.
  boost::asio::awaitable<Result<void>> send_part(std::string_view part, bool first,
                                                 bool last) override;
  // One ping, flushed to the socket; fails as send_text does.
  boost::asio::awaitable<Result<void>> send_ping(std::string payload) override;
  // Whether a send has failed.
  bool broken() const override;

  // Reads until the link ends and pushes every item into queue: text frames as text, binary
  // frames as ignored (pings are answered by the WebSocket layer while reading; pongs go to the
  // queue's ping ledger), then one closed item for a close frame (with its code) or the end of the
  // stream, or one failed item for a read error (a server message over kMaxServerMessageBytes is
  // one, and says so). Every read that brings bytes is noted in the queue as a sign of life, and
  // so is whether a message is partway arrived. After
  // that last item it waits until cancelled, so that the session can take the items still queued.
  boost::asio::awaitable<void> read_into(FrameQueue& queue);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrav
