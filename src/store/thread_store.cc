#include "store/thread_store.h"

#include <hiredis/hiredis.h>
// net.h, unlike hiredis.h, has no C++ guard of its own.
extern "C" {
#include <hiredis/net.h>
}

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/bounded_text.h"
#include "platform/platform.h"

namespace kestrano::store {
namespace {

// The one script that changes a holder set. ARGV: mode ("admit" or
// "renew"), holder id, lease in milliseconds, threadcount (admit only).
// Expired holders go first, scored against the store server's clock, so
// that every web server agrees on the time; the key lives as long as its
// longest lease. A renewal adds the holder back when it is missing (a
// restarted or flushed store, an eviction): the download is still running.
constexpr char kScript[] =
    "local t = redis.call('TIME')\n"
    "local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)\n"
    "local key, holder, lease = KEYS[1], ARGV[2], tonumber(ARGV[3])\n"
    "if ARGV[1] ~= 'renew' then\n"
    "  redis.call('ZREMRANGEBYSCORE', key, '-inf', now)\n"
    "  if redis.call('ZCARD', key) >= tonumber(ARGV[4]) then return 0 end\n"
    "end\n"
    "redis.call('ZADD', key, now + lease, holder)\n"
    "if redis.call('PTTL', key) < lease then redis.call('PEXPIRE', key, lease) end\n"
    "return 1\n";

// The background thread's own bound for connecting and for its batches:
// never shorter than a request's, long enough for a server across a LAN.
constexpr uint32_t kBackgroundBudgetMs = 1000;
constexpr int64_t kTickMs = 100;
// While requests hand releases over, the background thread looks for new
// ones this often by itself, so that a request's end wakes no thread (a
// wake is a system call, and on a virtual machine an interrupt to another
// core, costing the request more than the rest of its end). It goes back to
// waking only when told, and to its tick, once no release has come for
// kReleaseLingerMs (releaseLingerMs_).
constexpr int64_t kReleaseLookMs = 2;
constexpr int64_t kReleaseLingerMs = 1000;

int64_t NowMs() { return platform::SteadyMilliseconds(); }

int RemainingMs(int64_t deadline) {
  int64_t left = deadline - NowMs();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left);
}

// What our replies need, and no more. Only ROLE and SENTINEL are answered
// with arrays, of a handful of elements (ROLE of a primary lists its
// replicas, each a short array: two levels below the reply); none is longer
// than a few hundred bytes (a SHA-1, a digit, OK, PONG, an address, an
// error's message, the few lines of INFO cluster). A server that sends past
// these is not a store we can use: the reply is a fault, the connection is
// dropped, and no huge announcement is ever allocated or waited for.
constexpr long long kReplyMaxElements = 8;
constexpr int kReplyMaxDepth = 2;
constexpr size_t kReplyMaxBytes = 512;
// ROLE of a primary with replicas: [role, offset, [[ip, port, offset], ...]].
constexpr int kRoleMaxDepth = 3;
constexpr size_t kRoleMaxBytes = 1024;

// The background thread waits in slices this long, so that Stop does not
// wait out a silent server's whole background budget.
constexpr int kStopSliceMs = 20;

// Waits for the socket by the deadline; with `stop`, in slices, giving up
// as soon as it is set.
bool WaitReady(redisContext* c, bool forWrite, int64_t deadline, const std::atomic<bool>* stop) {
  for (;;) {
    int left = RemainingMs(deadline);
    if (left == 0) return false;
    if (stop) {
      if (stop->load(std::memory_order_acquire)) return false;
      if (left > kStopSliceMs) left = kStopSliceMs;
    }
    platform::SocketWait waited = platform::WaitSocket(static_cast<uint64_t>(c->fd), forWrite, left);
    if (waited == platform::SocketWait::kReady) return true;
    if (waited == platform::SocketWait::kFailed || !stop) return false;
  }
}

// Sends what hiredis has buffered, by the deadline.
bool Flush(redisContext* c, int64_t deadline, const std::atomic<bool>* stop = nullptr) {
  for (;;) {
    int done = 0;
    if (redisBufferWrite(c, &done) != REDIS_OK) return false;
    if (done) return true;
    if (!WaitReady(c, true, deadline, stop)) return false;
  }
}

// What a command of ours may be answered with. An error reply (READONLY,
// NOSCRIPT, a refused AUTH, NOPERM) is an answer to every one of them.
enum class Expect {
  kOk,        // AUTH, SELECT: +OK
  kSha,       // SCRIPT LOAD: 40 hex digits
  kVerdict,   // the script: 0 or 1
  kCount,     // ZREM: 0 or 1
  kPong,      // PING
  kRole,      // ROLE: an array naming the role first
  kInfo,      // INFO cluster: a short text
  kSentinel,  // SENTINEL get-master-addr-by-name: [ip, port] or nil
};

bool IsHex40(const redisReply* reply) {
  if (reply->len != 40) return false;
  for (size_t i = 0; i < 40; ++i) {
    char ch = reply->str[i];
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) return false;
  }
  return true;
}

bool IsShortString(const redisReply* reply, size_t most) {
  return (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS) && reply->len > 0 &&
         reply->len <= most;
}

bool IsPort(const redisReply* reply) {
  if (reply->type != REDIS_REPLY_STRING || reply->len == 0 || reply->len > 5) return false;
  long port = 0;
  for (size_t i = 0; i < reply->len; ++i) {
    if (reply->str[i] < '0' || reply->str[i] > '9') return false;
    port = port * 10 + (reply->str[i] - '0');
  }
  return port > 0 && port <= 65535;
}

// ROLE: a primary's is [master, offset, [replica...]], each replica a short
// array of texts; any other role (a replica's, a sentinel's) is only
// told apart by its first element, and makes the store down.
bool FitsRole(const redisReply* reply) {
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements == 0) return false;
  const redisReply* role = reply->element[0];
  if (role->type != REDIS_REPLY_STRING || role->len == 0 || role->len > 16) return false;
  if (role->len != 6 || std::memcmp(role->str, "master", 6) != 0) {
    for (size_t i = 1; i < reply->elements; ++i) {
      if (reply->element[i]->type == REDIS_REPLY_ARRAY) return false;
    }
    return true;
  }
  if (reply->elements != 3 || reply->element[1]->type != REDIS_REPLY_INTEGER ||
      reply->element[2]->type != REDIS_REPLY_ARRAY)
    return false;
  const redisReply* replicas = reply->element[2];
  for (size_t i = 0; i < replicas->elements; ++i) {
    const redisReply* replica = replicas->element[i];
    if (replica->type != REDIS_REPLY_ARRAY) return false;
    for (size_t j = 0; j < replica->elements; ++j) {
      if (!IsShortString(replica->element[j], 64) && replica->element[j]->type != REDIS_REPLY_INTEGER) return false;
    }
  }
  return true;
}

bool Fits(const redisReply* reply, Expect expect) {
  if (reply->type == REDIS_REPLY_ERROR) return reply->len <= kReplyMaxBytes;
  switch (expect) {
    case Expect::kOk:
      return reply->type == REDIS_REPLY_STATUS && reply->len == 2 && std::memcmp(reply->str, "OK", 2) == 0;
    case Expect::kSha:
      return reply->type == REDIS_REPLY_STRING && IsHex40(reply);
    case Expect::kVerdict:
      return reply->type == REDIS_REPLY_INTEGER && (reply->integer == 0 || reply->integer == 1);
    case Expect::kCount:
      return reply->type == REDIS_REPLY_INTEGER && reply->integer >= 0 && reply->integer <= 1;
    case Expect::kPong:
      return reply->type == REDIS_REPLY_STATUS && reply->len == 4 && std::memcmp(reply->str, "PONG", 4) == 0;
    case Expect::kRole:
      return FitsRole(reply);
    case Expect::kInfo:
      return reply->type == REDIS_REPLY_STRING && reply->len <= kReplyMaxBytes;
    case Expect::kSentinel:
      if (reply->type == REDIS_REPLY_NIL) return true;
      return reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 &&
             IsShortString(reply->element[0], platform::kResolvedAddressCapacity - 1) &&
             reply->element[0]->type == REDIS_REPLY_STRING && IsPort(reply->element[1]);
  }
  return false;
}

// The next reply, by the deadline, when it is one `expect` allows; nullptr
// when none came in time, the connection failed, or the server sent what
// our commands are never answered with (a reply past the reader's limits,
// of another type or size, a push). The caller frees it. With `stop`, as
// for WaitReady.
redisReply* ReadReply(redisContext* c, int64_t deadline, Expect expect, const std::atomic<bool>* stop = nullptr) {
  const int maxDepth = expect == Expect::kRole ? kRoleMaxDepth : kReplyMaxDepth;
  const size_t maxBytes = expect == Expect::kRole ? kRoleMaxBytes : kReplyMaxBytes;
  for (;;) {
    void* got = nullptr;
    if (redisGetReplyFromReader(c, &got) != REDIS_OK) return nullptr;
    if (got) {
      redisReply* reply = static_cast<redisReply*>(got);
      if (Fits(reply, expect)) return reply;
      freeReplyObject(reply);
      return nullptr;
    }
    // No whole reply yet: what is buffered is all the one being read.
    const redisReader* r = c->reader;
    if (r->len - r->pos > maxBytes || r->ridx >= maxDepth) return nullptr;
    if (!WaitReady(c, false, deadline, stop)) return nullptr;
    if (redisBufferRead(c) != REDIS_OK) return nullptr;
  }
}

// True when the server has sent nothing beyond the replies asked for so far.
// Bytes past them would be taken for the answer to the next command.
bool NothingUnasked(const redisContext* c) { return c->reader->pos >= c->reader->len; }

bool IsNoScript(const redisReply* reply) {
  return reply->type == REDIS_REPLY_ERROR && reply->len >= 8 && std::memcmp(reply->str, "NOSCRIPT", 8) == 0;
}

bool ErrorStarts(const redisReply* reply, const char* word) {
  size_t n = std::strlen(word);
  return reply->type == REDIS_REPLY_ERROR && reply->len >= n && std::memcmp(reply->str, word, n) == 0;
}

bool IsMoved(const redisReply* reply) {
  return ErrorStarts(reply, "MOVED ") || ErrorStarts(reply, "ASK ") || ErrorStarts(reply, "CLUSTERDOWN");
}

// The reason an error reply to an admission gives.
StoreReason ReasonOfError(const redisReply* reply) {
  if (ErrorStarts(reply, "READONLY")) return StoreReason::kReadOnly;
  if (IsMoved(reply)) return StoreReason::kMoved;
  if (ErrorStarts(reply, "NOPERM")) return StoreReason::kNoPerm;
  return StoreReason::kOtherError;
}

// Closes a context; abortively when a command on it was given up, so that
// what the kernel still holds of it is dropped rather than delivered late.
void CloseContext(redisContext* c, bool abortive) {
  if (!c) return;
  if (abortive && c->fd != REDIS_INVALID_FD) platform::SetAbortiveClose(static_cast<uint64_t>(c->fd));
  redisFree(c);
}

int64_t BudgetEnd(uint32_t timeoutMs) { return NowMs() + (timeoutMs > kBackgroundBudgetMs ? timeoutMs : kBackgroundBudgetMs); }

// ZREM key holder into the connection's output buffer (hiredis copies it,
// so the texts may change once this returns).
bool AppendRemoval(redisContext* c, const char* key, const char* holder) {
  const char* argv[] = {"ZREM", key, holder};
  size_t len[] = {4, std::strlen(key), std::strlen(holder)};
  return redisAppendCommandArgv(c, 3, argv, len) == REDIS_OK;
}

// The script's arguments after the script (or its SHA) itself.
struct ScriptCall {
  const char* argv[8];
  size_t argvlen[8];
  char leaseText[16];
  char countText[16];
  int argc = 0;

  void Set(int i, const char* text) {
    argv[i] = text;
    argvlen[i] = std::strlen(text);
  }
  // EVALSHA sha 1 key mode holder lease [threadcount]
  ScriptCall(const char* head, const char* body, const char* key, const char* mode, const char* holder,
             uint32_t leaseMs, const uint32_t* threadcount) {
    std::snprintf(leaseText, sizeof leaseText, "%u", leaseMs);
    Set(0, head);
    Set(1, body);
    Set(2, "1");
    Set(3, key);
    Set(4, mode);
    Set(5, holder);
    Set(6, leaseText);
    argc = 7;
    if (threadcount) {
      std::snprintf(countText, sizeof countText, "%u", *threadcount);
      Set(7, countText);
      argc = 8;
    }
  }
  bool Append(redisContext* c) { return redisAppendCommandArgv(c, argc, argv, argvlen) == REDIS_OK; }
};


// Why OpenTcp made no connection: the probe reports it, the filter's own
// connections do not ask (they count the store down either way).
struct ConnectFailure {
  bool timedOut = false;  // no answer by the deadline
  int error = 0;          // the socket's error number otherwise, 0 when none is known
  char text[128] = {};    // the client library's own words, when it has any
};

// Opens a non-blocking connection to a numeric address by the deadline.
// With `stop`, the wait ends as soon as it is set. With `why`, a failure
// says what the socket knows of it.
redisContext* OpenTcp(const char* address, uint16_t port, int64_t deadline,
                      const std::atomic<bool>* stop = nullptr, ConnectFailure* why = nullptr) {
  redisOptions options = {};
  REDIS_OPTIONS_SET_TCP(&options, address, port);
  options.options = REDIS_OPT_NONBLOCK;
  redisContext* c = redisConnectWithOptions(&options);
  if (!c) {
    if (why) CopyText(why->text, "out of memory");
    return nullptr;
  }
  bool ok = !c->err;
  if (!ok && why) CopyText(why->text, c->errstr);
  if (ok) {
    c->reader->maxelements = kReplyMaxElements;
    // Past this much, a buffer left idle is given back, not kept.
    c->reader->maxbuf = kReplyMaxBytes;
    ok = WaitReady(c, true, deadline, stop);
    if (!ok && why) {
      // Out of time, or the socket reported its error without being
      // writable (WSAPoll does that for a refused connection).
      why->timedOut = RemainingMs(deadline) == 0;
      if (!why->timedOut && redisCheckSocketError(c) != REDIS_OK) {
        why->error = errno;
        CopyText(why->text, c->errstr);
      }
    }
  }
  if (ok) {
    int completed = 0;
    bool checked = redisCheckConnectDone(c, &completed) == REDIS_OK;
    int error = errno;  // the connection's own error when the check failed
    ok = checked && completed;
    if (!ok && why) {
      why->timedOut = checked;  // still connecting, though the wait said it was done
      why->error = checked ? 0 : error;
    }
    if (ok) {
      ok = redisSetTcpNoDelay(c) == REDIS_OK;
      if (!ok && why) CopyText(why->text, c->errstr);
    }
  }
  if (!ok) {
    CloseContext(c, true);
    return nullptr;
  }
  return c;
}

bool AppendArgs(redisContext* c, std::initializer_list<const char*> args) {
  const char* argv[8];
  size_t len[8];
  int n = 0;
  for (const char* a : args) {
    argv[n] = a;
    len[n] = std::strlen(a);
    ++n;
  }
  return redisAppendCommandArgv(c, n, argv, len) == REDIS_OK;
}

}  // namespace

const char* StoreReasonName(StoreReason reason) {
  switch (reason) {
    case StoreReason::kStoreDown: return "store down";
    case StoreReason::kTimeout: return "timeout";
    case StoreReason::kPoolExhausted: return "pool exhausted";
    case StoreReason::kReadOnly: return "READONLY";
    case StoreReason::kMoved: return "MOVED/ASK";
    case StoreReason::kNoPerm: return "NOPERM";
    case StoreReason::kOtherError: return "other error";
  }
  return "other error";
}

void FormatStoreCounts(const StoreCounts& counts, char* out, size_t capacity) {
  TextBuilder text(out, capacity);
  for (size_t i = 0; i < kStoreReasonCount; ++i) {
    char n[32];
    std::snprintf(n, sizeof n, " %llu", static_cast<unsigned long long>(counts.local[i]));
    if (i) text.Append(", ");
    text.Append(StoreReasonName(static_cast<StoreReason>(i)));
    text.Append(n);
  }
}

const char* StoreDownLine(StoreDownCause cause) {
  switch (cause) {
    case StoreDownCause::kNone:
    case StoreDownCause::kUnreachable: return "threadstore: no connection, or no answer in time\n";
    case StoreDownCause::kAuth: return "threadstore: AUTH refused, check the user and password\n";
    case StoreDownCause::kSelect: return "threadstore: SELECT refused, check the database number\n";
    case StoreDownCause::kReplica: return "threadstore: READONLY, the server is a replica\n";
    case StoreDownCause::kMoved: return "threadstore: MOVED/ASK, the server is a cluster node\n";
    case StoreDownCause::kCluster: return "threadstore: cluster mode is not supported\n";
    case StoreDownCause::kNoPerm: return "threadstore: NOPERM, the user may not run a command the filter needs\n";
    case StoreDownCause::kNoPrimary: return "threadstore: no sentinel names a primary that answers\n";
    case StoreDownCause::kError: return "threadstore: the server answered an error while connecting\n";
  }
  return "threadstore: no connection, or no answer in time\n";
}

ThreadStore::ThreadStore(const ThreadStoreConfig& config) : config_(config) {
  uint32_t seconds = config.leaseSeconds < kStoreMinLeaseSeconds ? kStoreMinLeaseSeconds : config.leaseSeconds;
  leaseMs_ = seconds * 1000;
  poolSize_ = config.poolSize < 1 ? 1 : (config.poolSize > kStoreMaxPoolSize ? kStoreMaxPoolSize : config.poolSize);
  releaseLingerMs_ = kReleaseLingerMs;
  tableLock_.Create();
  poolLock_.Create();
  poolFree_.Create();
  wakeLock_.Create();
  wake_.Create();
  char machine[64];
  platform::MachineName(machine, sizeof machine);
  std::snprintf(machineAndProcess_, sizeof machineAndProcess_, "%s:%u:%016llx:", machine, platform::ProcessId(),
                static_cast<unsigned long long>(platform::RandomBits()));
}

ThreadStore::~ThreadStore() {
  Stop();
  wake_.Destroy();
  wakeLock_.Destroy();
  poolFree_.Destroy();
  poolLock_.Destroy();
  tableLock_.Destroy();
}

void ThreadStore::SetTimingForTesting(const ThreadStoreTiming& timing) {
  if (timing.leaseMs) leaseMs_ = timing.leaseMs;
  if (timing.renewForMs) renewForMs_ = timing.renewForMs;
  if (timing.reconnectMs) reconnectMs_ = timing.reconnectMs;
  if (timing.countsMs) countsMs_ = timing.countsMs;
  if (timing.releaseLingerMs) releaseLingerMs_ = timing.releaseLingerMs;
}

bool ThreadStore::Start() {
  if (started_) return true;
  socketsStarted_ = platform::StartSockets();
  {
    platform::LockHold hold(wakeLock_);
    stopping_ = false;
    wakeup_ = false;
  }
  stopRequested_.store(false, std::memory_order_release);
  reconnectAfterMs_.store(0, std::memory_order_relaxed);
  try {
    thread_ = std::thread(&ThreadStore::Run, this);
  } catch (...) {
    if (socketsStarted_) platform::StopSockets();
    socketsStarted_ = false;
    return false;
  }
  started_ = true;
  return true;
}

void ThreadStore::Stop() {
  if (!started_) return;
  {
    platform::LockHold hold(wakeLock_);
    stopping_ = true;
  }
  RequestStop();
  wake_.NotifyAll();
  thread_.join();
  ReleaseAll(config_.timeoutMs);
  CloseAll();
  if (socketsStarted_) platform::StopSockets();
  socketsStarted_ = false;
  started_ = false;
}

void ThreadStore::AbandonForTesting() {
  if (!started_) return;
  {
    platform::LockHold hold(wakeLock_);
    stopping_ = true;
  }
  RequestStop();
  wake_.NotifyAll();
  thread_.join();
  CloseAll();
  {
    platform::LockHold hold(tableLock_);
    for (uint32_t i = 0; i < kStoreMaxHolders; ++i) FreeEntry(i);
  }
  if (socketsStarted_) platform::StopSockets();
  socketsStarted_ = false;
  started_ = false;
}

// The thread's waits on the server, and on the pool, end at once.
void ThreadStore::RequestStop() {
  {
    platform::LockHold hold(poolLock_);
    stopRequested_.store(true, std::memory_order_release);
  }
  poolFree_.NotifyAll();
}

StoreCounts ThreadStore::Counts() const {
  StoreCounts out;
  for (size_t i = 0; i < kStoreReasonCount; ++i) out.local[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

uint32_t ThreadStore::PoolOpenForTesting() {
  platform::LockHold hold(poolLock_);
  return open_;
}

// ------------------------------------------------------------ holder table

bool ThreadStore::TakeEntry(uint32_t* index) {
  platform::LockHold hold(tableLock_);
  for (uint32_t n = 0; n < kStoreMaxHolders; ++n) {
    uint32_t i = (nextEntryHint_ + n) % kStoreMaxHolders;
    if (entries_[i].state != EntryState::kFree) continue;
    nextEntryHint_ = (i + 1) % kStoreMaxHolders;
    Entry& e = entries_[i];
    e.state = EntryState::kAdmitting;
    if (++generationCounter_ == 0) generationCounter_ = 1;
    e.generation = generationCounter_;
    e.renewing = false;
    e.queued = false;
    *index = i;
    return true;
  }
  return false;
}

void ThreadStore::FreeEntry(uint32_t index) {
  Entry& e = entries_[index];
  if (e.queued && releasesQueued_ > 0) --releasesQueued_;
  e.queued = false;
  e.renewing = false;
  e.state = EntryState::kFree;
  e.generation = 0;
}

// ------------------------------------------------------------ the pool

int ThreadStore::TakeConnection(int64_t deadline, StoreReason* reason) {
  platform::LockHold hold(poolLock_);
  if (health_.load(std::memory_order_acquire) == Health::kUp && idleCount_ > 0)
    return static_cast<int>(idle_[--idleCount_]);
  // Counted before the thread is woken, so that it sees the pool short.
  ++waiting_;
  bool asked = false;
  int got = -1;
  for (;;) {
    if (health_.load(std::memory_order_acquire) != Health::kUp) {
      *reason = StoreReason::kStoreDown;
      break;
    }
    if (idleCount_ > 0) {
      got = static_cast<int>(idle_[--idleCount_]);
      break;
    }
    // Every connection was dropped and none is made again before the
    // deadline: nothing can come to wait for. Whether the store is down is
    // found out by the paced reconnection; until then it counts as down.
    int64_t after = reconnectAfterMs_.load(std::memory_order_relaxed);
    if (open_ == 0 && after != 0 && after >= deadline) {
      *reason = StoreReason::kStoreDown;
      break;
    }
    if (!asked && open_ < poolSize_) {
      // The background thread makes one more; it is woken without the
      // pool's lock held.
      asked = true;
      poolLock_.Leave();
      Wake();
      poolLock_.Enter();
      continue;
    }
    if (!poolFree_.WaitUntil(poolLock_, deadline) && idleCount_ == 0) {
      *reason = StoreReason::kPoolExhausted;
      break;
    }
  }
  --waiting_;
  return got;
}

bool ThreadStore::WaitFirstConnection(int64_t deadline) {
  const auto ready = [this] {
    return health_.load(std::memory_order_acquire) == Health::kUp && haveSha_.load(std::memory_order_acquire);
  };
  // A store that is down is asked by every request: no lock for it.
  if (health_.load(std::memory_order_acquire) != Health::kUnknown) return ready();
  platform::LockHold hold(poolLock_);
  // SetUp and SetDown take the pool's lock between the change of health and
  // their notification, so the change cannot fall between this test and the
  // wait.
  while (health_.load(std::memory_order_acquire) == Health::kUnknown) {
    if (!poolFree_.WaitUntil(poolLock_, deadline)) break;
  }
  return ready();
}

int ThreadStore::TakeConnectionForBackground(int64_t deadline) {
  for (;;) {
    {
      platform::LockHold hold(poolLock_);
      if (health_.load(std::memory_order_acquire) != Health::kUp) return -1;
      if (idleCount_ > 0) return static_cast<int>(idle_[--idleCount_]);
      // After a drop, a new connection waits for its period like any other;
      // with none open there is nothing to wait for until then.
      bool paced = NowMs() < reconnectAfterMs_.load(std::memory_order_relaxed);
      if (paced && open_ == 0) return -1;
      if (open_ >= poolSize_ || paced) {
        bool woken = true;
        while (woken && idleCount_ == 0 && !stopRequested_.load()) woken = poolFree_.WaitUntil(poolLock_, deadline);
        if (idleCount_ == 0) return -1;
        return static_cast<int>(idle_[--idleCount_]);
      }
    }
    int taken = -1;
    StoreDownCause cause = StoreDownCause::kNone;
    if (Grow(true, &taken, &cause)) return taken;
    // Cut short by Stop: says nothing of the store.
    if (!stopRequested_.load(std::memory_order_acquire)) SetDown(cause);
    return -1;
  }
}

void ThreadStore::GiveBack(int slot) {
  {
    platform::LockHold hold(poolLock_);
    Slot& s = slots_[slot];
    if (s.round == round_) {
      idle_[idleCount_++] = static_cast<uint32_t>(slot);
    } else {
      // From before a failover: it may still reach the old primary.
      CloseContext(s.context, false);
      s.context = nullptr;
      --open_;
      Wake();
    }
  }
  poolFree_.NotifyOne();
}

void ThreadStore::Drop(int slot, bool abortive) {
  redisContext* c;
  {
    platform::LockHold hold(poolLock_);
    c = slots_[slot].context;
    slots_[slot].context = nullptr;
    --open_;
  }
  CloseContext(c, abortive);
  // A reply may still be on its way, or the server answered what none of
  // our commands is answered with: the connection is made again at the pace
  // of a store that is down, never at once, so that a server that answers
  // garbage (or too late) to every command is not stormed with connections.
  // The period runs from the first drop since the last pass; later drops do
  // not put it off, or a store that stopped answering would be found down
  // only once every connection had timed out.
  {
    platform::LockHold hold(poolLock_);
    int64_t unarmed = 0;
    reconnectAfterMs_.compare_exchange_strong(unarmed, NowMs() + reconnectMs_, std::memory_order_relaxed);
  }
  poolFree_.NotifyAll();  // the waiting requests see that none will come
  Wake();
}

void ThreadStore::CloseIdle() {
  platform::LockHold hold(poolLock_);
  while (idleCount_ > 0) {
    Slot& s = slots_[idle_[--idleCount_]];
    CloseContext(s.context, false);
    s.context = nullptr;
    --open_;
  }
}

void ThreadStore::CloseAll() {
  // Called with no request inside: every connection is idle.
  CloseIdle();
}

void ThreadStore::Wake() {
  {
    platform::LockHold hold(wakeLock_);
    if (wakeup_) return;
    wakeup_ = true;
  }
  wake_.NotifyAll();
}

void ThreadStore::SetDown(StoreDownCause cause) {
  if (cause == StoreDownCause::kNone) cause = StoreDownCause::kUnreachable;
  Health was = health_.exchange(Health::kDown);
  {
    platform::LockHold hold(poolLock_);
    ++round_;  // the taken connections close as they come back
  }
  havePrimary_ = false;
  CloseIdle();
  poolFree_.NotifyAll();  // waiting requests see the store down
  if (was != Health::kDown) {
    // The requests decided locally just before (the ones whose connection
    // was dropped) are of this outage: the down line tells them.
    countsWritten_ = UpOnlyCount();
    platform::DebugOutput("threadstore down\n");
    platform::DebugOutput(StoreDownLine(cause));
    // The event log names the server and why, never the password.
    const char* line = StoreDownLine(cause);
    const char* why = line + std::strlen("threadstore: ");
    char text[kStoreUrlPartCapacity + 160];
    if (config_.url.sentinel) {
      std::snprintf(text, sizeof text, "the primary of %s: %.*s", config_.url.masterName,
                    static_cast<int>(std::strlen(why) - 1), why);
    } else {
      std::snprintf(text, sizeof text, "%s:%u: %.*s", config_.url.host, static_cast<unsigned>(config_.url.port),
                    static_cast<int>(std::strlen(why) - 1), why);
    }
    platform::ReportAdminEvent(platform::AdminEvent::kStoreDown, text);
  } else if (cause != cause_) {
    platform::DebugOutput(StoreDownLine(cause));
  }
  cause_ = cause;
}

void ThreadStore::SetUp() {
  Health was = health_.exchange(Health::kUp);
  if (was == Health::kUnknown) {
    // The requests that wait for the first connection go on with it.
    { platform::LockHold hold(poolLock_); }
    poolFree_.NotifyAll();
  }
  if (was == Health::kDown) {
    platform::DebugOutput("threadstore back\n");
    announced_[0] = '\0';  // said again after "back"
  }
  AnnouncePrimary();
  if (was == Health::kDown) {
    char text[kStoreUrlPartCapacity + 16];
    std::snprintf(text, sizeof text, "%s:%u", primary_, static_cast<unsigned>(primaryPort_));
    platform::ReportAdminEvent(platform::AdminEvent::kStoreBack, text);
  }
  cause_ = StoreDownCause::kNone;
}

// After "threadstore back", and whenever a failover moved the pool to
// another primary without the store ever being down.
void ThreadStore::AnnouncePrimary() {
  if (!havePrimary_) return;
  char line[160];
  std::snprintf(line, sizeof line, "threadstore: a primary answers at %s%s%s:%u\n",
                std::strchr(primary_, ':') ? "[" : "", primary_, std::strchr(primary_, ':') ? "]" : "",
                primaryPort_);
  if (std::strcmp(line, announced_) == 0) return;
  bool first = health_.load() == Health::kUp && announced_[0] == '\0' && !announcedOnce_;
  CopyText(announced_, sizeof announced_, line);
  announcedOnce_ = true;
  // The first connection of all is no news.
  if (!first) platform::DebugOutput(line);
}

// While the store is up and requests are still decided locally (a slow
// store, a short pool, NOPERM on the key), a line with the counts, at most
// once per period.
uint64_t ThreadStore::UpOnlyCount() const {
  StoreCounts counts = Counts();
  uint64_t upOnly = 0;
  for (size_t i = 0; i < kStoreReasonCount; ++i) upOnly += counts.local[i];
  return upOnly - counts.of(StoreReason::kStoreDown);
}

void ThreadStore::MaybeWriteCounts(int64_t nowMs) {
  if (health_.load() != Health::kUp) return;
  // A connection was dropped: whether the store is still up is known only
  // once the paced reconnection has been tried.
  if (reconnectAfterMs_.load(std::memory_order_relaxed) != 0) return;
  StoreCounts counts = Counts();
  // Decisions made while it was down were told by the down line.
  uint64_t upOnly = UpOnlyCount();
  if (upOnly == countsWritten_) return;
  if (countsWrittenMs_ != 0 && nowMs - countsWrittenMs_ < countsMs_) return;
  countsWritten_ = upOnly;
  countsWrittenMs_ = nowMs;
  char text[256];
  FormatStoreCounts(counts, text, sizeof text);
  char line[300];
  std::snprintf(line, sizeof line, "threadstore: decided locally: %s\n", text);
  platform::DebugOutput(line);
}

// One connection, ready for requests: through the sentinels or the host's
// every address when `rediscover` (a reconnection), else to the primary
// the pool has.
redisContext* ThreadStore::Connect(bool rediscover, StoreDownCause* cause) {
  *cause = StoreDownCause::kUnreachable;
  if (!rediscover && havePrimary_) {
    redisContext* c = ConnectServer(primary_, primaryPort_, cause);
    if (c) return c;
    // Silent: the store is down, and the reconnection looks anew. A server
    // that answered as no primary is looked past at once.
    if (*cause == StoreDownCause::kUnreachable) return nullptr;
  }
  havePrimary_ = false;
  char addresses[8][platform::kResolvedAddressCapacity];
  if (!config_.url.sentinel) {
    uint32_t n = platform::ResolveAddresses(config_.url.host, addresses, 8);
    StoreDownCause worst = StoreDownCause::kUnreachable;
    for (uint32_t i = 0; i < n; ++i) {
      redisContext* c = ConnectServer(addresses[i], config_.url.port, cause);
      if (c) {
        CopyText(primary_, sizeof primary_, addresses[i]);
        primaryPort_ = config_.url.port;
        havePrimary_ = true;
        return c;
      }
      // A server that answered tells more than one that did not.
      if (*cause != StoreDownCause::kUnreachable) worst = *cause;
    }
    *cause = worst;
    return nullptr;
  }
  StoreDownCause worst = StoreDownCause::kNoPrimary;
  for (uint32_t i = 0; i < config_.url.sentinelCount; ++i) {
    char ip[platform::kResolvedAddressCapacity];
    uint16_t port = 0;
    if (!SentinelPrimary(i, ip, &port)) continue;
    redisContext* c = ConnectServer(ip, port, cause);
    if (c) {
      CopyText(primary_, sizeof primary_, ip);
      primaryPort_ = port;
      havePrimary_ = true;
      return c;
    }
    // This sentinel's answer did not work: ask the next one.
    if (*cause != StoreDownCause::kUnreachable) worst = *cause;
  }
  *cause = worst;
  return nullptr;
}

// The primary sentinel `index` names, through the first of its addresses
// that answers.
bool ThreadStore::SentinelPrimary(uint32_t index, char* ip, uint16_t* port) {
  const StoreEndpoint& sentinel = config_.url.sentinels[index];
  char addresses[8][platform::kResolvedAddressCapacity];
  uint32_t n = platform::ResolveAddresses(sentinel.host, addresses, 8);
  for (uint32_t i = 0; i < n; ++i) {
    int64_t deadline = BudgetEnd(config_.timeoutMs);
    redisContext* q = OpenTcp(addresses[i], sentinel.port, deadline, &stopRequested_);
    if (!q) continue;
    ip[0] = '\0';
    *port = 0;
    redisReply* reply = nullptr;
    if (AppendArgs(q, {"SENTINEL", "get-master-addr-by-name", config_.url.masterName}) &&
        Flush(q, deadline, &stopRequested_))
      reply = ReadReply(q, deadline, Expect::kSentinel, &stopRequested_);
    // An answer with more behind it is no answer.
    if (reply && !NothingUnasked(q)) {
      freeReplyObject(reply);
      reply = nullptr;
    }
    if (reply && reply->type == REDIS_REPLY_ARRAY) {
      CopyText(ip, platform::kResolvedAddressCapacity, reply->element[0]->str, reply->element[0]->len);
      *port = static_cast<uint16_t>(std::atoi(reply->element[1]->str));
    }
    // Only a nil (or an error) says it knows no primary of that name.
    bool answered = reply != nullptr;
    if (reply) freeReplyObject(reply);
    CloseContext(q, !answered);
    if (ip[0] && *port != 0) return true;
    if (answered) return false;  // it knows no primary of that name
  }
  return false;
}

// While up through sentinels, once per period: when they name another
// primary, the pool moves to it (the old one may still take writes for a
// while before it learns it is a replica).
void ThreadStore::CheckSentinels() {
  if (!config_.url.sentinel || health_.load() != Health::kUp || !havePrimary_) return;
  char ip[platform::kResolvedAddressCapacity];
  uint16_t port = 0;
  bool named = false;
  for (uint32_t i = 0; i < config_.url.sentinelCount && !named; ++i) named = SentinelPrimary(i, ip, &port);
  if (!named || (port == primaryPort_ && std::strcmp(ip, primary_) == 0)) return;
  {
    platform::LockHold hold(poolLock_);
    ++round_;  // the taken connections close as they come back
  }
  havePrimary_ = false;
  CloseIdle();
}

// Connects to one address: AUTH, ROLE, INFO cluster, SELECT and the
// script's load in one pipeline within the background budget. Every reply
// is read even after a refusal, so that none is mistaken for a later one.
redisContext* ThreadStore::ConnectServer(const char* address, uint16_t port, StoreDownCause* cause) {
  *cause = StoreDownCause::kUnreachable;
  int64_t deadline = BudgetEnd(config_.timeoutMs);
  redisContext* c = OpenTcp(address, port, deadline, &stopRequested_);
  if (!c) return nullptr;
  bool ok = true;
  enum Step { kAuthStep, kRoleStep, kInfoStep, kSelectStep, kLoadStep };
  Step steps[5];
  int expected = 0;
  if (config_.url.hasPassword) {
    ok = config_.url.user[0] ? AppendArgs(c, {"AUTH", config_.url.user, config_.url.password})
                             : AppendArgs(c, {"AUTH", config_.url.password});
    steps[expected++] = kAuthStep;
  }
  ok = ok && AppendArgs(c, {"ROLE"});
  steps[expected++] = kRoleStep;
  ok = ok && AppendArgs(c, {"INFO", "cluster"});
  steps[expected++] = kInfoStep;
  char db[16];
  std::snprintf(db, sizeof db, "%u", config_.url.db);
  if (config_.url.db != 0) {
    ok = ok && AppendArgs(c, {"SELECT", db});
    steps[expected++] = kSelectStep;
  }
  if (ok) {
    const char* argv[] = {"SCRIPT", "LOAD", kScript};
    size_t len[] = {6, 4, sizeof kScript - 1};
    ok = redisAppendCommandArgv(c, 3, argv, len) == REDIS_OK;
  }
  steps[expected++] = kLoadStep;
  if (ok) ok = Flush(c, deadline, &stopRequested_);
  StoreDownCause found = StoreDownCause::kNone;
  const auto note = [&found](StoreDownCause why) {
    if (found == StoreDownCause::kNone) found = why;
  };
  char sha[41] = {};
  static constexpr Expect kExpects[] = {Expect::kOk, Expect::kRole, Expect::kInfo, Expect::kOk, Expect::kSha};
  for (int i = 0; ok && i < expected; ++i) {
    Step step = steps[i];
    // None in time, or one none of our commands is answered with: the
    // store is unreachable as far as we can tell.
    redisReply* reply = ReadReply(c, deadline, kExpects[step], &stopRequested_);
    if (!reply) {
      ok = false;
      break;
    }
    if (step == kAuthStep && reply->type == REDIS_REPLY_ERROR) {
      note(StoreDownCause::kAuth);
    } else if (ErrorStarts(reply, "NOPERM")) {
      note(StoreDownCause::kNoPerm);
    } else if (reply->type == REDIS_REPLY_ERROR && step != kSelectStep) {
      note(IsMoved(reply) ? StoreDownCause::kMoved : StoreDownCause::kError);
    } else if (step == kRoleStep) {
      bool master = reply->type == REDIS_REPLY_ARRAY && reply->elements > 0 &&
                    reply->element[0]->type == REDIS_REPLY_STRING && reply->element[0]->len == 6 &&
                    std::memcmp(reply->element[0]->str, "master", 6) == 0;
      if (!master) note(StoreDownCause::kReplica);
    } else if (step == kInfoStep) {
      // A cluster node says so here before SELECT or a key can fail.
      if (reply->type == REDIS_REPLY_STRING && reply->str && std::strstr(reply->str, "cluster_enabled:1"))
        found = found == StoreDownCause::kAuth ? found : StoreDownCause::kCluster;
    } else if (step == kSelectStep && reply->type == REDIS_REPLY_ERROR) {
      note(StoreDownCause::kSelect);
    } else if (step == kLoadStep) {
      std::memcpy(sha, reply->str, 40);
    }
    freeReplyObject(reply);
  }
  // Bytes past the replies asked for would be taken for the next answer.
  if (ok && !NothingUnasked(c)) ok = false;
  if (!ok || found != StoreDownCause::kNone) {
    *cause = ok ? found : StoreDownCause::kUnreachable;
    CloseContext(c, !ok);
    return nullptr;
  }
  if (!haveSha_.load(std::memory_order_acquire)) {
    std::memcpy(sha_, sha, 41);
    haveSha_.store(true, std::memory_order_release);
  }
  *cause = StoreDownCause::kNone;
  return c;
}

bool ThreadStore::Grow(bool take, int* taken, StoreDownCause* cause) {
  bool rediscover = health_.load() != Health::kUp;
  redisContext* c = Connect(rediscover, cause);
  if (!c) return false;
  if (!rediscover) AnnouncePrimary();
  platform::LockHold hold(poolLock_);
  for (uint32_t i = 0; i < kStoreMaxPoolSize; ++i) {
    Slot& s = slots_[i];
    if (s.context) continue;
    s.context = c;
    s.round = round_;
    ++open_;
    if (take) {
      *taken = static_cast<int>(i);
    } else {
      idle_[idleCount_++] = i;
      poolFree_.NotifyOne();
    }
    return true;
  }
  CloseContext(c, false);
  return false;
}

// ------------------------------------------------------------ background

void ThreadStore::Run() {
  int64_t nextConnect = 0;
  int64_t nextSentinelCheck = NowMs() + reconnectMs_;
  int64_t lastDemoted = 0;
  for (;;) {
    StoreDownCause demoted = demote_.exchange(StoreDownCause::kNone);
    if (demoted != StoreDownCause::kNone && health_.load() == Health::kUp) {
      SetDown(demoted);
      // The new primary is looked for at once, so that a failover is
      // followed quickly; but at most once a period, or a server that calls
      // itself a primary and answers READONLY to every write would be
      // stormed with a new connection for every request.
      int64_t at = NowMs();
      nextConnect = lastDemoted != 0 && at - lastDemoted < reconnectMs_ ? lastDemoted + reconnectMs_ : 0;
      lastDemoted = at;
    }
    int64_t now = NowMs();
    if (config_.url.sentinel && now >= nextSentinelCheck) {
      CheckSentinels();
      nextSentinelCheck = NowMs() + reconnectMs_;
    }
    int64_t reconnectAfter = reconnectAfterMs_.load(std::memory_order_relaxed);
    if (now >= nextConnect && now >= reconnectAfter) {
      // Drops from here on wait for a period of their own.
      if (reconnectAfter != 0) reconnectAfterMs_.store(0, std::memory_order_relaxed);
      ConnectPass();
      // While down, once per period; while up, a dropped connection is
      // replaced one period after it was dropped.
      nextConnect = health_.load() == Health::kDown ? NowMs() + reconnectMs_ : 0;
    }
    BackgroundPass(NowMs());
    MaybeWriteCounts(NowMs());
    // Releases came lately: the next look comes by itself, soon. Otherwise
    // the thread sleeps until told, and says so first.
    const int64_t passedMs = NowMs();
    const bool looking = passedMs - lastReleaseSeenMs_ < releaseLingerMs_;
    if (!looking) sleepingUntilTold_.store(true);
    bool queued = false;
    {
      platform::LockHold table(tableLock_);
      queued = releasesQueued_ > 0;
    }
    if (queued) lastReleaseSeenMs_ = passedMs;
    platform::LockHold hold(wakeLock_);
    if (stopping_) return;
    int64_t wait = kTickMs;
    if (looking || queued) wait = kReleaseLookMs;
    int64_t connectAt = nextConnect > reconnectAfterMs_.load(std::memory_order_relaxed)
                            ? nextConnect
                            : reconnectAfterMs_.load(std::memory_order_relaxed);
    if (connectAt > 0) {
      int64_t untilConnect = connectAt - NowMs();
      if (untilConnect < wait) wait = untilConnect < 0 ? 0 : untilConnect;
    }
    if (demote_.load() != StoreDownCause::kNone) wait = 0;  // the batch saw READONLY or MOVED
    int64_t until = NowMs() + wait;
    while (!stopping_ && !wakeup_ && wake_.WaitUntil(wakeLock_, until)) {
    }
    sleepingUntilTold_.store(false);
    if (stopping_) return;
    wakeup_ = false;
  }
}

// Down: one connection, through discovery. Up: as many more as requests
// wait for, up to the pool's size, and one at least.
void ThreadStore::ConnectPass() {
  for (;;) {
    {
      platform::LockHold hold(wakeLock_);
      if (stopping_) return;
    }
    bool up = health_.load() == Health::kUp;
    if (up) {
      platform::LockHold hold(poolLock_);
      bool short_ = open_ == 0 || (idleCount_ == 0 && !havePrimary_) || (waiting_ > idleCount_ && open_ < poolSize_);
      if (!short_) return;
    }
    StoreDownCause cause = StoreDownCause::kNone;
    int unused = -1;
    if (!Grow(false, &unused, &cause)) {
      // Cut short by Stop: says nothing of the store.
      if (stopRequested_.load(std::memory_order_acquire)) return;
      SetDown(cause);
      return;
    }
    if (!up) SetUp();
  }
}

// One pipeline of the background thread's work: the renewals of the holders
// due for one (each about every third of the lease, for `renewForMs_` after
// its admission), the releases the requests handed over, and the removals
// of holders whose admission reply was lost. Removals whose lease has run
// out are forgotten instead. What a failed batch did not finish is tried
// again on the next tick.
void ThreadStore::BackgroundPass(int64_t nowMs) {
  const bool renewing = haveSha_.load(std::memory_order_acquire);
  const uint32_t ghostPeriod = leaseMs_ / 4 < 1000 ? leaseMs_ / 4 : 1000;
  const auto renewalDue = [&](const Entry& e) {
    return renewing && e.state == EntryState::kHeld && nowMs >= e.nextRenewMs && nowMs - e.admittedMs < renewForMs_;
  };
  const auto removalDue = [&](const Entry& e) {
    return e.state == EntryState::kUnreleased || (e.state == EntryState::kGhost && nowMs >= e.nextRemoveMs);
  };
  {
    platform::LockHold hold(tableLock_);
    bool due = false;
    for (uint32_t i = 0; i < kStoreMaxHolders; ++i) {
      Entry& e = entries_[i];
      if ((e.state == EntryState::kUnreleased || e.state == EntryState::kGhost) && nowMs >= e.goneByMs) {
        FreeEntry(i);
      } else if (removalDue(e) || renewalDue(e)) {
        due = true;
      }
    }
    if (!due) return;
  }
  int slot = TakeConnectionForBackground(BudgetEnd(config_.timeoutMs));
  if (slot < 0) return;
  redisContext* c = slots_[slot].context;
  uint32_t count = 0;
  bool ok = true;
  {
    platform::LockHold hold(tableLock_);
    for (uint32_t i = 0; i < kStoreMaxHolders && ok; ++i) {
      Entry& e = entries_[i];
      // hiredis copies each command into its buffer here, so the entry may
      // change as soon as the lock is given back.
      if (renewalDue(e)) {
        ScriptCall call("EVALSHA", sha_, e.key, "renew", e.holder, leaseMs_, nullptr);
        ok = call.Append(c);
        if (ok) e.nextRenewMs = nowMs + leaseMs_ / 3;
        e.renewing = ok;
        batchRemoval_[count] = false;
      } else if (removalDue(e)) {
        ok = AppendRemoval(c, e.key, e.holder);
        if (e.state == EntryState::kGhost) e.nextRemoveMs = nowMs + ghostPeriod;
        batchRemoval_[count] = true;
      } else {
        continue;
      }
      if (!ok) break;
      batchIndex_[count] = i;
      batchGeneration_[count] = e.generation;
      ++count;
    }
  }
  int64_t deadline = BudgetEnd(config_.timeoutMs);
  if (ok) ok = Flush(c, deadline, &stopRequested_);
  bool reload = false;
  StoreDownCause demoted = StoreDownCause::kNone;
  uint32_t answered = 0;
  for (; ok && answered < count; ++answered) {
    Expect expect = batchRemoval_[answered] ? Expect::kCount : Expect::kVerdict;
    redisReply* reply = ReadReply(c, deadline, expect, &stopRequested_);
    if (!reply) {
      ok = false;
      break;
    }
    if (ErrorStarts(reply, "READONLY")) demoted = StoreDownCause::kReplica;
    if (IsMoved(reply)) demoted = StoreDownCause::kMoved;
    bool failed = reply->type == REDIS_REPLY_ERROR;
    if (!batchRemoval_[answered] && (failed || IsNoScript(reply))) {
      // The script cache was flushed (or the write refused): load it again
      // and retry soon.
      reload = reload || IsNoScript(reply);
      platform::LockHold hold(tableLock_);
      Entry& e = entries_[batchIndex_[answered]];
      if (e.generation == batchGeneration_[answered]) e.nextRenewMs = nowMs;
    }
    if (batchRemoval_[answered] && failed) batchGeneration_[answered] = 0;  // not done: send it again
    freeReplyObject(reply);
  }
  {
    platform::LockHold hold(tableLock_);
    for (uint32_t n = 0; n < count; ++n) {
      Entry& e = entries_[batchIndex_[n]];
      if (e.generation != batchGeneration_[n]) continue;
      if (!batchRemoval_[n]) e.renewing = false;
      if (batchRemoval_[n] && n < answered && e.state == EntryState::kUnreleased) FreeEntry(batchIndex_[n]);
      if (!batchRemoval_[n] && n >= answered && e.state == EntryState::kHeld) e.nextRenewMs = nowMs + kTickMs;
    }
  }
  if (ok && reload) {
    const char* argv[] = {"SCRIPT", "LOAD", kScript};
    size_t len[] = {6, 4, sizeof kScript - 1};
    ok = redisAppendCommandArgv(c, 3, argv, len) == REDIS_OK && Flush(c, deadline, &stopRequested_);
    redisReply* reply = ok ? ReadReply(c, deadline, Expect::kSha, &stopRequested_) : nullptr;
    ok = reply != nullptr;
    if (reply) freeReplyObject(reply);
  }
  if (ok) ok = NothingUnasked(c);
  if (!ok) {
    Drop(slot, true);
  } else {
    GiveBack(slot);
  }
  // Made down by the loop, at the pace of a demotion.
  if (demoted != StoreDownCause::kNone) demote_.store(demoted);
}

// ------------------------------------------------------------ requests

StoreVerdict ThreadStore::Admit(const char* keyDigest, uint32_t threadcount, StoreHolder* holder) {
  *holder = StoreHolder{};
  int64_t start = NowMs();
  int64_t deadline = start + config_.timeoutMs;
  if ((!haveSha_.load(std::memory_order_acquire) || health_.load(std::memory_order_acquire) != Health::kUp) &&
      !WaitFirstConnection(deadline)) {
    Count(StoreReason::kStoreDown);
    return StoreVerdict::kUndecided;
  }
  if (BoundedLength(keyDigest, kStoreKeyDigestLength + 1) != kStoreKeyDigestLength) {
    Count(StoreReason::kOtherError);
    return StoreVerdict::kUndecided;
  }

  StoreReason reason = StoreReason::kOtherError;
  int slot = TakeConnection(deadline, &reason);
  if (slot < 0) {
    Count(reason);
    return StoreVerdict::kUndecided;
  }
  uint32_t index = 0;
  if (!TakeEntry(&index)) {
    GiveBack(slot);
    Count(StoreReason::kOtherError);
    return StoreVerdict::kUndecided;
  }
  // Only this call touches an entry in kAdmitting: no lock needed to fill it.
  Entry& e = entries_[index];
  uint32_t generation = e.generation;
  TextBuilder key(e.key, sizeof e.key);
  key.Append(config_.prefix);
  key.Append(keyDigest, kStoreKeyDigestLength);
  char counter[24];
  std::snprintf(counter, sizeof counter, "%llu",
                static_cast<unsigned long long>(holderCounter_.fetch_add(1, std::memory_order_relaxed) + 1));
  TextBuilder id(e.holder, sizeof e.holder);
  id.Append(machineAndProcess_);
  id.Append(counter);

  redisContext* c = slots_[slot].context;
  ScriptCall call("EVALSHA", sha_, e.key, "admit", e.holder, leaseMs_, &threadcount);
  bool sent = false;
  redisReply* reply = nullptr;
  if (key.ok() && id.ok() && call.Append(c)) {
    sent = true;
    if (Flush(c, deadline)) reply = ReadReply(c, deadline, Expect::kVerdict);
    if (reply && IsNoScript(reply)) {
      freeReplyObject(reply);
      reply = nullptr;
      ScriptCall eval("EVAL", kScript, e.key, "admit", e.holder, leaseMs_, &threadcount);
      if (eval.Append(c) && Flush(c, deadline)) reply = ReadReply(c, deadline, Expect::kVerdict);
    }
  }
  // A reply with more behind it that was not asked for is no answer: which
  // of them answers this request cannot be told.
  if (reply && !NothingUnasked(c)) {
    freeReplyObject(reply);
    reply = nullptr;
  }
  StoreVerdict verdict = StoreVerdict::kUndecided;
  bool lost = sent && !reply;
  if (reply && reply->type == REDIS_REPLY_INTEGER) {
    verdict = reply->integer == 1 ? StoreVerdict::kAdmitted : StoreVerdict::kRefused;
  } else if (lost) {
    Count(StoreReason::kTimeout);
  } else {
    // An error reply wrote nothing. A replica or a cluster node makes the
    // store down: the background thread looks for the primary.
    reason = reply ? ReasonOfError(reply) : StoreReason::kOtherError;
    Count(reason);
    if (reason == StoreReason::kReadOnly || reason == StoreReason::kMoved) {
      demote_.store(reason == StoreReason::kReadOnly ? StoreDownCause::kReplica : StoreDownCause::kMoved);
      Wake();
    }
  }
  if (reply) freeReplyObject(reply);
  if (lost) {
    Drop(slot, true);
  } else {
    GiveBack(slot);
  }

  platform::LockHold hold(tableLock_);
  int64_t now = NowMs();
  if (verdict == StoreVerdict::kAdmitted) {
    e.state = EntryState::kHeld;
    e.admittedMs = now;
    e.nextRenewMs = now + leaseMs_ / 3;
    e.admitCostMs = static_cast<uint32_t>(now - start);
    holder->index = index;
    holder->generation = generation;
  } else if (lost) {
    // The server may run it late; the background thread removes it until
    // its lease, counted from the latest it could have run, has passed.
    e.state = EntryState::kGhost;
    e.admittedMs = now;
    e.nextRemoveMs = now;
    e.goneByMs = now + leaseMs_ + (leaseMs_ / 4 < 1000 ? leaseMs_ / 4 : 1000);
    holder->index = index;
    holder->generation = generation;
    Wake();
  } else {
    FreeEntry(index);
  }
  return verdict;
}

void ThreadStore::Release(StoreHolder* holder) {
  StoreHolder h = *holder;
  *holder = StoreHolder{};
  if (!h.valid() || h.index >= kStoreMaxHolders) return;
  int64_t start = NowMs();
  Entry& e = entries_[h.index];
  uint32_t budget = 0;
  {
    platform::LockHold hold(tableLock_);
    if (e.generation != h.generation || e.state != EntryState::kHeld) return;  // a ghost is the thread's
    if (releasesQueued_ < kStoreReleaseQueueSize || e.admitCostMs >= config_.timeoutMs ||
        health_.load(std::memory_order_acquire) != Health::kUp) {
      // The last renewal set the store's expiry at most one lease from now.
      e.state = EntryState::kUnreleased;
      e.goneByMs = start + leaseMs_;
      e.queued = true;
      ++releasesQueued_;
    } else {
      budget = config_.timeoutMs - e.admitCostMs;
      e.state = EntryState::kReleasing;  // no longer renewed; the text stays ours until FreeEntry
    }
  }
  if (budget == 0) {
    // Asleep until told: the release is told. Otherwise the thread looks
    // for it within kReleaseLookMs. The thread sets the flag before it
    // counts the queue under tableLock_, and the count was raised above
    // under that lock: either it sees this release or this sees the flag.
    if (sleepingUntilTold_.load()) Wake();
    return;
  }
  // The queue is full: this request sends its own, in what is left.
  int64_t deadline = start + budget;
  bool removed = false;
  StoreReason reason = StoreReason::kOtherError;
  int slot = TakeConnection(deadline, &reason);
  if (slot >= 0) {
    redisContext* c = slots_[slot].context;
    redisReply* reply = nullptr;
    if (AppendRemoval(c, e.key, e.holder) && Flush(c, deadline)) reply = ReadReply(c, deadline, Expect::kCount);
    if (reply && !NothingUnasked(c)) {
      freeReplyObject(reply);
      reply = nullptr;
    }
    if (reply) {
      removed = reply->type == REDIS_REPLY_INTEGER;
      freeReplyObject(reply);
      GiveBack(slot);
    } else {
      Drop(slot, true);
    }
  }
  {
    platform::LockHold hold(tableLock_);
    // A renewal on its way may add it back after this removal: the thread
    // sends the removal again once that renewal is answered.
    if (removed && !e.renewing) {
      FreeEntry(h.index);
      return;
    }
    e.state = EntryState::kUnreleased;
    e.goneByMs = NowMs() + leaseMs_;
  }
  Wake();
}

bool ThreadStore::Ping() {
  int64_t deadline = NowMs() + config_.timeoutMs;
  StoreReason reason = StoreReason::kOtherError;
  int slot = TakeConnection(deadline, &reason);
  if (slot < 0) return false;
  redisContext* c = slots_[slot].context;
  const char* argv[] = {"PING"};
  size_t len[] = {4};
  redisReply* reply = nullptr;
  if (redisAppendCommandArgv(c, 1, argv, len) == REDIS_OK && Flush(c, deadline)) {
    reply = ReadReply(c, deadline, Expect::kPong);
  }
  bool ok = reply && reply->type == REDIS_REPLY_STATUS && NothingUnasked(c);
  if (reply) freeReplyObject(reply);
  if (ok) {
    GiveBack(slot);
  } else {
    Drop(slot, true);
  }
  return ok;
}

// Removes every holder still in the table in one pipeline, within `budgetMs`.
void ThreadStore::ReleaseAll(uint32_t budgetMs) {
  int64_t deadline = NowMs() + budgetMs;
  int slot = -1;
  {
    platform::LockHold hold(poolLock_);
    if (idleCount_ > 0) slot = static_cast<int>(idle_[--idleCount_]);
  }
  platform::LockHold hold(tableLock_);
  uint32_t count = 0;
  redisContext* c = slot >= 0 ? slots_[slot].context : nullptr;
  for (uint32_t i = 0; i < kStoreMaxHolders; ++i) {
    Entry& e = entries_[i];
    if (e.state == EntryState::kHeld || e.state == EntryState::kGhost || e.state == EntryState::kUnreleased ||
        e.state == EntryState::kReleasing) {
      if (c && AppendRemoval(c, e.key, e.holder)) ++count;
    }
    if (e.state != EntryState::kFree) FreeEntry(i);
  }
  if (slot < 0) return;
  bool ok = count == 0 || Flush(c, deadline);
  for (uint32_t n = 0; ok && n < count; ++n) {
    redisReply* reply = ReadReply(c, deadline, Expect::kCount);
    ok = reply != nullptr;
    if (reply) freeReplyObject(reply);
  }
  if (ok) ok = NothingUnasked(c);
  if (!ok) {
    Drop(slot, true);
  } else {
    GiveBack(slot);
  }
}

// ------------------------------------------------------------ the probe

namespace {

class Prober {
 public:
  Prober(const ThreadStoreConfig& config, StoreProbeStep step, void* context)
      : config_(config), step_(step), context_(context) {}
  ~Prober() { CloseContext(c_, false); }

  bool Run() {
    char addresses[8][platform::kResolvedAddressCapacity];
    char target[platform::kResolvedAddressCapacity] = {};
    uint16_t port = config_.url.port;
    if (config_.url.sentinel) {
      if (!AskSentinels(target, &port)) return false;
      std::snprintf(detail_, sizeof detail_, "%s", target);
      if (!Connect(target, port)) return false;
    } else {
      uint32_t n = platform::ResolveAddresses(config_.url.host, addresses, 8);
      TextBuilder text(detail_, sizeof detail_);
      text.Append(config_.url.host);
      text.Append(n ? ": " : ": no address");
      for (uint32_t i = 0; i < n; ++i) {
        if (i) text.Append(", ");
        text.Append(addresses[i]);
      }
      Say("resolve", n > 0, detail_);
      if (n == 0) return false;
      bool connected = false;
      for (uint32_t i = 0; i < n && !connected; ++i) connected = Connect(addresses[i], port);
      if (!connected) return false;
    }
    if (config_.url.hasPassword) {
      redisReply* r = config_.url.user[0] ? Command({"AUTH", config_.url.user, config_.url.password}, Expect::kOk)
                                          : Command({"AUTH", config_.url.password}, Expect::kOk);
      char what[300];
      std::snprintf(what, sizeof what, "%s%s", config_.url.user[0] ? "as user " : "with the password alone",
                    config_.url.user);
      if (!Check("AUTH", r, what)) return false;
    }
    redisReply* r = Command({"ROLE"}, Expect::kRole);
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements == 0 || r->element[0]->type != REDIS_REPLY_STRING) {
      return Check("ROLE", r, "");
    }
    bool master = std::strcmp(r->element[0]->str, "master") == 0;
    std::snprintf(detail_, sizeof detail_, "%s%s", r->element[0]->str,
                  master ? "" : ": READONLY, the server is a replica; name the primary or use redis-sentinel://");
    freeReplyObject(r);
    Say("ROLE", master, detail_);
    if (!master) return false;
    r = Command({"INFO", "cluster"}, Expect::kInfo);
    if (r && r->type == REDIS_REPLY_STRING && std::strstr(r->str, "cluster_enabled:1")) {
      freeReplyObject(r);
      Say("INFO cluster", false, "cluster mode is not supported");
      return false;
    }
    if (!Check("INFO cluster", r, "not a cluster node")) return false;
    char db[16];
    std::snprintf(db, sizeof db, "%u", config_.url.db);
    if (!Check("SELECT", Command({"SELECT", db}, Expect::kOk), db)) return false;
    const char* argv[] = {"SCRIPT", "LOAD", kScript};
    size_t len[] = {6, 4, sizeof kScript - 1};
    r = redisAppendCommandArgv(c_, 3, argv, len) == REDIS_OK ? Reply(Expect::kSha) : nullptr;
    char sha[41] = {};
    if (r && r->type == REDIS_REPLY_STRING && r->len == 40) std::memcpy(sha, r->str, 40);
    if (!Check("SCRIPT LOAD", r, sha)) return false;

    // The probe key: under the prefix, of no download.
    char key[kStoreKeyCapacity + 32];
    std::snprintf(key, sizeof key, "%scheck:%016llx", config_.prefix, static_cast<unsigned long long>(platform::RandomBits()));
    char holder[64];
    std::snprintf(holder, sizeof holder, "check:%u", platform::ProcessId());
    uint32_t one = 1;
    ScriptCall call("EVALSHA", sha, key, "admit", holder, 10000, &one);
    r = call.Append(c_) ? Reply(Expect::kVerdict) : nullptr;
    bool admitted = r && r->type == REDIS_REPLY_INTEGER && r->integer == 1;
    std::snprintf(detail_, sizeof detail_, "on %s", key);
    if (r && r->type == REDIS_REPLY_INTEGER && !admitted) std::snprintf(detail_, sizeof detail_, "on %s: refused", key);
    if (!Check("script run", r, detail_, admitted)) return false;
    const char* removal[] = {"ZREM", key, holder};
    size_t removalLength[] = {4, std::strlen(key), std::strlen(holder)};
    r = redisAppendCommandArgv(c_, 3, removal, removalLength) == REDIS_OK ? Reply(Expect::kCount) : nullptr;
    bool removed = r && r->type == REDIS_REPLY_INTEGER && r->integer == 1;
    if (!Check("probe removed", r, key, removed)) return false;
    return true;
  }

 private:
  void Say(const char* name, bool ok, const char* detail) { step_(context_, name, ok, detail); }

  bool Connect(const char* address, uint16_t port) {
    char where[96];
    std::snprintf(where, sizeof where, "%s%s%s:%u", std::strchr(address, ':') ? "[" : "", address,
                  std::strchr(address, ':') ? "]" : "", port);
    CloseContext(c_, false);
    ConnectFailure why;
    c_ = OpenTcp(address, port, NowMs() + kBudgetMs, nullptr, &why);
    char detail[sizeof where + sizeof reason_ + 2];
    CopyText(detail, where);
    if (!c_) {
      AppendText(detail, ": ");
      AppendText(detail, Reason(why));
    }
    Say("connect", c_ != nullptr, detail);
    return c_ != nullptr;
  }

  // What a failed connection was told, in an administrator's words where
  // the error is a common one, else the error as the system numbers it.
  const char* Reason(const ConnectFailure& why) {
    if (why.timedOut) return "no answer within a second";
    switch (why.error) {
      case ECONNREFUSED: return "refused: nothing listens on that port, or a firewall turns the connection away";
      case ENETUNREACH:
      case EHOSTUNREACH: return "unreachable: the system has no route to the address";
      case ETIMEDOUT: return "no answer: the system gave up waiting";
      default: break;
    }
    if (why.text[0] != '\0') {
      std::snprintf(reason_, sizeof reason_, "%s", why.text);
    } else {
      std::snprintf(reason_, sizeof reason_, "failed with error %d", why.error);
    }
    return reason_;
  }

  bool AskSentinels(char* ip, uint16_t* port) {
    for (uint32_t s = 0; s < config_.url.sentinelCount; ++s) {
      const StoreEndpoint& sentinel = config_.url.sentinels[s];
      char addresses[8][platform::kResolvedAddressCapacity];
      uint32_t n = platform::ResolveAddresses(sentinel.host, addresses, 8);
      for (uint32_t i = 0; i < n; ++i) {
        CloseContext(c_, false);
        ConnectFailure why;
        c_ = OpenTcp(addresses[i], sentinel.port, NowMs() + kBudgetMs, nullptr, &why);
        char name[320];
        std::snprintf(name, sizeof name, "sentinel %s:%u", sentinel.host, sentinel.port);
        if (!c_) {
          char failed[256];
          std::snprintf(failed, sizeof failed, "no connection: %s", Reason(why));
          Say(name, false, failed);
          continue;
        }
        redisReply* r = Command({"SENTINEL", "get-master-addr-by-name", config_.url.masterName}, Expect::kSentinel);
        if (r && r->type == REDIS_REPLY_ARRAY && r->elements == 2 && r->element[0]->type == REDIS_REPLY_STRING &&
            r->element[1]->type == REDIS_REPLY_STRING) {
          CopyText(ip, platform::kResolvedAddressCapacity, r->element[0]->str, r->element[0]->len);
          *port = static_cast<uint16_t>(std::atoi(r->element[1]->str));
          std::snprintf(detail_, sizeof detail_, "the primary of %s is %s:%u", config_.url.masterName, ip, *port);
          freeReplyObject(r);
          Say(name, true, detail_);
          return true;
        }
        std::snprintf(detail_, sizeof detail_, "names no primary of %s", config_.url.masterName);
        Check(name, r, detail_, false);
        break;
      }
    }
    return false;
  }

  redisReply* Command(std::initializer_list<const char*> args, Expect expect) {
    return AppendArgs(c_, args) ? Reply(expect) : nullptr;
  }
  // Checked as the store client checks it: a reply past the reader's
  // limits, of the wrong shape, or with more behind it is no answer.
  redisReply* Reply(Expect expect) {
    int64_t deadline = NowMs() + kBudgetMs;
    redisReply* r = Flush(c_, deadline) ? ReadReply(c_, deadline, expect) : nullptr;
    if (r && !NothingUnasked(c_)) {
      freeReplyObject(r);
      r = nullptr;
    }
    return r;
  }

  // Reports a step by its reply (freed here): an error reply is shown as
  // the server wrote it, any trace of the password cut out.
  bool Check(const char* name, redisReply* r, const char* okDetail, bool ok = true) {
    if (!r) {
      Say(name, false, "no answer within a second, or one none of our commands is answered with");
      return false;
    }
    if (r->type == REDIS_REPLY_ERROR) {
      char text[400];
      CopyText(text, sizeof text, r->str, r->len < sizeof text - 1 ? r->len : sizeof text - 1);
      if (config_.url.hasPassword && config_.url.password[0]) {
        for (char* at = std::strstr(text, config_.url.password); at; at = std::strstr(text, config_.url.password))
          std::memset(at, '*', std::strlen(config_.url.password));
      }
      freeReplyObject(r);
      Say(name, false, text);
      return false;
    }
    freeReplyObject(r);
    Say(name, ok, okDetail);
    return ok;
  }

  static constexpr int64_t kBudgetMs = 1000;
  const ThreadStoreConfig& config_;
  StoreProbeStep step_;
  void* context_;
  redisContext* c_ = nullptr;
  char detail_[600] = {};
  char reason_[sizeof ConnectFailure::text + 32] = {};
};

}  // namespace

bool ProbeStore(const ThreadStoreConfig& config, StoreProbeStep step, void* context) {
  bool started = platform::StartSockets();
  bool ok = Prober(config, step, context).Run();
  if (started) platform::StopSockets();
  return ok;
}

}  // namespace kestrano::store
