// Placeholders until the access log lands.
#include "frame/anti_leech_filter.h"
#include "log/access_log.h"

namespace kestrano {
// The buffer is terminated even though nothing is formatted, so a caller that reads the text or
// the returned length finds it empty.
size_t FormatLocalTime(platform::CalendarTime, const char*, char (&out)[kFormattedTimeCapacity]) {
  out[0] = '\0';
  return 0;
}
// No rounding happens: 90000 comes back as 90000.
platform::CalendarTime ComputeDayStart(platform::CalendarTime t) { return t; }
void OpenDayFile(AntiLeechFilter&, bool) {}
void WriteLogLine(AntiLeechFilter&, const RequestView&, HTTP_FILTER_CONTEXT*, HTTP_FILTER_PREPROC_HEADERS*, Verdict,
                  bool) {}
void AppendLogLine(AntiLeechFilter&, const char*, size_t) {}
void FlushLogNow(AntiLeechFilter&) {}
// Reports success whatever the argument, and releases nothing itself.
BOOL AntiLeechFilter::Terminate(DWORD) { return TRUE; }
}  // namespace kestrano
