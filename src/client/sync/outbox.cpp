#include "client/sync/outbox.h"

#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "records/client_message.h"

namespace kestrav {

boost::asio::awaitable<Result<void>> drain_outbox(const DbPool& pool, FrameSender& sender) {
  int64_t after_seq = 0;
  std::vector<int64_t> unreadable;  // seen since the last frame, seq ascending
  for (;;) {
    Result<OutboxBatch> fetched = co_await fetch_outbox_batch(pool, after_seq, kOutboxBatchRows);
    if (!fetched.ok()) co_return std::move(fetched).error();
    OutboxBatch batch = std::move(fetched).value();
    unreadable.insert(unreadable.end(), batch.unreadable.begin(), batch.unreadable.end());
    if (batch.entries.empty()) {
      // A short page ends the table; a full page of unreadable rows is looked past.
      const auto rows = static_cast<int64_t>(batch.unreadable.size());
      if (rows < kOutboxBatchRows) co_return Result<void>();
      after_seq = batch.read_through;
      continue;
    }

    const std::size_t sent = batch.entries.size();
    const int64_t last_seq = batch.entries.back().seq;
    ClientMessage::OfflineBatch ops;
    ops.ops.reserve(sent);
    for (OutboxEntry& entry : batch.entries) ops.ops.push_back(std::move(entry.message));
    std::string frame = write_client_message(ClientMessage{std::move(ops)});

    Result<void> flushed = co_await sender.send_text(std::move(frame));
    if (!flushed.ok()) co_return flushed;
    Result<void> deleted = co_await complete_outbox_batch(pool, unreadable, last_seq);
    if (!deleted.ok()) co_return deleted;
    std::erase_if(unreadable, [last_seq](int64_t seq) { return seq < last_seq; });
    log::info(kSyncLogTarget, "{} opération(s) en attente transmise(s) au serveur", sent);
    after_seq = last_seq;
  }
}

}  // namespace kestrav
