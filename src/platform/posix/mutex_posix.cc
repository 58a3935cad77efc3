// The named mutex on POSIX: an exclusive flock on a file in the runtime
// directory. The kernel drops the lock when its holder dies, which is the
// POSIX reading of an abandoned mutex (we report it as acquired).
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/internal.h"
#include "platform/posix/runtime_dir.h"

namespace kestrano::platform {

bool internal::SystemCreateMutex(const char* name, intptr_t* handle) {
  // A refused runtime directory fails here: the caller then holds no
  // mutex, and a shared log keeps its lines rather than write unordered.
  int fd = posix::OpenRuntimeFile("mutex-", name, true);
  if (fd < 0) return false;
  *handle = fd;
  return true;
}

NamedMutex::WaitResult internal::SystemWaitMutex(intptr_t handle, uint32_t milliseconds) {
  using WaitResult = NamedMutex::WaitResult;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  long pauseNs = 100000;  // 0.1 ms, doubling up to 5 ms
  for (;;) {
    if (flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) == 0) return WaitResult::kAcquired;
    if (errno != EWOULDBLOCK && errno != EINTR) return WaitResult::kFailed;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long elapsedMs = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
    if (elapsedMs >= static_cast<long long>(milliseconds)) return WaitResult::kTimeout;
    struct timespec pause = {0, pauseNs};
    nanosleep(&pause, nullptr);
    if (pauseNs < 5000000) pauseNs *= 2;
  }
}

void NamedMutex::Release() {
  if (handle_ >= 0 && held_) flock(static_cast<int>(handle_), LOCK_UN);
  held_ = false;
}

void NamedMutex::Close() {
  Release();
  if (handle_ >= 0) close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace kestrano::platform
