// Sockets on POSIX: poll(), SO_LINGER and getaddrinfo. There is no socket
// library to start.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace kestrano::platform {

// Waits on a socket, sets how it closes and lists a host's addresses as text; no state is kept
// between calls, so starting and stopping do nothing.
bool StartSockets() { return true; }
void StopSockets() {}

SocketWait WaitSocket(uint64_t socket, bool forWrite, int milliseconds) {
  struct pollfd pfd;
  pfd.fd = static_cast<int>(socket);
  pfd.events = forWrite ? POLLOUT : POLLIN;
  pfd.revents = 0;
  // poll() would wait forever on a negative timeout, so one becomes 0, a check that returns at
  // once.
  int rc = poll(&pfd, 1, milliseconds < 0 ? 0 : milliseconds);
  if (rc == 0) return SocketWait::kTimeout;
  if (rc < 0) return errno == EINTR ? SocketWait::kReady : SocketWait::kFailed;
  // An error or hang-up reported without either bit falls through to kFailed.
  if (pfd.revents & (POLLIN | POLLOUT)) return SocketWait::kReady;
  return SocketWait::kFailed;
}

void SetAbortiveClose(uint64_t socket) {
  // Linger on with zero seconds: closing drops unsent data and resets a TCP connection.
  struct linger off = {1, 0};
  setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &off, sizeof off);
}

uint32_t ResolveAddresses(const char* host, char (*out)[kResolvedAddressCapacity], uint32_t capacity) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0) return 0;
  uint32_t n = 0;
  for (struct addrinfo* a = found; a && n < capacity; a = a->ai_next) {
    const void* raw = nullptr;
    if (a->ai_family == AF_INET) raw = &reinterpret_cast<struct sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) raw = &reinterpret_cast<struct sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (!raw || !inet_ntop(a->ai_family, raw, out[n], kResolvedAddressCapacity)) continue;
    bool seen = false;
    // The text is already in out[n], but n advances only if it is new: for A, B, A the third
    // matches out[0], n stays 2 and the slot is reused.
    for (uint32_t i = 0; i < n && !seen; ++i) seen = std::strcmp(out[i], out[n]) == 0;
    if (!seen) ++n;
  }
  freeaddrinfo(found);
  return n;
}

}  // namespace kestrano::platform
