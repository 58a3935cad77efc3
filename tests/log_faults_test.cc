// The log under a hostile environment: a write that reaches the file only
// in part (a full disk, a file-size limit), the day's file or its directory
// deleted underneath the filter, and a file that comes back after the kept
// lines have nearly filled the buffer. Nothing may be written twice, no
// record may be cut in the file, and kept lines stay until a file takes
// them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/bounded_text.h"
#include "frame/anti_leech_filter.h"
#include "log/access_log.h"
#include "platform/platform.h"
#include "platform/seam.h"
#include "support/access_log_peer.h"
#include "test_support.h"

namespace kestrano {
namespace {

using platform::Fault;
using testing::AccessLogPeer;
using testing::DebugCapture;
using testing::MakeTestFilter;
using testing::SetLocalClock;
using testing::TempDir;

constexpr size_t kCreateHeadingLength = 459;
constexpr const char kToday[] = "Kestrano2024_03_07.htm";

// Distinct lines of varied lengths, each one "[n ...]".
std::vector<std::string> Lines(int count, size_t base, size_t spread) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) {
    char head[16];
    std::snprintf(head, sizeof head, "[%d ", i);
    size_t pad = base + (static_cast<size_t>(i) * 37) % (spread + 1);
    lines.push_back(head + std::string(pad, static_cast<char>('a' + i % 26)) + "]");
  }
  return lines;
}

std::string Join(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string all;
  for (size_t i = from; i < to && i < lines.size(); ++i) all += lines[i];
  return all;
}

// The file's content with every heading taken out, and how many of each
// there were. A heading begins with the banner's "<br><br><div" and ends
// with "isStop<br>".
struct Parsed {
  std::string records;
  int creates = 0;
  int appends = 0;
};
Parsed Parse(const std::string& file) {
  Parsed p;
  size_t at = 0;
  for (;;) {
    size_t start = file.find("<html>", at);
    size_t banner = file.find("<br><br><div align=center>", at);
    if (start == std::string::npos || (banner != std::string::npos && banner < start)) start = banner;
    if (start == std::string::npos) break;
    p.records += file.substr(at, start - at);
    size_t end = file.find("isStop<br>", start);
    if (end == std::string::npos) break;
    std::string heading = file.substr(start, end - start);
    if (heading.find("# Record Create at") != std::string::npos) ++p.creates;
    if (heading.find("# Record Append at") != std::string::npos) ++p.appends;
    at = end + 10;
  }
  p.records += file.substr(at);
  return p;
}

// A filter with today's file open in a temporary log directory.
class LogFaults : public ::testing::Test {
 protected:
  void Start(int iis, int h = 10, int mi = 0, int s = 0) {
    filter = MakeTestFilter();
    testing::OpenTestLog(filter.get(), logDir(), iis, 2024, 3, 7, h, mi, s);
  }
  void Line(int h, int mi, int s, const std::string& text) {
    SetLocalClock(2024, 3, 7, h, mi, s);
    filter->accessLog.AppendLine(text.data(), text.size());
  }
  std::string logDir() const { return dir.path() + "/logs"; }
  std::string File(const char* name = kToday) const { return testing::ReadFileBytes(logDir() + "/" + name); }
  bool FileExists(const char* name = kToday) const { return std::filesystem::exists(logDir() + "/" + name); }
  std::string Buffer() const { return std::string(filter->accessLog.Buffered()); }

  void SetUp() override { std::filesystem::create_directories(logDir()); }

  TempDir dir;
  std::unique_ptr<AntiLeechFilter> filter;
};

// ---------------------------------------------------------------- short writes

struct ShortCase {
  const char* name;
  int iis;
  int lines;
  size_t base;
  size_t spread;
};

const ShortCase kShortCases[] = {
    {"Iis5", 5, 40, 50, 400},
    {"Iis6", 6, 40, 50, 400},
    // More lines than the log keeps line ends for: it still cuts the file
    // back to a line end it knows.
    {"Iis6ManyTinyLines", 6, 4000, 3, 6},
};

class ShortWrite : public LogFaults, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortWrite, KeepsOnlyWhatIsNotInTheFileAndNeverCutsARecord) {
  const ShortCase& c = GetParam();
  Start(c.iis);
  ASSERT_TRUE(AccessLogPeer::FileOpen(filter->accessLog));
  const std::vector<std::string> lines = Lines(c.lines, c.base, c.spread);
  for (const std::string& line : lines) Line(10, 0, 5, line);
  const std::string all = Join(lines, 0, lines.size());
  ASSERT_EQ(Buffer(), all);

  // Half the buffer reaches the file, then the disk is full.
  platform::InjectFault(Fault::kShortWrite, 1);
  Line(10, 0, 30, "[next]");
  EXPECT_FALSE(AccessLogPeer::FileOpen(filter->accessLog)) << "a failed write loses the file";
  const std::string inFile = File().substr(kCreateHeadingLength);
  ASSERT_LE(inFile.size(), all.size() / 2);
  ASSERT_EQ(all.compare(0, inFile.size(), inFile), 0) << "the file holds a prefix of the lines";
  // The prefix ends at the end of a line, and only what it lacks is kept.
  size_t whole = 0;
  size_t count = 0;
  while (count < lines.size() && whole + lines[count].size() <= inFile.size()) whole += lines[count++].size();
  EXPECT_EQ(inFile.size(), whole) << "a record is cut in the file";
  EXPECT_GT(count, 0u) << "the lines that reached the file whole are not kept back";
  EXPECT_EQ(Buffer(), all.substr(whole) + "[next]");

  // The next flush reopens the file and writes the rest, each line once.
  DebugCapture quiet;
  Line(10, 0, 51, "[last]");
  ASSERT_TRUE(AccessLogPeer::FileOpen(filter->accessLog));
  Parsed p = Parse(File());
  EXPECT_EQ(p.creates, 1);
  EXPECT_EQ(p.appends, 1);
  EXPECT_EQ(p.records, all + "[next]");
  EXPECT_EQ(Buffer(), "[last]");
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortWrite, ::testing::ValuesIn(kShortCases),
                         [](const ::testing::TestParamInfo<ShortCase>& p) { return std::string(p.param.name); });

// A reopening whose heading reaches the file only in part leaves no cut
// heading: the file takes the records straight after its earlier bytes.
TEST_F(LogFaults, AShortHeadingIsTakenBackOut) {
  Start(5);
  Line(10, 0, 5, "[1]");
  platform::InjectFault(Fault::kWrite, 1);
  Line(10, 0, 21, "[2]");
  ASSERT_FALSE(AccessLogPeer::FileOpen(filter->accessLog));
  platform::InjectFault(Fault::kShortWrite, 1);  // the append heading's write
  DebugCapture quiet;
  Line(10, 0, 42, "[3]");
  ASSERT_TRUE(AccessLogPeer::FileOpen(filter->accessLog));
  EXPECT_EQ(File().substr(kCreateHeadingLength), "[1][2]");
}

// ---------------------------------------------------------------- EFBIG

// A real file-size limit: the write stops at the limit and then fails with
// EFBIG (SIGXFSZ ignored, as the tools do). The filter keeps what did not
// fit, cuts nothing, and writes the rest once the limit is raised.
TEST_F(LogFaults, AFileSizeLimitCutsNoRecordAndLosesNone) {
  const std::vector<std::string> lines = Lines(60, 80, 300);
  const std::string all = Join(lines, 0, lines.size());
  const size_t limit = kCreateHeadingLength + all.size() / 3;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit old;
    if (getrlimit(RLIMIT_FSIZE, &old) != 0) _exit(10);
    struct rlimit low = old;
    low.rlim_cur = limit;
    if (setrlimit(RLIMIT_FSIZE, &low) != 0) _exit(11);
    Start(5);
    if (!AccessLogPeer::FileOpen(filter->accessLog)) _exit(12);
    for (const std::string& line : lines) Line(10, 0, 5, line);
    filter->accessLog.FlushNow();
    // What did not fit is kept: the file must end where a line ends.
    if (filter->accessLog.Buffered().empty()) _exit(13);
    std::string first = File();
    if (first.size() > limit) _exit(14);
    if (first.substr(kCreateHeadingLength) + Buffer() != all) _exit(15);
    if (setrlimit(RLIMIT_FSIZE, &old) != 0) _exit(16);
    SetLocalClock(2024, 3, 7, 10, 0, 30);
    filter->accessLog.FlushNow();
    if (!filter->accessLog.Buffered().empty()) _exit(17);
    filter.reset();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  Parsed p = Parse(File());
  EXPECT_EQ(p.creates, 1);
  EXPECT_EQ(p.records, all) << "every line once and whole";
}

// ---------------------------------------------------------------- deleted file

enum class Removal { kFile, kDirectoryRecreated, kFileRenamedAway };

struct DeletedCase {
  const char* name;
  int iis;
  Removal removal;
};

const DeletedCase kDeletedCases[] = {
    {"Iis5FileDeleted", 5, Removal::kFile},
    {"Iis6FileDeleted", 6, Removal::kFile},
    {"Iis5DirectoryDeletedAndMadeAgain", 5, Removal::kDirectoryRecreated},
    {"Iis6DirectoryDeletedAndMadeAgain", 6, Removal::kDirectoryRecreated},
    {"Iis6FileRenamedAway", 6, Removal::kFileRenamedAway},
};

class DeletedFile : public LogFaults, public ::testing::WithParamInterface<DeletedCase> {};

TEST_P(DeletedFile, TheNextFlushWritesToAFileOfThatNameWithItsHeading) {
  const DeletedCase& c = GetParam();
  Start(c.iis);
  Line(10, 0, 5, "[1]");
  Line(10, 0, 21, "[2]");
  ASSERT_EQ(File().substr(kCreateHeadingLength), "[1]");
  const std::string before = File();
  switch (c.removal) {
    case Removal::kFile: std::filesystem::remove(logDir() + "/" + kToday); break;
    case Removal::kDirectoryRecreated:
      std::filesystem::remove_all(logDir());
      std::filesystem::create_directories(logDir());
      break;
    case Removal::kFileRenamedAway: std::filesystem::rename(logDir() + "/" + kToday, logDir() + "/old.htm"); break;
  }
  Line(10, 0, 30, "[3]");
  DebugCapture debug;
  Line(10, 0, 42, "[4]");
  EXPECT_EQ(debug.joined(), c.iis == 5 ? "iis 5\n" : "iis 6\n") << "opened as at roll-over";
  ASSERT_TRUE(FileExists());
  const std::string file = File();
  ASSERT_EQ(file.size(), kCreateHeadingLength + 6);
  EXPECT_NE(file.find("# Record Create at 2024-03-07 10:00:42"), std::string::npos);
  EXPECT_EQ(file.substr(kCreateHeadingLength), "[2][3]");
  EXPECT_EQ(Buffer(), "[4]");
  if (c.removal == Removal::kFileRenamedAway) {
    EXPECT_EQ(File("old.htm"), before) << "the old file is left alone";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DeletedFile, ::testing::ValuesIn(kDeletedCases),
                         [](const ::testing::TestParamInfo<DeletedCase>& p) { return std::string(p.param.name); });

// While the directory is gone the lines stay; they go to the file once the
// directory is back, each once.
TEST_F(LogFaults, LinesStayWhileTheDirectoryIsGone) {
  Start(6);
  Line(10, 0, 5, "[1]");
  Line(10, 0, 21, "[2]");
  std::filesystem::remove_all(logDir());
  DebugCapture quiet;
  Line(10, 0, 42, "[3]");
  EXPECT_FALSE(AccessLogPeer::FileOpen(filter->accessLog));
  EXPECT_EQ(Buffer(), "[2][3]");
  Line(10, 1, 3, "[4]");
  EXPECT_EQ(Buffer(), "[2][3][4]");
  std::filesystem::create_directories(logDir());
  Line(10, 1, 24, "[5]");
  ASSERT_TRUE(FileExists());
  EXPECT_EQ(File().substr(kCreateHeadingLength), "[2][3][4]");
  EXPECT_EQ(Buffer(), "[5]");
}

// ---------------------------------------------------------------- pacing

// No directory at startup: the kept lines nearly fill the buffer and every
// flush fails. The directory appears, and the next day's first line rolls
// over to a working file. The second line of that second must not be
// dropped at the buffer's cap: the opened file ends the pacing of failed
// flushes, so the size rule writes the kept lines first.
TEST_F(LogFaults, AFileOpenedAtRollOverEndsThePacingOfFailedFlushes) {
  std::filesystem::remove_all(logDir());
  Start(6, 23, 59, 50);
  ASSERT_FALSE(AccessLogPeer::FileOpen(filter->accessLog));
  const std::vector<std::string> kept = Lines(127, 990, 0);
  for (const std::string& line : kept) Line(23, 59, 51, line);
  ASSERT_EQ(Buffer(), Join(kept, 0, kept.size())) << "every kept line fits";
  ASSERT_GT(Buffer().size(), kLogBufferCapacity - 2000);
  ASSERT_TRUE(AccessLogPeer::LastFlushFailed(filter->accessLog));

  std::filesystem::create_directories(logDir());
  const std::string first = "[first" + std::string(400, 'f') + "]";
  const std::string second = "[second" + std::string(1500, 's') + "]";
  DebugCapture quiet;
  SetLocalClock(2024, 3, 8, 0, 0, 5);
  filter->accessLog.AppendLine(first.data(), first.size());
  ASSERT_TRUE(AccessLogPeer::FileOpen(filter->accessLog)) << "the roll-over opened the new day's file";
  filter->accessLog.AppendLine(second.data(), second.size());
  filter->accessLog.FlushNow();
  Parsed p = Parse(File("Kestrano2024_03_08.htm"));
  EXPECT_EQ(p.records, Join(kept, 0, kept.size()) + first + second);
}

}  // namespace
}  // namespace kestrano
