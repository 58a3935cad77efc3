// The store's OS needs on POSIX: poll(), gethostname, getrandom.
#include <poll.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/bounded_text.h"
#include "store/store_os.h"

namespace kestrano::store::os {

WaitResult WaitSocket(uint64_t socket, bool forWrite, int milliseconds) {
  struct pollfd pfd;
  pfd.fd = static_cast<int>(socket);
  pfd.events = forWrite ? POLLOUT : POLLIN;
  pfd.revents = 0;
  int rc = poll(&pfd, 1, milliseconds < 0 ? 0 : milliseconds);
  if (rc == 0) return WaitResult::kTimeout;
  if (rc < 0) return errno == EINTR ? WaitResult::kReady : WaitResult::kFailed;
  if (pfd.revents & (POLLIN | POLLOUT)) return WaitResult::kReady;
  return WaitResult::kFailed;
}

bool StartSockets() { return true; }
void StopSockets() {}

void MachineName(char* buffer, size_t capacity) {
  char name[256];
  if (gethostname(name, sizeof name) != 0 || name[0] == '\0') {
    CopyText(buffer, capacity, "unknown");
    return;
  }
  name[sizeof name - 1] = '\0';
  CopyText(buffer, capacity, name);
}

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }

uint64_t RandomBits() {
  uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) return bits;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<uint64_t>(ts.tv_sec) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
         (static_cast<uint64_t>(getpid()) << 16);
}

}  // namespace kestrano::store::os
