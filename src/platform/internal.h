// What the shared platform part and the backends say to each other; nothing
// outside src/platform includes this.
#pragma once

#include "platform/platform.h"

namespace kestrano::platform::internal {

// True when an injected fault says this call of `fault` must fail.
bool ShouldFail(Fault fault);

// The backend's own clock and debugger output, behind the settable clock
// and the sink of platform_common.cc.
CalendarTime SystemCalendarNow();
LocalTime SystemLocalNow();
void SystemDebugOutput(const char* text);

}  // namespace kestrano::platform::internal
