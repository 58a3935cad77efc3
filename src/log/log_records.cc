// The records of the log: one HTML line per refused (or only logged)
// request, gathered in the shard of the thread that made it and written to
// the day's file at most every 20 seconds, when a shard and the kept lines
// grow large, or when the day ends.
#include <cstring>

#include "base/bounded_text.h"
#include "base/numbers.h"
#include "log/access_log.h"
#include "log/log_format.h"

namespace kestrano {

namespace {

// The verdicts and link pieces are in log/log_format.h, shared with the
// log reader.
static_assert(sizeof kThreadLimitVerdict - 1 == 44, "thread-limit verdict bytes");
static_assert(sizeof kExpiredVerdict <= sizeof kThreadLimitVerdict, "the thread-limit verdict is the longest");

// The longest escape ("&quot;") per inserted byte.
constexpr size_t kEscapeGrowth = 6;
constexpr size_t kLongestVerdict = sizeof kThreadLimitVerdict - 1;
constexpr size_t kLogLineWorstCase =
    12 /* hh:mm:ss.mmm */ + kLogAddrLongest * kEscapeGrowth + (sizeof kSecureLinkStart - 1) +
    2 * (kLogHostLongest * kEscapeGrowth + 1 + kLogPortLongest * kEscapeGrowth + kLogUrlLongest * kEscapeGrowth) +
    (sizeof kSecureLinkMiddle - 1) + (sizeof kSecondLinkStart - 1) + 2 * kLogRefererLongest * kEscapeGrowth +
    (sizeof kSecondLinkMiddle - 1) + kLongestVerdict;
static_assert(kLogLineWorstCase < kLogLineCapacity, "the longest line, escaped throughout, must fit its buffer");
static_assert(kLogLineCapacity < kLogBufferCapacity - kLogFlushThreshold, "one more line always fits the buffer");

const char* VerdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::kThreadLimit: return kThreadLimitVerdict;
    case Verdict::kSuperblock: return kSuperblockVerdict;
    case Verdict::kBlock: return kBlockVerdict;
    case Verdict::kExpired: return kExpiredVerdict;
    case Verdict::kPlain: break;
  }
  return kPlainVerdict;
}

// Security: every text from the request reaches the administrator's page
// only through here, so none of it can open a tag or leave an attribute.
void AppendEscaped(TextBuilder& line, std::string_view text) {
  const size_t length = text.size();
  size_t run = 0;  // bytes before text[i] that need no escape
  for (size_t i = 0; i < length; ++i) {
    const char* reference = nullptr;
    switch (text[i]) {
      case '&': reference = "&amp;"; break;
      case '<': reference = "&lt;"; break;
      case '>': reference = "&gt;"; break;
      case '"': reference = "&quot;"; break;
      default: continue;
    }
    line.Append(text.data() + run, i - run);
    line.Append(reference);
    run = i + 1;
  }
  line.Append(text.data() + run, length - run);
}

void AppendDigits(TextBuilder& line, int value, size_t width, int largest) {
  AppendDecimal(line, value < 0 ? 0 : value > largest ? largest : value, width);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiLower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// Only a web address becomes a live link in the log page: a referer such
// as javascript:... is shown as text behind a harmless target.
bool IsWebAddress(std::string_view referer) {
  return StartsWithNoCase(referer, "http://") || StartsWithNoCase(referer, "https://");
}

std::string_view CutAt(std::string_view text, size_t longest) { return text.substr(0, longest); }

// ---------------------------------------------------------------- shard entries

constexpr size_t kEntryHead = sizeof(uint32_t) + sizeof(int64_t);

// The local time in milliseconds, rising with the date, to merge by.
int64_t LocalStamp(const platform::LocalTime& t) {
  int64_t day = (static_cast<int64_t>(t.year) * 13 + t.month) * 32 + t.day;
  return ((day * 24 + t.hour) * 60 + t.minute) * 60000 + static_cast<int64_t>(t.second) * 1000 + t.millisecond;
}

uint32_t EntryLength(const unsigned char* data, size_t at) {
  uint32_t length;
  std::memcpy(&length, data + at, sizeof length);
  return length;
}

int64_t EntryStamp(const unsigned char* data, size_t at) {
  int64_t stamp;
  std::memcpy(&stamp, data + at + sizeof(uint32_t), sizeof stamp);
  return stamp;
}

size_t ShardBytes(LogShard& shard) {
  platform::LockHold hold(shard.lock);
  return shard.lineBytes;
}

// False when the line does not fit the shard's active buffer. Needs the
// shard's lock.
bool AddToShard(LogShard& shard, const char* line, size_t length, int64_t stamp) {
  unsigned char* data = shard.data[shard.active];
  size_t& used = shard.used[shard.active];
  if (length >= kLogBufferCapacity || kEntryHead + length > kLogShardCapacity - used) return false;
  uint32_t n = static_cast<uint32_t>(length);
  std::memcpy(data + used, &n, sizeof n);
  std::memcpy(data + used + sizeof n, &stamp, sizeof stamp);
  std::memcpy(data + used + kEntryHead, line, length);
  used += kEntryHead + length;
  shard.lineBytes += length;
  return true;
}

}  // namespace

// Adds the line to the buffer when it fits with its NUL; a line that no
// longer fits is dropped.
void AccessLog::BufferLine(const char* line, size_t length) {
  if (logLength >= sizeof logBuffer || length >= sizeof logBuffer - logLength) return;
  std::memcpy(logBuffer + logLength, line, length);
  logLength += length;
  logBuffer[logLength] = '\0';
  if (lineEndCount == kLineEndsCapacity) {
    size_t kept = 0;
    for (size_t i = 1; i < lineEndCount; i += 2) lineEnds[kept++] = lineEnds[i];
    lineEndCount = kept;
  }
  lineEnds[lineEndCount++] = static_cast<uint32_t>(logLength);
}

// Takes the first `bytes` of the buffer (whole lines, in the file now) out
// of it, with their line ends.
void AccessLog::DropWrittenLines(size_t bytes) {
  if (bytes == 0) return;
  std::memmove(logBuffer, logBuffer + bytes, logLength - bytes + 1);
  logLength -= bytes;
  size_t kept = 0;
  for (size_t i = 0; i < lineEndCount; ++i) {
    if (lineEnds[i] > bytes) lineEnds[kept++] = static_cast<uint32_t>(lineEnds[i] - bytes);
  }
  lineEndCount = kept;
}

// Writes the buffer at the file's end. True when all of it reached the
// file. When only part did (a full disk, a file-size limit), the file is cut
// back to the end of the last whole line that reached it, and the lines
// before that leave the buffer: they are in the file and must not be written
// again, and the cut one is written whole by a later flush. When the file
// cannot be cut back, the cut line stays in the buffer all the same: a
// fragment in the file is the lesser harm than a record that never arrives.
bool AccessLog::WriteWholeLines() {
  uint64_t start = 0;
  if (!platform::SeekToEnd(logFile) || !platform::FileSize(logFile, &start)) return false;
  size_t written = 0;
  if (platform::WriteFile(logFile, logBuffer, logLength, &written)) return true;
  if (written == 0) return false;
  size_t whole = 0;
  for (size_t i = 0; i < lineEndCount && lineEnds[i] <= written; ++i) whole = lineEnds[i];
  if (whole < written) platform::TruncateFile(logFile, start + whole);
  DropWrittenLines(whole);
  return false;
}

// Writes the whole buffer to the day's file. Needs logLock. True when the
// buffer reached the file (or there was nothing to write); false leaves the
// buffer untouched for a later attempt, and after a failed write closes the
// file, so that the next due flush opens it again.
//
// A lost file is opened again first, at most once per write interval
// (unless `lastChance`), and never here when the day has passed: the
// roll-over that follows opens the new day's file anyway. A filter with no
// log directory has no file to come back to.
bool AccessLog::WriteBuffer(platform::CalendarTime now, bool mayReopen, bool lastChance) {
  lastWrite = now;
  // A file deleted or replaced underneath would swallow every record until
  // the day rolls over: the name must still lead to the open file, else it
  // is opened again at once, with its heading.
  bool gone = false;
  if (logFile.valid() && logLength > 0 && !platform::SameFileAtPath(logFile, openPath)) {
    platform::CloseFile(&logFile);
    gone = true;
  }
  if (!logFile.valid() && mayReopen && logpath[0] != '\0' &&
      (lastChance || gone || now - lastReopenTry > kLogWriteInterval)) {
    lastReopenTry = now;
    OpenDayFile(false);
  }
  bool written = false;
  if (!logFile.valid()) {
    written = false;
  } else if (logLength == 0) {
    written = true;
  } else if (!shared) {
    // The only writer of the file.
    written = WriteWholeLines();
    if (!written) platform::CloseFile(&logFile);
  } else {
    // Other worker processes write the same file: the move to the end and
    // the write are one unit under the named mutex. A mutex handed over
    // abandoned is owned all the same: its holder died, and refusing to
    // write would lose this process's lines for a fault of another one.
    // Whatever the wait gave, the mutex is released again.
    platform::NamedMutex mutex;
    if (mutex.Create(kLogMutexName)) {
      platform::NamedMutex::WaitResult got = mutex.Wait(kLogMutexWaitMs);
      if (got == platform::NamedMutex::WaitResult::kAcquired ||
          got == platform::NamedMutex::WaitResult::kAbandoned) {
        written = WriteWholeLines();
        if (!written) platform::CloseFile(&logFile);
      }
      mutex.Release();
    }
  }
  lastFlushFailed = !written;
  keptBytes.store(written ? 0 : logLength, std::memory_order_relaxed);
  if (written) {
    logLength = 0;
    logBuffer[0] = '\0';
    lineEndCount = 0;
  }
  return written;
}

void AccessLog::Record(const LogRecord& record) {
  std::string_view addr = CutAt(record.addr, kLogAddrLongest);
  std::string_view host = CutAt(record.host, kLogHostLongest);
  std::string_view port = CutAt(record.port, kLogPortLongest);
  std::string_view url = CutAt(record.url, kLogUrlLongest);
  std::string_view referer = CutAt(record.referer, kLogRefererLongest);
  // The scheme's own port goes without saying, so the link is the one the
  // client asked for.
  bool showPort = !port.empty() && port != (record.secure ? "443" : "80");
  const char* linkStart = record.secure ? kSecureLinkStart : kFirstLinkStart;
  const char* linkMiddle = record.secure ? kSecureLinkMiddle : kFirstLinkMiddle;

  platform::LocalTime now = platform::LocalNow();

  char text[kLogLineCapacity];
  TextBuilder line(text, sizeof text);
  AppendDigits(line, now.hour, 2, 99);
  line.AppendChar(':');
  AppendDigits(line, now.minute, 2, 99);
  line.AppendChar(':');
  AppendDigits(line, now.second, 2, 99);
  line.AppendChar('.');
  AppendDigits(line, now.millisecond, 3, 999);
  line.AppendChar(' ');
  const int64_t stamp = LocalStamp(now);
  AppendEscaped(line, addr);
  line.Append(linkStart);
  for (int shown = 0; shown < 2; ++shown) {
    if (shown == 1) line.Append(linkMiddle);
    AppendEscaped(line, host);
    if (showPort) {
      line.AppendChar(':');
      AppendEscaped(line, port);
    }
    AppendEscaped(line, url);
  }
  line.Append(kSecondLinkStart, sizeof kSecondLinkStart - 1);
  if (IsWebAddress(referer)) AppendEscaped(line, referer);
  else line.AppendChar('#');
  line.Append(kSecondLinkMiddle, sizeof kSecondLinkMiddle - 1);
  AppendEscaped(line, referer);
  line.Append(VerdictText(record.verdict));
  // The capacity holds the worst case (asserted above); a cut line is never
  // recorded.
  if (!line.ok()) return;
  AppendLine(line.data(), line.length(), stamp);
}

void AccessLog::AppendLine(const char* line, size_t length) { AppendLine(line, length, LocalStamp(platform::LocalNow())); }

// Signed differences: after the clock is set back neither rule of time is
// due until the clock has passed the old instants again. The size rule
// counts the kept lines and this shard's: a counter of every shard's bytes
// would be written by every line of every thread, the very hand-over the
// shards are there to avoid. One thread's lines all land in one shard, so
// for one thread the rule counts every line it gathered.
bool AccessLog::FlushDue(platform::CalendarTime now, size_t shardBytes) const {
  bool dayPassed = now - dayStart.load(std::memory_order_relaxed) >= kLogDaySeconds;
  bool dueByTime = now - lastWrite.load(std::memory_order_relaxed) > kLogWriteInterval;
  bool dueBySize = shardBytes + keptBytes.load(std::memory_order_relaxed) > kLogFlushThreshold &&
                   !lastFlushFailed.load(std::memory_order_relaxed);
  return dayPassed || dueByTime || dueBySize;
}

void AccessLog::AppendLine(const char* line, size_t length, int64_t stamp) {
  LogShard& shard = ShardOfThisThread();
  platform::CalendarTime now = platform::CalendarNow();
  {
    platform::LockHold hold(shard.lock);
    if (!FlushDue(now, shard.lineBytes) && AddToShard(shard, line, length, stamp)) return;
  }
  // A flush is due. When another thread is flushing right now, the line
  // joins this shard for the next flush rather than wait for that one; only
  // a new day (whose first line must not reach the old day's file) and a
  // full shard wait.
  bool held = false;
  if (now - dayStart.load(std::memory_order_relaxed) < kLogDaySeconds) {
    held = logLock.TryEnter();
    if (!held) {
      platform::LockHold hold(shard.lock);
      if (AddToShard(shard, line, length, stamp)) return;
    }
  }
  if (!held) logLock.Enter();
  FlushThenAppend(shard, line, length, stamp, now);
  logLock.Leave();
}

// Needs logLock.
void AccessLog::FlushThenAppend(LogShard& shard, const char* line, size_t length, int64_t stamp,
                                platform::CalendarTime now) {
  // Another thread may have flushed while this one waited: the rules are
  // read again under logLock, where they change.
  bool dayPassed = now - dayStart >= kLogDaySeconds;
  bool due = dayPassed || now - lastWrite > kLogWriteInterval ||
             (!lastFlushFailed && logLength + ShardBytes(shard) > kLogFlushThreshold);
  if (due) {
    // Lines that could not be written stay ahead of this one; written ones
    // leave it alone in its shard.
    FlushShards(now, !dayPassed, false, false);
  }
  {
    platform::LockHold shardHold(shard.lock);
    AddToShard(shard, line, length, stamp);
  }
  // The old day's lines went to the old file above; this line waits for
  // the new day's file.
  if (dayPassed) OpenDayFile(true);
  keptBytes.store(logLength, std::memory_order_relaxed);
}

// Moves the shards' lines behind the kept ones while they fit, merged by
// time stamp: each shard's in their order of arrival, and of the heads of
// all shards the earliest first (the lower shard first on a tie). After a
// failed flush the kept lines are all there is room for, and a line that no
// longer fits behind them is dropped; otherwise
// the lines that do not fit stay in their shards, for the next
// part of the same flush. True when every shard is empty. Needs logLock;
// takes every shard's lock, in their order, for the move.
bool AccessLog::GatherShards() {
  const bool dropOverflow = lastFlushFailed;
  // Each shard whose other buffer is written out hands over its active one;
  // one whose other buffer still holds lines (a flush that stopped part way)
  // keeps appending to its active one until those are out.
  const unsigned char* data[kLogShardCount];
  size_t end[kLogShardCount];
  for (size_t i = 0; i < kLogShardCount; ++i) {
    LogShard& shard = shards[i];
    platform::LockHold hold(shard.lock);
    int other = 1 - shard.active;
    if (shard.taken >= shard.used[other]) {
      shard.used[other] = 0;
      shard.taken = 0;
      shard.active = other;
      shard.lineBytes = 0;
      other = 1 - other;
    }
    data[i] = shard.data[other];
    end[i] = shard.used[other];
  }
  for (;;) {
    size_t best = kLogShardCount;
    int64_t bestStamp = 0;
    for (size_t i = 0; i < kLogShardCount; ++i) {
      if (shards[i].taken >= end[i]) continue;
      int64_t stamp = EntryStamp(data[i], shards[i].taken);
      if (best == kLogShardCount || stamp < bestStamp) {
        best = i;
        bestStamp = stamp;
      }
    }
    if (best == kLogShardCount) break;
    size_t& at = shards[best].taken;
    uint32_t length = EntryLength(data[best], at);
    if (length >= sizeof logBuffer - logLength && !dropOverflow) break;
    BufferLine(reinterpret_cast<const char*>(data[best] + at + kEntryHead), length);
    at += kEntryHead + length;
  }
  bool drained = true;
  for (size_t i = 0; i < kLogShardCount; ++i) drained = drained && shards[i].taken >= end[i];
  keptBytes.store(logLength, std::memory_order_relaxed);
  return drained;
}

bool AccessLog::ShardsEmpty() {
  for (LogShard& shard : shards) {
    platform::LockHold hold(shard.lock);
    if (shard.taken < shard.used[1 - shard.active] || shard.used[shard.active] > 0) return false;
  }
  return true;
}

// Gathers and writes until what the shards held is out, or a write fails:
// together they may hold more than the kept lines hold at once. Lines that
// arrive meanwhile wait for the next flush, so a flush ends under any load;
// at unload (`everything`) those are written too.
void AccessLog::FlushShards(platform::CalendarTime now, bool mayReopen, bool lastChance, bool everything) {
  for (;;) {
    bool drained = GatherShards();
    if (!WriteBuffer(now, mayReopen, lastChance)) break;
    if (drained && (!everything || ShardsEmpty())) break;
  }
}

std::string_view AccessLog::Buffered() {
  platform::LockHold hold(logLock);
  // Twice: the first pass may only finish what an earlier flush left.
  if (GatherShards()) GatherShards();
  return std::string_view(logBuffer, logLength);
}

void AccessLog::FlushNow() {
  platform::LockHold hold(logLock);
  if (logLength == 0 && ShardsEmpty()) return;
  FlushShards(platform::CalendarNow(), true, true, true);
}

// Threads are dealt to the shards in turn as they first log; a thread keeps
// its shard, so its lines stay in their order.
LogShard& AccessLog::ShardOfThisThread() {
  static std::atomic<size_t> nextShard{0};
  thread_local size_t mine = nextShard.fetch_add(1, std::memory_order_relaxed) % kLogShardCount;
  return shards[mine];
}

}  // namespace kestrano
