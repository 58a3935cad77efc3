// The limiter's table itself: its locks, and the state it starts from and
// is reset to. The admission and the release that work on it are
// connection_limiter.cc's.
#include "inspect/thread_table.h"

#include <atomic>

namespace kestrano {

void ThreadTableLocks::Create() {
  for (PaddedLock& shard : shards_) shard.lock.Create();
  sweep_.Create();
}

void ThreadTableLocks::Destroy() {
  sweep_.Destroy();
  for (PaddedLock& shard : shards_) shard.lock.Destroy();
}

ThreadTable::ThreadTable() {
  state_.tableLock.Create();
  // The full count is passed because claimedEnd cannot yet tell which slots need initial values.
  Empty(kThreadSlotCount);
}

ThreadTable::~ThreadTable() { state_.tableLock.Destroy(); }

// The bound is read before Empty zeroes it: if slot 6 was the highest claimed, claimedEnd is 7 and
// slots 0 to 6 are emptied.
void ThreadTable::Reset() { Empty(state_.claimedEnd.load(std::memory_order_relaxed)); }

// Takes no lock and stores relaxed, so no other thread may be using the table.
void ThreadTable::Empty(int32_t end) {
  State* table = &state_;
  for (int32_t i = 0; i < end; ++i) {
    table->requestId[i] = 0;
    table->claimedAt[i] = 0;
    ThreadSlot& slot = table->slots[i];
    slot.clientHash = 0;
    slot.urlHash = 0;
    slot.addrHash = 0;
    slot.indexedId = 0;
    // Zero would not do as the end mark, since slot 0 is a real slot.
    slot.clientNext = slot.clientPrev = slot.idNext = slot.idPrev = -1;
    slot.indexed = false;
    slot.url[0] = '\0';
    slot.clientAddr[0] = '\0';
    slot.host[0] = '\0';
  }
  for (ThreadShardIndex& shard : table->shards) {
    for (int16_t& head : shard.clientHead) head = -1;
    for (int16_t& head : shard.idHead) head = -1;
    // A spare kept past the clearing of its held bit could be claimed twice.
    shard.spare.store(-1, std::memory_order_relaxed);
  }
  for (std::atomic<uint64_t>& bits : table->heldBits) bits.store(0, std::memory_order_relaxed);
  for (std::atomic<uint64_t>& hint : table->idHints) hint.store(0, std::memory_order_relaxed);
  table->lastRequestId.store(1, std::memory_order_relaxed);
  table->heldCount.store(0, std::memory_order_relaxed);
  table->claimedEnd.store(0, std::memory_order_relaxed);
  // Drops only the pointer; a store must be set again after Reset.
  table->shared = nullptr;
}

}  // namespace kestrano
