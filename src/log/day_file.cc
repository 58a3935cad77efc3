// The day's log file: its name, how it is opened or created, and the
// heading that begins it or marks a later opening. The file is GB2312 text
// and never gets closing tags: records are appended to it until the day
// rolls over.
#include <cstdint>
#include <cstring>

#include "base/bounded_text.h"
#include "base/numbers.h"
#include "log/access_log.h"
#include "log/log_format.h"

namespace kestrano {

namespace {

// The heading texts are in log/log_format.h, shared with the log reader.
static_assert(sizeof kPreamble - 1 == 304, "preamble bytes");
static_assert(sizeof kBanner - 1 == 74, "banner bytes");

constexpr size_t kHeadingCapacity = sizeof kPreamble + sizeof kBanner + kFormattedTimeCapacity;

// Builds the heading a file of `size` bytes gets into `out`: the create
// heading for an empty file; for one with content, the append heading when
// this process may mark reopenings (the file's only writer, or the holder of
// the log atom), else nothing.
size_t ChooseHeading(platform::CalendarTime stampTime, bool mayMarkReopening, uint64_t size,
                     char (&out)[kHeadingCapacity]) {
  out[0] = '\0';
  char stamp[kFormattedTimeCapacity];
  TextBuilder heading(out, sizeof out);
  if (size == 0) {
    FormatLocalTime(stampTime, kCreateLinePattern, stamp);
    heading.Append(kPreamble, sizeof kPreamble - 1);
    heading.Append(kBanner, sizeof kBanner - 1);
    heading.Append(stamp);
    return heading.length();
  }
  if (!mayMarkReopening) return 0;
  FormatLocalTime(stampTime, kAppendLinePattern, stamp);
  heading.Append(kBanner, sizeof kBanner - 1);
  heading.Append(stamp);
  return heading.length();
}

}  // namespace

// Moves to the end, looks at the size and writes the heading. A failed
// write is not an error: a file without its heading still takes records.
// A heading that reached the file only in part is cut back out, so that
// the records do not follow a broken tag.
void AccessLog::WriteHeadingAtEnd() {
  if (!platform::SeekToEnd(logFile)) return;
  uint64_t size = 0;
  if (!platform::FileSize(logFile, &size)) return;
  char heading[kHeadingCapacity];
  size_t length = ChooseHeading(lastWrite, !shared || logAtomAdded, size, heading);
  if (length == 0) return;
  size_t written = 0;
  if (!platform::WriteFile(logFile, heading, length, &written) && written > 0) platform::TruncateFile(logFile, size);
}

size_t FormatLocalTime(platform::CalendarTime t, const char* pattern, char (&out)[kFormattedTimeCapacity]) {
  out[0] = '\0';
  if (pattern == nullptr) return 0;
  platform::LocalTime local;
  if (!platform::ToLocalTime(t, &local)) return 0;
  TextBuilder text(out, sizeof out);
  for (const char* p = pattern; *p != '\0' && text.ok(); ++p) {
    if (*p != '%') {
      text.AppendChar(*p);
      continue;
    }
    switch (p[1]) {
      case 'Y': AppendDecimal(text, local.year, 4); break;
      case 'm': AppendDecimal(text, local.month, 2); break;
      case 'd': AppendDecimal(text, local.day, 2); break;
      case 'H': AppendDecimal(text, local.hour, 2); break;
      case 'M': AppendDecimal(text, local.minute, 2); break;
      case 'S': AppendDecimal(text, local.second, 2); break;
      default:
        // Not one of our conversions: the percent sign is copied like any
        // other character, and so is whatever follows it.
        text.AppendChar('%');
        continue;
    }
    ++p;
  }
  if (!text.ok()) {
    out[0] = '\0';
    return 0;
  }
  return text.length();
}

platform::CalendarTime ComputeDayStart(platform::CalendarTime t) {
  // Each step converts its own value afresh: on a day whose clock moves the
  // result lies off midnight by the size of the move, and the roll-over
  // follows it.
  platform::LocalTime local;
  if (platform::ToLocalTime(t, &local)) t -= static_cast<platform::CalendarTime>(local.hour) * 3600;
  if (platform::ToLocalTime(t, &local)) t -= static_cast<platform::CalendarTime>(local.minute) * 60;
  if (platform::ToLocalTime(t, &local)) t -= local.second;
  return t;
}

void AccessLog::OpenDayFile(bool rollOver) {
  char path[kLogDirCapacity];
  TextBuilder pathText(path, sizeof path);
  pathText.Append(logpath);
  lastWrite = platform::CalendarNow();
  char name[kFormattedTimeCapacity];
  pathText.Append(name, FormatLocalTime(lastWrite, kDayFilePattern, name));

  if (rollOver) {
    dayStart = ComputeDayStart(platform::CalendarNow());
    platform::CloseFile(&logFile);
  }

  // A path that does not fit its buffer is refused rather than cut: a cut
  // path would name some other file.
  logFile = platform::File{};
  openPath[0] = '\0';
  const char* refusal = nullptr;
  if (pathText.ok() && platform::OpenForAppend(path, shared, &logFile, &refusal)) CopyText(openPath, path);
  platform::DebugOutput(shared ? "iis 6\n" : "iis 5\n");
  // A refused file is a log that cannot be written: its lines are kept as
  // for any failed open, and this is said at each attempt, which comes at
  // most once per write interval.
  char reason[kLogDirCapacity + 64];
  TextBuilder insert(reason, sizeof reason);
  insert.Append(pathText.ok() ? path : "(logpath and the day file's name are too long)");
  if (refusal != nullptr) {
    insert.Append(" refused: ");
    insert.Append(refusal);
    char text[kLogDirCapacity + 96];
    TextBuilder message(text, sizeof text);
    message.Append("kestrano: log file ");
    message.Append(reason);
    message.Append("\n");
    platform::DebugOutput(text);
  }
  if (!logFile.valid()) {
    platform::ReportAdminEvent(platform::AdminEvent::kLogFileRefused, reason);
    return;
  }
  // A file to write to again: the next flush comes by the usual rules, not
  // by the pacing of failed ones, or lines would be dropped at the cap.
  lastFlushFailed = false;

  if (!shared) {
    WriteHeadingAtEnd();
    return;
  }
  // Other processes may be writing records into this file right now. The
  // heading goes in under the same named mutex as their flushes, at the end
  // as it is then, so that it never lands on top of their bytes. When the
  // mutex cannot be had, no heading is written rather than risk that.
  platform::NamedMutex mutex;
  if (!mutex.Create(kLogMutexName)) return;
  platform::NamedMutex::WaitResult got = mutex.Wait(kLogMutexWaitMs);
  if (got == platform::NamedMutex::WaitResult::kAcquired || got == platform::NamedMutex::WaitResult::kAbandoned)
    WriteHeadingAtEnd();
  mutex.Release();
}

AccessLog::AccessLog() {
  logBuffer[0] = '\0';
  logLock.Create();
  for (LogShard& shard : shards) shard.lock.Create();
}

AccessLog::~AccessLog() {
  for (LogShard& shard : shards) shard.lock.Destroy();
  logLock.Destroy();
}

bool AccessLog::SetDirectory(const char* dir) {
  if (CopyText(logpath, dir)) return true;
  logpath[0] = '\0';
  return false;
}

void AccessLog::Reset() {
  platform::CloseFile(&logFile);
  logpath[0] = '\0';
  openPath[0] = '\0';
  shared = false;
  lastWrite = 0;
  dayStart = 0;
  keptBytes = 0;
  lastFlushFailed = false;
  lastReopenTry = 0;
  logLength = 0;
  logBuffer[0] = '\0';
  std::memset(lineEnds, 0, sizeof lineEnds);
  lineEndCount = 0;
  for (LogShard& shard : shards) {
    shard.active = 0;
    shard.lineBytes = 0;
    shard.used[0] = shard.used[1] = 0;
    shard.taken = 0;
  }
}

void AccessLog::StartClock(platform::CalendarTime now) {
  lastWrite = now;
  dayStart = ComputeDayStart(now);
}

// The holder of the atom alone marks reopenings of a shared file.
void AccessLog::FindOrAddAtom() {
  platform::Atom found = platform::FindGlobalAtom(kLogAtomName);
  if (found != 0) {
    logAtom = found;
    logAtomAdded = false;
  } else {
    logAtom = platform::AddGlobalAtom(kLogAtomName);
    logAtomAdded = logAtom != 0;
  }
}

void AccessLog::DeleteAtomIfAdded() {
  if (logAtomAdded) platform::DeleteGlobalAtom(logAtom);
  logAtomAdded = false;
}

}  // namespace kestrano
