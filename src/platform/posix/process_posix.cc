// The process's identity on POSIX: gethostname, getpid, getrandom.
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "base/bounded_text.h"
#include "platform/platform.h"

namespace kestrano::platform {

void MachineName(char* buffer, size_t capacity) {
  char name[256];
  if (gethostname(name, sizeof name) != 0 || name[0] == '\0') {
    CopyText(buffer, capacity, "unknown");
    return;
  }
  // A name cut to fit the buffer may come back without its terminator, so the last byte is set by
  // hand.
  name[sizeof name - 1] = '\0';
  CopyText(buffer, capacity, name);
}

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }

uint64_t RandomBits() {
  uint64_t bits = 0;
  // GRND_NONBLOCK makes the call fail rather than wait for the kernel's entropy; wall clock and
  // process id are then mixed instead.
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) return bits;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<uint64_t>(ts.tv_sec) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
         (static_cast<uint64_t>(getpid()) << 16);
}

}  // namespace kestrano::platform
