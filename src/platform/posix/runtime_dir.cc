#include "platform/posix/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/bounded_text.h"

namespace kestrano::platform::posix {

namespace {
const char* RuntimeDir() {
  const char* dir = std::getenv("KESTRANO_RUNTIME_DIR");
  if (dir != nullptr && dir[0] != '\0') return dir;
  struct stat st;
  if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) return "/dev/shm/kestrano";
  return "/tmp/kestrano";
}
}  // namespace

bool RuntimePath(const char* prefix, const char* name, char* path, size_t capacity) {
  const char* dir = RuntimeDir();
  // Shared by every user's worker processes, like the Windows names.
  mkdir(dir, 01777);
  TextBuilder b(path, capacity);
  b.Append(dir);
  b.AppendChar('/');
  b.Append(prefix);
  static const char kHex[] = "0123456789ABCDEF";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    unsigned char c = *p;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || (c == '.' && p != reinterpret_cast<const unsigned char*>(name));
    if (plain) {
      b.AppendChar(static_cast<char>(c));
    } else {
      char esc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      b.Append(esc, 3);
    }
  }
  return b.ok();
}

}  // namespace kestrano::platform::posix
