#include "platform/posix/runtime_dir.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/bounded_text.h"
#include "base/numbers.h"
#include "platform/platform.h"

namespace kestrano::platform::posix {

namespace {

constexpr size_t kNameCapacity = 512;

}  // namespace

bool RuntimeDirectory(char* out, size_t capacity) {
  const char* dir = std::getenv("KESTRANO_RUNTIME_DIR");
  if (dir != nullptr && dir[0] != '\0') return CopyText(out, capacity, dir);
  // The user's own name: one that any local user could take first would
  // leave this one's workers without their mutex.
  struct stat st;
  TextBuilder b(out, capacity);
  b.Append(stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm/kestrano-" : "/tmp/kestrano-");
  AppendDecimal(b, static_cast<int64_t>(geteuid()));
  return b.ok();
}

namespace {

// The group the administrator shares the directory with, if one is named
// and exists.
bool SharedGroup(gid_t* gid) {
  const char* name = std::getenv("KESTRANO_RUNTIME_GROUP");
  if (name == nullptr || name[0] == '\0') return false;
  // getgrnam_r with a fixed buffer: this runs at every flush of a shared
  // log, and must not allocate.
  struct group entry;
  struct group* found = nullptr;
  char buffer[4096];
  if (getgrnam_r(name, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
  *gid = found->gr_gid;
  return true;
}

void Refuse(const char* dir, const char* why) {
  char text[kNameCapacity + 128];
  TextBuilder message(text, sizeof text);
  message.Append("kestrano: runtime directory ");
  message.Append(dir);
  message.Append(" refused: ");
  message.Append(why);
  // The event log's insert: the same, without the name and the line end.
  const char* insert = text + sizeof "kestrano: " - 1;
  char event[sizeof text];
  CopyText(event, sizeof event, message.ok() ? insert : "a runtime directory is refused");
  message.Append("\n");
  DebugOutput(text);
  ReportAdminEvent(AdminEvent::kRuntimeDirRefused, event);
}

// Opens the runtime directory itself, creating it when missing, and checks
// the directory that was opened (not the name, which could change between a
// check and a use). -1 when it is refused.
int OpenDirectory(bool* groupShared) {
  char dir[kNameCapacity];
  if (!RuntimeDirectory(dir, sizeof dir)) return -1;
  gid_t group = 0;
  *groupShared = SharedGroup(&group);
  if (mkdir(dir, 0700) == 0) {
    // The mode asked of mkdir passes through the umask; the one set here
    // does not. The group's setgid bit hands it on to the files inside.
    if (*groupShared && chown(dir, static_cast<uid_t>(-1), group) == 0) chmod(dir, 02770);
    else chmod(dir, 0700);
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) Refuse(dir, "not a directory (a symlink?)");
    else Refuse(dir, "cannot be opened");
    return -1;
  }
  struct stat st;
  const char* why = nullptr;
  if (fstat(fd, &st) != 0) why = "cannot be examined";
  else if (st.st_uid != geteuid() && st.st_uid != 0) why = "owned by another user";
  else if ((st.st_mode & S_IWOTH) != 0) why = "writable by others";
  else if ((st.st_mode & S_IWGRP) != 0 && !(*groupShared && st.st_gid == group))
    why = "writable by its group, which KESTRANO_RUNTIME_GROUP does not name";
  if (why != nullptr) {
    Refuse(dir, why);
    close(fd);
    return -1;
  }
  return fd;
}

bool FileName(const char* prefix, const char* name, char* out, size_t capacity) {
  TextBuilder b(out, capacity);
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

}  // namespace

int OpenRuntimeFile(const char* prefix, const char* name, bool create) {
  char file[kNameCapacity];
  if (!FileName(prefix, name, file, sizeof file)) return -1;
  bool groupShared = false;
  int dirFd = OpenDirectory(&groupShared);
  if (dirFd < 0) return -1;
  mode_t mode = groupShared ? 0660 : 0600;
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  int fd = openat(dirFd, file, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0), mode);
  close(dirFd);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  // The umask may have taken the group's bits off a file this user made.
  if (groupShared && st.st_uid == geteuid() && (st.st_mode & 0777) != mode) fchmod(fd, mode);
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool UnlinkRuntimeFile(const char* prefix, const char* name) {
  char file[kNameCapacity];
  if (!FileName(prefix, name, file, sizeof file)) return false;
  bool groupShared = false;
  int dirFd = OpenDirectory(&groupShared);
  if (dirFd < 0) return false;
  bool removed = unlinkat(dirFd, file, 0) == 0;
  close(dirFd);
  return removed;
}

}  // namespace kestrano::platform::posix
