// Files on Windows, with the access, share modes and dispositions the filter
// relies on: body files are opened read-only while others may still write
// them, and the day's log file is shared by every worker process that
// appends to it.
#include <windows.h>

#include "platform/internal.h"

namespace kestrano::platform {
namespace {

HANDLE AsHandle(File file) { return reinterpret_cast<HANDLE>(file.handle); }

// INVALID_HANDLE_VALUE is -1, which is also what a File that is none holds.
void Keep(HANDLE h, File* out) { out->handle = reinterpret_cast<intptr_t>(h); }

// ReadFile and WriteFile count in DWORDs; larger requests go in pieces.
constexpr size_t kLargestPiece = 0x40000000;

}  // namespace

bool internal::SystemOpenForRead(const char* path, File* out) {
  // A directory does not open without FILE_FLAG_BACKUP_SEMANTICS, so a path
  // that names one fails here, as it must.
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_READONLY, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  Keep(h, out);
  return true;
}

bool internal::SystemReadFile(File file, void* buffer, size_t capacity, size_t* got) {
  // A disk file fills the request in one call; the loop only matters for
  // handles that deliver less (pipes), and stops at the end of the file.
  char* p = static_cast<char*>(buffer);
  while (*got < capacity) {
    size_t want = capacity - *got;
    if (want > kLargestPiece) want = kLargestPiece;
    DWORD n = 0;
    if (!::ReadFile(AsHandle(file), p + *got, static_cast<DWORD>(want), &n, nullptr)) {
      // A pipe whose writer has gone ends like a file.
      if (GetLastError() == ERROR_BROKEN_PIPE) break;
      return false;
    }
    if (n == 0) break;
    *got += n;
  }
  return true;
}

bool internal::SystemOpenForAppend(const char* path, bool writeThrough, File* out, const char** refusal) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link, junction or mount
  // point itself rather than what it leads to; it is then refused below,
  // before anything is written.
  DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | (writeThrough ? FILE_FLAG_WRITE_THROUGH : 0);
  HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, flags,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const char* why = nullptr;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK) why = "not a regular file";
  else if (!GetFileInformationByHandle(h, &info)) why = "cannot be examined";
  else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) why = "a reparse point (a link)";
  // The name's own attributes too, for a system whose handle reports what
  // the link leads to.
  else if (DWORD named = GetFileAttributesA(path);
           named != INVALID_FILE_ATTRIBUTES && (named & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    why = "a reparse point (a link)";
  else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) why = "not a regular file";
  else if (info.nNumberOfLinks > 1) why = "has other hard links";
  if (refusal != nullptr) *refusal = why;
  if (why != nullptr) {
    CloseHandle(h);
    return false;
  }
  Keep(h, out);
  return true;
}

bool SeekToEnd(File file) {
  // With the high word passed, INVALID_SET_FILE_POINTER is also a valid low
  // word of a large offset; only the last error tells a failure.
  LONG high = 0;
  SetLastError(NO_ERROR);
  DWORD low = SetFilePointer(AsHandle(file), 0, &high, FILE_END);
  return !(low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
}

bool FileSize(File file, uint64_t* size) {
  DWORD high = 0;
  SetLastError(NO_ERROR);
  DWORD low = GetFileSize(AsHandle(file), &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return false;
  *size = (static_cast<uint64_t>(high) << 32) | low;
  return true;
}

bool internal::SystemWriteFile(File file, const void* data, size_t want, size_t* written) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  bool ok = true;
  while (done < want) {
    size_t piece = want - done > kLargestPiece ? kLargestPiece : want - done;
    DWORD n = 0;
    BOOL wrote = ::WriteFile(AsHandle(file), p + done, static_cast<DWORD>(piece), &n, nullptr);
    // A failed call may still have written part of the piece (a full disk).
    done += n;
    if (!wrote || n == 0) {
      ok = false;
      break;
    }
  }
  *written = done;
  return ok;
}

bool TruncateFile(File file, uint64_t size) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(AsHandle(file), at, nullptr, FILE_BEGIN)) return false;
  return SetEndOfFile(AsHandle(file)) != 0;
}

// The log file is opened without FILE_SHARE_DELETE, so while it is open its
// name cannot be deleted or renamed away: the path always names it.
bool SameFileAtPath(File, const char*) { return true; }

void CloseFile(File* file) {
  if (file->valid()) CloseHandle(AsHandle(*file));
  file->handle = -1;
}

char PathSeparator() { return '\\'; }

bool LongPathName(const char* path, char* out, size_t capacity) {
  if (capacity > 0) out[0] = '\0';
  // The server hands the path over in the system's code page.
  constexpr int kWide = 2048;
  wchar_t wide[kWide];
  wchar_t longWide[kWide];
  if (MultiByteToWideChar(CP_ACP, 0, path, -1, wide, kWide) == 0) return false;
  DWORD n = GetLongPathNameW(wide, longWide, kWide);
  if (n == 0 || n >= static_cast<DWORD>(kWide)) return false;
  int written = WideCharToMultiByte(CP_ACP, 0, longWide, -1, out, static_cast<int>(capacity), nullptr, nullptr);
  if (written == 0) {
    if (capacity > 0) out[0] = '\0';
    return false;
  }
  return true;
}

}  // namespace kestrano::platform
