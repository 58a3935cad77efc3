// The table of protected requests in progress in this process, kept by the
// connection limiter. The table is split into shards by the client key: a
// shard's lock guards the index of the slots its clients hold, so that
// requests of different clients admit and release without meeting on one
// lock. The 1500 slots themselves are shared by every shard: a claim takes
// the first free slot of the whole table (or the one its shard freed last
// and kept), and one atomic count of the slots held or kept keeps the total
// at 1500; a claim that finds the count full takes another shard's kept
// slot, so no shard is ever full while the table is not. A scan reads only its client's chain (the slots' hashes first);
// a slot's texts are compared only when its hashes match.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/ip_address.h"
#include "platform/platform.h"

namespace kestrano {

class SharedLimit;

constexpr int32_t kThreadSlotCount = 1500;
// Shards of the table and the buckets of each shard's two indexes (powers
// of two). Many shards keep the chance small that two busy clients share
// one lock.
constexpr int32_t kThreadShardCount = 64;
constexpr int32_t kShardBuckets = 32;
// Where a request id's slots were claimed, by id (a power of two).
constexpr int32_t kIdHintCount = 4096;
constexpr size_t kSlotUrlCapacity = 2048;
constexpr size_t kSlotHostCapacity = 104;

// One value a slot, each on a cache line of its own: the slots of requests
// on different threads are written at every admission and release, and a
// line shared between them would pass from core to core at each write.
// Read and written as an array of T.
template <typename T>
class SlotColumn {
  struct alignas(64) Cell {
    T value;
  };

  template <typename C, typename V>
  class Walk {
   public:
    explicit Walk(C* cell) : cell_(cell) {}
    V& operator*() const { return cell_->value; }
    Walk& operator++() {
      ++cell_;
      return *this;
    }
    bool operator==(const Walk&) const = default;

   private:
    C* cell_;
  };

 public:
  T& operator[](int32_t i) { return cells_[i].value; }
  const T& operator[](int32_t i) const { return cells_[i].value; }
  Walk<Cell, T> begin() { return Walk<Cell, T>(cells_); }
  Walk<Cell, T> end() { return Walk<Cell, T>(cells_ + kThreadSlotCount); }
  Walk<const Cell, const T> begin() const { return Walk<const Cell, const T>(cells_); }
  Walk<const Cell, const T> end() const { return Walk<const Cell, const T>(cells_ + kThreadSlotCount); }

 private:
  Cell cells_[kThreadSlotCount];
};

// One slot: the index entries of the shard that holds it, then the texts of
// the request that holds or last held it. Guarded by the lock of the shard
// whose chains hold the slot; a free slot belongs to none. Slots begin on
// cache lines of their own, so that a slot's texts and its neighbour's
// index entries never share one.
struct alignas(64) ThreadSlot {
  uint32_t clientHash;  // hash of clientAddr and host
  uint32_t urlHash;     // hash of url
  uint32_t addrHash;    // hash of clientAddr alone (threadclientmax; it picks the shard)
  int32_t indexedId;    // the id the slot was indexed with
  // The chains of the shard: its client's bucket (in slot order, the order
  // of the scan) and its request id's bucket. -1 ends a chain.
  int16_t clientNext;
  int16_t clientPrev;
  int16_t idNext;
  int16_t idPrev;
  bool indexed;
  char url[kSlotUrlCapacity];
  char clientAddr[kAddressTextCapacity];  // the client's limiter key (LimiterClientKey)
  char host[kSlotHostCapacity];
};

// The heads of one shard's chains, on cache lines of their own. Guarded by
// the shard's lock, but for `spare`.
struct alignas(64) ThreadShardIndex {
  int16_t clientHead[kShardBuckets];
  int16_t idHead[kShardBuckets];
  // A slot the shard freed at an end of request and keeps for its next
  // claim (-1: none): free (id 0, on no chain) but still marked held and
  // counted, so that a client downloading again touches neither the bits
  // nor the count that all shards share. Set only by the shard, under its
  // lock; taken by any claim (exchange), so that a claim that finds the
  // count full takes the spares of other shards before the table is full.
  std::atomic<int16_t> spare;
};

// The table's locks, made and destroyed together: one a shard, each on a
// cache line of its own, and one that lets one full-table sweep run at a
// time (taken before a shard's lock, never while one is held).
class ThreadTableLocks {
 public:
  void Create();
  void Destroy();
  platform::Lock& Shard(int32_t shard) { return shards_[shard].lock; }
  platform::Lock& Sweep() { return sweep_; }

 private:
  struct alignas(64) PaddedLock {
    platform::Lock lock;
  };
  PaddedLock shards_[kThreadShardCount];
  platform::Lock sweep_;
};

namespace testing {
class ThreadTablePeer;
}

class ThreadTable {
 public:
  // Creates the locks and empties every slot: the last id drawn is 1, no
  // slot is held, and there is no store.
  ThreadTable();
  // Destroys the locks.
  ~ThreadTable();
  ThreadTable(const ThreadTable&) = delete;
  ThreadTable& operator=(const ThreadTable&) = delete;

  // Back to the state of a table just made, locks and all, at the cost of
  // the slots ever claimed rather than of the whole table: a claim takes
  // the first free slot, so no slot past the highest one ever claimed holds
  // anything a fresh table would not. Only while no request runs.
  void Reset();

  // The limit shared through the store (threadstore), or nullptr. Set by
  // startup loading and cleared at teardown; asked with no lock held.
  void SetShared(SharedLimit* shared) { state_.shared = shared; }
  SharedLimit* shared() const { return state_.shared; }

 private:
  // The limiter (connection_limiter.cc) works on the state itself.
  friend class ThreadTableAccess;
  friend class testing::ThreadTablePeer;

  struct State {
    // Guarded, slot by slot, by the lock of the shard that holds the slot.
    SlotColumn<int32_t> requestId;  // 0: the slot is free
    SlotColumn<int32_t> claimedAt;  // SecondsOfDay of the claim
    ThreadSlot slots[kThreadSlotCount];
    ThreadShardIndex shards[kThreadShardCount];
    // One bit a slot, set from its claim to its release: a claim takes the
    // first clear bit. A set bit hands the slot to the shard that set it.
    std::atomic<uint64_t> heldBits[(kThreadSlotCount + 63) / 64];
    // For each request id (by the id's low bits), the id and the shard its
    // slots were claimed in, or kManyShards; a release that finds another id
    // there (or none) looks in every shard.
    std::atomic<uint64_t> idHints[kIdHintCount];
    // The id drawn last, and the number of slots held or kept as a shard's
    // spare (at most kThreadSlotCount). A claim reserves its place in the
    // count before it takes a bit; a slot given back clears its bit before
    // it gives the place back.
    // The id is drawn by every admission: it sits alone on a pair of cache
    // lines (a core that fetches one line fetches its neighbour too).
    alignas(128) std::atomic<int32_t> lastRequestId;
    alignas(128) std::atomic<int32_t> heldCount;
    // One past the highest slot a claim ever took: what Reset must empty.
    // Read by the claims that take a slot, whose count sits on this line
    // anyway; written only when it rises.
    std::atomic<int32_t> claimedEnd;
    alignas(128) ThreadTableLocks tableLock;
    SharedLimit* shared;
  };

  // Empties slots [0, end) and everything else a claim or a release writes.
  void Empty(int32_t end);

  State state_;
};

}  // namespace kestrano
