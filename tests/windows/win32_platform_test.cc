// The Win32 backend of the platform layer against the real system (Wine in
// CI): registry values as the system stores them, the access and share modes
// of both kinds of file opens, the named mutex and the atom table across
// processes, critical sections, the C runtime's local time, the string table
// of the module, debugger output and HMAC-SHA256 from CNG.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "condition_cases.h"
#include "hmac_vectors.h"
#include "platform/platform.h"
#include "platform/seam.h"

namespace kestrano {
namespace {

using platform::NamedMutex;
using WaitResult = NamedMutex::WaitResult;

// ---------------------------------------------------------------- helpers

std::string SelfPath() {
  char path[MAX_PATH];
  // A null module handle names the running executable. The returned count leaves out the
  // terminating NUL, so it serves directly as the length of the string.
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  return std::string(path, n);
}

// Starts this program with `args`; the caller owns the returned handle.
HANDLE StartSelf(const std::string& args) {
  // The program path is quoted because it may hold blanks. The arguments follow unquoted, so the
  // callers pass words without blanks, such as the names from UniqueName.
  std::string command = "\"" + SelfPath() + "\" " + args;
  // CreateProcessA takes a pointer to writable characters, so the command goes into a buffer of
  // its own, with the NUL added by hand because the iterators copy the text alone.
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  STARTUPINFOA si;
  std::memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  // With no application name given, the system takes the program from the quoted first word of the
  // line. Handle inheritance is off, so parent and child can meet through named objects but not
  // through handles passed down.
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return nullptr;
  // Closing the thread handle does not end the thread. The process handle is enough to wait for
  // the child, to read its exit code or to terminate it.
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// Runs this program with `args` to its end; its exit code, or -1.
int RunSelf(const std::string& args) {
  HANDLE process = StartSelf(args);
  if (process == nullptr) return -1;
  // The wait has no time limit, so a child that does not end stalls the test run here.
  WaitForSingleObject(process, INFINITE);
  // The exit code can be read after the process has ended, as long as its handle is open, hence
  // the close comes last.
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return static_cast<int>(code);
}

// A fresh directory under %TEMP%, removed with its files at the end.
class ScratchDir {
 public:
  ScratchDir() {
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    // The process id keeps parallel test programs apart and the counter keeps directories of one
    // program apart: process 412 gets names ending in 412-1, then 412-2. The counter is not
    // atomic, so directories are to be made from one thread at a time.
    static int counter = 0;
    // GetTempPathA returns a path that already ends in a backslash, so none is put between it and
    // the name.
    path_ = std::string(temp) + "kestrano-win32-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(++counter);
    CreateDirectoryA(path_.c_str(), nullptr);
  }
  // Cleans up one level deep and ignores errors. A test has to close its handles before the
  // directory goes out of scope, because a file held open without delete sharing would stay, and
  // the directory with it.
  ~ScratchDir() {
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((path_ + "\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::string name = found.cFileName;
        // In a do-while loop, continue jumps to the condition, so FindNextFileA still moves on to
        // the next entry.
        if (name == "." || name == "..") continue;
        std::string full = path_ + "\\" + name;
        // DeleteFileA refuses a file marked read-only, so the attributes are reset before the
        // removal.
        SetFileAttributesA(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          // RemoveDirectoryA takes empty directories only. That is enough for the tests here,
          // whose one subdirectory stays empty.
          RemoveDirectoryA(full.c_str());
        } else {
          DeleteFileA(full.c_str());
        }
      } while (FindNextFileA(h, &found));
      // The search handle keeps the directory in use, so it is closed before the directory itself
      // is removed.
      FindClose(h);
    }
    RemoveDirectoryA(path_.c_str());
  }
  std::string File(const std::string& name) const { return path_ + "\\" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteWholeFile(const std::string& path, const std::string& content) {
  // Share mode 0 makes this open fail while another handle to the file has read, write or delete
  // access. CREATE_ALWAYS empties a file that already exists.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A failed ASSERT returns from this helper only, which is why it must return void; the calling
  // test records the failure but runs on.
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  DWORD n = 0;
  ASSERT_TRUE(::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr));
  // With share mode 0 the file stays locked to others until this close, so the tests can open it
  // right afterwards.
  CloseHandle(h);
}

std::string ReadWholeFile(const std::string& path) {
  // Sharing both reading and writing lets this open succeed beside a handle that is still open for
  // writing.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  // The marker makes a failed open show up as a readable mismatch in EXPECT_EQ, distinct from an
  // empty file, which gives an empty string. It stands for any failure to open, not just for
  // absence.
  if (h == INVALID_HANDLE_VALUE) return "<missing>";
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(h);
  return out;
}

HANDLE AsHandle(platform::File f) { return reinterpret_cast<HANDLE>(f.handle); }

// ---------------------------------------------------------------- registry

constexpr char kTestKey[] = "Software\\KestranoPlatformTest";

// Creates the test key under HKEY_LOCAL_MACHINE and removes it afterwards.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removes what a run that was cut short may have left behind. The result is not checked, since
    // normally there is no such key.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kTestKey);
    // Writing under HKEY_LOCAL_MACHINE needs administrator rights. Without them this ASSERT fails
    // and GoogleTest skips the test body, though TearDown still runs.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // Closed before the deletion, because the system keeps a deleted key until its last handle is
    // closed.
    RegCloseKey(key_);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kTestKey);
  }
  // Stores exactly these bytes under this type: no NUL is added.
  void Store(const char* name, DWORD type, const std::string& bytes) {
    // The length is the size of the string object, so embedded and trailing NULs count as data:
    // "a\0b\0\0"s stores five bytes. This is what lets a test store a REG_SZ value without its
    // terminator.
    ASSERT_EQ(RegSetValueExA(key_, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              ERROR_SUCCESS);
  }
  HKEY key_ = nullptr;
};

// Stands in the type field for a value that is not written at all. The REG_ types are small
// numbers, so it cannot be mistaken for one of them.
constexpr DWORD kNotStored = 0xFFFFFFFF;

// One stored value and the outcome of reading it into a buffer of the given capacity. The expected
// text is compared only when the read is to succeed.
struct StringCase {
  const char* name;
  DWORD type;
  std::string stored;  // the bytes as stored, with or without a NUL
  // The size told to ReadString, in bytes including the NUL. The test's real buffer is 16 bytes
  // larger, so an overrun lands in memory that can be checked.
  size_t capacity;
  bool ok;
  const char* expected;
};

// The parameters come in through WithParamInterface rather than TestWithParam, because
// RegistryTest already derives from ::testing::Test and a second copy of that base would be
// ambiguous.
class RegistryStringTest : public RegistryTest, public ::testing::WithParamInterface<StringCase> {};

TEST_P(RegistryStringTest, ReadsOnlyStringsThatFitWithTheirNul) {
  const StringCase& c = GetParam();
  // The value is written through the fixture's own handle and read back through a separately
  // opened RegistryKey, so the read goes through the backend's own Open.
  if (c.type != kNotStored) Store("value", c.type, c.stored);

  platform::RegistryKey key;
  ASSERT_TRUE(key.Open("Software\\KestranoPlatformTest\\"));
  constexpr char kCanary = 'Z';
  // With a capacity of 5 the buffer has 21 bytes, and indexes 5 to 20 must still hold the canary
  // after the read.
  std::vector<char> buffer(c.capacity + 16, kCanary);
  bool ok = key.ReadString("value", buffer.data(), c.capacity);
  EXPECT_EQ(ok, c.ok);
  if (c.ok) {
    EXPECT_STREQ(buffer.data(), c.expected);
  } else {
    // The buffer started out full of canaries, so a NUL at the front proves that the refusing call
    // wrote it. This needs a capacity of at least 1, which all the cases have.
    EXPECT_EQ(buffer[0], '\0') << "a refused value leaves no text behind";
  }
  // Nothing is written past the capacity, whatever the system returned.
  for (size_t i = c.capacity; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], kCanary) << "byte " << i;
}

using namespace std::string_literals;

// The cases walk along the edge where text and NUL just fit. "abcd" stored without a NUL fits in 5
// bytes, with the NUL added at index 4, but not in 4. "abcde" with its NUL takes 6 bytes and is
// refused at 5. The s suffix matters: without it a literal would be cut at its first NUL.
INSTANTIATE_TEST_SUITE_P(
    Values, RegistryStringTest,
    ::testing::Values(
        StringCase{"TerminatedPath", REG_SZ, "C:\\kestrano\\\0"s, 1024, true, "C:\\kestrano\\"},
        StringCase{"TerminatedFillsTheBuffer", REG_SZ, "abcd\0"s, 5, true, "abcd"},
        StringCase{"TerminatedOneByteTooLong", REG_SZ, "abcde\0"s, 5, false, ""},
        StringCase{"UnterminatedWithRoom", REG_SZ, "abcd"s, 8, true, "abcd"},
        StringCase{"UnterminatedWithRoomForTheNulOnly", REG_SZ, "abcd"s, 5, true, "abcd"},
        StringCase{"UnterminatedFillingTheBuffer", REG_SZ, "abcd"s, 4, false, ""},
        StringCase{"EmptyWithoutNul", REG_SZ, ""s, 4, true, ""},
        StringCase{"EmptyWithNul", REG_SZ, "\0"s, 1, true, ""},
        StringCase{"ExpandStringRefused", REG_EXPAND_SZ, "%TEMP%\0"s, 64, false, ""},
        StringCase{"MultiStringRefused", REG_MULTI_SZ, "a\0b\0\0"s, 64, false, ""},
        StringCase{"DwordRefused", REG_DWORD, "\x06\0\0\0"s, 64, false, ""},
        StringCase{"Missing", kNotStored, ""s, 64, false, ""}),
    [](const ::testing::TestParamInfo<StringCase>& p) { return std::string(p.param.name); });

// The stored bytes are given raw, so a case can pair a type with a length or byte order that does
// not suit it. The expected number counts only when ok is true.
struct DwordCase {
  const char* name;
  DWORD type;
  std::string stored;
  bool ok;
  uint32_t expected;
};

class RegistryDwordTest : public RegistryTest, public ::testing::WithParamInterface<DwordCase> {};

TEST_P(RegistryDwordTest, ReadsOnlyFourByteNumbers) {
  const DwordCase& c = GetParam();
  if (c.type != kNotStored) Store("MajorVersion", c.type, c.stored);

  platform::RegistryKey key;
  ASSERT_TRUE(key.Open(kTestKey));
  // The two members lie next to each other, so an eight-byte write to value would run into after.
  // For the QuadWordRefused case that would turn after into 1.
  struct {
    uint32_t value;
    uint32_t after;
  } out = {0xAAAAAAAA, 0xBBBBBBBB};
  EXPECT_EQ(key.ReadDword("MajorVersion", &out.value), c.ok);
  if (c.ok) {
    EXPECT_EQ(out.value, c.expected);
  }
  EXPECT_EQ(out.after, 0xBBBBBBBBu) << "a larger value must not spill past the number";
}

// The numbers are stored little-endian, so the bytes 78 56 34 12 read as 0x12345678.
// FourBinaryBytesRefused has the right size and the right bytes under another type, which shows
// that the type is checked and not just the length.
INSTANTIATE_TEST_SUITE_P(Values, RegistryDwordTest,
                         ::testing::Values(DwordCase{"Six", REG_DWORD, "\x06\0\0\0"s, true, 6},
                                           DwordCase{"Five", REG_DWORD, "\x05\0\0\0"s, true, 5},
                                           DwordCase{"Large", REG_DWORD, "\x78\x56\x34\x12"s, true, 0x12345678},
                                           DwordCase{"QuadWordRefused", REG_QWORD, "\x06\0\0\0\x01\0\0\0"s, false, 0},
                                           DwordCase{"FourBinaryBytesRefused", REG_BINARY, "\x06\0\0\0"s, false, 0},
                                           DwordCase{"BigEndianRefused", REG_DWORD_BIG_ENDIAN, "\0\0\0\x06"s, false, 0},
                                           DwordCase{"StringRefused", REG_SZ, "6\0"s, false, 0},
                                           DwordCase{"Missing", kNotStored, ""s, false, 0}),
                         [](const ::testing::TestParamInfo<DwordCase>& p) { return std::string(p.param.name); });

TEST_F(RegistryTest, OpensExistingKeysWithOrWithoutTheTrailingBackslash) {
  struct Case {
    const char* subkey;
    bool opens;
  } cases[] = {
      {"Software\\KestranoPlatformTest", true},
      {"Software\\KestranoPlatformTest\\", true},
      {"software\\kestranoplatformtest", true},
      {"Software\\KestranoPlatformTest\\Missing\\", false},
      {"Software\\NoSuchVendorKestrano\\", false},
  };
  // The third case differs from the created name in letter case alone: registry key names are
  // compared without regard to case.
  for (const Case& c : cases) {
    platform::RegistryKey key;
    EXPECT_EQ(key.Open(c.subkey), c.opens) << c.subkey;
  }
  // A key that is not open reads nothing.
  platform::RegistryKey closed;
  char buffer[8] = "x";
  uint32_t number = 7;
  EXPECT_FALSE(closed.ReadString("value", buffer, sizeof buffer));
  EXPECT_FALSE(closed.ReadDword("value", &number));
  // A failed read leaves the caller's number as it was, so a default set beforehand survives.
  EXPECT_EQ(number, 7u);
}

// ---------------------------------------------------------------- files

enum class Ours { kRead, kAppend };

// Windows compares two opens in both directions: the access of each must be allowed by the share
// mode of the other. The other handle's access thus probes our share mode, and its share mode
// probes our access.
struct ShareCase {
  const char* name;
  Ours ours;
  bool otherFirst;    // the other handle is open before ours
  DWORD otherAccess;  // of the other handle
  DWORD otherShare;
  bool bothOpen;  // whether the second of the two opens succeeds
};

class FileShareTest : public ::testing::TestWithParam<ShareCase> {};

// The share modes and access rights are what the worker processes rely on:
// the log file is appended to by several processes while anyone may read it,
// and the body files may be replaced while the filter reads them.
TEST_P(FileShareTest, OpensAlongsideOtherHandlesAsTheAccessAndShareModesSay) {
  const ShareCase& c = GetParam();
  ScratchDir dir;
  std::string path = dir.File("shared.htm");
  // The helper closes its handle before returning, so it plays no part in the sharing checks that
  // follow.
  WriteWholeFile(path, "content");

  auto openOther = [&] {
    return CreateFileA(path.c_str(), c.otherAccess, c.otherShare, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
  };
  auto openOurs = [&](platform::File* f) {
    return c.ours == Ours::kRead ? platform::OpenForRead(path.c_str(), f)
                                 : platform::OpenForAppend(path.c_str(), false, f);
  };

  platform::File ours;
  HANDLE other = INVALID_HANDLE_VALUE;
  // The first open has no competitor and must succeed, hence the ASSERT. The second is the one
  // under test, and bothOpen says how it ends.
  if (c.otherFirst) {
    other = openOther();
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    EXPECT_EQ(openOurs(&ours), c.bothOpen);
  } else {
    ASSERT_TRUE(openOurs(&ours));
    other = openOther();
    EXPECT_EQ(other != INVALID_HANDLE_VALUE, c.bothOpen);
  }
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  platform::CloseFile(&ours);
}

constexpr DWORD kReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Each case leaves one side open to blame. In ReadTakesNoWriteAccess the other handle shares
// reading only, so it could not open if ours held write access. In AppendTakesNoReadAccess it
// shares writing only, so ours cannot hold read access. In the DELETE cases the other handle
// shares everything, so the refusal comes from our share mode.
INSTANTIATE_TEST_SUITE_P(
    Modes, FileShareTest,
    ::testing::Values(
        ShareCase{"ReadBesideAWriter", Ours::kRead, true, GENERIC_WRITE, kReadWrite, true},
        ShareCase{"ReadBesideAReader", Ours::kRead, true, GENERIC_READ, kReadWrite, true},
        ShareCase{"ReadTakesNoWriteAccess", Ours::kRead, false, GENERIC_READ, FILE_SHARE_READ, true},
        ShareCase{"ReadAllowsAWriter", Ours::kRead, false, GENERIC_WRITE, kReadWrite, true},
        ShareCase{"ReadRefusesDeletion", Ours::kRead, false, DELETE, kReadWrite | FILE_SHARE_DELETE, false},
        ShareCase{"ReadRefusedBesideAnExclusiveWriter", Ours::kRead, true, GENERIC_WRITE, FILE_SHARE_WRITE, false},
        ShareCase{"AppendBesideAnotherAppender", Ours::kAppend, true, GENERIC_WRITE, kReadWrite, true},
        ShareCase{"AppendBesideAReader", Ours::kAppend, true, GENERIC_READ, kReadWrite, true},
        ShareCase{"AppendTakesWriteAccess", Ours::kAppend, false, GENERIC_READ, FILE_SHARE_READ, false},
        ShareCase{"AppendTakesNoReadAccess", Ours::kAppend, false, GENERIC_WRITE, FILE_SHARE_WRITE, true},
        ShareCase{"AppendAllowsReaderAndWriter", Ours::kAppend, false, GENERIC_READ | GENERIC_WRITE, kReadWrite,
                  true},
        ShareCase{"AppendRefusesDeletion", Ours::kAppend, false, DELETE, kReadWrite | FILE_SHARE_DELETE, false}),
    [](const ::testing::TestParamInfo<ShareCase>& p) { return std::string(p.param.name); });

// FILE_WRITE_THROUGH as the file object reports it (FileModeInformation).
bool OpenedWriteThrough(platform::File f, bool* writeThrough) {
  using Query = LONG(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
  // The function is looked up at run time in ntdll.dll. The detour through void* avoids the
  // warning that GCC and Clang can give for a cast between unlike function types.
  auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationFile")));
  // A false return means that the mode could not be asked for, and the output is then left alone.
  // The answer itself travels in writeThrough, so the two outcomes stay apart.
  if (query == nullptr) return false;
  IO_STATUS_BLOCK status;
  ULONG mode = 0;
  constexpr ULONG kFileModeInformation = 16;
  constexpr ULONG kFileWriteThrough = 0x2;
  // Zero is STATUS_SUCCESS. The handle is borrowed for the query and stays open for the caller.
  if (query(AsHandle(f), &status, &mode, sizeof mode, kFileModeInformation) != 0) return false;
  *writeThrough = (mode & kFileWriteThrough) != 0;
  return true;
}

TEST(Files, AppendOpensWriteThroughOnlyWhenAsked) {
  ScratchDir dir;
  // The first round creates the file and the second opens the existing one, so the flag is checked
  // on both paths of open-or-create.
  for (bool asked : {false, true}) {
    platform::File f;
    ASSERT_TRUE(platform::OpenForAppend(dir.File("wt.htm").c_str(), asked, &f));
    // Starts as the opposite of the expected answer, so the comparison cannot pass on a value that
    // was not written.
    bool writeThrough = !asked;
    ASSERT_TRUE(OpenedWriteThrough(f, &writeThrough));
    EXPECT_EQ(writeThrough, asked);
    platform::CloseFile(&f);
  }
}

TEST(Files, AppendCreatesOrOpensAndTwoHandlesAppendAtTheEnd) {
  ScratchDir dir;
  std::string path = dir.File("Kestrano2024_03_07.htm");
  platform::File first;
  ASSERT_TRUE(platform::OpenForAppend(path.c_str(), true, &first));
  DWORD attributes = GetFileAttributesA(path.c_str());
  EXPECT_EQ(attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY), 0u);
  // A starting value other than zero shows that FileSize really stores the 0 of an empty file.
  uint64_t size = 99;
  ASSERT_TRUE(platform::FileSize(first, &size));
  EXPECT_EQ(size, 0u);

  // A second process's handle, opened while the file is still empty.
  platform::File second;
  ASSERT_TRUE(platform::OpenForAppend(path.c_str(), true, &second));
  ASSERT_TRUE(platform::WriteFile(first, "head|", 5));
  // Each seek comes right before its write because the other handle may have lengthened the file
  // in between: the end was 0 when this handle was opened and is 5 now. Without the seek the write
  // could land on top of the other handle's text.
  ASSERT_TRUE(platform::SeekToEnd(second));
  ASSERT_TRUE(platform::WriteFile(second, "line2|", 6));
  // The first handle wrote up to offset 5, but the end has moved on to 11 through the second one.
  ASSERT_TRUE(platform::SeekToEnd(first));
  ASSERT_TRUE(platform::WriteFile(first, "line3|", 6));
  ASSERT_TRUE(platform::FileSize(second, &size));
  // 5 + 6 + 6 bytes: the size seen through one handle includes what was written through the other.
  EXPECT_EQ(size, 17u);
  platform::CloseFile(&first);
  platform::CloseFile(&second);
  // CloseFile resets the handle in the caller's File, which is why it takes a pointer.
  EXPECT_FALSE(first.valid());

  // Opening again keeps the content: the disposition is open-or-create.
  platform::File again;
  ASSERT_TRUE(platform::OpenForAppend(path.c_str(), false, &again));
  ASSERT_TRUE(platform::FileSize(again, &size));
  EXPECT_EQ(size, 17u);
  ASSERT_TRUE(platform::SeekToEnd(again));
  ASSERT_TRUE(platform::WriteFile(again, "more", 4));
  platform::CloseFile(&again);
  EXPECT_EQ(ReadWholeFile(path), "head|line2|line3|more");
}

TEST(Files, ReadTakesAtMostTheCapacityInOneCall) {
  ScratchDir dir;
  std::string big(40000, 'g');
  // With a capacity of 32000 the last byte read is index 31999, the L. The X behind it must stay
  // unread, so an error of one byte in either direction shows.
  big[31999] = 'L';
  big[32000] = 'X';
  WriteWholeFile(dir.File("x.gif"), big);
  WriteWholeFile(dir.File("empty.htm"), "");
  struct Case {
    const char* file;
    size_t capacity;
    size_t got;
    char last;
  } cases[] = {{"x.gif", 32000, 32000, 'L'}, {"x.gif", 50000, 40000, 'g'}, {"empty.htm", 32000, 0, 0}};
  for (const Case& c : cases) {
    platform::File f;
    ASSERT_TRUE(platform::OpenForRead(dir.File(c.file).c_str(), &f)) << c.file;
    // The extra byte past the capacity starts as NUL and must stay so. In the 32000-byte case an
    // overrun would put the X there.
    std::vector<char> buffer(c.capacity + 1, '\0');
    // An odd starting value, so that the 0 expected for the empty file has to come from the call.
    size_t got = 12345;
    // Reading an empty file counts as success with zero bytes; the end of the file is not an
    // error.
    ASSERT_TRUE(platform::ReadFile(f, buffer.data(), c.capacity, &got));
    EXPECT_EQ(got, c.got) << c.file;
    if (got > 0) {
      EXPECT_EQ(buffer[got - 1], c.last);
    }
    EXPECT_EQ(buffer[c.capacity], '\0') << "nothing past the capacity";
    platform::CloseFile(&f);
  }
  // The read-only attribute in the open leaves the file as it was.
  EXPECT_EQ(GetFileAttributesA(dir.File("x.gif").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
}

// A link put under the day's name (a symbolic link, a hard link to a file
// elsewhere) is refused, with its reason, and what it leads to is untouched.
TEST(Files, AppendRefusesLinksAndLeavesTheirTargetsAlone) {
  ScratchDir dir;
  const std::string victim = dir.File("victim.txt");
  // The content is compared again after each refused open, so a refusal that had already emptied
  // or changed the target would be noticed.
  WriteWholeFile(victim, "victim's own bytes");
  struct Case {
    const char* name;
    bool (*make)(const std::string& link, const std::string& target);
    const char* why;
  } cases[] = {
      {"symlink.htm",
       [](const std::string& link, const std::string& target) {
         // 0x2: SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE, for a test run
         // without the privilege.
         return CreateSymbolicLinkA(link.c_str(), target.c_str(), 0x2) != 0;
       },
       "a reparse point (a link)"},
      {"hardlink.htm",
       [](const std::string& link, const std::string& target) {
         return CreateHardLinkA(link.c_str(), target.c_str(), nullptr) != 0;
       },
       "has other hard links"},
  };
  for (const Case& c : cases) {
    const std::string link = dir.File(c.name);
    // Making a link can fail for lack of privilege or file system support. Such a case is noted
    // and passed over, so a passing test does not prove that both kinds of link were checked.
    if (!c.make(link, victim)) {
      std::printf("note: %s could not be made here (%lu); not checked\n", c.name, GetLastError());
      continue;
    }
    DWORD attributes = GetFileAttributesA(link.c_str());
    // Applies to the symbolic link alone, which the expected reason tells apart. A hard link is an
    // ordinary directory entry without the reparse attribute and must go on to the check below.
    if (std::strcmp(c.why, "a reparse point (a link)") == 0 &&
        (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)) {
      // Wine makes a symbolic link that it does not report as a reparse
      // point: there is nothing for the check to see.
      std::printf("note: %s is no reparse point on this system; not checked\n", c.name);
      continue;
    }
    platform::File f;
    const char* why = nullptr;
    EXPECT_FALSE(platform::OpenForAppend(link.c_str(), false, &f, &why)) << c.name;
    EXPECT_FALSE(f.valid());
    EXPECT_STREQ(why, c.why) << c.name;
    EXPECT_EQ(ReadWholeFile(victim), "victim's own bytes") << c.name;
  }
  platform::File plain;
  // Starts non-null to show that a successful open clears the reason, rather than leaving behind
  // whatever the caller had there.
  const char* why = "unset";
  ASSERT_TRUE(platform::OpenForAppend(dir.File("plain.htm").c_str(), false, &plain, &why));
  EXPECT_EQ(why, nullptr);
  platform::CloseFile(&plain);
}

TEST(Files, OpensFailOnMissingFilesMissingDirectoriesAndDirectories) {
  ScratchDir dir;
  CreateDirectoryA(dir.File("sub").c_str(), nullptr);
  struct Case {
    std::string path;
    bool reads;
    bool appends;
  } cases[] = {
      {dir.File("none.ini"), false, true},
      {dir.File("missing\\Kestrano2024_03_07.htm"), false, false},
      {dir.File("sub"), false, false},
      {dir.path() + "\\", false, false},
  };
  for (const Case& c : cases) {
    platform::File f;
    // The read must come before the append: opening none.ini for append creates it, and the read
    // would then succeed.
    EXPECT_EQ(platform::OpenForRead(c.path.c_str(), &f), c.reads) << c.path;
    EXPECT_EQ(f.valid(), c.reads);
    // Also reached after a failed open, so CloseFile has to accept a File that holds no handle.
    platform::CloseFile(&f);
    EXPECT_EQ(platform::OpenForAppend(c.path.c_str(), false, &f), c.appends) << c.path;
    EXPECT_EQ(f.valid(), c.appends);
    platform::CloseFile(&f);
  }
  // OPEN_ALWAYS created the missing file, but not the missing directory.
  EXPECT_EQ(GetFileAttributesA(dir.File("missing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(platform::PathSeparator(), '\\');
}

TEST(Files, InjectedFaultsFailTheNextCallsOnly) {
  ScratchDir dir;
  std::string path = dir.File("f.htm");
  WriteWholeFile(path, "abc");
  // The order of the cases matters. The read case expects exactly the 3 bytes of "abc", while each
  // successful write case adds a "d" to the same file, so reading has to come before writing.
  struct Case {
    platform::Fault fault;
    bool (*call)(const std::string& path);
  } cases[] = {
      {platform::Fault::kOpenForRead,
       [](const std::string& p) {
         platform::File f;
         bool ok = platform::OpenForRead(p.c_str(), &f);
         platform::CloseFile(&f);
         return ok;
       }},
      {platform::Fault::kRead,
       [](const std::string& p) {
         platform::File f;
         // Failure of this open also returns false, but the fault under test is armed for the
         // read, so in the failing rounds the open itself goes through.
         if (!platform::OpenForRead(p.c_str(), &f)) return false;
         char buf[8];
         size_t got = 0;
         bool ok = platform::ReadFile(f, buf, sizeof buf, &got);
         platform::CloseFile(&f);
         return ok && got == 3;
       }},
      {platform::Fault::kOpenForAppend,
       [](const std::string& p) {
         platform::File f;
         bool ok = platform::OpenForAppend(p.c_str(), false, &f);
         platform::CloseFile(&f);
         return ok;
       }},
      {platform::Fault::kWrite,
       [](const std::string& p) {
         platform::File f;
         if (!platform::OpenForAppend(p.c_str(), false, &f)) return false;
         bool ok = platform::SeekToEnd(f) && platform::WriteFile(f, "d", 1);
         platform::CloseFile(&f);
         return ok;
       }},
  };
  for (const Case& c : cases) {
    // The second argument is how many calls fail and the third how many pass first. With 1 and 0
    // the next call fails and the one after it succeeds again.
    platform::InjectFault(c.fault, 1, 0);
    EXPECT_FALSE(c.call(path)) << static_cast<int>(c.fault);
    EXPECT_TRUE(c.call(path)) << static_cast<int>(c.fault);
    // A count of -1 fails without end, here after one call has passed. That gives one success
    // followed by failures until the faults are cleared.
    platform::InjectFault(c.fault, -1, 1);
    EXPECT_TRUE(c.call(path)) << "passes the first call of " << static_cast<int>(c.fault);
    EXPECT_FALSE(c.call(path));
    EXPECT_FALSE(c.call(path));
    // Without this the endless fault would carry over into the next case and into later tests,
    // since the faults are not tied to a File.
    platform::ClearFaults();
  }
}

// ---------------------------------------------------------------- named mutex

std::string UniqueName(const char* stem) {
  // The process id separates programs running at once, and the tick count separates runs that
  // happen to get the same id. Ticks are coarse, so two calls with one stem in quick succession
  // can return the same name; each test calls this once.
  return std::string(stem) + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount());
}

TEST(NamedMutexTest, AnotherProcessHoldsItThenItIsAbandonedToUs) {
  std::string name = UniqueName("KestranoTestMutex");
  std::string ready = name + "-ready";
  // Manual reset and not signalled at first. The name is passed to the child on its command line,
  // so the child can report that it holds the mutex.
  HANDLE readyEvent = CreateEventA(nullptr, TRUE, FALSE, ready.c_str());
  ASSERT_NE(readyEvent, nullptr);
  HANDLE holder = StartSelf("--hold-mutex " + name + " " + ready);
  ASSERT_NE(holder, nullptr);
  // The process is waited for along with the event, so a holder that ends early fails the test
  // instead of hanging it. The result is the index of the object: WAIT_OBJECT_0 for the event, one
  // more for the process.
  HANDLE waitFor[2] = {readyEvent, holder};
  ASSERT_EQ(WaitForMultipleObjects(2, waitFor, FALSE, INFINITE), WAIT_OBJECT_0) << "the holder ended early";

  NamedMutex mine;
  ASSERT_TRUE(mine.Create(name.c_str()));
  // A zero timeout turns the wait into a probe: it reports at once that the other process is the
  // owner.
  EXPECT_EQ(mine.Wait(0), WaitResult::kTimeout);

  // The holder dies holding it: the system hands it over as abandoned.
  TerminateProcess(holder, 9);
  // TerminateProcess returns before the process is gone. The mutex counts as abandoned once the
  // owning thread has ended, so the probe has to wait for that.
  WaitForSingleObject(holder, INFINITE);
  CloseHandle(holder);
  EXPECT_EQ(mine.Wait(0), WaitResult::kAbandoned);

  // An abandoned mutex is owned by the waiter: others wait until it is released.
  std::thread other([&] {
    // The probe needs a thread of its own. A Windows mutex is recursive, so a second wait on the
    // thread that owns it would succeed and prove nothing.
    NamedMutex theirs;
    ASSERT_TRUE(theirs.Create(name.c_str()));
    EXPECT_EQ(theirs.Wait(0), WaitResult::kTimeout);
  });
  // Joined before the release, so the probe surely runs while the mutex is still held.
  other.join();
  mine.Release();
  std::thread after([&] {
    NamedMutex theirs;
    ASSERT_TRUE(theirs.Create(name.c_str()));
    // Plain kAcquired, not kAbandoned: the abandoned state is reported once, to the waiter that
    // takes the mutex over, and a proper release ends it.
    EXPECT_EQ(theirs.Wait(0), WaitResult::kAcquired);
    theirs.Release();
  });
  after.join();
  mine.Close();
  CloseHandle(readyEvent);
}

// The name is made in the Global\ namespace, where a worker of session 0
// and a tool of another session meet, and the object lets in only the
// workers' group (IIS_IUSRS), SYSTEM and the Administrators: not Everyone,
// not the other local users.
TEST(NamedMutexTest, LivesInTheGlobalNamespaceAndLetsOnlyTheWorkersIn) {
  std::string name = UniqueName("KestranoTestMutex3");
  NamedMutex mine;
  ASSERT_TRUE(mine.Create(name.c_str()));
  // Opened with the Win32 call and the full name, so the namespace is checked independently of how
  // NamedMutex builds it. READ_CONTROL is the right needed to read the DACL.
  HANDLE global = OpenMutexA(READ_CONTROL | SYNCHRONIZE, FALSE, ("Global\\" + name).c_str());
  ASSERT_NE(global, nullptr) << "no object by the Global\\ name: " << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The returned dacl points into the descriptor and is not a block of its own. The descriptor
  // must therefore live until the loop is done, and it alone is freed.
  ASSERT_EQ(GetSecurityInfo(global, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr) << "a null DACL lets everyone in";
  std::vector<std::string> allowed;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    auto* header = static_cast<ACE_HEADER*>(ace);
    // The entry type decides the layout, so this check has to come before the cast to
    // ACCESS_ALLOWED_ACE.
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
    char* text = nullptr;
    // SidStart is the first word of the SID stored inside the entry, so its address serves as the
    // SID pointer. The text is allocated by the system, copied into the vector and then freed with
    // LocalFree.
    ASSERT_TRUE(ConvertSidToStringSidA(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text));
    allowed.push_back(text);
    LocalFree(text);
  }
  LocalFree(descriptor);
  CloseHandle(global);
  // The order of the entries is not part of the rule, so both lists are compared sorted. Full
  // equality also fails on an additional or repeated entry.
  std::sort(allowed.begin(), allowed.end());
  EXPECT_EQ(allowed, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544", "S-1-5-32-568"}));
  // Another process of the workers meets it by the same short name.
  std::string ready = name + "-ready";
  HANDLE readyEvent = CreateEventA(nullptr, TRUE, FALSE, ready.c_str());
  ASSERT_NE(readyEvent, nullptr);
  // With this last handle closed the mutex object goes away, so the child has to create it afresh
  // and does not merely open ours.
  mine.Close();
  HANDLE holder = StartSelf("--hold-mutex " + name + " " + ready);
  ASSERT_NE(holder, nullptr);
  HANDLE waitFor[2] = {readyEvent, holder};
  ASSERT_EQ(WaitForMultipleObjects(2, waitFor, FALSE, INFINITE), WAIT_OBJECT_0) << "the holder ended early";
  HANDLE theirs = OpenMutexA(SYNCHRONIZE, FALSE, ("Global\\" + name).c_str());
  EXPECT_NE(theirs, nullptr) << "the other process's mutex is not under Global\\";
  if (theirs != nullptr) {
    // A timeout shows that the object found under the full name is the very one the child holds. A
    // different mutex of that name would be free and give WAIT_OBJECT_0.
    EXPECT_EQ(WaitForSingleObject(theirs, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "held by the other process";
    CloseHandle(theirs);
  }
  TerminateProcess(holder, 9);
  WaitForSingleObject(holder, INFINITE);
  CloseHandle(holder);
  CloseHandle(readyEvent);
}

TEST(NamedMutexTest, ReleasedOnlyByItsHolderAndFreedByClose) {
  std::string name = UniqueName("KestranoTestMutex2");
  NamedMutex mine;
  ASSERT_TRUE(mine.Create(name.c_str()));
  ASSERT_EQ(mine.Wait(0), WaitResult::kAcquired);

  std::thread other([&] {
    NamedMutex theirs;
    ASSERT_TRUE(theirs.Create(name.c_str()));
    EXPECT_EQ(theirs.Wait(0), WaitResult::kTimeout);
    theirs.Release();  // not held: must not free ours
    theirs.Close();
  });
  other.join();

  // A fresh thread checks that the foreign Release and Close had no effect on the ownership of the
  // main thread.
  std::thread stillHeld([&] {
    NamedMutex theirs;
    ASSERT_TRUE(theirs.Create(name.c_str()));
    EXPECT_EQ(theirs.Wait(0), WaitResult::kTimeout);
  });
  stillHeld.join();

  mine.Close();  // releases what it holds
  // After Close on the owning thread the next waiter sees kAcquired. If the handle had been closed
  // without a release, the mutex would still belong to the living main thread and this would time
  // out.
  std::thread free([&] {
    NamedMutex theirs;
    ASSERT_TRUE(theirs.Create(name.c_str()));
    EXPECT_EQ(theirs.Wait(0), WaitResult::kAcquired);
  });
  free.join();
  EXPECT_EQ(mine.Wait(0), WaitResult::kFailed) << "a closed mutex cannot be waited for";
}

TEST(NamedMutexTest, InjectedFaults) {
  std::string name = UniqueName("KestranoTestMutex3");
  NamedMutex m;
  platform::InjectFault(platform::Fault::kMutexCreate, 1);
  EXPECT_FALSE(m.Create(name.c_str()));
  // A failed Create leaves the object without a mutex, so waiting reports kFailed. The same object
  // can then be created again, as the next line shows.
  EXPECT_EQ(m.Wait(0), WaitResult::kFailed);
  ASSERT_TRUE(m.Create(name.c_str()));
  platform::InjectFault(platform::Fault::kMutexWait, 1);
  // The mutex is free, so the timeout can come only from the injected fault. The wait after it
  // gets the mutex, which shows that the fault did not take ownership.
  EXPECT_EQ(m.Wait(5000), WaitResult::kTimeout);
  EXPECT_EQ(m.Wait(0), WaitResult::kAcquired);
  m.Release();
}

// ---------------------------------------------------------------- atoms

TEST(GlobalAtoms, SeenByOtherProcessesIgnoringCaseAndCounted) {
  std::string name = UniqueName("KestranoTestAtom");
  EXPECT_EQ(platform::FindGlobalAtom(name.c_str()), 0);
  // The child answers through its exit code: 1 when the atom is not found, 0 when it is.
  EXPECT_EQ(RunSelf("--find-atom " + name), 1);

  platform::Atom atom = platform::AddGlobalAtom(name.c_str());
  ASSERT_NE(atom, 0);
  // The system hands out string atoms from 0xC000 to 0xFFFF; values below that are integer atoms.
  EXPECT_GE(atom, 0xC000) << "string atoms live above the integer range";
  std::string upper = name;
  // Upper and lower case ASCII letters lie 32 apart, so a (97) becomes A (65). Digits and hyphens
  // pass unchanged.
  for (char& ch : upper) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
  EXPECT_EQ(platform::FindGlobalAtom(upper.c_str()), atom);
  EXPECT_EQ(RunSelf("--find-atom " + upper), 0) << "another process sees the atom";

  // The table counts references: the count is now 2, the first delete leaves 1 and the atom stays,
  // the second leaves 0 and the name is gone for other processes too. Each add therefore needs its
  // own delete.
  EXPECT_EQ(platform::AddGlobalAtom(name.c_str()), atom);  // a second reference
  platform::DeleteGlobalAtom(atom);
  EXPECT_EQ(platform::FindGlobalAtom(name.c_str()), atom);
  platform::DeleteGlobalAtom(atom);
  EXPECT_EQ(platform::FindGlobalAtom(name.c_str()), 0);
  EXPECT_EQ(RunSelf("--find-atom " + name), 1);

  EXPECT_EQ(platform::FindGlobalAtom(""), 0);
  EXPECT_EQ(platform::AddGlobalAtom(""), 0);
  platform::DeleteGlobalAtom(0);  // none: nothing happens
}

// ---------------------------------------------------------------- locks

TEST(Locks, CriticalSectionSerialisesThreads) {
  platform::Lock lock;
  lock.Create();
  lock.Create();  // a second create keeps the one section
  constexpr int kThreads = 4;
  constexpr int kRounds = 50000;
  // A read-modify-write split by a yield: lost updates show without the lock.
  volatile long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        platform::LockHold hold(lock);
        long seen = counter;
        // Gives up the processor between the read and the write whenever i is a multiple of 1024,
        // which is 49 times per thread. Another thread then gets a chance to run into the gap, and
        // the lock must hold it off.
        if ((i & 1023) == 0) SwitchToThread();
        counter = seen + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads of 50000 rounds give 200000; a single lost update makes the sum smaller. The joins
  // above make the read without the lock well ordered.
  EXPECT_EQ(counter, kThreads * kRounds);
  lock.Destroy();
  // A second destroy has to be accepted, as the second create is.
  lock.Destroy();
}

TEST(Conditions, EveryHandOverIsSeenAndADeadlineEndsTheWaitWithTheLockHeld) {
  testing::ExpectEveryHandOverSeenAndTheDeadlineKept();
}

// ---------------------------------------------------------------- time

class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    std::string setting = std::string("TZ=") + tz;
    // The TZ variable belongs to the whole process, so tests that change it must not run side by
    // side. The _tzset call is what makes the C runtime take over the new value.
    _putenv(setting.c_str());
    _tzset();
  }
  ~ScopedZone() {
    // Goes back to UTC and not to the earlier setting, so nested zones would not restore the outer
    // one.
    _putenv("TZ=UTC");
    _tzset();
  }
};

struct ZoneCase {
  const char* name;
  const char* tz;
  platform::CalendarTime t;
  platform::LocalTime local;
};

class LocalTimeTest : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(LocalTimeTest, ConvertsBothWaysInTheProcessZone) {
  const ZoneCase& c = GetParam();
  // Has to stand before the conversions, and it lives to the end of the test so that both
  // directions run in the same zone.
  ScopedZone zone(c.tz);
  platform::LocalTime local;
  ASSERT_TRUE(platform::ToLocalTime(c.t, &local));
  EXPECT_EQ(local.year, c.local.year);
  EXPECT_EQ(local.month, c.local.month);
  EXPECT_EQ(local.day, c.local.day);
  EXPECT_EQ(local.hour, c.local.hour);
  EXPECT_EQ(local.minute, c.local.minute);
  EXPECT_EQ(local.second, c.local.second);
  platform::CalendarTime back = 0;
  // Converts the expected fields rather than the computed ones, so an error in the first direction
  // cannot cancel out one in the second.
  ASSERT_TRUE(platform::FromLocalTime(c.local, &back));
  EXPECT_EQ(back, c.t);
}

// The offset in a TZ text counts westwards, so JST-9 is nine hours ahead of UTC: 15:00 UTC on 15
// January becomes midnight on the 16th. After2038 uses 2209032000, which is above 2147483647 and
// so does not fit a signed 32-bit time.
INSTANTIATE_TEST_SUITE_P(
    Zones, LocalTimeTest,
    ::testing::Values(ZoneCase{"UtcMorning", "UTC", 1709802305, {2024, 3, 7, 9, 5, 5, 0}},
                      ZoneCase{"UtcMidnight", "UTC", 1709769600, {2024, 3, 7, 0, 0, 0, 0}},
                      ZoneCase{"EasternWinter", "EST5EDT", 1705320000, {2024, 1, 15, 7, 0, 0, 0}},
                      ZoneCase{"TokyoCrossesTheDate", "JST-9", 1705320000 + 3 * 3600, {2024, 1, 16, 0, 0, 0, 0}},
                      ZoneCase{"After2038", "UTC", 2209032000, {2040, 1, 1, 12, 0, 0, 0}},
                      ZoneCase{"LeapDay", "UTC", 1709208000, {2024, 2, 29, 12, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<ZoneCase>& p) { return std::string(p.param.name); });

TEST(Clock, SettableClockAndTimesTheRuntimeRefuses) {
  platform::SetClock(1709802305, 7);  // 2024-03-07 09:05:05.007 UTC
  EXPECT_EQ(platform::CalendarNow(), 1709802305);
  platform::LocalTime now = platform::LocalNow();
  // Nine o'clock is the UTC reading of the set time, so the process zone has to be UTC when this
  // test runs.
  EXPECT_EQ(now.hour, 9);
  EXPECT_EQ(now.second, 5);
  EXPECT_EQ(now.millisecond, 7);

  // Before 1970 the runtime cannot convert; the local clock then reads zero.
  platform::LocalTime local;
  EXPECT_FALSE(platform::ToLocalTime(-1, &local));
  platform::SetClock(-1, 0);
  EXPECT_EQ(platform::LocalNow().year, 0);

  // The set clock is shared by the whole process and has to be given back, or later code would go
  // on reading the fixed time.
  platform::UseSystemClock();
  // The system time must lie past the value set above, which shows that the fixed clock is no
  // longer in use.
  EXPECT_GT(platform::CalendarNow(), 1709802305);
  platform::LocalTime system = platform::LocalNow();
  EXPECT_GE(system.year, 2024);
  EXPECT_LE(system.millisecond, 999);
}

// ---------------------------------------------------------------- strings, debugger

TEST(Description, ComesFromTheModulesStringTable) {
  // "Kestrano Filter" has 15 characters and needs 16 bytes with its NUL. A capacity of 16 thus
  // just fits, while 15 is refused rather than filled with shortened text.
  struct Case {
    unsigned id;
    size_t capacity;
    bool ok;
    const char* text;
  } cases[] = {
      {101, 257, true, "Kestrano Filter"},
      {101, 16, true, "Kestrano Filter"},
      {101, 15, false, ""},
      {102, 257, false, ""},
      {100, 257, false, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> buffer(c.capacity + 1, 'Z');
    EXPECT_EQ(platform::LoadDescription(c.id, buffer.data(), c.capacity), c.ok) << c.id << "/" << c.capacity;
    if (c.ok) {
      EXPECT_STREQ(buffer.data(), c.text);
    }
    // The buffer is one byte longer than the capacity passed in, and that byte must keep its
    // filler whether the load succeeded or not.
    EXPECT_EQ(buffer[c.capacity], 'Z');
  }
}

// OutputDebugStringA raises DBG_PRINTEXCEPTION_C for a debugger to see; a
// vectored handler sees it first.
std::vector<std::string>* debugSeen = nullptr;

LONG WINAPI CatchDebugString(EXCEPTION_POINTERS* e) {
  // The handler sees the exceptions of the whole process, so anything that is not debug text is
  // passed on to the next handler, as is text that arrives while no list is set.
  if (e->ExceptionRecord->ExceptionCode != DBG_PRINTEXCEPTION_C || debugSeen == nullptr) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  // For this exception the first parameter is the length and the second points to the ANSI text.
  // The text is copied into the list, because the pointer belongs to the caller of
  // OutputDebugStringA.
  debugSeen->emplace_back(reinterpret_cast<const char*>(e->ExceptionRecord->ExceptionInformation[1]));
  // Marks the exception as dealt with, so OutputDebugStringA returns normally and no later handler
  // is asked.
  return EXCEPTION_CONTINUE_EXECUTION;
}

TEST(DebugOutput, ReachesTheDebuggerUnlessASinkIsSet) {
  std::vector<std::string> seen;
  // Set before the handler is installed, so there is no moment in which a text could arrive and be
  // dropped.
  debugSeen = &seen;
  // The non-zero first argument puts this handler ahead of those already installed.
  PVOID handler = AddVectoredExceptionHandler(1, CatchDebugString);
  ASSERT_NE(handler, nullptr);
  platform::DebugOutput("iis 6\n");
  platform::DebugOutput("NO ini\n");

  std::vector<std::string> sunk;
  // The lambda captures nothing, so it converts to a plain function pointer, and the list reaches
  // it through the user pointer.
  platform::SetDebugSink([](const char* text, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(text); },
                         &sunk);
  platform::DebugOutput("open gif error\n");
  // A null sink sends output back to the debugger. It also drops the pointer to the local list,
  // which would dangle after the test.
  platform::SetDebugSink(nullptr, nullptr);

  RemoveVectoredExceptionHandler(handler);
  debugSeen = nullptr;
  // The third text must not be in this list: a sink replaces the debugger output and does not
  // merely copy it.
  EXPECT_EQ(seen, (std::vector<std::string>{"iis 6\n", "NO ini\n"}));
  EXPECT_EQ(sunk, (std::vector<std::string>{"open gif error\n"}));
}

// ---------------------------------------------------------------- token crypto

TEST(TokenCrypto, CngArrivesOnlyWithTheLoad) { EXPECT_EQ(RunSelf("--crypto-load"), 0); }

std::string CngMac(const std::string& key, const std::string& data) {
  unsigned char out[platform::kHmacSha256Length];
  // The word cannot equal a hexadecimal MAC, so a failed call shows as a mismatch in the
  // comparisons that use this helper. Lengths are passed along, so keys and data may contain NUL
  // bytes.
  if (!platform::HmacSha256(key.data(), key.size(), data.data(), data.size(), out)) return "failed";
  return testing::ToHex(out, sizeof out);
}

TEST(TokenCrypto, Rfc4231Cases) {
  ASSERT_TRUE(platform::LoadTokenCrypto());
  ASSERT_TRUE(platform::LoadTokenCrypto()) << "a second load keeps the first";
  size_t count = 0;
  const testing::HmacVector* vectors = testing::Rfc4231Vectors(&count);
  ASSERT_EQ(count, 7u);
  for (size_t i = 0; i < count; ++i) {
    const testing::HmacVector& v = vectors[i];
    // Two hexadecimal digits stand for one byte, so the cut is at twice the byte count: 64 digits
    // for the full MACs and 32 for case5, which gives 16 bytes.
    EXPECT_EQ(CngMac(v.key, v.data).substr(0, 2 * v.truncatedTo), v.macHex) << v.name;
  }
  // Computed with Python's hmac module.
  EXPECT_EQ(CngMac("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// A keyed object made once and duplicated per MAC answers as the one-shot
// MAC, again and again and from several threads; one cleared fails.
TEST(TokenCrypto, APreparedKeyIsDuplicatedPerMac) {
  ASSERT_TRUE(platform::LoadTokenCrypto());
  size_t count = 0;
  const testing::HmacVector* vectors = testing::Rfc4231Vectors(&count);
  for (size_t i = 0; i < count; ++i) {
    const testing::HmacVector& v = vectors[i];
    platform::HmacSha256Key key{};
    ASSERT_TRUE(key.Prepare(v.key.data(), v.key.size())) << v.name;
    // The rounds repeat the MAC on one prepared key, so state left over from one message would
    // spoil the next result.
    for (int round = 0; round < 3; ++round) {
      unsigned char out[platform::kHmacSha256Length];
      ASSERT_TRUE(key.Mac(v.data.data(), v.data.size(), out)) << v.name;
      EXPECT_EQ(testing::ToHex(out, sizeof out).substr(0, 2 * v.truncatedTo), v.macHex) << v.name;
    }
    key.Clear();
  }
  platform::HmacSha256Key shared{};
  ASSERT_TRUE(shared.Prepare(vectors[0].key.data(), vectors[0].key.size()));
  // Each thread writes to its own element and the main thread reads after the joins, so the
  // counters need no lock.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t) {
    // The index is captured by value because the loop changes it while the threads run. What is
    // captured by reference outlives them, since they are joined in this function.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        unsigned char out[platform::kHmacSha256Length];
        // The whole text can be compared here because the first vector gives a full 32-byte MAC.
        if (!shared.Mac(vectors[0].data.data(), vectors[0].data.size(), out) ||
            testing::ToHex(out, sizeof out) != vectors[0].macHex)
          ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  // Cleared after the joins, as the threads use the key until then. Mac on the cleared key must
  // then report failure instead of producing a value.
  shared.Clear();
  unsigned char out[platform::kHmacSha256Length];
  EXPECT_FALSE(shared.Mac("m", 1, out));
}

TEST(TokenCrypto, ThreadsShareTheAlgorithmHandle) {
  ASSERT_TRUE(platform::LoadTokenCrypto());
  size_t count = 0;
  const testing::HmacVector* vectors = testing::Rfc4231Vectors(&count);
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Threads 0 to 3 take the first four vectors, whose MACs are given in full, so no cut is
        // needed. A fifth thread would meet case5, where 64 computed digits would be compared with
        // 32.
        if (CngMac(vectors[t].key, vectors[t].data) != vectors[t].macHex) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << vectors[t].name;
}

}  // namespace
}  // namespace kestrano
