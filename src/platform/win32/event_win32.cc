// The Win32 event log: each report is one entry of the Application log,
// source "Kestrano", whose text comes from the message table of
// kestrano.dll (src/frame/win32/kestrano_events.mc) with the insert given.
// Reports are rare (the shared part lets one of each event through a
// minute), so the source is registered for each and let go at once.
#include <windows.h>

// Made by the build from the message table (windmc), so in no layer.
#include <kestrano_events.h>
#include "platform/internal.h"

namespace kestrano::platform::internal {
namespace {

struct EventKind {
  DWORD id;
  WORD type;
};

EventKind KindOf(AdminEvent event) {
  switch (event) {
    case AdminEvent::kLoadRefused: return {KESTRANO_EVENT_LOAD_REFUSED, EVENTLOG_ERROR_TYPE};
    case AdminEvent::kStoreDown: return {KESTRANO_EVENT_STORE_DOWN, EVENTLOG_WARNING_TYPE};
    case AdminEvent::kStoreBack: return {KESTRANO_EVENT_STORE_BACK, EVENTLOG_INFORMATION_TYPE};
    case AdminEvent::kRuntimeDirRefused: return {KESTRANO_EVENT_RUNTIME_DIR_REFUSED, EVENTLOG_ERROR_TYPE};
    case AdminEvent::kLogFileRefused: return {KESTRANO_EVENT_LOG_FILE_REFUSED, EVENTLOG_ERROR_TYPE};
  }
  return {0, 0};
}

// The table's numbers are the enumeration's.
static_assert((KESTRANO_EVENT_LOAD_REFUSED & 0xFFFF) == static_cast<DWORD>(AdminEvent::kLoadRefused));
static_assert((KESTRANO_EVENT_STORE_DOWN & 0xFFFF) == static_cast<DWORD>(AdminEvent::kStoreDown));
static_assert((KESTRANO_EVENT_STORE_BACK & 0xFFFF) == static_cast<DWORD>(AdminEvent::kStoreBack));
static_assert((KESTRANO_EVENT_RUNTIME_DIR_REFUSED & 0xFFFF) == static_cast<DWORD>(AdminEvent::kRuntimeDirRefused));
static_assert((KESTRANO_EVENT_LOG_FILE_REFUSED & 0xFFFF) == static_cast<DWORD>(AdminEvent::kLogFileRefused));

}  // namespace

void SystemReportEvent(AdminEvent event, const char* text) {
  EventKind kind = KindOf(event);
  if (kind.id == 0) return;
  HANDLE source = RegisterEventSourceA(nullptr, "Kestrano");
  if (source == nullptr) return;
  const char* strings[1] = {text != nullptr ? text : ""};
  ReportEventA(source, kind.type, 0, kind.id, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

}  // namespace kestrano::platform::internal
