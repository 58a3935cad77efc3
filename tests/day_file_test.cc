// The day's log file: its name, the create and append headings byte for
// byte, the IIS 5 and shared ways of opening it, the roll-over, the start of
// the log day across clock changes, and the local-time formatter.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>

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
using testing::DebugCapture;
using testing::LocalToCalendar;
using testing::MakeTestFilter;
using testing::ScopedTimeZone;
using testing::SetLocalClock;
using testing::TempDir;

// The heading bytes as the log's readers expect them, written out here on
// their own so that a change in the filter's copy shows.
const std::string kPreamble =
    "<html><head><title>Kestrano\xC8\xD5\xD6\xBE</title><meta http-equiv=Content-Type content=text/html; "
    "charset=gb2312><style type=text/css><!--body,link,td, a,br,td{  font-size:9pt}--></style></head><BODY "
    "text=#333333 vLink=#000066 aLink=#339900 link=#003399 bgColor=#ededed topMargin=10 marginwidth=10 "
    "marginheight=10>";
const std::string kBanner =
    "<br><br><div align=center>Kestrano\xB7\xC0\xB5\xC1\xC1\xB4\xC8\xED\xBC\xFE\xC8\xD5\xD6\xBE\xA3\xAC\xB1\xBE"
    "\xC8\xD5\xD6\xBE\xBB\xE1\xC3\xBF"
    "20\xC3\xEB\xD7\xD4\xB6\xAF\xB8\xFC\xD0\xC2\xA1\xA3";

std::string CreateHeading(const std::string& stamp) {
  return kPreamble + kBanner + "# Record Create at " + stamp + "\r\n</div><br>#Time IP URL Referer isStop<br>";
}
std::string AppendHeading(const std::string& stamp) {
  return kBanner + "# Record Append at " + stamp + "\r\n</div><br>#Time IP URL Referer isStop<br>";
}

TEST(Heading, BytesAndLengths) {
  EXPECT_EQ(kPreamble.size(), 304u);
  EXPECT_EQ(kBanner.size(), 74u);
  EXPECT_EQ(CreateHeading("2024-03-07 00:00:05").size(), 459u);
  EXPECT_EQ(AppendHeading("2024-03-07 00:00:05").size(), 155u);
}

// Reads the open flags of one of this process's descriptors.
long OpenFlags(intptr_t fd) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  std::string key;
  while (in >> key) {
    if (key == "flags:") {
      std::string octal;
      in >> octal;
      return std::stol(octal, nullptr, 8);
    }
  }
  return -1;
}

constexpr const char kDayName[] = "Kestrano2024_03_07.htm";

enum class Heading { kCreate, kAppend, kNone };

struct OpenCase {
  const char* name;
  int iis;
  bool atomHolder;
  const char* existing;  // the file's content before the open; nullptr: no file
  Heading expected;
  const char* debug;
  bool writeThrough;
};

const OpenCase kOpenCases[] = {
    {"Iis5NewFile", 5, true, nullptr, Heading::kCreate, "iis 5\n", false},
    {"Iis5ExistingFile", 5, true, "earlier records<br>", Heading::kAppend, "iis 5\n", false},
    {"Iis5ExistingFileWithoutAtom", 5, false, "earlier records<br>", Heading::kAppend, "iis 5\n", false},
    {"Iis5EmptyFile", 5, false, "", Heading::kCreate, "iis 5\n", false},
    {"Iis6HolderNewFile", 6, true, nullptr, Heading::kCreate, "iis 6\n", true},
    {"Iis6HolderExistingFile", 6, true, "earlier records<br>", Heading::kAppend, "iis 6\n", true},
    {"Iis6OtherExistingFile", 6, false, "earlier records<br>", Heading::kNone, "iis 6\n", true},
    {"Iis6OtherEmptyFile", 6, false, "", Heading::kCreate, "iis 6\n", true},
    {"Iis6OtherNewFile", 6, false, nullptr, Heading::kCreate, "iis 6\n", true},
    {"Iis7OtherExistingFile", 7, false, "earlier records<br>", Heading::kNone, "iis 6\n", true},
    {"Iis7HolderExistingFile", 7, true, "earlier records<br>", Heading::kAppend, "iis 6\n", true},
};

class OpenDay : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenDay, WritesTheHeadingTheRulesCallFor) {
  const OpenCase& c = GetParam();
  TempDir dir;
  if (c.existing != nullptr) dir.Write(kDayName, c.existing);
  // The first filter object of the machine adds the atom; the second finds it.
  auto holder = MakeTestFilter();
  auto other = MakeTestFilter();
  ASSERT_TRUE(AccessLogPeer::AtomAdded(holder->accessLog));
  ASSERT_FALSE(AccessLogPeer::AtomAdded(other->accessLog));
  AntiLeechFilter& filter = c.atomHolder ? *holder : *other;
  filter.config.iisMajorVersion = c.iis;
  filter.accessLog.SetShared(LogIsShared(filter.config));
  filter.accessLog.SetDirectory((dir.path() + "/").c_str());
  SetLocalClock(2024, 3, 7, 0, 0, 5);

  DebugCapture debug;
  filter.accessLog.OpenDayFile(false);
  ASSERT_TRUE(AccessLogPeer::FileOpen(filter.accessLog));
  EXPECT_EQ(debug.joined(), c.debug);
  EXPECT_EQ(AccessLogPeer::LastWrite(filter.accessLog), LocalToCalendar(2024, 3, 7, 0, 0, 5));

  std::string expected = c.existing ? c.existing : "";
  if (c.expected == Heading::kCreate) expected += CreateHeading("2024-03-07 00:00:05");
  if (c.expected == Heading::kAppend) expected += AppendHeading("2024-03-07 00:00:05");
  EXPECT_EQ(dir.Read(kDayName), expected);

  long flags = OpenFlags(AccessLogPeer::File(filter.accessLog).handle);
  ASSERT_GE(flags, 0);
  EXPECT_EQ((flags & O_DSYNC) == O_DSYNC, c.writeThrough);
  AccessLogPeer::CloseFile(filter.accessLog);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenDay, ::testing::ValuesIn(kOpenCases),
                         [](const ::testing::TestParamInfo<OpenCase>& p) { return std::string(p.param.name); });

TEST(OpenDayFile, LogpathWithoutSeparatorIsJoinedAsItStands) {
  TempDir dir;
  auto filter = MakeTestFilter();
  filter->accessLog.SetDirectory((dir.path() + "/logs").c_str());
  SetLocalClock(2024, 3, 7, 9, 0, 0);
  DebugCapture debug;
  filter->accessLog.OpenDayFile(false);
  ASSERT_TRUE(AccessLogPeer::FileOpen(filter->accessLog));
  EXPECT_TRUE(dir.Exists("logsKestrano2024_03_07.htm"));
  EXPECT_EQ(dir.Read("logsKestrano2024_03_07.htm"), CreateHeading("2024-03-07 09:00:00"));
  AccessLogPeer::CloseFile(filter->accessLog);
}

TEST(OpenDayFile, FailedOpenWritesNothingAndLeavesNoFile) {
  TempDir dir;
  auto filter = MakeTestFilter();
  filter->accessLog.SetDirectory((dir.path() + "/missing/").c_str());
  SetLocalClock(2024, 3, 7, 9, 0, 0);
  DebugCapture debug;
  filter->accessLog.OpenDayFile(false);
  EXPECT_FALSE(AccessLogPeer::FileOpen(filter->accessLog));
  EXPECT_EQ(debug.joined(), "iis 5\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/missing"));
}

// A file planted under the day's name by another local user (or left by a
// careless setup) is refused: the log cannot be written, its lines are kept
// as for any failed open, the debugger is told which file and why once per
// attempt (at most once per write interval), and nothing outside the log
// directory changes, nor the planted file itself.
struct PlantedDayFile {
  const char* name;
  // Plants the day's file at `day`; `victim` is a file outside the log
  // directory with content of its own.
  std::function<void(const std::string& day, const std::string& victim)> plant;
  const char* why;
  bool needsRoot;
};

uid_t NobodyUid() {
  struct passwd* nobody = getpwnam("nobody");
  return nobody != nullptr ? nobody->pw_uid : static_cast<uid_t>(65534);
}

void WriteMode(const std::string& path, const char* text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
  close(fd);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

const PlantedDayFile kPlantedDayFiles[] = {
    {"SymlinkToAFileOutside",
     [](const std::string& day, const std::string& victim) { ASSERT_EQ(symlink(victim.c_str(), day.c_str()), 0); },
     "a symbolic link", false},
    {"DanglingSymlink",
     [](const std::string& day, const std::string& victim) {
       ASSERT_EQ(symlink((victim + ".new").c_str(), day.c_str()), 0);
     },
     "a symbolic link", false},
    {"HardLinkToAFileOutside",
     [](const std::string& day, const std::string& victim) { ASSERT_EQ(link(victim.c_str(), day.c_str()), 0); },
     "has other hard links", false},
    {"OwnedByAnotherUser",
     [](const std::string& day, const std::string&) {
       WriteMode(day, "theirs<br>", 0644);
       ASSERT_EQ(chown(day.c_str(), NobodyUid(), static_cast<gid_t>(-1)), 0);
     },
     "owned by another user", true},
    {"WritableByOthers", [](const std::string& day, const std::string&) { WriteMode(day, "open<br>", 0666); },
     "writable by others", false},
    {"Fifo", [](const std::string& day, const std::string&) { ASSERT_EQ(mkfifo(day.c_str(), 0600), 0); },
     "not a regular file", false},
};

class RefusedDayFile : public ::testing::TestWithParam<PlantedDayFile> {};

TEST_P(RefusedDayFile, IsNotWrittenAndSaysWhyOncePerInterval) {
  const PlantedDayFile& c = GetParam();
  if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  TempDir outside;
  const std::string victim = outside.Write("victim", "victim's own bytes");
  TempDir logs;
  const std::string day = logs.path() + "/" + kDayName;
  c.plant(day, victim);
  if (::testing::Test::HasFatalFailure()) return;
  struct stat plantedBefore = {};
  ASSERT_EQ(lstat(day.c_str(), &plantedBefore), 0);
  const std::string plantedBytes = S_ISREG(plantedBefore.st_mode) ? testing::ReadFileBytes(day) : "";

  auto filter = MakeTestFilter();
  filter->accessLog.SetDirectory((logs.path() + "/").c_str());
  DebugCapture debug;
  SetLocalClock(2024, 3, 7, 10, 0, 0);
  filter->accessLog.StartClock(platform::CalendarNow());
  filter->accessLog.OpenDayFile(false);
  EXPECT_FALSE(AccessLogPeer::FileOpen(filter->accessLog));
  // Lines within one interval: no attempt, no message; past it, one each.
  for (int second = 1; second <= 19; ++second) {
    SetLocalClock(2024, 3, 7, 10, 0, second);
    filter->accessLog.AppendLine("[line]", 6);
  }
  SetLocalClock(2024, 3, 7, 10, 0, 21);
  filter->accessLog.AppendLine("[late]", 6);
  EXPECT_FALSE(AccessLogPeer::FileOpen(filter->accessLog));
  EXPECT_NE(filter->accessLog.Buffered().find("[line][line]"), std::string::npos) << "the lines are kept";

  const std::string message = "kestrano: log file " + day + " refused: " + c.why + "\n";
  EXPECT_EQ(debug.Count(message), 2) << debug.joined();
  EXPECT_EQ(testing::ReadFileBytes(victim), "victim's own bytes");
  EXPECT_FALSE(std::filesystem::exists(victim + ".new")) << "a dangling link's target is not created";
  size_t outsideEntries = 0;
  for (const auto& e : std::filesystem::directory_iterator(outside.path())) {
    (void)e;
    ++outsideEntries;
  }
  EXPECT_EQ(outsideEntries, 1u);
  struct stat plantedAfter = {};
  ASSERT_EQ(lstat(day.c_str(), &plantedAfter), 0);
  EXPECT_EQ(plantedAfter.st_ino, plantedBefore.st_ino);
  EXPECT_EQ(plantedAfter.st_mode, plantedBefore.st_mode);
  EXPECT_EQ(plantedAfter.st_uid, plantedBefore.st_uid);
  if (S_ISREG(plantedBefore.st_mode)) {
    EXPECT_EQ(testing::ReadFileBytes(day), plantedBytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedDayFile, ::testing::ValuesIn(kPlantedDayFiles),
                         [](const ::testing::TestParamInfo<PlantedDayFile>& p) { return std::string(p.param.name); });

// What is refused is the file, not the way it is written: a file of this
// user, group-writable as a shared setup makes it, is still the log.
TEST(OpenDayFile, AGroupWritableFileOfThisUserIsWritten) {
  TempDir logs;
  WriteMode(logs.path() + "/" + kDayName, "earlier<br>", 0664);
  auto filter = MakeTestFilter();
  filter->accessLog.SetDirectory((logs.path() + "/").c_str());
  SetLocalClock(2024, 3, 7, 9, 0, 0);
  DebugCapture debug;
  filter->accessLog.OpenDayFile(false);
  ASSERT_TRUE(AccessLogPeer::FileOpen(filter->accessLog));
  EXPECT_EQ(debug.joined(), "iis 5\n");
  EXPECT_EQ(logs.Read(kDayName), "earlier<br>" + AppendHeading("2024-03-07 09:00:00"));
  AccessLogPeer::CloseFile(filter->accessLog);
}

// A directory path of exactly `length` characters, created.
std::string DirectoryOfLength(const std::string& base, size_t length) {
  std::string path = base + "/";
  while (path.size() < length) {
    size_t left = length - path.size();
    if (left == 1) {
      path += "/";  // an empty component: the same directory
      break;
    }
    path += std::string(std::min<size_t>(200, left - 1), 'd') + "/";
  }
  std::filesystem::create_directories(path);
  return path;
}

struct PathCase {
  const char* name;
  size_t fullLength;  // logpath and file name, without the NUL
  bool opened;
};

const PathCase kPathCases[] = {
    {"FitsWithItsNul", kLogPathCapacity - 1, true},
    {"OneByteTooLong", kLogPathCapacity, false},
    {"FarTooLong", kLogPathCapacity + 100, false},
};

class DayFilePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(DayFilePath, APathThatDoesNotFitIsRefusedNotCut) {
  const PathCase& c = GetParam();
  TempDir dir;
  const size_t nameLength = sizeof kDayName - 1;
  std::string logDir = DirectoryOfLength(dir.path(), c.fullLength - nameLength);
  ASSERT_EQ(logDir.size() + nameLength, c.fullLength);
  auto filter = MakeTestFilter();
  if (logDir.size() < kLogDirCapacity) {
    filter->accessLog.SetDirectory(logDir.c_str());
  } else {
    // logpath itself cannot hold it; the longest it can hold still leaves
    // no room for the name.
    CopyText(AccessLogPeer::Directory(filter->accessLog), kLogDirCapacity, logDir.c_str(), kLogDirCapacity - 1);
  }
  SetLocalClock(2024, 3, 7, 9, 0, 0);
  DebugCapture debug;
  filter->accessLog.OpenDayFile(false);
  EXPECT_EQ(AccessLogPeer::FileOpen(filter->accessLog), c.opened);
  EXPECT_EQ(debug.joined(), "iis 5\n");
  EXPECT_EQ(std::filesystem::exists(logDir + kDayName), c.opened);
  // Nothing with a cut name appeared next to where the file would be.
  size_t entries = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    if (e.is_regular_file()) ++entries;
  EXPECT_EQ(entries, c.opened ? 1u : 0u);
  AccessLogPeer::CloseFile(filter->accessLog);
}

INSTANTIATE_TEST_SUITE_P(Cases, DayFilePath, ::testing::ValuesIn(kPathCases),
                         [](const ::testing::TestParamInfo<PathCase>& p) { return std::string(p.param.name); });

TEST(OpenDayFile, RollOverClosesTheOldFileAndStartsTheNewDay) {
  TempDir dir;
  auto filter = MakeTestFilter();
  filter->accessLog.SetDirectory((dir.path() + "/").c_str());
  SetLocalClock(2024, 3, 7, 23, 59, 59);
  AccessLogPeer::SetDayStart(filter->accessLog, ComputeDayStart(platform::CalendarNow()));
  DebugCapture debug;
  filter->accessLog.OpenDayFile(false);
  ASSERT_TRUE(AccessLogPeer::FileOpen(filter->accessLog));
  intptr_t oldHandle = AccessLogPeer::File(filter->accessLog).handle;
  EXPECT_EQ(AccessLogPeer::DayStart(filter->accessLog), LocalToCalendar(2024, 3, 7, 0, 0, 0)) << "an open without roll-over keeps dayStart";

  SetLocalClock(2024, 3, 8, 0, 0, 3);
  filter->accessLog.OpenDayFile(true);
  ASSERT_TRUE(AccessLogPeer::FileOpen(filter->accessLog));
  EXPECT_EQ(AccessLogPeer::DayStart(filter->accessLog), LocalToCalendar(2024, 3, 8, 0, 0, 0));
  EXPECT_EQ(AccessLogPeer::LastWrite(filter->accessLog), LocalToCalendar(2024, 3, 8, 0, 0, 3));
  EXPECT_EQ(dir.Read("Kestrano2024_03_07.htm"), CreateHeading("2024-03-07 23:59:59"));
  EXPECT_EQ(dir.Read("Kestrano2024_03_08.htm"), CreateHeading("2024-03-08 00:00:03"));
  // The old descriptor is gone (or reused for the new file), not leaked.
  if (AccessLogPeer::File(filter->accessLog).handle != oldHandle) {
    EXPECT_EQ(fcntl(static_cast<int>(oldHandle), F_GETFD), -1);
  }

  // A second roll-over on the same date finds the file and marks it.
  SetLocalClock(2024, 3, 8, 0, 30, 0);
  filter->accessLog.OpenDayFile(true);
  EXPECT_EQ(dir.Read("Kestrano2024_03_08.htm"),
            CreateHeading("2024-03-08 00:00:03") + AppendHeading("2024-03-08 00:30:00"));
  AccessLogPeer::CloseFile(filter->accessLog);
}

// Under the shared way the heading is written only while the named mutex is
// held: without it, no heading rather than one that might land on another
// process's records.
struct SharedHeadingCase {
  const char* name;
  platform::Fault fault;
  bool headingWritten;
};

const SharedHeadingCase kSharedHeadingCases[] = {
    {"MutexHad", platform::Fault::kCount, true},
    {"MutexNotHad", platform::Fault::kMutexWait, false},
    {"MutexNotCreated", platform::Fault::kMutexCreate, false},
    // Owned once handed over: the heading goes in at the end as it is then.
    {"MutexHandedOverAbandoned", platform::Fault::kMutexAbandoned, true},
};

class SharedHeading : public ::testing::TestWithParam<SharedHeadingCase> {};

TEST_P(SharedHeading, IsWrittenUnderTheNamedMutex) {
  const SharedHeadingCase& c = GetParam();
  TempDir dir;
  auto filter = MakeTestFilter();
  filter->config.iisMajorVersion = 6;
  filter->accessLog.SetShared(LogIsShared(filter->config));
  filter->accessLog.SetDirectory((dir.path() + "/").c_str());
  SetLocalClock(2024, 3, 7, 8, 0, 0);
  if (c.fault != platform::Fault::kCount) platform::InjectFault(c.fault, 1);
  DebugCapture debug;
  filter->accessLog.OpenDayFile(false);
  ASSERT_TRUE(AccessLogPeer::FileOpen(filter->accessLog)) << "the file is open either way";
  EXPECT_EQ(dir.Read(kDayName), c.headingWritten ? CreateHeading("2024-03-07 08:00:00") : "");
  AccessLogPeer::CloseFile(filter->accessLog);
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedHeading, ::testing::ValuesIn(kSharedHeadingCases),
                         [](const ::testing::TestParamInfo<SharedHeadingCase>& p) { return std::string(p.param.name); });

struct DayStartCase {
  const char* name;
  const char* zone;
  int year, month, day, hour, minute, second;
  // The expected start: local midnight of that date plus this many seconds.
  platform::CalendarTime offsetFromMidnight;
};

const DayStartCase kDayStartCases[] = {
    {"UtcMorning", "UTC", 2024, 3, 7, 10, 30, 15, 0},
    {"UtcMidnightItself", "UTC", 2024, 3, 7, 0, 0, 0, 0},
    {"UtcLastSecond", "UTC", 2024, 3, 7, 23, 59, 59, 0},
    {"UtcLeapDay", "UTC", 2024, 2, 29, 12, 0, 0, 0},
    {"BerlinSpringBeforeTheMove", "Europe/Berlin", 2024, 3, 31, 1, 30, 0, 0},
    // 12:00 CEST less twelve hours is 23:00 CET of the day before.
    {"BerlinSpringAfterTheMove", "Europe/Berlin", 2024, 3, 31, 12, 0, 0, -3600},
    {"BerlinAutumnBeforeTheMove", "Europe/Berlin", 2024, 10, 27, 1, 30, 0, 0},
    // 12:00 CET less twelve hours is 01:00 CEST of the same day.
    {"BerlinAutumnAfterTheMove", "Europe/Berlin", 2024, 10, 27, 12, 0, 0, 3600},
    {"BerlinOrdinaryDay", "Europe/Berlin", 2024, 7, 1, 18, 45, 30, 0},
    // Half-hour moves. Back: twelve hours before noon is 00:30 of the old
    // offset, and taking that minute off lands on midnight. Forward: it is
    // 23:30 of the day before, and taking that minute off gives 23:00.
    {"LordHoweHalfHourMoveBack", "Australia/Lord_Howe", 2024, 4, 7, 12, 0, 0, 0},
    {"LordHoweHalfHourMoveForward", "Australia/Lord_Howe", 2024, 10, 6, 12, 0, 0, -3600},
};

class DayStart : public ::testing::TestWithParam<DayStartCase> {};

TEST_P(DayStart, SubtractsHourMinuteAndSecondEachConvertedAfresh) {
  const DayStartCase& c = GetParam();
  ScopedTimeZone zone(c.zone);
  platform::CalendarTime t = LocalToCalendar(c.year, c.month, c.day, c.hour, c.minute, c.second);
  platform::CalendarTime midnight = LocalToCalendar(c.year, c.month, c.day, 0, 0, 0);
  EXPECT_EQ(ComputeDayStart(t), midnight + c.offsetFromMidnight);
}

INSTANTIATE_TEST_SUITE_P(Cases, DayStart, ::testing::ValuesIn(kDayStartCases),
                         [](const ::testing::TestParamInfo<DayStartCase>& p) { return std::string(p.param.name); });

TEST(DayStart, BeforeNineteenSeventy) {
  ScopedTimeZone zone("UTC");
  EXPECT_EQ(ComputeDayStart(-1), -86400);
  EXPECT_EQ(ComputeDayStart(-86400), -86400);
}

struct FormatCase {
  const char* name;
  platform::CalendarTime t;  // UTC
  std::string pattern;
  bool nullPattern;
  std::string expected;
};

constexpr platform::CalendarTime k20240307At000005 = 1709769605;  // 2024-03-07 00:00:05 UTC

const FormatCase kFormatCases[] = {
    {"DayFileName", k20240307At000005, kDayFilePattern, false, "Kestrano2024_03_07.htm"},
    {"TimeZeroPadded", k20240307At000005, "%H:%M:%S", false, "00:00:05"},
    {"DateAndTime", 1733011199, "%Y-%m-%d %H:%M:%S", false, "2024-11-30 23:59:59"},
    {"YearOneThousand", -30610224000, "%Y", false, "1000"},
    {"YearOfThreeDigits", -30641760000, "%Y_%m_%d", false, "0999_01_01"},
    {"OtherCharactersCopied", k20240307At000005, "a%%b%xc%", false, "a%%b%xc%"},
    {"NoConversions", k20240307At000005, "plain text", false, "plain text"},
    {"ExactlyTheLimit", k20240307At000005, std::string(127, 'x'), false, std::string(127, 'x')},
    {"OneOverTheLimit", k20240307At000005, std::string(128, 'x'), false, ""},
    {"ConversionReachesTheLimit", k20240307At000005, std::string(123, 'x') + "%Y", false,
     std::string(123, 'x') + "2024"},
    {"ConversionCrossesTheLimit", k20240307At000005, std::string(124, 'x') + "%Y", false, ""},
    {"EmptyPattern", k20240307At000005, "", false, ""},
    {"NoPattern", k20240307At000005, "", true, ""},
    {"TimeThatCannotBeConverted", std::numeric_limits<platform::CalendarTime>::max(), "%Y", false, ""},
};

class FormatTime : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTime, FormatsOrGivesEmptyText) {
  const FormatCase& c = GetParam();
  ScopedTimeZone zone("UTC");
  char out[kFormattedTimeCapacity];
  std::memset(out, '?', sizeof out);
  size_t length = FormatLocalTime(c.t, c.nullPattern ? nullptr : c.pattern.c_str(), out);
  EXPECT_EQ(std::string(out), c.expected);
  EXPECT_EQ(length, c.expected.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatTime, ::testing::ValuesIn(kFormatCases),
                         [](const ::testing::TestParamInfo<FormatCase>& p) { return std::string(p.param.name); });

TEST(FormatTime, FollowsTheLocalZone) {
  ScopedTimeZone zone("Europe/Berlin");
  char out[kFormattedTimeCapacity];
  FormatLocalTime(k20240307At000005, "%Y-%m-%d %H:%M:%S", out);
  EXPECT_STREQ(out, "2024-03-07 01:00:05");
  // Late on the 6th in UTC is already the 7th's file in Berlin.
  FormatLocalTime(k20240307At000005 - 1800, kDayFilePattern, out);
  EXPECT_STREQ(out, "Kestrano2024_03_07.htm");
}

}  // namespace
}  // namespace kestrano
