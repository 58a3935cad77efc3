// The connection limit shared by every worker process and server that points
// at one Redis server: a sorted set of holders per (server name, client,
// URL), scored by expiry in the store server's own time, changed only by one
// server-side script so that an admission is one atomic step.
//
// The store fails open and never hangs: every request-side call is bounded
// by the configured timeout as a whole (poll()/WSAPoll() on non-blocking
// sockets), takes one of a few pooled connections with a try-lock, and
// answers kUndecided when the store is slow, down, answers an error, or no
// pooled connection is free. Only the background thread connects, resolves
// the host (again at every reconnect), authenticates and selects the
// database, once a second while the store is down. It writes the debugger
// messages "threadstore down\n" and "threadstore back\n" on each change,
// never per request, and renews the holders of running downloads.
//
// Nor does it trust the server: a reply past the reader's limits (a handful
// of elements, a few hundred bytes), or of a type or size none of our
// commands is answered with, is a fault that drops the connection, and a
// dropped connection is made again one reconnection period later, never at
// once. Stop ends the background thread's waits at once.
//
// Nothing here allocates per request; hiredis allocates its replies. The
// password is sent to the store and never written anywhere.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "store/store_url.h"

struct redisContext;

namespace kestrano::store {

constexpr uint32_t kStoreDefaultTimeoutMs = 50;
constexpr uint32_t kStoreDefaultLeaseSeconds = 60;
constexpr uint32_t kStoreMinLeaseSeconds = 5;
// The caller's hex MD5 of (server name, NUL, client key, NUL, URL key).
constexpr size_t kStoreKeyDigestLength = 32;
// PREFIX (at most 255 bytes) + the digest + NUL.
constexpr size_t kStoreKeyCapacity = kStoreUrlPartCapacity + kStoreKeyDigestLength;
// "machine:pid:random:counter".
constexpr size_t kStoreHolderIdCapacity = 112;
// Holders tracked at once by one process: the local table's slots
// (1500) with room to spare; past it an admission is kUndecided.
constexpr uint32_t kStoreMaxHolders = 1536;
constexpr uint32_t kStorePoolSize = 8;
// A download's holder is renewed for this long after its admission, as
// long as the local table keeps its slot.
constexpr uint32_t kStoreRenewForMs = 30 * 60 * 1000;

struct ThreadStoreConfig {
  StoreUrl url;
  uint32_t timeoutMs = kStoreDefaultTimeoutMs;         // at least 1
  char prefix[kStoreUrlPartCapacity] = "kestrano:";    // the key prefix
  uint32_t leaseSeconds = kStoreDefaultLeaseSeconds;   // raised to 5 when lower
};

enum class StoreVerdict {
  kAdmitted,   // the holder is in the store; call Release at the request's end
  kRefused,    // `threadcount` holders are already there
  kUndecided,  // fault, no free connection, or a full holder table: decide locally
};

// Names one entry of the store's holder table. Invalid (generation 0) when
// the request holds nothing in the store.
struct StoreHolder {
  uint32_t index = 0;
  uint32_t generation = 0;
  bool valid() const { return generation != 0; }
};

// Test-only timing: a lease and a renewal period in milliseconds instead of
// the configured seconds and the 30 minutes, and the reconnection period.
struct ThreadStoreTiming {
  uint32_t leaseMs = 0;      // 0: the configured lease
  uint32_t renewForMs = 0;   // 0: kStoreRenewForMs
  uint32_t reconnectMs = 0;  // 0: one second
};

class ThreadStore {
 public:
  // Copies the configuration; connects nothing. The object is large (the
  // holder table is inside it): allocate it once, at load.
  explicit ThreadStore(const ThreadStoreConfig& config);
  ~ThreadStore();  // Stop()s when still running
  ThreadStore(const ThreadStore&) = delete;
  ThreadStore& operator=(const ThreadStore&) = delete;

  // Starts Winsock (on Windows) and the background thread, which connects
  // the pool. Never waits for the store. False when the thread cannot start.
  bool Start();

  // Stops the background thread, then removes the holders still held in one
  // pipelined batch bounded by the timeout, and closes the pool. Call it
  // with no request inside Admit or Release.
  void Stop();

  // One admission, bounded by the timeout. `keyDigest` is the caller's 32
  // hex digits of MD5(server name, NUL, client key, NUL, URL key); the store
  // key is PREFIX + keyDigest. `*holder` is set whenever the store may hold
  // an entry for this request: on kAdmitted, and on a kUndecided whose
  // request had gone out when the reply was lost. The caller then calls
  // Release(*holder) at the end of the request in both cases. Thread-safe;
  // takes no lock of the caller's and holds none of its own across I/O.
  StoreVerdict Admit(const char* keyDigest, uint32_t threadcount, StoreHolder* holder);

  // Removes the holder from the store, bounded by the timeout. When that
  // fails (no free connection, no reply in time) the background thread
  // sends the removal again on its next passes, until it is done or the
  // holder's lease has run out, so a passing fault does not keep the client
  // counted for a whole lease. Clears `*holder` in every case. Thread-safe;
  // a stale or invalid holder is ignored.
  void Release(StoreHolder* holder);

  // One PING round trip on a pooled connection, bounded by the timeout: the
  // yardstick of the benchmarks (an admission should cost one such trip and
  // a release another). False on any fault or when no connection is free.
  bool Ping();

  // Test-only: set before Start().
  void SetTimingForTesting(const ThreadStoreTiming& timing);
  // Test-only: ends as a crashed process would, leaving every holder to its
  // lease (the thread stops, the pool closes, nothing is released).
  void AbandonForTesting();
  // Test-only: whether the background thread has the store up now.
  bool UpForTesting() const { return health_.load() == Health::kUp; }

 private:
  enum class Health { kUnknown, kUp, kDown };
  // kUnreleased: the request has ended but its removal has not reached the
  // store yet; the background thread sends it again.
  enum class EntryState : uint8_t { kFree, kAdmitting, kHeld, kUncertain, kReleasing, kUnreleased };

  struct Entry {
    EntryState state = EntryState::kFree;
    uint32_t generation = 0;
    int64_t admittedMs = 0;   // steady clock
    int64_t nextRenewMs = 0;  // steady clock
    int64_t goneByMs = 0;     // kUnreleased: the store has dropped it by then
    char key[kStoreKeyCapacity] = {};
    char holder[kStoreHolderIdCapacity] = {};
  };

  struct Connection {
    std::mutex busy;                 // held by whoever talks on `context`
    redisContext* context = nullptr; // guarded by `busy`
    std::atomic<bool> up{false};     // a hint, read without `busy`
  };

  // A connected pool entry, locked, or nullptr.
  Connection* TryTakeConnection();
  void Close(Connection* connection);           // with `busy` held
  void DropConnection(Connection* connection);  // with `busy` held: Close; made again a period later
  void Wake();  // the background thread, at once (a dropped connection, a removal to send again)
  void Run();
  void ConnectPass();
  bool ConnectOne(Connection* connection);
  void BackgroundPass(int64_t nowMs);
  void ReleaseAll(uint32_t budgetMs);
  void CloseAll();
  bool TakeEntry(uint32_t* index);
  void FreeEntry(uint32_t index);  // with tableLock_ held
  void SetHealth(Health health);

  const ThreadStoreConfig config_;
  uint32_t leaseMs_;
  uint32_t renewForMs_ = kStoreRenewForMs;
  uint32_t reconnectMs_ = 1000;
  char machineAndProcess_[kStoreHolderIdCapacity] = {};  // "machine:pid:random:"
  std::atomic<uint64_t> holderCounter_{0};

  std::mutex tableLock_;  // guards entries_ and nextEntryHint_
  Entry entries_[kStoreMaxHolders];
  uint32_t nextEntryHint_ = 0;
  uint32_t generationCounter_ = 0;

  // The background thread's batch: which entries, at which generation, and
  // whether each command is a removal sent again (or else a renewal).
  uint32_t batchIndex_[kStoreMaxHolders] = {};
  uint32_t batchGeneration_[kStoreMaxHolders] = {};
  bool batchRemoval_[kStoreMaxHolders] = {};

  Connection pool_[kStorePoolSize];
  std::atomic<uint32_t> poolCursor_{0};

  // The script's SHA-1 as the server reported it; written once by the
  // background thread before `haveSha_` is set.
  char sha_[41] = {};
  std::atomic<bool> haveSha_{false};

  std::atomic<Health> health_{Health::kUnknown};
  // Steady-clock time before which no dropped connection is made again: set
  // by the first drop after a pass, cleared (0) as the pass begins.
  std::atomic<int64_t> reconnectAfterMs_{0};
  // Set by Stop before it joins the thread: the thread's waits on the
  // server end at once rather than at their budget.
  std::atomic<bool> stopRequested_{false};
  // Why the last connection failed, for the event log; a fixed text. Only
  // the background thread writes and reads it.
  const char* downWhy_ = "not connected";
  std::mutex wakeLock_;  // guards stopping_ and wakeup_ for the condition
  std::condition_variable wake_;
  bool stopping_ = false;
  bool wakeup_ = false;
  std::thread thread_;
  bool started_ = false;
  bool socketsStarted_ = false;
};

}  // namespace kestrano::store
