// Files on POSIX. Windows' share modes have no POSIX counterpart to enforce:
// every opener may read and write alongside the others, which is what the
// filter asks for anyway.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/internal.h"

namespace kestrano::platform {

bool internal::SystemOpenForRead(const char* path, File* out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return false;
  }
  out->handle = fd;
  return true;
}

bool internal::SystemReadFile(File file, void* buffer, size_t capacity, size_t* got) {
  // One call may return fewer bytes than are there; keep reading until the
  // buffer is full or the file ends, as one ReadFile of a disk file does.
  char* p = static_cast<char*>(buffer);
  while (*got < capacity) {
    ssize_t n = read(static_cast<int>(file.handle), p + *got, capacity - *got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return true;
}

bool internal::SystemOpenForAppend(const char* path, bool writeThrough, File* out, const char** refusal) {
  // O_NOFOLLOW: a link planted under the day's name must not make this
  // process write where another user points it. O_NONBLOCK: nor may a
  // planted FIFO hang the open.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (writeThrough ? O_DSYNC : 0);
  int fd = open(path, flags, 0644);
  const char* why = nullptr;
  if (fd < 0) {
    if (errno == ELOOP) why = "a symbolic link";
    else if (errno == ENXIO) why = "not a regular file";
  } else {
    // The file that was opened is examined, not the name, which could
    // change between a check and the open.
    struct stat st;
    if (fstat(fd, &st) != 0) why = "cannot be examined";
    else if (!S_ISREG(st.st_mode)) why = "not a regular file";
    else if (st.st_nlink > 1) why = "has other hard links";
    else if (st.st_uid != geteuid() && st.st_uid != 0) why = "owned by another user";
    else if ((st.st_mode & S_IWOTH) != 0) why = "writable by others";
    if (why != nullptr) {
      close(fd);
      fd = -1;
    }
  }
  if (refusal != nullptr) *refusal = why;
  if (fd < 0) return false;
  int now = fcntl(fd, F_GETFL);
  if (now >= 0) fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  out->handle = fd;
  return true;
}

bool SeekToEnd(File file) { return lseek(static_cast<int>(file.handle), 0, SEEK_END) != static_cast<off_t>(-1); }

bool FileSize(File file, uint64_t* size) {
  struct stat st;
  if (fstat(static_cast<int>(file.handle), &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool internal::SystemWriteFile(File file, const void* data, size_t want, size_t* written) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  bool ok = true;
  while (done < want) {
    ssize_t n = write(static_cast<int>(file.handle), p + done, want - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EFBIG past a file-size limit (with SIGXFSZ ignored), ENOSPC, EIO:
      // each ends the write with the count that reached the file.
      ok = false;
      break;
    }
    if (n == 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  *written = done;
  return ok;
}

bool TruncateFile(File file, uint64_t size) {
  int fd = static_cast<int>(file.handle);
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return false;
  return lseek(fd, 0, SEEK_END) != static_cast<off_t>(-1);
}

bool SameFileAtPath(File file, const char* path) {
  struct stat opened;
  struct stat named;
  if (fstat(static_cast<int>(file.handle), &opened) != 0) return false;
  // lstat: a link put in the file's place is not the file.
  if (lstat(path, &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

void CloseFile(File* file) {
  if (file->valid()) close(static_cast<int>(file->handle));
  file->handle = -1;
}

char PathSeparator() { return '/'; }

bool LongPathName(const char*, char* out, size_t capacity) {
  if (capacity > 0) out[0] = '\0';
  return false;
}

}  // namespace kestrano::platform
