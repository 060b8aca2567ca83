// The outbox drain: the changes queued in the outbox table go to the COP server in "offline_batch"
// frames of at most kOutboxBatchRows operations, each batch's rows deleted once its frame is
// flushed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "base/error.h"
#include "client/store.h"
#include "client/sync/link.h"

namespace kestrav {

inline constexpr int64_t kOutboxBatchRows = 200;

// Sends the outbox in seq order until no readable row is left, and returns the first error met (a
// failed send deletes nothing, so the batch goes again in a later session). After each frame the
// rows up to its last operation are deleted, unreadable ones among them (each logged), and the
// count of operations sent is logged. Unreadable rows after the last readable one stay until a
// later row carries them away; a page of unreadable rows alone is looked past, never a wall that
// hides the rows behind it.
boost::asio::awaitable<Result<void>> drain_outbox(const DbPool& pool, FrameSender& sender);

}  // namespace kestrav
