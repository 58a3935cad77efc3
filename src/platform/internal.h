// What the shared platform part and the backends say to each other; nothing
// outside src/platform includes this.
#pragma once

#include <ctime>

#include "platform/platform.h"

namespace kestrano::platform::internal {

// True when an injected fault says this call of `fault` must fail.
bool ShouldFail(Fault fault);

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
