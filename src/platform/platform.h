// The filter's one view of the operating system. The logic in config/,
// inspect/, log/ and store/ reaches registry values, files, locks and their
// conditions, the named mutex, the global atom table, clocks, debugger
// output, the description text, sockets and the process's identity only
// through these declarations. CMake compiles exactly one backend
// (posix/ or win32/) behind them; OS errors become booleans or a small status
// here and nothing throws across this boundary.
//
// What tests and tools need on every backend (a settable clock, sinks for
// the debugger output and the event log, injected faults) is declared apart,
// in platform/seam.h, and lives once in front of the backends
// (platform_common.cc); the filter itself never includes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/ip_address.h"

namespace kestrano::platform {

// ---------------------------------------------------------------- time

// A calendar time: signed seconds since 1970-01-01 00:00:00 UTC.
using CalendarTime = int64_t;

// Broken-down local time, as GetLocalTime gives it.
struct LocalTime {
  int year = 0;    // four or more digits
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59 (60 on a leap second where the system reports one)
  int millisecond = 0;
};

// The current calendar time (the settable clock of seam.h when set).
CalendarTime CalendarNow();

// The current local time with milliseconds (the settable clock when set).
LocalTime LocalNow();

// Milliseconds of a clock that only goes forward, from an unspecified
// start: for deadlines and periods within the process. Not settable.
int64_t SteadyMilliseconds();

// Converts a calendar time to local time in the process's time zone.
// False when the system cannot convert it.
bool ToLocalTime(CalendarTime t, LocalTime* out);

// Converts a local time (the fields up to `second`) to a calendar time, as
// the system's mktime does with daylight saving left to the system.
bool FromLocalTime(const LocalTime& local, CalendarTime* out);


// ---------------------------------------------------------------- debugger

// Sends one text to the debugger output (OutputDebugStringA on Windows,
// standard error on POSIX, or the sink of seam.h when one is set).
void DebugOutput(const char* text);


// ---------------------------------------------------------------- event log

// The messages an administrator must see where administrators look: on
// Windows they also go to the Application event log, source "Kestrano",
// whose message table (src/frame/win32/kestrano_events.mc) gives each
// number its text with the insert below. On POSIX they go nowhere (the
// debugger output stays the one place). The numbers are the event IDs.
enum class AdminEvent : uint16_t {
  kLoadRefused = 1,         // the filter refuses to load; the insert says why
  kStoreDown = 2,           // the threadstore went down; the insert says why
  kStoreBack = 3,           // the threadstore is back
  kRuntimeDirRefused = 4,   // the runtime directory is refused; the insert names it and why
  kLogFileRefused = 5,      // the day's log file cannot be opened; the insert names it
};
constexpr unsigned kAdminEventKinds = 6;  // one past the highest number

// Reports `event` with `text` as its insert, at most once a minute for each
// event (by CalendarNow, so tests drive it with the settable clock); a
// report within the minute is dropped. Safe from any thread; allocates
// nothing of ours.
void ReportAdminEvent(AdminEvent event, const char* text);


// ---------------------------------------------------------------- strings

// Loads string `id` of the library's string table into `buffer`
// (capacity counts the NUL). False when there is no such string.
bool LoadDescription(unsigned id, char* buffer, size_t capacity);

// ---------------------------------------------------------------- locks

// An in-process lock (a critical section). Create and Destroy are explicit
// because the filter object orders them in its construction and teardown.
class Lock {
 public:
  void Create();
  void Destroy();
  void Enter();
  // Takes the lock only when it is free at once; true when it did.
  bool TryEnter();
  void Leave();

 private:
  friend class Condition;  // waits on the system's own lock where it has one
  alignas(16) unsigned char storage_[64];
  bool created_ = false;
};

// Holds a Lock for one scope.
class LockHold {
 public:
  explicit LockHold(Lock& lock) : lock_(lock) { lock_.Enter(); }
  ~LockHold() { lock_.Leave(); }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  Lock& lock_;
};

// A condition waited for under a Lock (a condition variable). Create and
// Destroy are explicit, as the Lock's are.
class Condition {
 public:
  void Create();
  void Destroy();
  // With `lock` held by the caller: lets it go, sleeps until notified or
  // until SteadyMilliseconds() reaches `deadlineMs`, and takes it again.
  // False when the deadline has passed. A wait may also end without a
  // notification, so the caller looks at what it waits for again.
  bool WaitUntil(Lock& lock, int64_t deadlineMs);
  void NotifyOne();
  void NotifyAll();

 private:
  alignas(16) unsigned char storage_[96];
  bool created_ = false;
};

// ---------------------------------------------------------------- atoms

// The machine-wide global atom table: names seen by every process.
using Atom = uint16_t;  // 0: none
Atom FindGlobalAtom(const char* name);
Atom AddGlobalAtom(const char* name);
void DeleteGlobalAtom(Atom atom);

// ---------------------------------------------------------------- registry

// Read-only registry values under HKEY_LOCAL_MACHINE. On POSIX they come
// from a file in the registry export format (posix/registry_file.cc).
class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() { Close(); }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // Opens `subkey` of HKEY_LOCAL_MACHINE for reading.
  bool Open(const char* subkey);
  // A REG_DWORD value.
  bool ReadDword(const char* name, uint32_t* out);
  // A REG_SZ value into `buffer`; false when it is absent, not a string, or
  // needs more than `capacity` bytes with its NUL.
  bool ReadString(const char* name, char* buffer, size_t capacity);
  void Close();

 private:
  void* handle_ = nullptr;
};

// ---------------------------------------------------------------- files

// A file handle; a default-constructed File is none.
struct File {
  intptr_t handle = -1;
  bool valid() const { return handle != -1; }
};

// Opens an existing file for reading, sharing it for reading and writing.
bool OpenForRead(const char* path, File* out);
// Reads at most `capacity` bytes; `*got` is the count read (0 at the end).
bool ReadFile(File file, void* buffer, size_t capacity, size_t* got);
// Opens the file for writing, creating it when missing (not its directory),
// sharing it with other writers and readers. With `writeThrough` each write
// reaches the disk before it completes. The name is never followed: a file
// that is there but must not be written is refused, and `*refusal` (when
// given) then says why: a link in its place (a symbolic link; on Windows any
// reparse point), not a regular file, a file with other hard links, and on
// POSIX a file owned by another user than this process's (or root) or
// writable by others. A refused file is closed again untouched.
bool OpenForAppend(const char* path, bool writeThrough, File* out, const char** refusal = nullptr);
// Moves to the end of the file.
bool SeekToEnd(File file);
// The file's size in bytes.
bool FileSize(File file, uint64_t* size);
// Writes all `length` bytes at the current position. `*written`, when
// given, is the count that reached the file, also when the write fails
// part-way (a full disk, a file-size limit).
bool WriteFile(File file, const void* data, size_t length, size_t* written = nullptr);
void CloseFile(File* file);

// ---- begin: log file faults (short writes, a file deleted underneath)
// Cuts the file back to `size` bytes and leaves the position at its end.
bool TruncateFile(File file, uint64_t size);
// True when `path` still names the open `file`. On POSIX a file can be
// unlinked or replaced while open, so device and inode are compared; on
// Windows an open log file cannot be deleted underneath (its share mode has
// no FILE_SHARE_DELETE) and the answer is always true.
bool SameFileAtPath(File file, const char* path);
// ---- end: log file faults

// The path separator of this platform ('\\' on Windows, '/' on POSIX).
char PathSeparator();

// The long form of a path whose names may be short (8.3) ones, into `out`:
// on Windows the file system's answer (GetLongPathNameW) for a file that
// exists; false where there is no such form (POSIX: names have one form), the
// file does not exist, or the answer does not fit. No allocation.
bool LongPathName(const char* path, char* out, size_t capacity);

// ---------------------------------------------------------------- named mutex

// A machine-wide mutex by name, released by the system when its holder dies.
class NamedMutex {
 public:
  enum class WaitResult { kAcquired, kAbandoned, kTimeout, kFailed };

  NamedMutex() = default;
  ~NamedMutex() { Close(); }
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Creates the mutex or opens the one another process created.
  bool Create(const char* name);
  // Waits at most `milliseconds` for it.
  WaitResult Wait(uint32_t milliseconds);
  void Release();
  void Close();

 private:
  intptr_t handle_ = -1;
  bool held_ = false;
};

// ---------------------------------------------------------------- addresses

// An IP address as the numbers it stands for, in network byte order. The
// address type is base's (base/ip_address.h); FormatIpAddress writes at
// most kAddressTextCapacity bytes with the NUL.
using kestrano::AddressFamily;
using kestrano::IpAddress;

// Parses the whole of text[0, length) (no NUL needed) with the system's own
// parser: IPv4 only as a strict dotted quad (four decimal parts 0..255
// without leading zeros; none of the short, octal or hexadecimal forms),
// IPv6 in its textual forms, a trailing dotted quad included. Blanks, ports,
// brackets and zone suffixes are not part of an address. False for anything
// else, and on a system that offers no parser (then no text parses).
bool ParseIpAddress(const char* text, size_t length, IpAddress* out);

// Writes `address` as the system writes addresses (its canonical text: IPv6
// in lower case with the longest run of zero groups shortened) and a NUL.
// Returns the length without the NUL; 0 when the family is none, the text
// does not fit `capacity`, or the system offers no formatter.
size_t FormatIpAddress(const IpAddress& address, char* out, size_t capacity);

// ---------------------------------------------------------------- sockets

// What a client of a server over TCP needs of the system besides the
// connection itself (which the store's client library makes). A socket is
// the system's own number for it, widened.

// Starts and stops the socket library (Winsock; nothing on POSIX), in
// balanced pairs, never from DllMain.
bool StartSockets();
void StopSockets();

enum class SocketWait { kReady, kTimeout, kFailed };

// Waits at most `milliseconds` for the socket to be readable (or writable
// with `forWrite`) with poll() or WSAPoll(), never with socket time-outs,
// which old Winsock rounds up to half a second. kFailed: the socket reports
// an error or hang-up with nothing to read or write.
SocketWait WaitSocket(uint64_t socket, bool forWrite, int milliseconds);

// Makes the socket's close abortive (SO_LINGER 0: a reset, its unsent data
// dropped), so that a command given up on never reaches the server later.
void SetAbortiveClose(uint64_t socket);

// The numeric addresses `host` resolves to (IPv6 and IPv4, in the order the
// resolver gives, each once), each NUL-ended in a buffer of
// kResolvedAddressCapacity; how many were written, at most `capacity`.
// 0 when it does not resolve.
constexpr size_t kResolvedAddressCapacity = 64;
uint32_t ResolveAddresses(const char* host, char (*out)[kResolvedAddressCapacity], uint32_t capacity);

// ---------------------------------------------------------------- process

// This machine's name, truncated to fit `capacity` (counting the NUL);
// "unknown" when the system has none to give.
void MachineName(char* buffer, size_t capacity);

uint32_t ProcessId();

// 64 random bits from the system's generator, mixed from the clock and the
// process id when the generator is not available.
uint64_t RandomBits();

// ---------------------------------------------------------------- token crypto

// HMAC-SHA256 from the system's own crypto: libcrypto on POSIX, CNG on
// Windows. The Windows backend finds bcrypt.dll only when LoadTokenCrypto
// runs, so the filter library imports nothing more and still loads on a
// system without CNG; only a configuration that signs links needs it.

constexpr size_t kHmacSha256Length = 32;

// Makes HmacSha256 usable. Called once at startup, before any request, and
// only when expiring links are configured; true again on later calls once
// it has succeeded. False when the system has no usable HMAC-SHA256.
bool LoadTokenCrypto();

// Gives back what LoadTokenCrypto took, when the filter is torn down: a
// library that is unloaded must not leave the process holding it. Called
// with no request in flight; HmacSha256 fails after it until the next load.
void UnloadTokenCrypto();

// The MAC of `messageLength` bytes at `message` under the key. False when
// LoadTokenCrypto has not succeeded or the system call fails; `out` is then
// zeroed. Safe to call from any thread once loaded; allocates nothing of ours.
bool HmacSha256(const void* key, size_t keyLength, const void* message, size_t messageLength,
                unsigned char (&out)[kHmacSha256Length]);

// Room for a prepared key's state on every backend: two SHA-256 states on
// POSIX, the keyed hash object of CNG and its handle on Windows.
constexpr size_t kHmacKeyStateCapacity = 1104;

// A key made ready once, at load, for the MACs of every request: the
// HMAC's inner and outer states (the key's two pad blocks hashed) are kept,
// so that a MAC costs the message's blocks and the outer block alone. A
// zeroed object (as static or memset storage is) is not ready. Prepare and
// Clear are for startup and teardown, with no request in flight; Mac is
// safe from any thread at once and allocates nothing of ours (on Windows
// CNG duplicates the keyed object into the caller's stack).
class HmacSha256Key {
 public:
  // After LoadTokenCrypto. False when the key cannot be made ready (the
  // crypto not loaded, or the system call fails); the key is then not ready.
  bool Prepare(const void* key, size_t keyLength);
  // Gives back what Prepare took and wipes the state.
  void Clear();
  bool ready() const { return ready_; }
  // The same MAC as HmacSha256 under the prepared key; false (and `out`
  // zeroed) when not ready or the system call fails.
  bool Mac(const void* message, size_t messageLength, unsigned char (&out)[kHmacSha256Length]) const;

 private:
  alignas(16) unsigned char state_[kHmacKeyStateCapacity];
  bool ready_;
};


}  // namespace kestrano::platform
