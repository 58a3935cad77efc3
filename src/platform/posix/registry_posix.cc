// Registry values on POSIX: each Open reads the file named by
// $KESTRANO_REGISTRY (default /etc/kestrano/kestrano.reg) and finds the key
// in it. Only startup loading opens keys, once, on one thread, so the parsed
// file is allocated per open key and freed when the key is closed; nothing
// here runs per request.
//
// The file is read with the system calls directly, not through the file
// operations of platform.h: it stands for the Windows registry, which those
// operations (and their injected faults) never touch.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>

#include "base/bounded_text.h"
#include "platform/platform.h"
#include "platform/posix/registry_file.h"

namespace kestrano::platform {
namespace {

constexpr char kDefaultRegistryPath[] = "/etc/kestrano/kestrano.reg";

struct OpenedKey {
  posix::RegistryTree tree;
  int key;
};

// The whole file into `buffer`; false when it cannot be read or holds more
// than `capacity` bytes.
bool ReadWholeFile(const char* path, char* buffer, size_t capacity, size_t* length) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t got = 0;
  bool ok = true;
  for (;;) {
    // One byte of room more than the capacity tells a full file from one
    // that is too large.
    char* at = buffer + got;
    size_t room = capacity + 1 - got;
    ssize_t n = read(fd, at, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > capacity) {
      ok = false;
      break;
    }
  }
  close(fd);
  *length = got;
  return ok;
}

const char* RegistryPath() {
  const char* path = std::getenv("KESTRANO_REGISTRY");
  return (path != nullptr && path[0] != '\0') ? path : kDefaultRegistryPath;
}

}  // namespace

bool RegistryKey::Open(const char* subkey) {
  Close();
  std::unique_ptr<char[]> raw(new (std::nothrow) char[posix::kRegistryFileCapacity + 1]);
  std::unique_ptr<OpenedKey> opened(new (std::nothrow) OpenedKey);
  if (!raw || !opened) return false;
  size_t length = 0;
  if (!ReadWholeFile(RegistryPath(), raw.get(), posix::kRegistryFileCapacity, &length)) return false;
  if (!posix::ParseRegistryText(raw.get(), length, &opened->tree)) return false;
  opened->key = posix::FindRegistryKey(opened->tree, subkey);
  if (opened->key < 0) return false;
  handle_ = opened.release();
  return true;
}

bool RegistryKey::ReadDword(const char* name, uint32_t* out) {
  if (handle_ == nullptr) return false;
  const auto* opened = static_cast<const OpenedKey*>(handle_);
  const posix::RegistryValueEntry* v = posix::FindRegistryValue(opened->tree, opened->key, name);
  if (v == nullptr || v->type != posix::RegistryType::kDword) return false;
  *out = v->dword;
  return true;
}

bool RegistryKey::ReadString(const char* name, char* buffer, size_t capacity) {
  if (handle_ == nullptr) return false;
  const auto* opened = static_cast<const OpenedKey*>(handle_);
  const posix::RegistryValueEntry* v = posix::FindRegistryValue(opened->tree, opened->key, name);
  if (v == nullptr || v->type != posix::RegistryType::kString) return false;
  // Like RegQueryValueExA: the text with its NUL must fit, or nothing is read.
  if (v->text.length >= capacity) {
    if (capacity > 0) buffer[0] = '\0';
    return false;
  }
  return CopyText(buffer, capacity, posix::RegistryTextOf(opened->tree, v->text), v->text.length);
}

void RegistryKey::Close() {
  delete static_cast<OpenedKey*>(handle_);
  handle_ = nullptr;
}

}  // namespace kestrano::platform
