// The connection limit shared by every worker process and server that points
// at one Redis server: a sorted set of holders per (server name, client,
// URL), scored by expiry in the store server's own time, changed only by one
// server-side script so that an admission is one atomic step.
//
// The store fails open and never hangs: a request's admission and release
// together are bounded by the configured timeout (poll()/WSAPoll() on
// non-blocking sockets); a request that finds no pooled connection free
// waits for one within that same timeout while the background thread
// grows the pool, up to `poolSize`. A request decided locally (kUndecided)
// is counted by its reason. Only the background thread connects: it
// resolves the host (or asks the sentinels for the primary) again at every
// reconnect, tries every address in turn, authenticates, checks that the
// server is a primary and not a cluster node, selects the database and
// loads the script. It writes "threadstore down\n" and "threadstore back\n"
// on each change, each followed by a line with the reason, never per
// request; it renews the holders of running downloads, sends the releases
// the requests hand it, and undoes admissions whose reply was lost.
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
#include <cstddef>
#include <cstdint>
#include <limits>
#include <thread>

#include "platform/platform.h"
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
constexpr uint32_t kStoreDefaultPoolSize = 32;
constexpr uint32_t kStoreMaxPoolSize = 1024;
// Releases handed to the background thread and not yet sent; past it a
// request sends its own, within what its admission left of the timeout.
constexpr uint32_t kStoreReleaseQueueSize = 512;
// A download's holder is renewed for this long after its admission, as
// long as the local table keeps its slot.
constexpr uint32_t kStoreRenewForMs = 30 * 60 * 1000;

struct ThreadStoreConfig {
  StoreUrl url;
  uint32_t timeoutMs = kStoreDefaultTimeoutMs;         // at least 1
  char prefix[kStoreUrlPartCapacity] = "kestrano:";    // the key prefix
  uint32_t leaseSeconds = kStoreDefaultLeaseSeconds;   // raised to 5 when lower
  uint32_t poolSize = kStoreDefaultPoolSize;           // 1..kStoreMaxPoolSize
};

// Why a request was decided locally.
enum class StoreReason : uint8_t {
  kStoreDown,      // no connection to a primary (see the "threadstore:" line)
  kTimeout,        // no reply within the timeout
  kPoolExhausted,  // every pooled connection busy for the whole timeout
  kReadOnly,       // READONLY: the server became a replica
  kMoved,          // MOVED or ASK: a cluster node
  kNoPerm,         // NOPERM: the ACL user may not run the script or use the key
  kOtherError,     // any other error reply, a full holder table, a bad key
};
constexpr size_t kStoreReasonCount = 7;
// "store down", "timeout", "pool exhausted", "READONLY", "MOVED/ASK",
// "NOPERM", "other error".
const char* StoreReasonName(StoreReason reason);

struct StoreCounts {
  uint64_t local[kStoreReasonCount] = {};
  uint64_t of(StoreReason r) const { return local[static_cast<size_t>(r)]; }
};
// "store down 0, timeout 2, ...": every reason with its count.
void FormatStoreCounts(const StoreCounts& counts, char* out, size_t capacity);

// Why the store is down, as the line after "threadstore down" says.
enum class StoreDownCause : uint8_t {
  kNone,
  kUnreachable,  // no connection, or no answer in time
  kAuth,         // AUTH refused
  kSelect,       // SELECT refused
  kReplica,      // ROLE is not master, or a READONLY reply
  kMoved,        // a MOVED or ASK reply
  kCluster,      // INFO says cluster_enabled:1
  kNoPerm,       // a command of the connection refused by the ACL
  kNoPrimary,    // no sentinel named a primary
  kError,        // another error reply while connecting
};
// The whole line, "threadstore: ...\n".
const char* StoreDownLine(StoreDownCause cause);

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
  uint32_t countsMs = 0;     // 0: a minute between two lines of counts
  uint32_t releaseLingerMs = 0;  // 0: one second of looking for releases after the last
};

// kestrano-try check --store: connects as the filter's background thread
// does, one step at a time, and reports each through `step` (its name, and
// what came of it; never the password). The script is loaded and run on a
// probe key under the prefix, which is removed again. True when every step
// passed; it stops at the first that failed. Not for the filter: it blocks
// for up to a second a step.
using StoreProbeStep = void (*)(void* context, const char* name, bool ok, const char* detail);
bool ProbeStore(const ThreadStoreConfig& config, StoreProbeStep step, void* context);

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

  // One admission, bounded by the timeout. Until the first connection after
  // Start has been made or has failed, it waits for that connection within
  // the same bound, so that a process just loaded does not admit alone what
  // the farm refuses. `keyDigest` is the caller's 32
  // hex digits of MD5(server name, NUL, client key, NUL, URL key); the store
  // key is PREFIX + keyDigest. `*holder` is set whenever the store may hold
  // an entry for this request: on kAdmitted, and on a kUndecided whose
  // request had gone out when the reply was lost. The caller then calls
  // Release(*holder) at the end of the request in both cases. Thread-safe;
  // takes no lock of the caller's and holds none of its own across I/O.
  StoreVerdict Admit(const char* keyDigest, uint32_t threadcount, StoreHolder* holder);

  // Hands the holder's removal to the background thread, which sends it
  // within a few milliseconds: while releases come, the thread looks for
  // them by itself; asleep with no look of its own, it is woken. It sends
  // it again on its next passes when that fails, until it is done or the
  // lease has run out. When kStoreReleaseQueueSize removals wait
  // already, the request sends its own within what its admission left of
  // the timeout. A holder whose admission reply was lost is removed by the
  // background thread alone, again and again until its lease has passed,
  // so that an admission the server ran late is undone. Clears `*holder`
  // in every case. Thread-safe; a stale or invalid holder is ignored.
  void Release(StoreHolder* holder);

  // The local decisions so far, by reason.
  StoreCounts Counts() const;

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
  // Test-only: the pooled connections open now.
  uint32_t PoolOpenForTesting();

 private:
  enum class Health { kUnknown, kUp, kDown };
  // kUnreleased: the request has ended but its removal has not reached the
  // store yet; the background thread sends it again.
  // kGhost: the admission's reply was lost; the background thread removes
  // it again and again until `goneByMs`.
  enum class EntryState : uint8_t { kFree, kAdmitting, kHeld, kGhost, kReleasing, kUnreleased };

  struct Entry {
    EntryState state = EntryState::kFree;
    uint32_t generation = 0;
    int64_t admittedMs = 0;   // steady clock
    int64_t nextRenewMs = 0;  // steady clock
    int64_t goneByMs = 0;     // kUnreleased, kGhost: the store has dropped it by then
    int64_t nextRemoveMs = 0; // kGhost: the next removal
    uint32_t admitCostMs = 0; // what the admission spent of the timeout
    bool renewing = false;    // a renewal of it is on its way
    bool queued = false;      // kUnreleased: counted in releasesQueued_
    char key[kStoreKeyCapacity] = {};
    char holder[kStoreHolderIdCapacity] = {};
  };

  // A pooled connection: the context, and the round of connections it
  // belongs to (a failover closes the older ones as they come back).
  struct Slot {
    redisContext* context = nullptr;  // guarded by poolLock_ while idle
    uint64_t round = 0;
  };

  // A connection for a request, waiting until `deadline`; -1 with the
  // reason when there is none.
  int TakeConnection(int64_t deadline, StoreReason* reason);
  // While the first connection since Start is being made: waits for it
  // until `deadline`. True when the store is up with its script.
  bool WaitFirstConnection(int64_t deadline);
  // The background thread's: an idle one, or a new one while the pool is
  // short, or one given back before `deadline`.
  int TakeConnectionForBackground(int64_t deadline);
  void GiveBack(int slot);
  // Closes it (abortively when a command on it was given up); the thread
  // replaces it one reconnection period after the first drop since its
  // last pass, never at once.
  void Drop(int slot, bool abortive);
  void CloseIdle();
  void Wake();  // the background thread, at once
  void RequestStop();
  void Run();
  void ConnectPass();
  // One new connection to the primary, added to the pool idle (or taken,
  // for the background thread). False with the cause.
  bool Grow(bool take, int* taken, StoreDownCause* cause);
  redisContext* Connect(bool rediscover, StoreDownCause* cause);
  redisContext* ConnectServer(const char* address, uint16_t port, StoreDownCause* cause);
  void BackgroundPass(int64_t nowMs);
  void ReleaseAll(uint32_t budgetMs);
  void CloseAll();
  bool TakeEntry(uint32_t* index);
  void FreeEntry(uint32_t index);  // with tableLock_ held
  void SetDown(StoreDownCause cause);
  void SetUp();
  bool SentinelPrimary(uint32_t index, char* ip, uint16_t* port);
  void CheckSentinels();
  void AnnouncePrimary();
  void Count(StoreReason reason) { counts_[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed); }
  void MaybeWriteCounts(int64_t nowMs);
  uint64_t UpOnlyCount() const;  // the local decisions counted while up

  const ThreadStoreConfig config_;
  uint32_t leaseMs_;
  uint32_t renewForMs_ = kStoreRenewForMs;
  uint32_t reconnectMs_ = 1000;
  char machineAndProcess_[kStoreHolderIdCapacity] = {};  // "machine:pid:random:"
  std::atomic<uint64_t> holderCounter_{0};

  platform::Lock tableLock_;  // guards entries_ and nextEntryHint_
  Entry entries_[kStoreMaxHolders];
  uint32_t nextEntryHint_ = 0;
  uint32_t generationCounter_ = 0;

  // The background thread's batch: which entries, at which generation, and
  // whether each command is a removal sent again (or else a renewal).
  uint32_t batchIndex_[kStoreMaxHolders] = {};
  uint32_t batchGeneration_[kStoreMaxHolders] = {};
  bool batchRemoval_[kStoreMaxHolders] = {};

  uint32_t poolSize_;
  platform::Lock poolLock_;  // guards the pool below
  platform::Condition poolFree_;
  Slot slots_[kStoreMaxPoolSize];
  uint32_t idle_[kStoreMaxPoolSize] = {};
  uint32_t idleCount_ = 0;
  uint32_t open_ = 0;     // connections made and not closed, idle or taken
  uint32_t waiting_ = 0;  // requests waiting for one
  uint64_t round_ = 1;
  uint32_t releasesQueued_ = 0;  // guarded by tableLock_

  // The primary the pool connects to while up (the background thread's).
  char primary_[64] = {};
  uint16_t primaryPort_ = 0;
  bool havePrimary_ = false;
  char announced_[160] = {};  // the last "a primary answers" line
  bool announcedOnce_ = false;

  std::atomic<uint64_t> counts_[kStoreReasonCount] = {};
  uint64_t countsWritten_ = 0;  // the background thread's: the decisions while up last written
  int64_t countsWrittenMs_ = 0;
  uint32_t countsMs_ = 60000;
  std::atomic<StoreDownCause> demote_{StoreDownCause::kNone};  // a request saw READONLY or MOVED
  StoreDownCause cause_ = StoreDownCause::kNone;  // the background thread's: the cause last written

  // The script's SHA-1 as the server reported it; written once by the
  // background thread before `haveSha_` is set.
  char sha_[41] = {};
  std::atomic<bool> haveSha_{false};

  std::atomic<Health> health_{Health::kUnknown};
  // Steady-clock time before which no connection is made while up after a
  // drop: set by the first drop after a pass, cleared (0) as the pass
  // begins. A server that answers garbage to every command is not stormed
  // with one new connection per request.
  std::atomic<int64_t> reconnectAfterMs_{0};
  // Set by Stop before it joins the thread: the thread's waits on the
  // server end at once rather than at their budget.
  std::atomic<bool> stopRequested_{false};
  platform::Lock wakeLock_;  // guards stopping_ and wakeup_ for the condition
  platform::Condition wake_;
  bool stopping_ = false;
  bool wakeup_ = false;
  // Set while the background thread sleeps until woken or its tick, with no
  // look of its own for releases: a release then wakes it.
  std::atomic<bool> sleepingUntilTold_{false};
  int64_t lastReleaseSeenMs_ = std::numeric_limits<int64_t>::min() / 2;  // the background thread's
  int64_t releaseLingerMs_;
  std::thread thread_;
  bool started_ = false;
  bool socketsStarted_ = false;
};

}  // namespace kestrano::store
