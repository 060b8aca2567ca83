#include "client/sync/outbox.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/log.h"
#include "records/client_message.h"

namespace kestrav {
namespace {

// The close code of a server that refuses a frame over its size limit.
constexpr uint16_t kMessageTooBig = 1009;

// An operation as the log and the link's last error name it: its type, then its id when it has one.
std::string describe(const ClientMessage& message) {
  std::string out = to_string(message.kind());
  std::visit(
      [&out](const auto& content) {
        using T = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<T, Track> || std::is_same_v<T, TacticalZone> ||
                      std::is_same_v<T, ChatMessage>) {
          out += " " + content.id;
        } else if constexpr (std::is_same_v<T, ClientMessage::TrackDelete>) {
          out += " " + content.track_id;
        } else if constexpr (std::is_same_v<T, ClientMessage::ZoneDelete>) {
          out += " " + content.zone_id;
        }
      },
      message.content);
  return out;
}

}  // namespace

int64_t OutboxTriage::rows_after(int64_t read_through) const {
  if (suspect_ && read_through < suspect_->last_seq) return suspect_->rows;
  return kOutboxBatchRows;
}

bool OutboxTriage::is_set_aside(int64_t seq) const {
  return std::binary_search(set_aside_.begin(), set_aside_.end(), seq);
}

void OutboxTriage::confirmed(int64_t seq) {
  if (!suspect_ || seq < suspect_->first_seq) return;
  if (seq >= suspect_->last_seq) {
    suspect_.reset();
  } else {
    suspect_->first_seq = seq + 1;
  }
}

void OutboxTriage::session_ended(const IncomingFrame* end, const SentBatch* oldest) {
  if (end == nullptr || oldest == nullptr || !end->ended_by_server()) return;
  if (!suspect_ || oldest->first_seq > suspect_->last_seq ||
      oldest->last_seq < suspect_->first_seq) {
    suspect_ = Suspect{oldest->first_seq, oldest->last_seq};
  }
  Suspect& suspect = *suspect_;
  ++suspect.closes;
  const bool narrowed = suspect.rows < kOutboxBatchRows;
  if (suspect.closes < kCloses && !narrowed && end->close_code != kMessageTooBig) return;
  if (oldest->operations > 1) {
    suspect = Suspect{oldest->first_seq, oldest->last_seq, 0,
                      static_cast<int64_t>(oldest->operations / 2)};
    return;
  }
  const int64_t seq = oldest->last_seq;
  set_aside_.insert(std::upper_bound(set_aside_.begin(), set_aside_.end(), seq), seq);
  note_ = "Opération mise de côté, le serveur ferme la liaison à sa réception : " + oldest->single;
  log::error(kSyncLogTarget, "{}", *note_);
  suspect_.reset();
}

void OutboxTriage::forget_set_aside() {
  set_aside_.clear();
  note_.reset();
}

boost::asio::awaitable<Result<bool>> OutboxDrain::send(const DbPool& pool, FrameSender& sender,
                                                       PingLedger& pings, OutboxTriage& triage) {
  for (;;) {
    if (Result<void> r = co_await confirm(pool, pings.answered(), triage); !r.ok()) {
      co_return std::move(r).error();
    }
    if (unconfirmed_bytes_ + kOutboxBatchBytes > unconfirmed_budget() ||
        (triage.suspecting() && !unconfirmed_.empty())) {
      co_return false;
    }
    Result<OutboxBatch> fetched = co_await fetch_outbox_batch(
        pool, read_through_, triage.rows_after(read_through_), kOutboxBatchBytes);
    if (!fetched.ok()) co_return std::move(fetched).error();
    OutboxBatch batch = std::move(fetched).value();
    if (!triage.set_aside().empty()) {
      std::erase_if(batch.entries,
                    [&triage](const OutboxEntry& e) { return triage.is_set_aside(e.seq); });
    }
    if (batch.entries.empty()) {
      // A page of unreadable or set-aside rows alone is looked past.
      unreadable_.insert(unreadable_.end(), batch.unreadable.begin(), batch.unreadable.end());
      read_through_ = std::max(read_through_, batch.read_through);
      if (batch.at_end) co_return true;
      continue;
    }

    SentBatch sent;
    sent.first_seq = batch.entries.front().seq;
    sent.last_seq = batch.entries.back().seq;
    sent.operations = batch.entries.size();
    if (sent.operations == 1) sent.single = describe(batch.entries.front().message);
    ClientMessage::OfflineBatch ops;
    ops.ops.reserve(sent.operations);
    for (OutboxEntry& entry : batch.entries) ops.ops.push_back(std::move(entry.message));
    std::string frame = write_client_message(ClientMessage{std::move(ops)});
    sent.bytes = frame.size();

    // The batch awaits its confirmation from the moment it starts to go: a server that ends the
    // link on reading it may do so before its frame or its ping has gone out (a frame over the
    // server's size limit is refused from its head). If a send fails, the session ends, and the
    // next one starts from the table again.
    PingLedger::Ping ping = pings.next_ping();
    sent.ping = ping.number;
    unconfirmed_bytes_ += sent.bytes;
    unconfirmed_.push_back(std::move(sent));
    Result<void> flushed = co_await sender.send_text(std::move(frame));
    if (!flushed.ok()) co_return std::move(flushed).error();
    unreadable_.insert(unreadable_.end(), batch.unreadable.begin(), batch.unreadable.end());
    read_through_ = batch.read_through;
    Result<void> pinged = co_await sender.send_ping(std::move(ping.payload));
    if (!pinged.ok()) co_return std::move(pinged).error();
  }
}

boost::asio::awaitable<Result<void>> OutboxDrain::confirm(const DbPool& pool, uint64_t answered,
                                                          OutboxTriage& triage) {
  std::size_t confirmed = 0;
  while (confirmed < unconfirmed_.size() && unconfirmed_[confirmed].ping <= answered) ++confirmed;
  if (confirmed == 0) co_return Result<void>();
  const int64_t last_seq = unconfirmed_[confirmed - 1].last_seq;
  Result<void> deleted =
      co_await complete_outbox_batch(pool, unreadable_, last_seq, triage.set_aside());
  if (!deleted.ok()) co_return deleted;
  std::erase_if(unreadable_, [last_seq](int64_t seq) { return seq < last_seq; });
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < confirmed; ++i) {
    const SentBatch& batch = unconfirmed_.front();
    log::info(kSyncLogTarget, "{} opération(s) en attente transmise(s) au serveur",
              batch.operations);
    unconfirmed_bytes_ -= batch.bytes;
    confirmed_.push_back(Confirmed{now, batch.bytes});
    confirmed_bytes_ += batch.bytes;
    unconfirmed_.pop_front();
  }
  triage.confirmed(last_seq);
  co_return Result<void>();
}

std::size_t OutboxDrain::unconfirmed_budget() {
  const auto horizon = std::chrono::steady_clock::now() - kConfirmedHorizon;
  while (!confirmed_.empty() && confirmed_.front().at < horizon) {
    confirmed_bytes_ -= confirmed_.front().bytes;
    confirmed_.pop_front();
  }
  return std::clamp(confirmed_bytes_, kUnconfirmedFloor, kUnconfirmedCeiling);
}

}  // namespace kestrav
