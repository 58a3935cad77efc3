// The dry-run tool's operating-system part on POSIX. A loaded filter
// library's debugger output is its standard error, so the capture puts a
// socket in place of file descriptor 2 for the length of one call. A
// packet-preserving socket pair keeps every write(2) of the library as one
// packet, so each debugger text comes back exactly as sent, with its own
// boundaries, where a plain pipe would run consecutive texts together.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "library.h"

namespace kestrano::tryout {

bool FilterLibrary::Open(const std::string& path, std::string* error) {
  Close();
  // A name without a slash would make dlopen search the system's library
  // path; the administrator means the file named.
  std::string target = path.find('/') == std::string::npos ? "./" + path : path;
  handle_ = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    *error = why != nullptr ? why : "the library cannot be loaded";
    return false;
  }
  return true;
}

void* FilterLibrary::Symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return dlsym(handle_, name);
}

void FilterLibrary::Close() {
  if (handle_ == nullptr) return;
  dlclose(handle_);
  handle_ = nullptr;
}

struct DebuggerCapture::State {
  int readEnd = -1;
  int writeEnd = -1;
  int savedStderr = -1;
  bool active = false;
};

DebuggerCapture::DebuggerCapture() : state_(new State) {}

DebuggerCapture::~DebuggerCapture() {
  if (state_->active) End();
  if (state_->readEnd >= 0) close(state_->readEnd);
  if (state_->writeEnd >= 0) close(state_->writeEnd);
  if (state_->savedStderr >= 0) close(state_->savedStderr);
}

bool DebuggerCapture::Open(std::string* error) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    *error = std::string("cannot capture the library's debugger output: ") + std::strerror(errno);
    return false;
  }
  state_->readEnd = fds[0];
  state_->writeEnd = fds[1];
  // Neither end may block the tool: a call that sends more than the socket
  // holds loses the excess rather than hanging, and the drain stops when
  // nothing is left.
  fcntl(state_->readEnd, F_SETFL, fcntl(state_->readEnd, F_GETFL) | O_NONBLOCK);
  fcntl(state_->writeEnd, F_SETFL, fcntl(state_->writeEnd, F_GETFL) | O_NONBLOCK);
  int size = 1 << 20;
  setsockopt(state_->writeEnd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(state_->readEnd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  state_->savedStderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (state_->savedStderr < 0) {
    *error = std::string("cannot keep standard error: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void DebuggerCapture::Begin() {
  if (state_->active || state_->writeEnd < 0) return;
  if (dup2(state_->writeEnd, STDERR_FILENO) >= 0) state_->active = true;
}

std::vector<std::string> DebuggerCapture::End() {
  std::vector<std::string> texts;
  if (!state_->active) return texts;
  dup2(state_->savedStderr, STDERR_FILENO);
  state_->active = false;
  // Every write of the call has returned, so all it sent is queued already.
  static char packet[1 << 17];
  for (;;) {
    ssize_t n = recv(state_->readEnd, packet, sizeof packet, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    texts.emplace_back(packet, static_cast<size_t>(n));
  }
  return texts;
}

bool SetProcessEnvironment(const char* name, const char* value) { return setenv(name, value, 1) == 0; }

bool RegistryIsAFile() { return true; }

void UseBinaryStdio() {}

}  // namespace kestrano::tryout
