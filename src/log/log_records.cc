// The records of the log: one HTML line per refused (or only logged)
// request, gathered in logBuffer and written to the day's file at most
// every 20 seconds, when the buffer grows large, or when the day ends.
#include <cstring>

#include "base/bounded_text.h"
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
    12 /* hh:mm:ss.mmm */ + kLogAddrLongest * kEscapeGrowth + (sizeof kFirstLinkStart - 1) +
    2 * (kLogHostLongest * kEscapeGrowth + 1 + kLogPortLongest * kEscapeGrowth + kLogUrlLongest * kEscapeGrowth) +
    (sizeof kFirstLinkMiddle - 1) + (sizeof kSecondLinkStart - 1) + 2 * kLogRefererLongest * kEscapeGrowth +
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

void AppendDigits(TextBuilder& line, int value, int width, int largest) {
  if (value < 0) value = 0;
  if (value > largest) value = largest;
  char digits[3];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  line.Append(digits, static_cast<size_t>(width));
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

}  // namespace

// Adds the line to the buffer when it fits with its NUL; a line that no
// longer fits is dropped.
void AccessLog::BufferLine(const char* line, size_t length) {
  if (logLength >= sizeof logBuffer || length >= sizeof logBuffer - logLength) return;
  std::memcpy(logBuffer + logLength, line, length);
  logLength += length;
  logBuffer[logLength] = '\0';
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
  if (!logFile.valid() && mayReopen && logpath[0] != '\0' && (lastChance || now - lastReopenTry > kLogWriteInterval)) {
    lastReopenTry = now;
    OpenDayFile(false);
  }
  bool written = false;
  if (!logFile.valid()) {
    written = false;
  } else if (logLength == 0) {
    written = true;
  } else if (!shared) {
    // The only writer of the file: its position is its end.
    written = platform::WriteFile(logFile, logBuffer, logLength);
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
        written = platform::SeekToEnd(logFile) && platform::WriteFile(logFile, logBuffer, logLength);
        if (!written) platform::CloseFile(&logFile);
      }
      mutex.Release();
    }
  }
  lastFlushFailed = !written;
  if (written) {
    logLength = 0;
    logBuffer[0] = '\0';
  }
  return written;
}

void AccessLog::Record(const LogRecord& record) {
  std::string_view addr = CutAt(record.addr, kLogAddrLongest);
  std::string_view host = CutAt(record.host, kLogHostLongest);
  std::string_view port = CutAt(record.port, kLogPortLongest);
  std::string_view url = CutAt(record.url, kLogUrlLongest);
  std::string_view referer = CutAt(record.referer, kLogRefererLongest);
  bool showPort = !port.empty() && port != "80";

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
  AppendEscaped(line, addr);
  line.Append(kFirstLinkStart, sizeof kFirstLinkStart - 1);
  for (int shown = 0; shown < 2; ++shown) {
    if (shown == 1) line.Append(kFirstLinkMiddle, sizeof kFirstLinkMiddle - 1);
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
  AppendLine(line.data(), line.length());
}

void AccessLog::AppendLine(const char* line, size_t length) {
  platform::LockHold hold(logLock);
  platform::CalendarTime now = platform::CalendarNow();
  // Signed differences: after the clock is set back neither rule of time is
  // due until the clock has passed the old instants again.
  bool dayPassed = now - dayStart >= kLogDaySeconds;
  bool dueByTime = now - lastWrite > kLogWriteInterval;
  bool dueBySize = logLength > kLogFlushThreshold && !lastFlushFailed;
  // Lines that could not be written stay ahead of this one; written ones
  // leave it alone in the buffer.
  if (dueByTime || dueBySize || dayPassed) WriteBuffer(now, !dayPassed, false);
  BufferLine(line, length);
  // The old day's lines went to the old file above; this line waits in the
  // buffer for the new day's file.
  if (dayPassed) OpenDayFile(true);
}

void AccessLog::FlushNow() {
  platform::LockHold hold(logLock);
  if (logLength == 0) return;
  WriteBuffer(platform::CalendarNow(), true, true);
}

}  // namespace kestrano
