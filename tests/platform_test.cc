// The platform layer's POSIX backend and its shared part: the settable clock,
// local time, atoms, the named mutex across processes, files, injected
// faults, and the bounded-text helper everything builds on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/bounded_text.h"
#include "platform/platform.h"
#include "platform/seam.h"
#include "test_support.h"
#include "windows/condition_cases.h"

namespace kestrano {
namespace {

using platform::CalendarTime;
using platform::LocalTime;

// The clock is shared by the whole process, so the test hands it back with UseSystemClock before
// it ends. With the zone fixed to UTC, the local fields can be compared directly with the UTC
// reading of the number.
TEST(Clock, SetClockFixesCalendarAndLocalTimeUntilReleased) {
  testing::ScopedTimeZone tz("UTC");
  platform::SetClock(1715076303, 7);  // 2024-05-07 10:05:03 UTC
  EXPECT_EQ(platform::CalendarNow(), 1715076303);
  LocalTime now = platform::LocalNow();
  EXPECT_EQ(now.year, 2024);
  EXPECT_EQ(now.month, 5);
  EXPECT_EQ(now.day, 7);
  EXPECT_EQ(now.hour, 10);
  EXPECT_EQ(now.minute, 5);
  EXPECT_EQ(now.second, 3);
  EXPECT_EQ(now.millisecond, 7);
  // Minus one is an ordinary time here, one second before the epoch. It must come back as set and
  // not be taken for a failed call or an unset clock.
  platform::SetClock(-1, 999);  // before 1970 stays well defined
  EXPECT_EQ(platform::CalendarNow(), -1);
  EXPECT_EQ(platform::LocalNow().millisecond, 999);
  platform::UseSystemClock();
  EXPECT_GT(platform::CalendarNow(), 1715076303);
}

TEST(Clock, LocalTimeFollowsTheTimeZone) {
  const CalendarTime t = 1711846800;  // 2024-03-31 01:00:00 UTC, the Berlin change
  // The hours follow from 01:00 UTC. Berlin skips from 02:00 to 03:00 at this very second, so it
  // shows 3; New York is four hours behind and still at 21 on the day before; Kolkata is five and
  // a half hours ahead, at 6:30.
  struct Case {
    const char* tz;
    int hour;
  } cases[] = {{"UTC", 1}, {"Europe/Berlin", 3}, {"America/New_York", 21}, {"Asia/Kolkata", 6}};
  for (const auto& c : cases) {
    testing::ScopedTimeZone tz(c.tz);
    LocalTime local;
    ASSERT_TRUE(platform::ToLocalTime(t, &local)) << c.tz;
    EXPECT_EQ(local.hour, c.hour) << c.tz;
    // The way back has to run while the same zone is in force, as a LocalTime is read in the
    // current zone. In Berlin this checks the first second after the gap.
    CalendarTime back = 0;
    ASSERT_TRUE(platform::FromLocalTime(local, &back));
    EXPECT_EQ(back, t) << c.tz;
  }
}

TEST(DebugOutput, TheSinkSeesEachTextAsSent) {
  // The capture has to exist before the first text is sent. The second text has no newline and
  // must arrive without one, as an entry of its own.
  testing::DebugCapture capture;
  platform::DebugOutput("iis 5\n");
  platform::DebugOutput(">1");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"iis 5\n", ">1"}));
}

TEST(Description, StringTableHoldsTheFilterName) {
  char buffer[257];
  ASSERT_TRUE(platform::LoadDescription(101, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "Kestrano Filter");
  EXPECT_FALSE(platform::LoadDescription(102, buffer, sizeof buffer));
}

// Zero means no such atom. The two adds share one atom with two references, so the first delete
// leaves it findable and only the second removes it; each add needs its own delete.
TEST(Atoms, FindAddDeleteIgnoringCaseAndCountingReferences) {
  EXPECT_EQ(platform::FindGlobalAtom("Test.Atom"), 0);
  platform::Atom a = platform::AddGlobalAtom("Test.Atom");
  ASSERT_NE(a, 0);
  EXPECT_GE(a, 0xC000);
  EXPECT_EQ(platform::FindGlobalAtom("test.atom"), a);
  EXPECT_EQ(platform::AddGlobalAtom("TEST.ATOM"), a);  // a second reference
  platform::DeleteGlobalAtom(a);
  EXPECT_EQ(platform::FindGlobalAtom("Test.Atom"), a);
  platform::DeleteGlobalAtom(a);
  EXPECT_EQ(platform::FindGlobalAtom("Test.Atom"), 0);
  // A name that would leave the runtime directory stays inside it.
  platform::Atom odd = platform::AddGlobalAtom("../../escape");
  ASSERT_NE(odd, 0);
  EXPECT_EQ(platform::FindGlobalAtom("../../escape"), odd);
  platform::DeleteGlobalAtom(odd);
  EXPECT_EQ(platform::FindGlobalAtom(""), 0);
}

// The holder must be a real second process, since the test is about what its death does to the
// mutex. The pipe gives the order: the parent tries the mutex only after the child has reported
// that it holds it.
TEST(NamedMutex, ExcludesAnotherProcessAndIsFreedWhenItsHolderDies) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    platform::NamedMutex m;
    // The child leaves through _exit so that it does not run the test program's exit handlers or
    // go on with the parent's tests.
    if (!m.Create("Kestrano8e51") || m.Wait(1000) != platform::NamedMutex::WaitResult::kAcquired) _exit(3);
    char c = 'h';
    if (write(ready[1], &c, 1) != 1) _exit(3);
    pause();  // killed while holding it
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  platform::NamedMutex mine;
  ASSERT_TRUE(mine.Create("Kestrano8e51"));
  EXPECT_EQ(mine.Wait(100), platform::NamedMutex::WaitResult::kTimeout);

  // SIGKILL cannot be caught, so the child gets no chance to release the mutex. Waiting for its
  // end before the next Wait makes sure the holder is gone, and the mutex then comes as plainly
  // acquired.
  kill(holder, SIGKILL);
  int status;
  waitpid(holder, &status, 0);
  EXPECT_EQ(mine.Wait(2000), platform::NamedMutex::WaitResult::kAcquired);
  mine.Release();
  // Released, it can be had again at once.
  EXPECT_EQ(mine.Wait(0), platform::NamedMutex::WaitResult::kAcquired);
  mine.Close();
  close(ready[0]);
  close(ready[1]);
}

TEST(Conditions, EveryHandOverIsSeenAndADeadlineEndsTheWaitWithTheLockHeld) {
  testing::ExpectEveryHandOverSeenAndTheDeadlineKept();
}

TEST(Files, AppendSeekSizeAndRead) {
  testing::TempDir dir;
  std::string path = dir.path() + "/log.htm";
  platform::File f;
  ASSERT_TRUE(platform::OpenForAppend(path.c_str(), true, &f));
  // The odd starting value shows that FileSize really stores the zero.
  uint64_t size = 99;
  ASSERT_TRUE(platform::FileSize(f, &size));
  EXPECT_EQ(size, 0u);
  ASSERT_TRUE(platform::WriteFile(f, "abc", 3));
  platform::CloseFile(&f);
  EXPECT_FALSE(f.valid());

  ASSERT_TRUE(platform::OpenForAppend(path.c_str(), false, &f));
  // Three bytes are already there, so a size of 6 after the write proves that the new text was
  // added and did not replace the old.
  ASSERT_TRUE(platform::SeekToEnd(f));
  ASSERT_TRUE(platform::WriteFile(f, "def", 3));
  ASSERT_TRUE(platform::FileSize(f, &size));
  EXPECT_EQ(size, 6u);
  platform::CloseFile(&f);

  ASSERT_TRUE(platform::OpenForRead(path.c_str(), &f));
  char buf[16];
  size_t got = 0;
  // Four bytes reach across the border between the two writes.
  ASSERT_TRUE(platform::ReadFile(f, buf, 4, &got));
  EXPECT_EQ(std::string(buf, got), "abcd");
  platform::CloseFile(&f);

  // Missing files, missing directories and directories do not open.
  EXPECT_FALSE(platform::OpenForRead((dir.path() + "/none").c_str(), &f));
  // On POSIX a plain open of a directory for reading succeeds, so this refusal has to come from
  // OpenForRead itself.
  EXPECT_FALSE(platform::OpenForRead(dir.path().c_str(), &f));
  EXPECT_FALSE(platform::OpenForAppend((dir.path() + "/no/dir/x.htm").c_str(), false, &f));
  EXPECT_FALSE(platform::OpenForAppend(dir.path().c_str(), false, &f));
  EXPECT_EQ(platform::PathSeparator(), '/');
}

TEST(Faults, InjectedFailuresCountDownOrStick) {
  testing::TempDir dir;
  std::string path = dir.Write("x.gif", "GIF");
  platform::File f;
  // A positive count fails that many calls and then lets them through; minus one fails them until
  // ClearFaults.
  platform::InjectFault(platform::Fault::kOpenForRead, 2);
  EXPECT_FALSE(platform::OpenForRead(path.c_str(), &f));
  EXPECT_FALSE(platform::OpenForRead(path.c_str(), &f));
  ASSERT_TRUE(platform::OpenForRead(path.c_str(), &f));
  char buf[8];
  size_t got = 0;
  platform::InjectFault(platform::Fault::kRead, -1);
  EXPECT_FALSE(platform::ReadFile(f, buf, sizeof buf, &got));
  EXPECT_FALSE(platform::ReadFile(f, buf, sizeof buf, &got));
  platform::ClearFaults();
  // All three bytes are still to come, so the failed reads did not move the position in the file.
  EXPECT_TRUE(platform::ReadFile(f, buf, sizeof buf, &got));
  EXPECT_EQ(got, 3u);
  platform::CloseFile(&f);

  platform::NamedMutex m;
  ASSERT_TRUE(m.Create("fault-test"));
  platform::InjectFault(platform::Fault::kMutexWait, 1);
  EXPECT_EQ(m.Wait(5000), platform::NamedMutex::WaitResult::kTimeout);
  EXPECT_EQ(m.Wait(5000), platform::NamedMutex::WaitResult::kAcquired);
}

// A fault stands in front of the system: what the failed call reports is
// all that happened, so a test of a full disk or a lost mutex sees the
// file and the mutex as the fault leaves them, on every backend.
TEST(Faults, AnInjectedFailureLeavesOnlyWhatItReports) {
  using platform::Fault;
  using Wait = platform::NamedMutex::WaitResult;
  struct Case {
    const char* name;
    Fault fault;
    const char* fileAfter;  // the log file's content after the call; nullptr: no file
    size_t writtenAfter;
  };
  // Half of seven bytes rounds down to three, which gives "abc".
  const Case cases[] = {
      {"OpenForAppendCreatesNothing", Fault::kOpenForAppend, nullptr, 0},
      {"WriteWritesNothing", Fault::kWrite, "", 0},
      {"ShortWriteWritesTheFirstHalf", Fault::kShortWrite, "abc", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string path = dir.path() + "/log.htm";
    platform::File f;
    // The write cases open the file before the fault is set. This already creates it, so a write
    // that stores nothing leaves an empty file and not a missing one.
    if (c.fault != Fault::kOpenForAppend) {
      ASSERT_TRUE(platform::OpenForAppend(path.c_str(), false, &f));
    }
    platform::InjectFault(c.fault, 1);
    // WriteFile must set the count even when it fails; 99 would show that it did not.
    size_t written = 99;
    const char* refusal = "unset";
    if (c.fault == Fault::kOpenForAppend) {
      EXPECT_FALSE(platform::OpenForAppend(path.c_str(), false, &f, &refusal));
      EXPECT_FALSE(f.valid());
      EXPECT_EQ(refusal, nullptr);  // a failure, not a refused file
      written = 0;
    } else {
      EXPECT_FALSE(platform::WriteFile(f, "abcdefg", 7, &written));
    }
    platform::ClearFaults();
    EXPECT_EQ(written, c.writtenAfter);
    platform::CloseFile(&f);
    if (c.fileAfter == nullptr) {
      EXPECT_FALSE(dir.Exists("log.htm"));
    } else {
      EXPECT_EQ(dir.Read("log.htm"), c.fileAfter);
    }
  }

  // A wait that fails leaves the mutex free for others; one handed over as
  // abandoned is owned, so others wait until it is released.
  platform::NamedMutex mine;
  // Both objects belong to one thread of one process and still exclude each other, so ownership
  // goes with the object.
  platform::NamedMutex other;
  ASSERT_TRUE(mine.Create("Kestrano-seam"));
  ASSERT_TRUE(other.Create("Kestrano-seam"));
  platform::InjectFault(Fault::kMutexWait, 1);
  EXPECT_EQ(mine.Wait(1000), Wait::kTimeout);
  EXPECT_EQ(other.Wait(0), Wait::kAcquired);
  other.Release();
  platform::InjectFault(Fault::kMutexAbandoned, 1);
  EXPECT_EQ(mine.Wait(1000), Wait::kAbandoned);
  EXPECT_EQ(other.Wait(0), Wait::kTimeout);
  mine.Release();
  EXPECT_EQ(other.Wait(0), Wait::kAcquired);
  other.Release();
  platform::ClearFaults();
}

TEST(BoundedText, CopyAndAppendSayWhetherTheTextFit) {
  char buf[6];
  EXPECT_TRUE(CopyText(buf, "abcde"));
  EXPECT_STREQ(buf, "abcde");
  // Six bytes hold five characters and the NUL. A copy that does not fit keeps the first five and
  // reports false.
  EXPECT_FALSE(CopyText(buf, "abcdef"));
  EXPECT_STREQ(buf, "abcde");  // what fits, terminated
  EXPECT_TRUE(CopyText(buf, ""));
  EXPECT_TRUE(AppendText(buf, "ab"));
  EXPECT_TRUE(AppendText(buf, "cde"));
  EXPECT_FALSE(AppendText(buf, "f"));
  EXPECT_STREQ(buf, "abcde");

  char out[8];
  TextBuilder b(out, sizeof out);
  EXPECT_TRUE(b.Append("abc"));
  EXPECT_TRUE(b.AppendChar('|'));
  EXPECT_FALSE(b.Append("defg"));  // would need 9 bytes with the NUL
  EXPECT_FALSE(b.ok());
  // One more character would fit, with four in use out of eight, but a failure sticks. Unlike
  // CopyText, the failed Append left no part of its text behind.
  EXPECT_FALSE(b.Append("d"));  // refused once it failed
  EXPECT_STREQ(out, "abc|");
  EXPECT_EQ(b.length(), 4u);

  // The characters just outside the letter ranges, and a byte above ASCII, must stay as they are
  // whatever the locale.
  char lower[] = "AbZ[@`z\xC8";
  AsciiLowerInPlace(lower);
  EXPECT_STREQ(lower, "abz[@`z\xC8");
}

}  // namespace
}  // namespace kestrano
