// What the shared platform part and the backends say to each other; nothing
// outside src/platform includes this.
#pragma once

#include <ctime>

#include "platform/platform.h"
#include "platform/seam.h"

namespace kestrano::platform::internal {

// The backends do the system's work and nothing else; the injected faults
// stand in front of them once, in platform_common.cc, so that a test sees
// the same fault on every backend and no backend can forget one.

// True when an injected fault says this call of `fault` must fail.
bool ShouldFail(Fault fault);

// The operations that take injected faults, as each backend does them. On
// entry `*out` is none and `*got`, `*written` and `*refusal` (when given)
// are cleared; `written` is never nullptr here.
bool SystemOpenForRead(const char* path, File* out);
bool SystemReadFile(File file, void* buffer, size_t capacity, size_t* got);
bool SystemOpenForAppend(const char* path, bool writeThrough, File* out, const char** refusal);
bool SystemWriteFile(File file, const void* data, size_t length, size_t* written);
// Makes or opens the named mutex; `*handle` only on success.
bool SystemCreateMutex(const char* name, intptr_t* handle);
// Waits on a mutex SystemCreateMutex made; kAcquired and kAbandoned own it.
NamedMutex::WaitResult SystemWaitMutex(intptr_t handle, uint32_t milliseconds);

// The backend's own clock and debugger output, behind the settable clock
// and the sink of platform_common.cc.
CalendarTime SystemCalendarNow();
LocalTime SystemLocalNow();
void SystemDebugOutput(const char* text);
// The backend's event log, behind the minute's limit and the sink.
void SystemReportEvent(AdminEvent event, const char* text);

// The C library's broken-down time and ours, both ways; both backends'
// conversions go through struct tm. The day's fields only: milliseconds
// become 0, and the daylight-saving flag is left to the system (-1).
LocalTime FromTm(const struct tm& tmv);
struct tm ToTm(const LocalTime& local);

}  // namespace kestrano::platform::internal
