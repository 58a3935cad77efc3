// Clocks, debugger output and the description text on Windows. Calendar
// times go through the C runtime's 64-bit time functions, so dates after 2038
// work in both the 32-bit and the 64-bit DLL.
#include <windows.h>

#include <time.h>

#include <cstring>

#include "platform/internal.h"

namespace kestrano::platform {

bool ToLocalTime(CalendarTime t, LocalTime* out) {
  __time64_t tt = static_cast<__time64_t>(t);
  struct tm tmv;
  // Refuses times before 1970 and after the runtime's last year.
  if (_localtime64_s(&tmv, &tt) != 0) return false;
  *out = internal::FromTm(tmv);
  return true;
}

bool FromLocalTime(const LocalTime& local, CalendarTime* out) {
  struct tm tmv = internal::ToTm(local);
  __time64_t tt = _mktime64(&tmv);
  if (tt == static_cast<__time64_t>(-1)) return false;
  *out = static_cast<CalendarTime>(tt);
  return true;
}

namespace internal {

CalendarTime SystemCalendarNow() { return static_cast<CalendarTime>(_time64(nullptr)); }

LocalTime SystemLocalNow() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  LocalTime local;
  local.year = st.wYear;
  local.month = st.wMonth;
  local.day = st.wDay;
  local.hour = st.wHour;
  local.minute = st.wMinute;
  local.second = st.wSecond;
  local.millisecond = st.wMilliseconds;
  return local;
}

void SystemDebugOutput(const char* text) { OutputDebugStringA(text); }

}  // namespace internal

// The string table of the module that holds this code: kestrano.dll when the
// host loaded the filter, the program itself when it links the logic directly.
// False when there is no such string or it does not fit with its NUL (the
// system would cut it short without saying so).
bool LoadDescription(unsigned id, char* buffer, size_t capacity) {
  if (capacity == 0) return false;
  buffer[0] = '\0';
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&LoadDescription), &self)) {
    return false;
  }
  // With no buffer the system hands out the stored text itself, to measure.
  const wchar_t* stored = nullptr;
  int storedLength = LoadStringW(self, id, reinterpret_cast<LPWSTR>(&stored), 0);
  if (storedLength <= 0 || stored == nullptr) return false;
  int needed = WideCharToMultiByte(CP_ACP, 0, stored, storedLength, nullptr, 0, nullptr, nullptr);
  if (needed <= 0 || static_cast<size_t>(needed) >= capacity) return false;
  int n = LoadStringA(self, id, buffer, needed + 1);
  if (n != needed) {
    buffer[0] = '\0';
    return false;
  }
  return true;
}

}  // namespace kestrano::platform
