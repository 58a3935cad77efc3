// The global atom table on POSIX. Each atom is a file in the runtime
// directory holding its reference count, so every process of the machine sees
// it, as with the Windows table. Names match without regard to ASCII case.
// Counts are changed under flock; a file whose count drops to 0 is removed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/bounded_text.h"
#include "platform/internal.h"
#include "platform/posix/runtime_dir.h"

namespace kestrano::platform {
namespace {

constexpr size_t kNameCapacity = 256;
constexpr const char kPrefix[] = "atom-";

// Atoms this process has added, so that DeleteGlobalAtom can find the name.
// Constant-initialised (zero), so that a filter object built during dynamic
// initialisation of another file never sees this table wiped after its add.
struct KnownAtom {
  std::atomic<Atom> atom;
  char name[kNameCapacity];
};
constinit KnownAtom knownAtoms[16] = {};

bool FoldName(const char* name, char* out) {
  if (name == nullptr || name[0] == '\0') return false;
  if (!CopyText(out, kNameCapacity, name)) return false;
  AsciiLowerInPlace(out);
  return true;
}

// String atoms live in 0xC000..0xFFFF, as on Windows.
Atom AtomOf(const char* folded) {
  uint32_t h = 2166136261u;
  for (const char* p = folded; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
  return static_cast<Atom>(0xC000 | (h & 0x3FFF));
}

long ReadCount(int fd) {
  char text[32] = {0};
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  return std::strtol(text, nullptr, 10);
}

void WriteCount(int fd, long count) {
  char text[32];
  int n = std::snprintf(text, sizeof text, "%ld\n", count);
  if (ftruncate(fd, 0) != 0) return;
  if (pwrite(fd, text, static_cast<size_t>(n), 0) != n) return;
}

// Opens and locks the atom file that is still linked under its name.
int OpenLocked(const char* folded, bool create) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = posix::OpenRuntimeFile(kPrefix, folded, create);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX) != 0) {
      close(fd);
      return -1;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    // Removed by its last holder between our open and our lock: try again.
    close(fd);
  }
  return -1;
}

void Remember(Atom atom, const char* folded) {
  for (auto& k : knownAtoms) {
    if (k.atom.load() == atom) return;
  }
  for (auto& k : knownAtoms) {
    if (k.atom.load() == 0) {
      CopyText(k.name, folded);
      k.atom.store(atom);
      return;
    }
  }
}

}  // namespace

Atom FindGlobalAtom(const char* name) {
  char folded[kNameCapacity];
  if (!FoldName(name, folded)) return 0;
  int fd = OpenLocked(folded, false);
  if (fd < 0) return 0;
  long count = ReadCount(fd);
  close(fd);
  return count > 0 ? AtomOf(folded) : 0;
}

Atom AddGlobalAtom(const char* name) {
  char folded[kNameCapacity];
  if (!FoldName(name, folded)) return 0;
  int fd = OpenLocked(folded, true);
  if (fd < 0) return 0;
  WriteCount(fd, ReadCount(fd) + 1);
  close(fd);
  Atom atom = AtomOf(folded);
  Remember(atom, folded);
  return atom;
}

void DeleteGlobalAtom(Atom atom) {
  for (auto& k : knownAtoms) {
    if (k.atom.load() != atom || atom == 0) continue;
    int fd = OpenLocked(k.name, false);
    if (fd < 0) return;
    long count = ReadCount(fd) - 1;
    if (count <= 0) {
      posix::UnlinkRuntimeFile(kPrefix, k.name);
    } else {
      WriteCount(fd, count);
    }
    close(fd);
    return;
  }
}

}  // namespace kestrano::platform
