// The daily HTML log: the day's file with its headings, and the records of
// refused (or only logged) requests, gathered in logBuffer and flushed at
// most every 20 seconds under logLock (and, when processes share the file,
// under the named mutex as well).
//
// Lock order: logLock, then the named mutex. Nothing else is taken while
// logLock is held, and no caller holds another lock of the filter when it
// calls in here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/platform.h"

namespace kestrano {

// ------------------------------------------------------------ numbers

// A flush is due more than this many seconds after the last one.
constexpr platform::CalendarTime kLogWriteInterval = 20;
// A flush is due when the buffer holds more than this many bytes.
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
  std::string_view port;     // no port is shown for empty text and for "80"
  std::string_view url;
  std::string_view referer;  // as sent, or the placeholder of a missing one
  Verdict verdict;
};

// ------------------------------------------------------------ the log

class AccessLog {
 public:
  // The parts of the filter object's construction and teardown that are the
  // log's; the filter orders them among its other parts.
  void CreateLock();
  void FindOrAddAtom();
  void DeleteAtomIfAdded();
  void DestroyLock();

  // Startup: the log times start at `now`, before anything is read.
  void StartClock(platform::CalendarTime now);

  // Opens or creates the file for the current local date at its end, writes
  // the heading it needs, and keeps it in logFile (none when the open failed,
  // or when logpath and the name do not fit kLogDirCapacity). With rollOver
  // it first computes the new dayStart and closes the previous file. When
  // processes share the file the heading is written under the named mutex,
  // at the end as it is then, or not at all when the mutex cannot be had.
  // Startup calls it without logLock; later callers hold logLock.
  void OpenDayFile(bool rollOver);

  // Builds the record's line outside any lock (every inserted text
  // HTML-escaped) and appends it.
  void Record(const LogRecord& record);

  // Adds a finished line, flushing and rolling over as due. Lines a flush
  // could not write stay buffered ahead of it while they fit. Takes logLock
  // for its whole run (the named mutex after it).
  void AppendLine(const char* line, size_t length);

  // Writes what logBuffer holds now (at unload), opening the day's file
  // again first when it was lost. Lines that cannot be written stay. Takes
  // logLock.
  void FlushNow();

  // The lines gathered and not yet written. Read it only while no other
  // thread appends (tests, teardown).
  std::string_view Buffered() const { return std::string_view(logBuffer, logLength); }

  // Set by startup loading; read without logLock afterwards.
  char logpath[kLogDirCapacity];
  // Several worker processes write the same day's file (every IIS version
  // but 5): writes go to its end under the named mutex, and only the holder
  // of the log atom marks a reopening with the append heading.
  bool shared = false;

  // After startup loading, guarded by logLock.
  platform::File logFile;
  platform::CalendarTime lastWrite = 0;
  platform::CalendarTime dayStart = 0;
  char logBuffer[kLogBufferCapacity];
  size_t logLength = 0;  // bytes of logBuffer before its NUL
  platform::CalendarTime lastReopenTry = 0;  // the last flush that tried to reopen a lost file
  // The last flush kept its lines (no mutex, no file, a failed write): the
  // next attempt waits for the write interval, not for the buffer's size.
  bool lastFlushFailed = false;
  platform::Lock logLock;

  // Set during construction only.
  platform::Atom logAtom = 0;
  bool logAtomAdded = false;

 private:
  bool WriteBuffer(platform::CalendarTime now, bool mayReopen, bool lastChance);
  void BufferLine(const char* line, size_t length);
  void WriteHeadingAtEnd();
};

}  // namespace kestrano
