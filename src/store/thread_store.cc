#include "store/thread_store.h"

#include <hiredis/hiredis.h>
// net.h, unlike hiredis.h, has no C++ guard of its own.
extern "C" {
#include <hiredis/net.h>
}

#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/bounded_text.h"
#include "platform/platform.h"
#include "store/store_os.h"

namespace kestrano::store {
namespace {

// The one script that changes a holder set. ARGV: mode ("admit" or
// "renew"), holder id, lease in milliseconds, threadcount (admit only).
// Expired holders go first, scored against the store server's clock, so
// that every web server agrees on the time; the key lives as long as its
// longest lease.
constexpr char kScript[] =
    "local t = redis.call('TIME')\n"
    "local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)\n"
    "local key, holder, lease = KEYS[1], ARGV[2], tonumber(ARGV[3])\n"
    "if ARGV[1] == 'renew' then\n"
    "  if not redis.call('ZSCORE', key, holder) then return 0 end\n"
    "else\n"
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

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int RemainingMs(int64_t deadline) {
  int64_t left = deadline - NowMs();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left);
}

// What our replies need, and no more: none is an array or nested (a handful
// of elements is room to spare), none is longer than a few hundred bytes (a
// SHA-1, a digit, OK, PONG, an error's message). A server that sends past
// these is not a store we can use: the reply is a fault, the connection is
// dropped, and no huge announcement is ever allocated or waited for.
constexpr long long kReplyMaxElements = 8;
constexpr int kReplyMaxDepth = 2;
constexpr size_t kReplyMaxBytes = 512;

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
    os::WaitResult waited = os::WaitSocket(static_cast<uint64_t>(c->fd), forWrite, left);
    if (waited == os::WaitResult::kReady) return true;
    if (waited == os::WaitResult::kFailed || !stop) return false;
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
// NOSCRIPT, a refused AUTH) is an answer to every one of them.
enum class Expect {
  kOk,       // AUTH, SELECT: +OK
  kSha,      // SCRIPT LOAD: 40 hex digits
  kVerdict,  // the script: 0 or 1
  kCount,    // ZREM: a small count
  kPong,     // PING
};

bool IsHex40(const redisReply* reply) {
  if (reply->len != 40) return false;
  for (size_t i = 0; i < 40; ++i) {
    char ch = reply->str[i];
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) return false;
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
  }
  return false;
}

// The next reply, by the deadline, when it is one `expect` allows; nullptr
// when none came in time, the connection failed, or the server sent what
// our commands are never answered with (a reply past the reader's limits,
// of another type or size, a push). The caller frees it. With `stop`, as
// for WaitReady.
redisReply* ReadReply(redisContext* c, int64_t deadline, Expect expect, const std::atomic<bool>* stop = nullptr) {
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
    if (r->len - r->pos > kReplyMaxBytes || r->ridx >= kReplyMaxDepth) return nullptr;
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

}  // namespace

ThreadStore::ThreadStore(const ThreadStoreConfig& config) : config_(config) {
  uint32_t seconds = config.leaseSeconds < kStoreMinLeaseSeconds ? kStoreMinLeaseSeconds : config.leaseSeconds;
  leaseMs_ = seconds * 1000;
  char machine[64];
  os::MachineName(machine, sizeof machine);
  std::snprintf(machineAndProcess_, sizeof machineAndProcess_, "%s:%u:%016llx:", machine, os::ProcessId(),
                static_cast<unsigned long long>(os::RandomBits()));
}

ThreadStore::~ThreadStore() { Stop(); }

void ThreadStore::SetTimingForTesting(const ThreadStoreTiming& timing) {
  if (timing.leaseMs) leaseMs_ = timing.leaseMs;
  if (timing.renewForMs) renewForMs_ = timing.renewForMs;
  if (timing.reconnectMs) reconnectMs_ = timing.reconnectMs;
}

bool ThreadStore::Start() {
  if (started_) return true;
  socketsStarted_ = os::StartSockets();
  {
    std::lock_guard<std::mutex> hold(wakeLock_);
    stopping_ = false;
    wakeup_ = false;
  }
  stopRequested_.store(false, std::memory_order_release);
  reconnectAfterMs_.store(0, std::memory_order_relaxed);
  try {
    thread_ = std::thread(&ThreadStore::Run, this);
  } catch (...) {
    if (socketsStarted_) os::StopSockets();
    socketsStarted_ = false;
    return false;
  }
  started_ = true;
  return true;
}

void ThreadStore::Stop() {
  if (!started_) return;
  {
    std::lock_guard<std::mutex> hold(wakeLock_);
    stopping_ = true;
  }
  stopRequested_.store(true, std::memory_order_release);
  wake_.notify_all();
  thread_.join();
  ReleaseAll(config_.timeoutMs);
  CloseAll();
  if (socketsStarted_) os::StopSockets();
  socketsStarted_ = false;
  started_ = false;
}

void ThreadStore::AbandonForTesting() {
  if (!started_) return;
  {
    std::lock_guard<std::mutex> hold(wakeLock_);
    stopping_ = true;
  }
  stopRequested_.store(true, std::memory_order_release);
  wake_.notify_all();
  thread_.join();
  CloseAll();
  {
    std::lock_guard<std::mutex> hold(tableLock_);
    for (uint32_t i = 0; i < kStoreMaxHolders; ++i) FreeEntry(i);
  }
  if (socketsStarted_) os::StopSockets();
  socketsStarted_ = false;
  started_ = false;
}

// ------------------------------------------------------------ holder table

bool ThreadStore::TakeEntry(uint32_t* index) {
  std::lock_guard<std::mutex> hold(tableLock_);
  for (uint32_t n = 0; n < kStoreMaxHolders; ++n) {
    uint32_t i = (nextEntryHint_ + n) % kStoreMaxHolders;
    if (entries_[i].state != EntryState::kFree) continue;
    if (++generationCounter_ == 0) generationCounter_ = 1;
    entries_[i].state = EntryState::kAdmitting;
    entries_[i].generation = generationCounter_;
    nextEntryHint_ = (i + 1) % kStoreMaxHolders;
    *index = i;
    return true;
  }
  return false;
}

void ThreadStore::FreeEntry(uint32_t index) {
  entries_[index].state = EntryState::kFree;
  entries_[index].generation = 0;
}

// ------------------------------------------------------------ connections

ThreadStore::Connection* ThreadStore::TryTakeConnection() {
  uint32_t start = poolCursor_.fetch_add(1, std::memory_order_relaxed);
  for (uint32_t n = 0; n < kStorePoolSize; ++n) {
    Connection& c = pool_[(start + n) % kStorePoolSize];
    if (!c.up.load(std::memory_order_acquire)) continue;
    if (!c.busy.try_lock()) continue;
    if (c.context) return &c;
    c.busy.unlock();
  }
  return nullptr;
}

void ThreadStore::Close(Connection* connection) {
  connection->up.store(false, std::memory_order_release);
  if (connection->context) redisFree(connection->context);
  connection->context = nullptr;
}

void ThreadStore::DropConnection(Connection* connection) {
  // A reply may still be on its way: the connection cannot be reused. It is
  // made again at the pace of a store that is down, never at once: a server
  // that answers garbage (or too late) to every command must not be stormed
  // with connections. The period runs from the first drop since the last
  // pass; later drops do not put it off, or a store that stopped answering
  // would be found down only once every connection had timed out.
  Close(connection);
  int64_t unarmed = 0;
  reconnectAfterMs_.compare_exchange_strong(unarmed, NowMs() + reconnectMs_, std::memory_order_relaxed);
}

void ThreadStore::Wake() {
  {
    std::lock_guard<std::mutex> hold(wakeLock_);
    wakeup_ = true;
  }
  wake_.notify_all();
}

void ThreadStore::CloseAll() {
  for (Connection& c : pool_) {
    std::lock_guard<std::mutex> hold(c.busy);
    Close(&c);
  }
}

void ThreadStore::SetHealth(Health health) {
  Health was = health_.exchange(health);
  if (was == health) return;
  // The event log names the server and why, never the password.
  char text[kStoreUrlPartCapacity + 128];
  if (health == Health::kDown) {
    platform::DebugOutput("threadstore down\n");
    std::snprintf(text, sizeof text, "%s:%u: %s", config_.url.host, static_cast<unsigned>(config_.url.port),
                  downWhy_);
    platform::ReportAdminEvent(platform::AdminEvent::kStoreDown, text);
  }
  if (health == Health::kUp && was == Health::kDown) {
    platform::DebugOutput("threadstore back\n");
    std::snprintf(text, sizeof text, "%s:%u", config_.url.host, static_cast<unsigned>(config_.url.port));
    platform::ReportAdminEvent(platform::AdminEvent::kStoreBack, text);
  }
}

// Connects one pool entry: resolves the host, connects without blocking,
// authenticates, selects the database and loads the script, all within the
// background budget. Only the background thread calls it.
bool ThreadStore::ConnectOne(Connection* connection) {
  int64_t deadline = NowMs() + (config_.timeoutMs > kBackgroundBudgetMs ? config_.timeoutMs : kBackgroundBudgetMs);
  redisOptions options = {};
  REDIS_OPTIONS_SET_TCP(&options, config_.url.host, config_.url.port);
  options.options = REDIS_OPT_NONBLOCK;
  redisContext* c = redisConnectWithOptions(&options);
  if (!c) {
    downWhy_ = "no connection could be made";
    return false;
  }
  bool ok = !c->err;
  if (!ok) downWhy_ = "the server's name does not resolve, or the connection cannot start";
  if (ok) {
    c->reader->maxelements = kReplyMaxElements;
    // Past this much, a buffer left idle is given back, not kept.
    c->reader->maxbuf = kReplyMaxBytes;
    ok = WaitReady(c, true, deadline, &stopRequested_);
    if (!ok) downWhy_ = "the connection did not complete in time";
  }
  if (ok) {
    int completed = 0;
    ok = redisCheckConnectDone(c, &completed) == REDIS_OK && completed && redisSetTcpNoDelay(c) == REDIS_OK;
    if (!ok) downWhy_ = "the connection was refused";
  }
  const bool connected = ok;
  int expected = 0;
  Expect expects[3];
  if (ok && config_.url.hasPassword) {
    if (config_.url.user[0]) {
      const char* argv[] = {"AUTH", config_.url.user, config_.url.password};
      size_t len[] = {4, std::strlen(config_.url.user), std::strlen(config_.url.password)};
      ok = redisAppendCommandArgv(c, 3, argv, len) == REDIS_OK;
    } else {
      const char* argv[] = {"AUTH", config_.url.password};
      size_t len[] = {4, std::strlen(config_.url.password)};
      ok = redisAppendCommandArgv(c, 2, argv, len) == REDIS_OK;
    }
    expects[expected++] = Expect::kOk;
  }
  if (ok && config_.url.db != 0) {
    char db[16];
    std::snprintf(db, sizeof db, "%u", config_.url.db);
    const char* argv[] = {"SELECT", db};
    size_t len[] = {6, std::strlen(db)};
    ok = redisAppendCommandArgv(c, 2, argv, len) == REDIS_OK;
    expects[expected++] = Expect::kOk;
  }
  if (ok) {
    const char* argv[] = {"SCRIPT", "LOAD", kScript};
    size_t len[] = {6, 4, sizeof kScript - 1};
    ok = redisAppendCommandArgv(c, 3, argv, len) == REDIS_OK;
    expects[expected++] = Expect::kSha;
  }
  if (connected && !ok) downWhy_ = "the commands could not be made";
  if (ok) {
    ok = Flush(c, deadline, &stopRequested_);
    if (!ok) downWhy_ = "the commands could not be sent";
  }
  // Every reply is read even after a refusal, so that none is mistaken for
  // a later one; a refused AUTH or SELECT makes the store down.
  for (int i = 0; ok && i < expected; ++i) {
    redisReply* reply = ReadReply(c, deadline, expects[i], &stopRequested_);
    if (!reply) {
      ok = false;
      downWhy_ = "no reply in time, or a reply none of our commands is answered with";
      break;
    }
    bool last = i == expected - 1;
    if (reply->type == REDIS_REPLY_ERROR) {
      ok = false;
      downWhy_ = i == 0 && config_.url.hasPassword ? "the server refused the password (AUTH)"
                                                   : "the server answered an error (SELECT or SCRIPT LOAD)";
    } else if (last) {
      if (!haveSha_.load(std::memory_order_acquire)) {
        std::memcpy(sha_, reply->str, 40);
        sha_[40] = '\0';
        haveSha_.store(true, std::memory_order_release);
      }
    }
    freeReplyObject(reply);
  }
  if (ok && !NothingUnasked(c)) {
    ok = false;
    downWhy_ = "the server sent replies that were not asked for";
  }
  if (!ok) {
    redisFree(c);
    return false;
  }
  std::lock_guard<std::mutex> hold(connection->busy);
  if (connection->context) redisFree(connection->context);
  connection->context = c;
  connection->up.store(true, std::memory_order_release);
  return true;
}

// ------------------------------------------------------------ background

void ThreadStore::Run() {
  int64_t nextConnect = 0;
  for (;;) {
    int64_t now = NowMs();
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
    std::unique_lock<std::mutex> hold(wakeLock_);
    if (stopping_) return;
    int64_t wait = kTickMs;
    if (nextConnect > 0) {
      int64_t untilConnect = nextConnect - NowMs();
      if (untilConnect < wait) wait = untilConnect < 0 ? 0 : untilConnect;
    }
    wake_.wait_for(hold, std::chrono::milliseconds(wait), [this] { return stopping_ || wakeup_; });
    if (stopping_) return;
    wakeup_ = false;
  }
}

void ThreadStore::ConnectPass() {
  for (Connection& c : pool_) {
    if (c.up.load(std::memory_order_acquire)) continue;
    {
      std::lock_guard<std::mutex> hold(wakeLock_);
      if (stopping_) return;
    }
    if (!ConnectOne(&c)) {
      // Cut short by Stop: says nothing of the store.
      if (stopRequested_.load(std::memory_order_acquire)) return;
      SetHealth(Health::kDown);
      // The others are likely dead as well: close the idle ones so that
      // requests do not each spend their timeout finding out.
      for (Connection& other : pool_) {
        if (!other.up.load(std::memory_order_acquire) || !other.busy.try_lock()) continue;
        Close(&other);
        other.busy.unlock();
      }
      return;
    }
    SetHealth(Health::kUp);
  }
}

// One pipeline of the background thread's work: the renewals of the holders
// due for one (each about every third of the lease, for `renewForMs_` after
// its admission) and the removals a request's end could not get to the
// store. Removals whose lease has run out are forgotten instead. What a
// failed batch did not finish is tried again on the next tick.
void ThreadStore::BackgroundPass(int64_t nowMs) {
  const bool renewing = haveSha_.load(std::memory_order_acquire);
  const auto renewalDue = [&](const Entry& e) {
    return renewing && e.state == EntryState::kHeld && nowMs >= e.nextRenewMs && nowMs - e.admittedMs < renewForMs_;
  };
  {
    std::lock_guard<std::mutex> hold(tableLock_);
    bool due = false;
    for (uint32_t i = 0; i < kStoreMaxHolders; ++i) {
      Entry& e = entries_[i];
      if (e.state == EntryState::kUnreleased && nowMs >= e.goneByMs) {
        FreeEntry(i);
      } else if (e.state == EntryState::kUnreleased || renewalDue(e)) {
        due = true;
      }
    }
    if (!due) return;
  }
  Connection* connection = TryTakeConnection();
  if (!connection) return;
  redisContext* c = connection->context;
  uint32_t count = 0;
  bool ok = true;
  {
    std::lock_guard<std::mutex> hold(tableLock_);
    for (uint32_t i = 0; i < kStoreMaxHolders && ok; ++i) {
      Entry& e = entries_[i];
      // hiredis copies each command into its buffer here, so the entry may
      // change as soon as the lock is given back.
      if (renewalDue(e)) {
        ScriptCall call("EVALSHA", sha_, e.key, "renew", e.holder, leaseMs_, nullptr);
        ok = call.Append(c);
        if (ok) e.nextRenewMs = nowMs + leaseMs_ / 3;
        batchRemoval_[count] = false;
      } else if (e.state == EntryState::kUnreleased) {
        ok = AppendRemoval(c, e.key, e.holder);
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
  int64_t deadline = NowMs() + (config_.timeoutMs > kBackgroundBudgetMs ? config_.timeoutMs : kBackgroundBudgetMs);
  if (ok) ok = Flush(c, deadline, &stopRequested_);
  bool reload = false;
  uint32_t answered = 0;
  for (; ok && answered < count; ++answered) {
    Expect expect = batchRemoval_[answered] ? Expect::kCount : Expect::kVerdict;
    redisReply* reply = ReadReply(c, deadline, expect, &stopRequested_);
    if (!reply) {
      ok = false;
      break;
    }
    if (!batchRemoval_[answered] && IsNoScript(reply)) {
      // The script cache was flushed: load it again and retry soon.
      reload = true;
      std::lock_guard<std::mutex> hold(tableLock_);
      Entry& e = entries_[batchIndex_[answered]];
      if (e.generation == batchGeneration_[answered]) e.nextRenewMs = nowMs;
    }
    freeReplyObject(reply);
  }
  {
    std::lock_guard<std::mutex> hold(tableLock_);
    for (uint32_t n = 0; n < count; ++n) {
      Entry& e = entries_[batchIndex_[n]];
      if (e.generation != batchGeneration_[n]) continue;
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
  if (!ok) DropConnection(connection);
  connection->busy.unlock();
}

// ------------------------------------------------------------ requests

StoreVerdict ThreadStore::Admit(const char* keyDigest, uint32_t threadcount, StoreHolder* holder) {
  *holder = StoreHolder{};
  int64_t deadline = NowMs() + config_.timeoutMs;
  if (!haveSha_.load(std::memory_order_acquire)) return StoreVerdict::kUndecided;
  if (BoundedLength(keyDigest, kStoreKeyDigestLength + 1) != kStoreKeyDigestLength) return StoreVerdict::kUndecided;

  Connection* connection = TryTakeConnection();
  if (!connection) return StoreVerdict::kUndecided;
  uint32_t index = 0;
  if (!TakeEntry(&index)) {
    connection->busy.unlock();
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

  redisContext* c = connection->context;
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
  }
  // An error reply (READONLY after a failover, for instance) wrote nothing.
  if (reply) freeReplyObject(reply);
  if (lost) DropConnection(connection);
  connection->busy.unlock();

  std::lock_guard<std::mutex> hold(tableLock_);
  if (verdict == StoreVerdict::kAdmitted || lost) {
    int64_t now = NowMs();
    e.state = verdict == StoreVerdict::kAdmitted ? EntryState::kHeld : EntryState::kUncertain;
    e.admittedMs = now;
    e.nextRenewMs = now + leaseMs_ / 3;
    holder->index = index;
    holder->generation = generation;
  } else {
    FreeEntry(index);
  }
  return verdict;
}

void ThreadStore::Release(StoreHolder* holder) {
  StoreHolder h = *holder;
  *holder = StoreHolder{};
  if (!h.valid() || h.index >= kStoreMaxHolders) return;
  int64_t deadline = NowMs() + config_.timeoutMs;
  Entry& e = entries_[h.index];
  {
    std::lock_guard<std::mutex> hold(tableLock_);
    if (e.generation != h.generation || (e.state != EntryState::kHeld && e.state != EntryState::kUncertain)) return;
    // No longer renewed; the text stays ours until FreeEntry.
    e.state = EntryState::kReleasing;
  }
  bool removed = false;
  Connection* connection = TryTakeConnection();
  if (connection) {
    redisContext* c = connection->context;
    redisReply* reply = nullptr;
    if (AppendRemoval(c, e.key, e.holder) && Flush(c, deadline)) reply = ReadReply(c, deadline, Expect::kCount);
    if (reply && !NothingUnasked(c)) {
      freeReplyObject(reply);
      reply = nullptr;
    }
    if (reply) {
      removed = true;
      freeReplyObject(reply);
    } else {
      DropConnection(connection);
    }
    connection->busy.unlock();
  }
  {
    std::lock_guard<std::mutex> hold(tableLock_);
    if (removed) {
      FreeEntry(h.index);
      return;
    }
    // The last renewal set the store's expiry at most one lease from now.
    e.state = EntryState::kUnreleased;
    e.goneByMs = NowMs() + leaseMs_;
  }
  Wake();
}

bool ThreadStore::Ping() {
  int64_t deadline = NowMs() + config_.timeoutMs;
  Connection* connection = TryTakeConnection();
  if (!connection) return false;
  redisContext* c = connection->context;
  const char* argv[] = {"PING"};
  size_t len[] = {4};
  redisReply* reply = nullptr;
  if (redisAppendCommandArgv(c, 1, argv, len) == REDIS_OK && Flush(c, deadline)) {
    reply = ReadReply(c, deadline, Expect::kPong);
  }
  bool ok = reply && reply->type == REDIS_REPLY_STATUS;
  if (reply) freeReplyObject(reply);
  if (!reply || !NothingUnasked(c)) {
    ok = false;
    DropConnection(connection);
  }
  connection->busy.unlock();
  return ok;
}

// Removes every holder still in the table in one pipeline, within `budgetMs`.
void ThreadStore::ReleaseAll(uint32_t budgetMs) {
  int64_t deadline = NowMs() + budgetMs;
  Connection* connection = nullptr;
  while (!connection && RemainingMs(deadline) > 0) {
    connection = TryTakeConnection();
    if (!connection) {
      bool any = false;
      for (Connection& c : pool_) any = any || c.up.load();
      if (!any) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::lock_guard<std::mutex> hold(tableLock_);
  uint32_t count = 0;
  redisContext* c = connection ? connection->context : nullptr;
  for (uint32_t i = 0; i < kStoreMaxHolders; ++i) {
    Entry& e = entries_[i];
    if (e.state == EntryState::kHeld || e.state == EntryState::kUncertain || e.state == EntryState::kUnreleased) {
      if (c && AppendRemoval(c, e.key, e.holder)) ++count;
    }
    if (e.state != EntryState::kFree) FreeEntry(i);
  }
  if (!connection) return;
  bool ok = count == 0 || Flush(c, deadline);
  for (uint32_t n = 0; ok && n < count; ++n) {
    redisReply* reply = ReadReply(c, deadline, Expect::kCount);
    ok = reply != nullptr;
    if (reply) freeReplyObject(reply);
  }
  if (!ok) DropConnection(connection);
  connection->busy.unlock();
}

}  // namespace kestrano::store
