#include "client/sync/outbox.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "records/client_message.h"

namespace kestrav {

boost::asio::awaitable<Result<void>> OutboxDrain::drain(const DbPool& pool, FrameSender& sender,
                                                        PingCounter& pings,
                                                        const FrameSource& frames) {
  for (;;) {
    if (std::optional<uint64_t> answered = pings.answered(frames.last_pong())) {
      if (Result<void> r = co_await confirm(pool, *answered); !r.ok()) co_return r;
    }
    Result<OutboxBatch> fetched =
        co_await fetch_outbox_batch(pool, read_through_, kOutboxBatchRows);
    if (!fetched.ok()) co_return std::move(fetched).error();
    OutboxBatch batch = std::move(fetched).value();
    if (batch.entries.empty()) {
      unreadable_.insert(unreadable_.end(), batch.unreadable.begin(), batch.unreadable.end());
      read_through_ = std::max(read_through_, batch.read_through);
      // A short page ends the table; a full page of unreadable rows is looked past.
      const auto rows = static_cast<int64_t>(batch.unreadable.size());
      if (rows < kOutboxBatchRows) co_return Result<void>();
      continue;
    }

    const std::size_t count = batch.entries.size();
    const int64_t last_seq = batch.entries.back().seq;
    ClientMessage::OfflineBatch ops;
    ops.ops.reserve(count);
    for (OutboxEntry& entry : batch.entries) ops.ops.push_back(std::move(entry.message));
    std::string frame = write_client_message(ClientMessage{std::move(ops)});

    Result<void> flushed = co_await sender.send_text(std::move(frame));
    if (!flushed.ok()) co_return flushed;
    // The rows of this page are sent or unreadable from here on, even if the ping fails: the
    // session then ends, and the next one starts from the table again.
    unreadable_.insert(unreadable_.end(), batch.unreadable.begin(), batch.unreadable.end());
    read_through_ = batch.read_through;
    Result<uint64_t> ping = co_await pings.send(sender);
    if (!ping.ok()) co_return std::move(ping).error();
    unconfirmed_.push_back(SentBatch{*ping, last_seq, count});
  }
}

boost::asio::awaitable<Result<void>> OutboxDrain::confirm(const DbPool& pool, uint64_t ping) {
  std::size_t confirmed = 0;
  while (confirmed < unconfirmed_.size() && unconfirmed_[confirmed].ping <= ping) ++confirmed;
  if (confirmed == 0) co_return Result<void>();
  const int64_t last_seq = unconfirmed_[confirmed - 1].last_seq;
  Result<void> deleted = co_await complete_outbox_batch(pool, unreadable_, last_seq);
  if (!deleted.ok()) co_return deleted;
  std::erase_if(unreadable_, [last_seq](int64_t seq) { return seq < last_seq; });
  for (std::size_t i = 0; i < confirmed; ++i) {
    log::info(kSyncLogTarget, "{} opération(s) en attente transmise(s) au serveur",
              unconfirmed_.front().operations);
    unconfirmed_.pop_front();
  }
  co_return Result<void>();
}

}  // namespace kestrav
