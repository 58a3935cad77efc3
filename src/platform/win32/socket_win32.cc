// Sockets on Windows: Winsock's start-up, WSAPoll, SO_LINGER and
// getaddrinfo.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>

#include "platform/platform.h"

namespace kestrano::platform {

// Winsock counts its start-ups per process: true must be matched by one StopSockets, false by
// none, since a failed WSAStartup leaves nothing to clean up.
bool StartSockets() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void StopSockets() { WSACleanup(); }

SocketWait WaitSocket(uint64_t socket, bool forWrite, int milliseconds) {
  WSAPOLLFD pfd;
  pfd.fd = static_cast<SOCKET>(socket);
  pfd.events = forWrite ? POLLWRNORM : POLLRDNORM;
  pfd.revents = 0;
  // WSAPoll takes a negative time-out as a wait without end, so it becomes 0, which only looks at
  // the socket's present state.
  int rc = WSAPoll(&pfd, 1, milliseconds < 0 ? 0 : milliseconds);
  if (rc == 0) return SocketWait::kTimeout;
  if (rc == SOCKET_ERROR) return SocketWait::kFailed;
  // kReady wins even when error or hang-up bits are set as well; kFailed is left for those bits
  // alone.
  if (pfd.revents & (POLLRDNORM | POLLWRNORM)) return SocketWait::kReady;
  return SocketWait::kFailed;
}

void SetAbortiveClose(uint64_t socket) {
  LINGER off = {1, 0};
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off), sizeof off);
}

uint32_t ResolveAddresses(const char* host, char (*out)[kResolvedAddressCapacity], uint32_t capacity) {
  ADDRINFOA hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOA* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0) return 0;
  uint32_t n = 0;
  for (ADDRINFOA* a = found; a && n < capacity; a = a->ai_next) {
    void* raw = nullptr;
    if (a->ai_family == AF_INET) raw = &reinterpret_cast<SOCKADDR_IN*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) raw = &reinterpret_cast<SOCKADDR_IN6*>(a->ai_addr)->sin6_addr;
    if (!raw || !inet_ntop(a->ai_family, raw, out[n], kResolvedAddressCapacity)) continue;
    bool seen = false;
    // The new text already sits in out[n]; n moves on only when no earlier entry equals it, so the
    // next address overwrites a duplicate.
    for (uint32_t i = 0; i < n && !seen; ++i) seen = std::strcmp(out[i], out[n]) == 0;
    if (!seen) ++n;
  }
  freeaddrinfo(found);
  return n;
}

}  // namespace kestrano::platform
