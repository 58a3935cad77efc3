/*
 * Points descriptor 2 at one end of a Unix socket pair and runs a thread that copies packets from
 * the other end to a saved duplicate of the original. savedStderr_ doubles as the success flag: if
 * the pair, the duplicate or the redirection fails it stays -1, and the destructor then has
 * nothing to undo. The thread ends when recv reports the end, which needs both descriptor 2 and
 * writeEnd_ let go.
 */
#include "debugger_lines.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kestrano::host {
namespace {

void WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    length -= static_cast<size_t>(n);
  }
}

}  // namespace

DebuggerLines::DebuggerLines() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return;
  int size = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  savedStderr_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (savedStderr_ < 0 || dup2(fds[1], STDERR_FILENO) < 0) {
    close(fds[0]);
    close(fds[1]);
    if (savedStderr_ >= 0) close(savedStderr_);
    savedStderr_ = -1;
    return;
  }
  readEnd_ = fds[0];
  writeEnd_ = fds[1];
  relay_ = std::thread([this] { Relay(); });
}

DebuggerLines::~DebuggerLines() {
  if (savedStderr_ < 0) return;
  // Standard error is the real one again; once the last copy of the write
  // end is closed, the relay reads what is queued and then the end.
  dup2(savedStderr_, STDERR_FILENO);
  close(writeEnd_);
  relay_.join();
  close(readEnd_);
  close(savedStderr_);
}

void DebuggerLines::Relay() {
  std::vector<char> packet(1 << 17);
  for (;;) {
    ssize_t n = recv(readEnd_, packet.data(), packet.size() - 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    size_t length = static_cast<size_t>(n);
    // recv was given one byte less than the buffer holds, 131071 of 131072, so the added line end
    // fits.
    if (packet[length - 1] != '\n') packet[length++] = '\n';
    WriteAll(savedStderr_, packet.data(), length);
  }
}

}  // namespace kestrano::host
