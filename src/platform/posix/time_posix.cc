// Clocks, debugger output and the description text on POSIX.
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "base/bounded_text.h"
#include "platform/internal.h"

namespace kestrano::platform {

namespace {
// The last conversion of each thread. localtime_r takes the C library's
// process-wide time-zone lock on every call, and the filter converts the
// same second many times (each log line, signed link and limiter check), so
// a thread converts a second once. The zone the library holds is part of
// the key: after tzset() with another TZ the next call converts afresh.
struct LocalTimeCache {
  bool valid;
  CalendarTime t;
  long zoneOffset;
  const char* zoneName;
  LocalTime local;
};
thread_local LocalTimeCache localTimeCache = {};
}  // namespace

bool ToLocalTime(CalendarTime t, LocalTime* out) {
  LocalTimeCache& cache = localTimeCache;
  if (cache.valid && cache.t == t && cache.zoneOffset == ::timezone && cache.zoneName == ::tzname[0]) {
    *out = cache.local;
    return true;
  }
  time_t tt = static_cast<time_t>(t);
  if (static_cast<CalendarTime>(tt) != t) return false;
  struct tm tmv;
  if (localtime_r(&tt, &tmv) == nullptr) return false;
  *out = internal::FromTm(tmv);
  cache.valid = true;
  cache.t = t;
  cache.zoneOffset = ::timezone;
  cache.zoneName = ::tzname[0];
  cache.local = *out;
  return true;
}

bool FromLocalTime(const LocalTime& local, CalendarTime* out) {
  struct tm tmv = internal::ToTm(local);
  time_t tt = mktime(&tmv);
  if (tt == static_cast<time_t>(-1)) return false;
  *out = static_cast<CalendarTime>(tt);
  return true;
}

namespace internal {

CalendarTime SystemCalendarNow() { return static_cast<CalendarTime>(time(nullptr)); }

LocalTime SystemLocalNow() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  LocalTime local;
  if (!ToLocalTime(static_cast<CalendarTime>(tv.tv_sec), &local)) return LocalTime{};
  local.millisecond = static_cast<int>(tv.tv_usec / 1000);
  return local;
}

void SystemDebugOutput(const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace internal

// The POSIX build has no resource section, so the string table lives here.
bool LoadDescription(unsigned id, char* buffer, size_t capacity) {
  if (id != 101) return false;
  return CopyText(buffer, capacity, "Kestrano Filter");
}

}  // namespace kestrano::platform

namespace kestrano::platform::internal {
// POSIX has no event log the filter writes to: the debugger output (standard
// error, or the host's sink) already carries every message.
void SystemReportEvent(AdminEvent, const char*) {}
}  // namespace kestrano::platform::internal
