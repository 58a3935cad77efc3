// The table of protected requests in progress in this process, kept by the
// connection limiter. The scan reads only the compact arrays (ids, claim
// times, hashes); a slot's texts are compared only when its hashes match.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace kestrano {

class SharedLimit;

constexpr int32_t kThreadSlotCount = 1500;
// Buckets of the table's two indexes (a power of two).
constexpr int32_t kThreadIndexBuckets = 2048;
constexpr size_t kSlotUrlCapacity = 2048;
constexpr size_t kSlotAddrCapacity = 46;
constexpr size_t kSlotHostCapacity = 104;

// The texts of one slot: those of the request that holds or last held it.
struct ThreadSlot {
  char url[kSlotUrlCapacity];
  char clientAddr[kSlotAddrCapacity];  // the client's limiter key (LimiterClientKey)
  char host[kSlotHostCapacity];
};

struct ThreadTable {
  // Every field below is guarded by tableLock.
  int32_t requestId[kThreadSlotCount];  // 0: the slot is free
  int32_t claimedAt[kThreadSlotCount];  // SecondsOfDay of the claim
  uint32_t clientHash[kThreadSlotCount];  // hash of clientAddr and host
  uint32_t urlHash[kThreadSlotCount];     // hash of url
  uint32_t addrHash[kThreadSlotCount];    // hash of clientAddr alone (threadclientmax)
  ThreadSlot slots[kThreadSlotCount];
  // The index that lets an admission and a release look at the slots of
  // one client, or of one request, instead of every slot: each claimed slot
  // is on the chain of its client's bucket (by addrHash, in the order of the
  // slots, which is the order of the scan) and on the chain of its request
  // id's bucket. -1 ends a chain. A slot whose id became 0 stays on its
  // chains until it is looked at or claimed again.
  int16_t clientHead[kThreadIndexBuckets];
  int16_t clientNext[kThreadSlotCount];
  int16_t clientPrev[kThreadSlotCount];
  int16_t idHead[kThreadIndexBuckets];
  int16_t idNext[kThreadSlotCount];
  int16_t idPrev[kThreadSlotCount];
  int32_t indexedId[kThreadSlotCount];  // the id the slot was indexed with
  // One bit a slot, set while it is held: a claim finds the first free slot
  // without reading the held ones.
  uint64_t heldBits[(kThreadSlotCount + 63) / 64];
  bool indexed[kThreadSlotCount];
  int32_t capacity;
  int32_t lastRequestId;
  platform::Lock tableLock;
  // The limit shared through the store (threadstore), or nullptr. Set by
  // startup loading; asked with no lock held.
  SharedLimit* shared;
};

// Empties every slot and sets capacity 1500, lastRequestId 1 and no store.
void InitThreadTable(ThreadTable* table);

}  // namespace kestrano
