// The records of the log: one HTML line per refused (or only logged)
// request, gathered in logBuffer and written to the day's file at most
// every 20 seconds, when the buffer grows large, or when the day ends.
//
// Lock order: logLock, then the named mutex. Nothing else is taken while
// logLock is held, and no caller holds tableLock when it calls in here.
#include <cstring>

#include "base/bounded_text.h"
#include "frame/anti_leech_filter.h"
#include "frame/isapi.h"
#include "inspect/checks.h"
#include "log/access_log.h"
#include "log/log_format.h"

namespace kestrano {

namespace {

// A request too long to inspect is recorded with as much of its URL as a
// fetched one can hold.
constexpr size_t kLongUrlPrefix = kUrlFetchSize - 1;

// The verdicts and link pieces are in log/log_format.h, shared with the
// log reader.
static_assert(sizeof kThreadLimitVerdict - 1 == 44, "thread-limit verdict bytes");

// The longest escape ("&quot;") per inserted byte.
constexpr size_t kEscapeGrowth = 6;
constexpr size_t kLongestVerdict = sizeof kThreadLimitVerdict - 1;
constexpr size_t kLogLineWorstCase =
    12 /* hh:mm:ss.mmm */ + (kAddrCapacity - 1) * kEscapeGrowth + (sizeof kFirstLinkStart - 1) +
    2 * ((kViewHostCapacity - 1) * kEscapeGrowth + 1 + (kPortFetchSize - 1) * kEscapeGrowth +
         kLongUrlPrefix * kEscapeGrowth) +
    (sizeof kFirstLinkMiddle - 1) + (sizeof kSecondLinkStart - 1) + 2 * (kRefererFetchSize - 1) * kEscapeGrowth +
    (sizeof kSecondLinkMiddle - 1) + kLongestVerdict;
static_assert(kUrlFetchSize - 1 <= kLongUrlPrefix, "a fetched url is never longer than the long-url prefix");
static_assert(kLogLineWorstCase < kLogLineCapacity, "the longest line, escaped throughout, must fit its buffer");
static_assert(kLogLineCapacity < kLogBufferCapacity - kLogFlushThreshold, "one more line always fits the buffer");

const char* VerdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::kThreadLimit: return kThreadLimitVerdict;
    case Verdict::kSuperblock: return kSuperblockVerdict;
    case Verdict::kBlock: return kBlockVerdict;
    case Verdict::kPlain: break;
  }
  return kPlainVerdict;
}

// Security: every text from the request reaches the administrator's page
// only through here, so none of it can open a tag or leave an attribute.
void AppendEscaped(TextBuilder& line, const char* text, size_t length) {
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
    line.Append(text + run, i - run);
    line.Append(reference);
    run = i + 1;
  }
  line.Append(text + run, length - run);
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

bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (AsciiLower(*text) != *prefix) return false;
  }
  return true;
}

// Only a web address becomes a live link in the log page: a referer such
// as javascript:... is shown as text behind a harmless target.
bool IsWebAddress(const char* referer) {
  return StartsWithNoCase(referer, "http://") || StartsWithNoCase(referer, "https://");
}

// Adds the line to the buffer when it fits with its NUL; a line that no
// longer fits is dropped.
void KeepLine(AntiLeechFilter& filter, const char* line, size_t length) {
  if (filter.logLength >= sizeof filter.logBuffer || length >= sizeof filter.logBuffer - filter.logLength) return;
  std::memcpy(filter.logBuffer + filter.logLength, line, length);
  filter.logLength += length;
  filter.logBuffer[filter.logLength] = '\0';
}

// Loses the file after a failed write: the next due flush opens it again.
void LoseFile(AntiLeechFilter& filter) { platform::CloseFile(&filter.logFile); }

// Writes the whole buffer to the day's file. Needs logLock. True when the
// buffer reached the file (or there was nothing to write); false leaves the
// buffer untouched for a later attempt.
//
// A lost file is opened again first, at most once per write interval
// (unless `lastChance`), and never here when the day has passed: the
// roll-over that follows opens the new day's file anyway. A filter with no
// log directory has no file to come back to.
bool WriteBuffer(AntiLeechFilter& filter, platform::CalendarTime now, bool mayReopen, bool lastChance) {
  filter.lastWrite = now;
  if (!filter.logFile.valid() && mayReopen && filter.logpath[0] != '\0' &&
      (lastChance || now - filter.lastReopenTry > kLogWriteInterval)) {
    filter.lastReopenTry = now;
    OpenDayFile(filter, false);
  }
  bool written = false;
  if (!filter.logFile.valid()) {
    written = false;
  } else if (filter.logLength == 0) {
    written = true;
  } else if (filter.iisMajorVersion == 5) {
    // The only writer of the file: its position is its end.
    written = platform::WriteFile(filter.logFile, filter.logBuffer, filter.logLength);
    if (!written) LoseFile(filter);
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
        written = platform::SeekToEnd(filter.logFile) &&
                  platform::WriteFile(filter.logFile, filter.logBuffer, filter.logLength);
        if (!written) LoseFile(filter);
      }
      mutex.Release();
    }
  }
  filter.lastFlushFailed = !written;
  if (written) {
    filter.logLength = 0;
    filter.logBuffer[0] = '\0';
  }
  return written;
}

}  // namespace

void WriteLogLine(AntiLeechFilter& filter, const RequestView& view, HTTP_FILTER_CONTEXT* context,
                  HTTP_FILTER_PREPROC_HEADERS* headers, Verdict verdict, bool fetchAddr) {
  // The texts are this call's own: no lock until the line is built.
  char referer[kRefererCapacity];
  if (!frame::FetchHeader(headers, context, "Referer:", referer, kRefererFetchSize)) CopyText(referer, kRefererNotFetched);
  size_t refererLength = BoundedLength(referer, sizeof referer - 1);

  char fetchedUrl[kUrlFetchSize];
  const char* url = fetchedUrl;
  size_t urlLength = 0;
  if (frame::FetchHeader(headers, context, "url", fetchedUrl, kUrlFetchSize)) {
    urlLength = BoundedLength(fetchedUrl, sizeof fetchedUrl - 1);
  } else if (view.longUrl != nullptr) {
    url = view.longUrl;
    urlLength = BoundedLength(view.longUrl, kLongUrlPrefix);
  } else {
    // Nothing is written that was not fetched: no line.
    return;
  }

  char port[kPortFetchSize];
  if (!frame::FetchServerVariable(context, "SERVER_PORT", port, kPortFetchSize)) return;
  size_t portLength = BoundedLength(port, sizeof port - 1);
  bool showPort = portLength != 0 && !(portLength == 2 && port[0] == '8' && port[1] == '0');

  char fetchedAddr[kAddrCapacity];
  const char* addr = view.clientAddr;
  size_t addrLength = 0;
  if (fetchAddr) {
    FetchClientAddr(context, fetchedAddr);
    addr = fetchedAddr;
    addrLength = BoundedLength(fetchedAddr, sizeof fetchedAddr - 1);
  } else {
    addrLength = BoundedLength(view.clientAddr, sizeof view.clientAddr - 1);
  }
  size_t hostLength = BoundedLength(view.host, sizeof view.host - 1);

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
  AppendEscaped(line, addr, addrLength);
  line.Append(kFirstLinkStart, sizeof kFirstLinkStart - 1);
  for (int shown = 0; shown < 2; ++shown) {
    if (shown == 1) line.Append(kFirstLinkMiddle, sizeof kFirstLinkMiddle - 1);
    AppendEscaped(line, view.host, hostLength);
    if (showPort) {
      line.AppendChar(':');
      AppendEscaped(line, port, portLength);
    }
    AppendEscaped(line, url, urlLength);
  }
  line.Append(kSecondLinkStart, sizeof kSecondLinkStart - 1);
  if (IsWebAddress(referer)) AppendEscaped(line, referer, refererLength);
  else line.AppendChar('#');
  line.Append(kSecondLinkMiddle, sizeof kSecondLinkMiddle - 1);
  AppendEscaped(line, referer, refererLength);
  line.Append(VerdictText(verdict));
  // The capacity holds the worst case (asserted above); a cut line is never
  // recorded.
  if (!line.ok()) return;
  AppendLogLine(filter, line.data(), line.length());
}

void AppendLogLine(AntiLeechFilter& filter, const char* line, size_t length) {
  platform::LockHold hold(filter.logLock);
  platform::CalendarTime now = platform::CalendarNow();
  // Signed differences: after the clock is set back neither rule of time is
  // due until the clock has passed the old instants again.
  bool dayPassed = now - filter.dayStart >= kLogDaySeconds;
  bool dueByTime = now - filter.lastWrite > kLogWriteInterval;
  bool dueBySize = filter.logLength > kLogFlushThreshold && !filter.lastFlushFailed;
  // Lines that could not be written stay ahead of this one; written ones
  // leave it alone in the buffer.
  if (dueByTime || dueBySize || dayPassed) WriteBuffer(filter, now, !dayPassed, false);
  KeepLine(filter, line, length);
  // The old day's lines went to the old file above; this line waits in the
  // buffer for the new day's file.
  if (dayPassed) OpenDayFile(filter, true);
}

void FlushLogNow(AntiLeechFilter& filter) {
  platform::LockHold hold(filter.logLock);
  if (filter.logLength == 0) return;
  WriteBuffer(filter, platform::CalendarNow(), true, true);
}

BOOL AntiLeechFilter::Terminate(DWORD) {
  FlushLogNow(*this);
  return TRUE;
}

}  // namespace kestrano
