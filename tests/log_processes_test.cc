// Several worker processes sharing one day's file the way IIS 6 runs them:
// each with its own filter object, flushing under the named mutex. Every
// line must arrive exactly once and whole, and only the process that added
// the log atom marks the reopened file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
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

using testing::AccessLogPeer;
using testing::LocalToCalendar;
using testing::TempDir;

constexpr int kChildren = 4;
constexpr const char kDayName[] = "Kestrano2024_03_07.htm";
constexpr const char kEarlier[] = "earlier records<br>";

struct ShareCase {
  const char* name;
  int lines;             // per process
  size_t padBase;        // line sizes vary from padBase to padBase + padSpread
  size_t padSpread;
  int linesPerInterval;  // the clock moves 21 s on after this many lines; 0: never
};

const ShareCase kShareCases[] = {
    // Flushes by time, ten per process.
    {"FlushesByTime", 500, 60, 300, 50},
    // Flushes by size: the clock stands still and buffers pass 63000 bytes.
    {"FlushesBySize", 200, 1500, 1000, 0},
};

std::string LineText(int child, int index, const ShareCase& c) {
  char head[32];
  std::snprintf(head, sizeof head, "[c%d i%04d ", child, index);
  size_t pad = c.padBase + (static_cast<size_t>(index) * 37 + static_cast<size_t>(child) * 11) % (c.padSpread + 1);
  return std::string(head) + std::string(pad, static_cast<char>('a' + child)) + "]";
}

// The body of one worker process. Returns its exit status.
int RunWorker(int child, const ShareCase& c, const std::string& logDir, int readyFd, int goFd) {
  const platform::CalendarTime start = LocalToCalendar(2024, 3, 7, 10, 0, 0);
  platform::SetClock(start, 0);
  platform::SetDebugSink([](const char*, void*) {}, nullptr);
  auto* filter = new AntiLeechFilter();
  filter->config.iisMajorVersion = 6;
  filter->accessLog.SetShared(LogIsShared(filter->config));
  filter->accessLog.SetDirectory(logDir.c_str());
  filter->accessLog.StartClock(platform::CalendarNow());
  filter->accessLog.OpenDayFile(false);
  char report = !AccessLogPeer::FileOpen(filter->accessLog) ? 'x' : AccessLogPeer::AtomAdded(filter->accessLog) ? 'A' : 'F';
  if (write(readyFd, &report, 1) != 1) return 3;
  char go;
  // The parent closes its end to start every worker at once.
  if (read(goFd, &go, 1) != 0) return 4;
  for (int i = 0; i < c.lines; ++i) {
    if (c.linesPerInterval > 0) platform::SetClock(start + (i / c.linesPerInterval) * 21, i % 1000);
    std::string text = LineText(child, i, c);
    filter->accessLog.AppendLine(text.data(), text.size());
  }
  // Teardown writes what is still gathered.
  delete filter;
  return 0;
}

class SharedDayFile : public ::testing::TestWithParam<ShareCase> {};

TEST_P(SharedDayFile, EveryLineOnceAndWholeAndOneAppendHeading) {
  const ShareCase& c = GetParam();
  ASSERT_EQ(platform::FindGlobalAtom(kLogAtomName), 0) << "no filter object may live in this process";
  TempDir dir;
  dir.Write(kDayName, kEarlier);
  int ready[2];
  int go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);

  // The workers start one after another, as the server starts them, so the
  // first is the one that adds the atom; then they all write at once.
  std::vector<pid_t> workers;
  std::string reports;
  for (int child = 0; child < kChildren; ++child) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      close(go[1]);
      _exit(RunWorker(child, c, dir.path() + "/", ready[1], go[0]));
    }
    workers.push_back(pid);
    char report = '?';
    ASSERT_EQ(read(ready[0], &report, 1), 1);
    reports += report;
  }
  close(go[1]);
  for (pid_t pid : workers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  close(go[0]);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(reports, "AFFF");
  EXPECT_EQ(platform::FindGlobalAtom(kLogAtomName), 0) << "the holder deletes the atom at teardown";

  const std::string file = dir.Read(kDayName);
  ASSERT_EQ(file.compare(0, sizeof kEarlier - 1, kEarlier), 0);
  // Only the holder marked the reopening, before anyone wrote a record.
  size_t mark = file.find("# Record Append at 2024-03-07 10:00:00");
  ASSERT_NE(mark, std::string::npos);
  EXPECT_EQ(file.find("# Record Append at", mark + 1), std::string::npos);
  EXPECT_EQ(file.find("# Record Create at"), std::string::npos);
  const size_t recordsAt = sizeof kEarlier - 1 + 155;
  ASSERT_GE(file.size(), recordsAt);
  EXPECT_EQ(file.compare(sizeof kEarlier - 1, 34, "<br><br><div align=center>Kestrano"), 0);

  // The records: whole lines only, none twice, each process's in its order.
  std::map<int, int> nextIndex;
  size_t at = recordsAt;
  int count = 0;
  while (at < file.size()) {
    ASSERT_EQ(file[at], '[') << "a line is cut or overlapped at byte " << at;
    size_t end = file.find(']', at);
    ASSERT_NE(end, std::string::npos) << "a line is cut at byte " << at;
    int child = -1;
    int index = -1;
    ASSERT_EQ(std::sscanf(file.c_str() + at, "[c%d i%d ", &child, &index), 2) << "at byte " << at;
    ASSERT_TRUE(child >= 0 && child < kChildren) << child;
    ASSERT_EQ(index, nextIndex[child]) << "process " << child << " lost, repeated or reordered a line";
    ASSERT_EQ(file.compare(at, end + 1 - at, LineText(child, index, c)), 0) << "line " << child << "/" << index;
    nextIndex[child] = index + 1;
    ++count;
    at = end + 1;
  }
  for (int child = 0; child < kChildren; ++child) EXPECT_EQ(nextIndex[child], c.lines) << child;
  EXPECT_EQ(count, kChildren * c.lines);
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedDayFile, ::testing::ValuesIn(kShareCases),
                         [](const ::testing::TestParamInfo<ShareCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kestrano
