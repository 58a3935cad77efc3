// What tests may see and set inside a ThreadTable that its users never
// need: the slots with their ids, texts and claim times, the shards' index,
// the id counter and the count of places taken. Every test reaches the
// table's private state through here.
#pragma once

#include <atomic>
#include <cstdint>

#include "inspect/thread_table.h"

namespace kestrano::testing {

class ThreadTablePeer {
 public:
  // By slot: the id of the request that holds it (0: free), when it was
  // claimed, and its texts and index entries.
  static auto& RequestIds(ThreadTable& table) { return table.state_.requestId; }
  static const auto& RequestIds(const ThreadTable& table) { return table.state_.requestId; }
  static auto& ClaimedAt(ThreadTable& table) { return table.state_.claimedAt; }
  static auto& Slots(ThreadTable& table) { return table.state_.slots; }
  static auto& Shards(ThreadTable& table) { return table.state_.shards; }
  // A bit a slot held; by request id, the shard its slots were claimed in.
  static auto& HeldBits(ThreadTable& table) { return table.state_.heldBits; }
  static auto& IdHints(ThreadTable& table) { return table.state_.idHints; }

  // The id drawn last.
  static std::atomic<int32_t>& LastRequestId(ThreadTable& table) { return table.state_.lastRequestId; }
  // The slots held or kept as a shard's spare.
  static std::atomic<int32_t>& HeldCount(ThreadTable& table) { return table.state_.heldCount; }

  // How many slots carry a request id.
  static int HeldSlots(const ThreadTable& table) {
    int held = 0;
    for (int32_t id : RequestIds(table)) held += id != 0;
    return held;
  }
};

}  // namespace kestrano::testing
