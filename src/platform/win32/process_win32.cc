// The process's identity on Windows: GetComputerNameA, the process id,
// rand_s.
#define _CRT_RAND_S
#include <windows.h>

#include <cstdlib>

#include "base/bounded_text.h"
#include "platform/platform.h"

namespace kestrano::platform {

void MachineName(char* buffer, size_t capacity) {
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  // Passed in as the buffer's size, NUL included; on success it comes back as the name's length
  // without the NUL, which the last copy relies on.
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size) || size == 0) {
    CopyText(buffer, capacity, "unknown");
    return;
  }
  CopyText(buffer, capacity, name, size);
}

uint32_t ProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

uint64_t RandomBits() {
  unsigned int hi = 0;
  unsigned int lo = 0;
  if (rand_s(&hi) == 0 && rand_s(&lo) == 0) return (static_cast<uint64_t>(hi) << 32) | lo;
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  // The process id is mixed into the high half, so two processes that read the same counter value
  // still get different results.
  return static_cast<uint64_t>(counter.QuadPart) ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32);
}

}  // namespace kestrano::platform
