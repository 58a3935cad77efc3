// The daily HTML log: the day's file with its headings, and the records of
// refused (or only logged) requests, gathered in logBuffer and flushed at
// most every 20 seconds under logLock (and, when processes share the file,
// the named mutex).
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/isapi.h"
#include "inspect/request_view.h"
#include "platform/platform.h"

namespace kestrano {

class AntiLeechFilter;

// ------------------------------------------------------------ numbers

// A flush is due more than this many seconds after the last one.
constexpr platform::CalendarTime kLogWriteInterval = 20;
// A flush is due when the buffer holds more than this many bytes.
constexpr size_t kLogFlushThreshold = 63000;
// A day has passed this many seconds after dayStart.
constexpr platform::CalendarTime kLogDaySeconds = 86400;
// The longest wait for the named mutex that orders writers of the file.
constexpr uint32_t kLogMutexWaitMs = 5000;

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
// the heading the rules call for, and leaves it in logFile (none when the
// open failed, or when logpath and the name do not fit kLogPathCapacity).
// With rollOver it first computes the new dayStart and closes the previous
// file. When processes share the file (IIS version other than 5) the heading
// is written under the named mutex, at the end as it is then, or not at all
// when the mutex cannot be had. Startup calls it without logLock; later
// callers hold logLock.
void OpenDayFile(AntiLeechFilter& filter, bool rollOver);

// ------------------------------------------------------------ the records

enum class Verdict { kThreadLimit, kSuperblock, kBlock, kPlain };

// The buffer a line is built in: it holds a line with every inserted text
// at its fetch limit and escaped throughout (checked where it is built).
constexpr size_t kLogLineCapacity = 40000;

// Fetches what the line needs, builds it outside any lock, and appends it.
// With fetchAddr false the view's clientAddr is used. When "url" cannot be
// fetched the line shows the view's longUrl (its first 1022 bytes) if it has
// one; otherwise, or when "SERVER_PORT" cannot be fetched, no line is
// written. Every inserted text is HTML-escaped.
void WriteLogLine(AntiLeechFilter& filter, const RequestView& view, HTTP_FILTER_CONTEXT* context,
                  HTTP_FILTER_PREPROC_HEADERS* headers, Verdict verdict, bool fetchAddr);

// Adds a finished line to the log, flushing and rolling over as due. Lines
// a flush could not write stay buffered ahead of it while they fit. Takes
// logLock for its whole run (the named mutex after it); no other in-process
// lock is taken inside, and the caller must not hold tableLock.
void AppendLogLine(AntiLeechFilter& filter, const char* line, size_t length);

// Writes what logBuffer holds now (at unload), opening the day's file again
// first when it was lost. Lines that cannot be written stay. Takes logLock.
void FlushLogNow(AntiLeechFilter& filter);

}  // namespace kestrano
