// The one seam through which tests, benchmarks and the dry-run tool bend the
// platform: a settable clock, sinks that take the debugger output and the
// event log's reports in place of the system, and injected faults. All of it
// lives in the platform's shared part, in front of the backends, so that
// every backend behaves the same under it and a backend does only the
// system's work. The filter's own code never includes this header.
#pragma once

#include "platform/platform.h"

namespace kestrano::platform {

// ---------------------------------------------------------------- clock

// The settable clock. While set, CalendarNow and LocalNow report this fixed
// instant. Safe to call from any thread.
void SetClock(CalendarTime t, int millisecond);
void UseSystemClock();

// ---------------------------------------------------------------- sinks

// Redirects debugger output. The sink is called with each text exactly as
// sent. nullptr restores the default.
using DebugSink = void (*)(const char* text, void* user);
void SetDebugSink(DebugSink sink, void* user);

// Receives, in place of the system, every report that passed the minute's
// limit. nullptr restores the system.
using AdminEventSink = void (*)(AdminEvent event, const char* text, void* user);
void SetAdminEventSink(AdminEventSink sink, void* user);
// Forgets when each event was last reported.
void ResetAdminEventLimit();

// ---------------------------------------------------------------- faults

// Each counter makes that many of the next calls of its operation fail; -1
// makes every call fail until it is reset. With `after`, that many calls
// succeed first, so a test can reach a later call of the same operation
// (the body read after the option file's). An injected failure comes before
// the system is asked: nothing is opened, created, written or waited for.
// Counters are process-wide and thread-safe. kMutexAbandoned lets the wait
// take the mutex and then report it abandoned, as the system hands over a
// mutex whose holder died: owned, and to be released like any other.
// kShortWrite lets the write put the first half of its bytes (rounded
// down) in the file and then fail, as a disk that fills up does.
enum class Fault {
  kOpenForRead,
  kRead,
  kOpenForAppend,
  kWrite,
  kMutexCreate,
  kMutexWait,
  kMutexAbandoned,
  kShortWrite,
  kCount
};
void InjectFault(Fault fault, int count, int after = 0);
void ClearFaults();

}  // namespace kestrano::platform
