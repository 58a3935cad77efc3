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
