// The daily HTML log: the day's file with its headings, and the records of
// refused (or only logged) requests, gathered in logBuffer and flushed at
// most every 20 seconds under logLock (and, when processes share the file,
// the named mutex).
#pragma once

#include <cstddef>

#include "frame/isapi.h"
#include "inspect/request_view.h"
#include "platform/platform.h"

namespace kestrano {

class AntiLeechFilter;

// ------------------------------------------------------------ the day file

constexpr size_t kFormattedTimeCapacity = 128;
constexpr const char kDayFilePattern[] = "Kestrano%Y_%m_%d.htm";

// Formats the local time of `t` by `pattern` (%Y %m %d %H %M %S; every other
// character copied) into `out`. Empty text when the time cannot be
// converted, the result would need more than 127 characters, or there is no
// pattern. Returns the length written.
size_t FormatLocalTime(platform::CalendarTime t, const char* pattern, char (&out)[kFormattedTimeCapacity]);

// The local start of the day of `t`, converting each intermediate afresh.
platform::CalendarTime ComputeDayStart(platform::CalendarTime t);

// Opens or creates the file for the current local date at its end, writes
// the heading the rules call for, and leaves it in logFile. With rollOver it
// first computes the new dayStart and closes the previous file. Startup calls
// it without a lock; later callers hold logLock.
void OpenDayFile(AntiLeechFilter& filter, bool rollOver);

// ------------------------------------------------------------ the records

enum class Verdict { kThreadLimit, kSuperblock, kBlock, kPlain };

// Fetches what the line needs, builds it outside any lock, and appends it.
// With fetchAddr false the view's clientAddr is used.
void WriteLogLine(AntiLeechFilter& filter, const RequestView& view, HTTP_FILTER_CONTEXT* context,
                  HTTP_FILTER_PREPROC_HEADERS* headers, Verdict verdict, bool fetchAddr);

// Adds a finished line to the log, flushing and rolling over as due.
// Takes logLock for its whole run; no other in-process lock is taken inside.
void AppendLogLine(AntiLeechFilter& filter, const char* line, size_t length);

// Writes what logBuffer holds now (at unload). Takes logLock.
void FlushLogNow(AntiLeechFilter& filter);

}  // namespace kestrano
