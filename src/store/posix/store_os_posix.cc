// The store's OS needs on POSIX: poll(), gethostname, getrandom,
// getaddrinfo, SO_LINGER.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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
  // A signal can end poll before anything is known of the socket. kReady sends the caller on to
  // its read or write, which must therefore cope with a socket that would still block.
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
  // POSIX leaves open whether a name cut short ends in a NUL, so the last byte is set before the
  // text is read as a string.
  name[sizeof name - 1] = '\0';
  CopyText(buffer, capacity, name);
}

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }

void SetAbortiveClose(uint64_t socket) {
  struct linger off = {1, 0};
  setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &off, sizeof off);
}

uint32_t ResolveAddresses(const char* host, char (*out)[kAddressTextCapacity], uint32_t capacity) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0) return 0;
  uint32_t n = 0;
  for (struct addrinfo* a = found; a && n < capacity; a = a->ai_next) {
    const void* raw = nullptr;
    if (a->ai_family == AF_INET) raw = &reinterpret_cast<struct sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) raw = &reinterpret_cast<struct sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (!raw || !inet_ntop(a->ai_family, raw, out[n], kAddressTextCapacity)) continue;
    bool seen = false;
    for (uint32_t i = 0; i < n && !seen; ++i) seen = std::strcmp(out[i], out[n]) == 0;
    if (!seen) ++n;
  }
  freeaddrinfo(found);
  return n;
}

uint64_t RandomBits() {
  uint64_t bits = 0;
  // GRND_NONBLOCK makes the call fail rather than wait while the system's generator is not yet
  // seeded.
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) return bits;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Seconds fill the upper half and nanoseconds, below 2^30, the lower; the process id keeps apart
  // processes that read the same time.
  return (static_cast<uint64_t>(ts.tv_sec) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
         (static_cast<uint64_t>(getpid()) << 16);
}

}  // namespace kestrano::store::os
