// The daily HTML log: the day's file with its headings, and the records of
// refused (or only logged) requests, gathered per shard of threads and
// flushed at most every 20 seconds under logLock (and, when processes share
// the file, under the named mutex as well).
//
// Lock order: logLock, then the named mutex. Nothing else is taken while
// logLock is held, and no caller holds another lock of the filter when it
// calls in here.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "platform/platform.h"

namespace kestrano {

// ------------------------------------------------------------ numbers

// A flush is due more than this many seconds after the last one.
constexpr platform::CalendarTime kLogWriteInterval = 20;
// A flush is due when a shard's lines and the kept ones come to more than
// this many bytes.
constexpr size_t kLogFlushThreshold = 63000;
// A day has passed this many seconds after dayStart.
constexpr platform::CalendarTime kLogDaySeconds = 86400;
// The longest wait for the named mutex that orders writers of the file.
constexpr uint32_t kLogMutexWaitMs = 5000;

constexpr size_t kLogDirCapacity = 512;  // the log directory with its NUL
constexpr size_t kLogBufferCapacity = 128000;
constexpr const char kLogAtomName[] = "kestrano8e51logfile";
constexpr const char kLogMutexName[] = "Kestrano8e51";

// ------------------------------------------------------------ time texts

constexpr size_t kFormattedTimeCapacity = 128;
constexpr const char kDayFilePattern[] = "Kestrano%Y_%m_%d.htm";

// Formats the local time of `t` by `pattern` (%Y %m %d %H %M %S; every other
// character copied) into `out`. Empty text when the time cannot be
// converted, the result would need more than 127 characters, or there is no
// pattern. Returns the length written.
size_t FormatLocalTime(platform::CalendarTime t, const char* pattern, char (&out)[kFormattedTimeCapacity]);

// The local start of the day of `t`, converting each intermediate afresh.
platform::CalendarTime ComputeDayStart(platform::CalendarTime t);

// ------------------------------------------------------------ records

// kExpired: an expiring link signed right but past its expiry.
enum class Verdict { kThreadLimit, kSuperblock, kBlock, kPlain, kExpired };

// The buffer a line is built in: it holds a line with every inserted text
// at its longest and escaped throughout (checked where it is built).
constexpr size_t kLogLineCapacity = 40000;

// The longest texts a record takes, as the request's fetches bound them.
constexpr size_t kLogAddrLongest = 45;
constexpr size_t kLogHostLongest = 99;
constexpr size_t kLogPortLongest = 18;
constexpr size_t kLogUrlLongest = 1022;
constexpr size_t kLogRefererLongest = 2046;

// One refused (or only logged) request, as fetched from the host. Each text
// is used up to its length and cut at its longest above; none needs a NUL.
struct LogRecord {
  std::string_view addr;
  std::string_view host;
  std::string_view port;     // not shown when empty or the scheme's own ("80"; "443" when secure)
  std::string_view url;
  std::string_view referer;  // as sent, or the placeholder of a missing one
  Verdict verdict;
  bool secure = false;       // came on a secure port: its links are https://
};

// ------------------------------------------------------------ the shards

// Lines are gathered per shard of threads, each shard under a lock of its
// own, so that threads recording refusals at once do not hand one lock from
// core to core for every line. A flush takes every shard's lines, merges
// them by their time stamps (each shard's in their order of arrival) and
// writes them at once.
constexpr size_t kLogShardCount = 16;
// A shard holds as many line bytes as the kept lines may, with each line's
// length and time stamp before it.
constexpr size_t kLogShardCapacity = kLogBufferCapacity + kLogBufferCapacity / 4;

// Two buffers a shard: its threads append to the active one while a flush
// merges and writes the other, so a flush holds a shard's lock only to swap
// them. Entries are [uint32 length][int64 stamp][line bytes].
struct alignas(64) LogShard {
  platform::Lock lock;
  // Guarded by lock.
  int active = 0;
  size_t lineBytes = 0;  // the active buffer's lines' own bytes, for the size rule
  size_t used[2] = {0, 0};
  // The flush's own, under logLock: how far it has written the other buffer.
  size_t taken = 0;
  unsigned char data[2][kLogShardCapacity];
};

// ------------------------------------------------------------ the log

namespace testing {
class AccessLogPeer;
}

class AccessLog {
 public:
  // Creates the locks; no directory, no file, nothing gathered, the times
  // zero. The gathering buffers are left as they come: only what lies
  // before their lengths is ever read.
  AccessLog();
  // Destroys the locks. What is still gathered is the owner's to write
  // first (FlushNow).
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // The first process to load the filter adds the log atom and keeps it
  // while it runs; the filter orders these among its other parts.
  void FindOrAddAtom();
  void DeleteAtomIfAdded();

  // Startup: the log times start at `now`, before anything is read.
  void StartClock(platform::CalendarTime now);
  // Startup: the directory the day's files are made in (with its trailing
  // separator; empty for none), and whether several worker processes write
  // the same day's file (every IIS version but 5): then writes go to its
  // end under the named mutex, and only the holder of the log atom marks a
  // reopening with the append heading. False, leaving no directory, when
  // `dir` does not fit kLogDirCapacity.
  bool SetDirectory(const char* dir);
  void SetShared(bool value) { shared = value; }

  // Opens or creates the file for the current local date at its end, writes
  // the heading it needs, and keeps it open (none when the open failed, or
  // when the directory and the name do not fit kLogDirCapacity). With
  // rollOver it first computes the new day start and closes the previous
  // file. When processes share the file the heading is written under the
  // named mutex, at the end as it is then, or not at all when the mutex
  // cannot be had. Startup calls it without logLock; later callers hold
  // logLock.
  void OpenDayFile(bool rollOver);

  // Builds the record's line outside any lock (every inserted text
  // HTML-escaped) and appends it.
  void Record(const LogRecord& record);

  // Adds a finished line to the calling thread's shard, with `stamp` (local
  // time in milliseconds, rising with the date) to merge it by; without one,
  // the current local time. When a flush is due (the 20 seconds since the
  // last, more than 63000 bytes gathered by this shard together with the
  // kept lines, or a new day), it takes logLock first, writes the lines of
  // every shard in time order (the named mutex after logLock), and rolls
  // over as due; lines a flush could not write stay kept ahead of later
  // ones while they fit. Otherwise it takes the shard's lock alone.
  void AppendLine(const char* line, size_t length);
  void AppendLine(const char* line, size_t length, int64_t stamp);

  // Writes the kept lines and every shard's (at unload), opening the day's
  // file again first when it was lost. Lines that cannot be written stay.
  // Takes logLock.
  void FlushNow();

  // The lines gathered and not yet written, in the order a flush would write
  // them: moves every shard's lines behind the kept ones first. Read it only
  // while no other thread appends (tests, teardown).
  std::string_view Buffered();

  // Back to the state of a log just made: the file closed, every gathered
  // line dropped unwritten, no directory, not shared, the times and the
  // flush facts zero. The atom stays as it is: it belongs to the process's
  // load of the filter. Costs what was gathered, not the buffers' size.
  // Only while no other thread uses the log.
  void Reset();

 private:
  friend class testing::AccessLogPeer;

  bool WriteBuffer(platform::CalendarTime now, bool mayReopen, bool lastChance);
  void BufferLine(const char* line, size_t length);
  void WriteHeadingAtEnd();
  bool WriteWholeLines();
  void DropWrittenLines(size_t bytes);
  bool FlushDue(platform::CalendarTime now, size_t shardBytes) const;
  void FlushThenAppend(LogShard& shard, const char* line, size_t length, int64_t stamp, platform::CalendarTime now);
  bool GatherShards();
  bool ShardsEmpty();
  void FlushShards(platform::CalendarTime now, bool mayReopen, bool lastChance, bool everything);
  LogShard& ShardOfThisThread();

  // Set by startup loading; read without logLock afterwards.
  char logpath[kLogDirCapacity] = {};
  bool shared = false;

  // After startup loading, guarded by logLock. The times and the two
  // flush facts below are also read by every appender without it, to tell
  // whether a flush is due; they change only under logLock, and sit on a
  // cache line of their own, apart from what a flush writes per line.
  platform::File logFile;
  alignas(64) std::atomic<platform::CalendarTime> lastWrite{0};
  std::atomic<platform::CalendarTime> dayStart{0};
  std::atomic<size_t> keptBytes{0};  // logLength as the appenders see it
  // The last flush kept its lines (no mutex, no file, a failed write): the
  // next attempt waits for the write interval, not for the buffer's size.
  std::atomic<bool> lastFlushFailed{false};
  // The kept lines: those a flush took from the shards and could not write
  // yet, written first by the next one.
  alignas(64) char logBuffer[kLogBufferCapacity];
  size_t logLength = 0;  // bytes of logBuffer before its NUL
  platform::CalendarTime lastReopenTry = 0;  // the last flush that tried to reopen a lost file
  platform::Lock logLock;

  LogShard shards[kLogShardCount];

  // Set during construction only.
  platform::Atom logAtom = 0;
  bool logAtomAdded = false;

  // ---- begin: log file faults
  // The path logFile was opened by, so that a flush can tell when the name
  // no longer leads to it (deleted or replaced underneath). Guarded by
  // logLock after startup.
  char openPath[kLogDirCapacity] = {};
  // Offsets in logBuffer where a line ends, ascending; a short write cuts
  // the file back to the last of them that reached it. When more lines are
  // gathered than fit, every other end is forgotten: the ends kept are
  // still line ends, only fewer. Guarded by logLock.
  static constexpr size_t kLineEndsCapacity = 1024;
  uint32_t lineEnds[kLineEndsCapacity] = {};
  size_t lineEndCount = 0;
  // ---- end: log file faults
};

}  // namespace kestrano
