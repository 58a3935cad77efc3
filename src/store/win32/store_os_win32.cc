// The store's OS needs on Windows: WSAPoll, Winsock start-up,
// GetComputerNameA, rand_s.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600
#endif
#define _CRT_RAND_S
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdlib>

#include "base/bounded_text.h"
#include "store/store_os.h"

namespace kestrano::store::os {

// Gives the store its socket wait, Winsock start and stop, machine name, process id and random
// bits through direct Win32 calls, with no state kept here. StartSockets has to succeed before
// WaitSocket can work, and each success is paired with one StopSockets.
WaitResult WaitSocket(uint64_t socket, bool forWrite, int milliseconds) {
  WSAPOLLFD pfd;
  pfd.fd = static_cast<SOCKET>(socket);
  pfd.events = forWrite ? POLLWRNORM : POLLRDNORM;
  pfd.revents = 0;
  // WSAPoll takes a negative timeout as a wait without end, so an overdue -5 becomes 0: one look,
  // no blocking.
  int rc = WSAPoll(&pfd, 1, milliseconds < 0 ? 0 : milliseconds);
  if (rc == 0) return WaitResult::kTimeout;
  if (rc == SOCKET_ERROR) return WaitResult::kFailed;
  if (pfd.revents & (POLLRDNORM | POLLWRNORM)) return WaitResult::kReady;
  return WaitResult::kFailed;
}

bool StartSockets() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void StopSockets() { WSACleanup(); }

void MachineName(char* buffer, size_t capacity) {
  char name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size) || size == 0) {
    CopyText(buffer, capacity, "unknown");
    return;
  }
  // On success size counts the characters without the terminating null, so it is the length to
  // copy.
  CopyText(buffer, capacity, name, size);
}

uint32_t ProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

uint64_t RandomBits() {
  unsigned int hi = 0;
  unsigned int lo = 0;
  if (rand_s(&hi) == 0 && rand_s(&lo) == 0) return (static_cast<uint64_t>(hi) << 32) | lo;
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<uint64_t>(counter.QuadPart) ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32);
}

}  // namespace kestrano::store::os
