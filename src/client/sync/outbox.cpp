/*
 * Sends the queued operations in row order as offline batches and deletes their rows once the link
 * shows them read, while the triage works out which operation makes the server refuse a batch.
 * next_batch() asks the triage how many rows to take and which to leave out, then records what it
 * sent; confirm() matches those records against the read position, deletes the rows, and only then
 * tells the triage. session_ended() turns a refusing close code into a suspected row range.
 * Released rows come back through take_released(), which moves the drain's read position
 * backwards, so nothing may be in flight at that moment.
 */
#include "client/sync/outbox.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/text.h"
#include "records/client_message.h"

namespace kestrav {
namespace {

// The close codes of a server that refuses what it was sent: data it cannot accept (1003), data
// that does not fit the message's type (1007), against its policy (1008), too big (1009).
constexpr uint16_t kMessageTooBig = 1009;
bool is_refusal(uint16_t code) {
  return code == 1003 || code == 1007 || code == 1008 || code == kMessageTooBig;
}

// A message's first words, at most kWords of them and kBytes in all, "…" after a cut.
std::string first_words(std::string_view text) {
  constexpr int kWords = 6;
  constexpr std::size_t kBytes = 48;
  std::string out;
  int words = 0;
  std::size_t at = 0;
  for (;;) {
    text = trim_white_space_start(text);
    if (text.empty()) return out;
    // The word's end, and the end of its part that fits alone.
    std::size_t end = 0;
    // Used when the very first word is too long: 47 ASCII bytes followed by a two-byte character
    // leave fits at 47, so the cut never splits a character.
    std::size_t fits = 0;
    while (end < text.size()) {
      std::optional<DecodedCodePoint> c = decode_utf8(text.substr(end));
      if (c && is_white_space(c->code_point)) break;
      end += c ? c->length : 1;  // a byte that is no character counts as one
      if (end <= kBytes) fits = end;
    }
    // The limit counts the joining space but not the ellipsis: after 40 bytes a 7-byte word still
    // fits (40 + 1 + 7 = 48), an 8-byte one does not. Trailing white space was trimmed above, so
    // exactly six words get no ellipsis.
    if (words == kWords || at + (words > 0 ? 1 : 0) + end > kBytes) {
      if (words == 0) out = to_valid_utf8_lossy(text.substr(0, fits));
      return out + "…";
    }
    if (words > 0) out += ' ';
    out += text.substr(0, end);
    at = out.size();
    ++words;
    text.remove_prefix(end);
  }
}

// An operation as the log names it (its type, then its id when it has one), the record it changes
// ("track:ID", "zone:ID", "message:ID"; empty for none) and the change as the crew knows it.
struct Described {
  std::string logged;
  std::string record;
  SetAsideChange change;
};

Described describe(const ClientMessage& message) {
  // A kind with no branch below keeps "other" and an empty record, which changing() ignores, so it
  // never displaces a set-aside operation.
  Described out{to_string(message.kind()), {}, {"other", to_string(message.kind())}};
  auto named = [&out](const char* kind, const std::string& id, const std::string& name) {
    out.logged += " " + id;
    out.record = std::string(kind) + ":" + id;
    out.change = SetAsideChange{kind, is_blank(name) ? id : name};
  };
  std::visit(
      [&](const auto& content) {
        using T = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<T, Track>) {
          named("track", content.id, content.label);
        } else if constexpr (std::is_same_v<T, ClientMessage::TrackDelete>) {
          // A deletion names the same record as an update, so it also drops an older set-aside
          // update of that track. With no name to show, the crew sees the id.
          named("track", content.track_id, "");
        } else if constexpr (std::is_same_v<T, TacticalZone>) {
          named("zone", content.id, content.name);
        } else if constexpr (std::is_same_v<T, ClientMessage::ZoneDelete>) {
          named("zone", content.zone_id, "");
        } else if constexpr (std::is_same_v<T, ChatMessage>) {
          named("message", content.id, first_words(content.text));
        }
      },
      message.content);
  return out;
}

}  // namespace

int64_t OutboxTriage::rows_after(int64_t read_through) const {
  // With suspected rows 10 to 20 and a limit of 5, reading after row 19 still takes at most 5
  // rows; reading after row 20 takes the full batch again.
  if (suspect_ && read_through < suspect_->last_seq) return suspect_->rows;
  return kOutboxBatchRows;
}

bool OutboxTriage::is_set_aside(int64_t seq) const {
  auto it = std::lower_bound(aside_.begin(), aside_.end(), seq,
                             [](const Aside& a, int64_t s) { return a.seq < s; });
  return it != aside_.end() && it->seq == seq && it->state == Aside::State::aside;
}

std::vector<int64_t> OutboxTriage::kept() const {
  std::vector<int64_t> out;
  for (const Aside& a : aside_) {
    if (a.state != Aside::State::resent) out.push_back(a.seq);
  }
  return out;
}

std::vector<SetAsideChange> OutboxTriage::shown() const {
  std::vector<SetAsideChange> out;
  out.reserve(aside_.size());
  for (const Aside& a : aside_) out.push_back(a.change);
  return out;
}

void OutboxTriage::confirmed(int64_t seq) {
  const std::size_t before = aside_.size();
  // A row set aside or released can lie below seq without having been sent again, so only resent
  // entries count as delivered.
  std::erase_if(aside_,
                [seq](const Aside& a) { return a.state == Aside::State::resent && a.seq <= seq; });
  if (aside_.size() != before) {
    ++version_;
    if (aside_.empty()) retry_wait_ = first_retry_;
  }
  if (!suspect_ || seq < suspect_->first_seq) return;
  if (seq >= suspect_->last_seq) {
    suspect_.reset();
  } else {
    // The rest stays suspected with its row limit and refusal count: rows 10 to 20, confirmed
    // through 14, become 15 to 20.
    suspect_->first_seq = seq + 1;
  }
}

void OutboxTriage::session_ended(const IncomingFrame* end, const SentBatch* oldest) {
  if (end == nullptr || oldest == nullptr || end->kind != IncomingFrame::Kind::closed ||
      !is_refusal(end->close_code)) {
    return;
  }
  // Refusals add up only while the refused batch overlaps the suspected range; a batch wholly
  // outside it starts a new count.
  if (!suspect_ || oldest->first_seq > suspect_->last_seq ||
      oldest->last_seq < suspect_->first_seq) {
    suspect_ = Suspect{oldest->first_seq, oldest->last_seq};
  }
  Suspect& suspect = *suspect_;
  ++suspect.refusals;
  // A limit below the full batch marks a range already halved or released, for which one refusal
  // is enough.
  const bool narrowed = suspect.rows < kOutboxBatchRows;
  if (suspect.refusals < kRefusals && !narrowed && end->close_code != kMessageTooBig) return;
  if (oldest->operations > 1) {
    // The range shrinks to the refused batch and its count restarts. A full batch goes from 200 to
    // 100, 50, 25, 12, 6, 3 and then 1; a limit of 0 cannot arise, as at least two operations are
    // halved.
    suspect = Suspect{oldest->first_seq, oldest->last_seq, 0,
                      static_cast<int64_t>(oldest->operations / 2)};
    return;
  }
  set_aside(*oldest);
  suspect_.reset();
}

void OutboxTriage::set_aside(const SentBatch& batch) {
  const int64_t seq = batch.last_seq;
  auto it = std::lower_bound(aside_.begin(), aside_.end(), seq,
                             [](const Aside& a, int64_t s) { return a.seq < s; });
  // An operation refused again after being resent still has its entry, which goes back to aside
  // instead of being duplicated.
  if (it != aside_.end() && it->seq == seq) {
    it->state = Aside::State::aside;
  } else {
    aside_.insert(it, Aside{seq, Aside::State::aside, batch.record, batch.change});
  }
  ++version_;
  // A retry already due keeps its time, so that further operations set aside do not push it back.
  if (!retry_at_) retry_at_ = std::chrono::steady_clock::now() + retry_wait_;
  log::error(kSyncLogTarget,
             "Opération mise de côté, le serveur ferme la liaison à sa réception : {}",
             batch.single);
}

void OutboxTriage::changing(int64_t seq, const std::string& record) {
  if (record.empty()) return;
  const std::size_t before = aside_.size();
  // Resent entries stay, since confirmed() removes them once delivered. The strict comparison
  // keeps an operation from dropping itself when it is read again.
  std::erase_if(aside_, [&](const Aside& a) {
    return a.seq < seq && a.state != Aside::State::resent && a.record == record;
  });
  if (aside_.size() == before) return;
  ++version_;
  log::info(kSyncLogTarget,
            "Opération mise de côté abandonnée : une modification plus récente la remplace ({})",
            record);
  if (aside_.empty()) {
    retry_at_.reset();
    retry_wait_ = first_retry_;
  }
}

void OutboxTriage::release(bool requested) {
  bool any = false;
  for (Aside& a : aside_) {
    if (a.state != Aside::State::aside) continue;
    a.state = Aside::State::released;
    any = true;
  }
  retry_at_.reset();
  // Only automatic retries lengthen the wait, here for the next set_aside() to use: with the
  // default bounds 3 minutes become 6, 12, 24, 48, then 60.
  if (!requested) retry_wait_ = std::min(retry_wait_ * 2, longest_retry_);
  if (any) log::info(kSyncLogTarget, "Opérations mises de côté envoyées à nouveau");
}

bool OutboxTriage::has_released() const {
  return std::any_of(aside_.begin(), aside_.end(),
                     [](const Aside& a) { return a.state == Aside::State::released; });
}

std::optional<int64_t> OutboxTriage::take_released() {
  std::optional<int64_t> first;
  int64_t last = 0;
  for (Aside& a : aside_) {
    if (a.state != Aside::State::released) continue;
    if (!first) first = a.seq;
    last = a.seq;
    a.state = Aside::State::resent;
  }
  if (!first) return std::nullopt;
  // They go one at a time, so that a refusal is held against the right one.
  Suspect suspect{*first, last, 0, 1};
  // An earlier suspected range is absorbed, not lost: released rows 5 and 9 with a range of 20 to
  // 40 give 5 to 40, all sent one row at a time.
  if (suspect_) {
    suspect.first_seq = std::min(suspect.first_seq, suspect_->first_seq);
    suspect.last_seq = std::max(suspect.last_seq, suspect_->last_seq);
  }
  suspect_ = suspect;
  return first;
}

boost::asio::awaitable<Result<std::optional<std::string>>> OutboxDrain::next_batch(
    const DbPool& pool, OutboxTriage& triage, uint64_t start) {
  at_end_ = false;
  // Released rows also hold back new batches, so that those in flight run out and take_released()
  // gets its turn. at_end_ stays false, which tells this wait from an empty outbox.
  if (!unconfirmed_.empty() && (triage.suspecting() || triage.has_released())) {
    co_return std::nullopt;
  }
  // Released rows are read again once nothing in flight can be confirmed: a deletion through a
  // batch sent before them would otherwise take them.
  if (unconfirmed_.empty()) {
    if (std::optional<int64_t> first = triage.take_released()) {
      // The fetch starts after read_through_, hence the row before the first released one.
      // Unreadable rows beyond that point will be found again, so they are forgotten here to avoid
      // listing them twice.
      read_through_ = std::min(read_through_, *first - 1);
      std::erase_if(unreadable_, [&](int64_t seq) { return seq > read_through_; });
    }
  }
  for (;;) {
    Result<OutboxBatch> fetched = co_await fetch_outbox_batch(
        pool, read_through_, triage.rows_after(read_through_), kOutboxBatchBytes);
    if (!fetched.ok()) co_return std::move(fetched).error();
    OutboxBatch batch = std::move(fetched).value();
    std::erase_if(batch.entries,
                  [&triage](const OutboxEntry& e) { return triage.is_set_aside(e.seq); });
    unreadable_.insert(unreadable_.end(), batch.unreadable.begin(), batch.unreadable.end());
    // Taken from the fetch, not from the entries left, so that set-aside rows count as passed and
    // the loop moves on.
    read_through_ = std::max(read_through_, batch.read_through);
    if (batch.entries.empty()) {
      // A page of unreadable or set-aside rows alone is looked past.
      if (batch.at_end) {
        at_end_ = true;
        co_return std::nullopt;
      }
      continue;
    }

    SentBatch sent;
    sent.first_seq = batch.entries.front().seq;
    sent.last_seq = batch.entries.back().seq;
    sent.operations = batch.entries.size();
    for (const OutboxEntry& entry : batch.entries) {
      Described described = describe(entry.message);
      triage.changing(entry.seq, described.record);
      if (sent.operations == 1) {
        sent.single = std::move(described.logged);
        sent.record = std::move(described.record);
        sent.change = std::move(described.change);
      }
    }
    ClientMessage::OfflineBatch ops;
    ops.ops.reserve(sent.operations);
    // The messages are moved out only now, because describe() had to read them in the loop above.
    for (OutboxEntry& entry : batch.entries) ops.ops.push_back(std::move(entry.message));
    std::string frame = write_client_message(ClientMessage{std::move(ops)});
    sent.bytes = frame.size();
    sent.end = start + frame.size();
    unconfirmed_.push_back(std::move(sent));
    co_return frame;
  }
}

boost::asio::awaitable<Result<void>> OutboxDrain::confirm(const DbPool& pool, uint64_t read,
                                                          OutboxTriage& triage) {
  std::size_t confirmed = 0;
  int64_t last_seq = 0;
  // Batches end at rising positions, so the walk stops at the first one not wholly read: with ends
  // 500 and 900, a read position of 899 confirms only the first.
  while (confirmed < unconfirmed_.size() && unconfirmed_[confirmed].end <= read) {
    last_seq = unconfirmed_[confirmed].last_seq;
    ++confirmed;
  }
  if (confirmed == 0) co_return Result<void>();
  Result<void> deleted = co_await complete_outbox_batch(pool, unreadable_, last_seq, triage.kept());
  // On failure the batches and the triage are untouched, so a later call tries the same deletion
  // again.
  if (!deleted.ok()) co_return deleted;
  std::erase_if(unreadable_, [last_seq](int64_t seq) { return seq < last_seq; });
  for (std::size_t i = 0; i < confirmed; ++i) {
    log::info(kSyncLogTarget, "{} opération(s) en attente transmise(s) au serveur",
              unconfirmed_.front().operations);
    unconfirmed_.pop_front();
  }
  triage.confirmed(last_seq);
  co_return Result<void>();
}

}  // namespace kestrav
