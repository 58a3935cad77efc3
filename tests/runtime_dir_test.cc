// The POSIX runtime directory (global atoms, named mutexes) under a hostile
// local user: a directory that is someone else's, writable by all, or a
// symlink is refused, and a link planted in place of a file in it is never
// followed, so its target is never truncated or written.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/bounded_text.h"
#include "frame/anti_leech_filter.h"
#include "log/access_log.h"
#include "platform/platform.h"
#include "platform/posix/runtime_dir.h"
#include "support/access_log_peer.h"
#include "test_support.h"

namespace kestrano {
namespace {

using testing::AccessLogPeer;
using testing::DebugCapture;
using testing::MakeTestFilter;
using testing::SetLocalClock;
using testing::TempDir;

// Looks like a count, so that a followed link would be read as an atom.
constexpr const char kVictimText[] = "7\n";

// Points the platform at `dir` as its runtime directory (and, when given,
// names a shared group) for one test.
class ScopedRuntime {
 public:
  explicit ScopedRuntime(const std::string& dir, const char* group = nullptr) {
    const char* old = std::getenv("KESTRANO_RUNTIME_DIR");
    previous_ = old != nullptr ? old : "";
    // Empty: none named, so that the default is used.
    if (dir.empty()) unsetenv("KESTRANO_RUNTIME_DIR");
    else setenv("KESTRANO_RUNTIME_DIR", dir.c_str(), 1);
    if (group != nullptr) setenv("KESTRANO_RUNTIME_GROUP", group, 1);
  }
  ~ScopedRuntime() {
    setenv("KESTRANO_RUNTIME_DIR", previous_.c_str(), 1);
    unsetenv("KESTRANO_RUNTIME_GROUP");
  }


 private:
  std::string previous_;
};

struct stat Lstat(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Both machine-wide operations work in the runtime directory.
void ExpectUsable() {
  platform::Atom atom = platform::AddGlobalAtom("kestranoRuntimeProbe");
  EXPECT_NE(atom, 0);
  EXPECT_EQ(platform::FindGlobalAtom("kestranoRuntimeProbe"), atom);
  platform::DeleteGlobalAtom(atom);
  platform::NamedMutex mutex;
  ASSERT_TRUE(mutex.Create("KestranoRuntimeProbe"));
  EXPECT_EQ(mutex.Wait(100), platform::NamedMutex::WaitResult::kAcquired);
  mutex.Release();
}

// Both are refused, with a debugger message naming the directory.
void ExpectRefused(const std::string& dir, const char* why) {
  DebugCapture debug;
  EXPECT_EQ(platform::AddGlobalAtom("kestranoRuntimeProbe"), 0);
  EXPECT_EQ(platform::FindGlobalAtom("kestranoRuntimeProbe"), 0);
  platform::NamedMutex mutex;
  EXPECT_FALSE(mutex.Create("KestranoRuntimeProbe"));
  const std::string text = debug.joined();
  EXPECT_NE(text.find("kestrano: runtime directory " + dir + " refused: "), std::string::npos) << text;
  EXPECT_NE(text.find(why), std::string::npos) << text;
}

TEST(RuntimeDirectory, AMissingOneIsCreatedForThisUserAlone) {
  TempDir base;
  const std::string dir = base.path() + "/rt";
  ScopedRuntime runtime(dir);
  mode_t previousMask = umask(0);  // the mode must not depend on the umask
  ExpectUsable();
  umask(previousMask);
  struct stat st = Lstat(dir);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
  struct stat mutexFile = Lstat(dir + "/mutex-KestranoRuntimeProbe");
  EXPECT_EQ(mutexFile.st_mode & 0777, 0600u);
}

TEST(RuntimeDirectory, ANamedGroupSharesItAndItsFiles) {
  struct group* own = getgrgid(getegid());
  ASSERT_NE(own, nullptr);
  const std::string groupName = own->gr_name;
  TempDir base;
  const std::string dir = base.path() + "/rt";
  ScopedRuntime runtime(dir, groupName.c_str());
  mode_t previousMask = umask(022);
  ExpectUsable();
  umask(previousMask);
  struct stat st = Lstat(dir);
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  EXPECT_EQ(st.st_gid, own->gr_gid);
  struct stat mutexFile = Lstat(dir + "/mutex-KestranoRuntimeProbe");
  EXPECT_EQ(mutexFile.st_mode & 0777, 0660u) << "group members open it for writing";
}

struct BadDirCase {
  const char* name;
  mode_t mode;
  bool otherOwner;  // chown to nobody (needs root)
  const char* why;
};

const BadDirCase kBadDirCases[] = {
    {"WritableByAll", 01777, false, "writable by others"},
    {"WritableByAllWithoutStickyBit", 0777, false, "writable by others"},
    {"WritableByAnUnnamedGroup", 0770, false, "writable by its group"},
    {"OwnedByAnotherUser", 0700, true, "owned by another user"},
};

class RuntimeBadDir : public ::testing::TestWithParam<BadDirCase> {};

TEST_P(RuntimeBadDir, IsRefused) {
  const BadDirCase& c = GetParam();
  TempDir base;
  const std::string dir = base.path() + "/rt";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
  if (c.otherOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(chown(dir.c_str(), nobody->pw_uid, static_cast<gid_t>(-1)), 0);
  }
  ScopedRuntime runtime(dir);
  ExpectRefused(dir, c.why);
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "nothing is made in a refused directory";
}

INSTANTIATE_TEST_SUITE_P(Cases, RuntimeBadDir, ::testing::ValuesIn(kBadDirCases),
                         [](const ::testing::TestParamInfo<BadDirCase>& p) { return std::string(p.param.name); });

// The runtime directory's name is a symlink to a directory of this user:
// refused all the same, and nothing lands in the target.
TEST(RuntimeDirectory, ASymlinkInItsPlaceIsRefusedAndItsTargetUntouched) {
  TempDir base;
  const std::string target = base.path() + "/elsewhere";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  const std::string dir = base.path() + "/rt";
  ASSERT_EQ(symlink(target.c_str(), dir.c_str()), 0);
  ScopedRuntime runtime(dir);
  ExpectRefused(dir, "symlink");
  EXPECT_TRUE(std::filesystem::is_empty(target));
}

// A link planted in place of a file of the directory (the directory made
// usable for the planting, as a careless setup would leave it) is never
// followed: the operation fails and the target keeps its bytes.
struct PlantCase {
  const char* name;
  const char* file;
  std::function<bool()> operation;  // true when it succeeded
};

const PlantCase kPlantCases[] = {
    {"AtomFileAdded", "atom-kestrano8e51logfile", [] { return platform::AddGlobalAtom(kLogAtomName) != 0; }},
    {"AtomFileFound", "atom-kestrano8e51logfile", [] { return platform::FindGlobalAtom(kLogAtomName) != 0; }},
    {"MutexFile", "mutex-Kestrano8e51",
     [] {
       platform::NamedMutex mutex;
       return mutex.Create(kLogMutexName);
     }},
};

class RuntimePlantedLink : public ::testing::TestWithParam<PlantCase> {};

TEST_P(RuntimePlantedLink, IsNotFollowed) {
  const PlantCase& c = GetParam();
  TempDir base;
  const std::string dir = base.path() + "/rt";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string victim = base.path() + "/victim";
  {
    int fd = open(victim.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, kVictimText, sizeof kVictimText - 1), static_cast<ssize_t>(sizeof kVictimText - 1));
    close(fd);
  }
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/" + c.file).c_str()), 0);
  ScopedRuntime runtime(dir);
  EXPECT_FALSE(c.operation());
  EXPECT_EQ(testing::ReadFileBytes(victim), kVictimText);
  EXPECT_TRUE(S_ISLNK(Lstat(dir + "/" + c.file).st_mode)) << "the link is left as it is";
}

INSTANTIATE_TEST_SUITE_P(Cases, RuntimePlantedLink, ::testing::ValuesIn(kPlantCases),
                         [](const ::testing::TestParamInfo<PlantCase>& p) { return std::string(p.param.name); });

// Unset, the directory is this user's own, by its user id: a name that
// another local user cannot have made first without it being refused as
// theirs; set, it is what it names.
TEST(RuntimeDirectory, TheDefaultIsNamedForThisUser) {
  ScopedRuntime runtime("");
  char dir[512];
  ASSERT_TRUE(platform::posix::RuntimeDirectory(dir, sizeof dir));
  struct stat st;
  const std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
  EXPECT_EQ(std::string(dir), base + "/kestrano-" + std::to_string(geteuid()));
  setenv("KESTRANO_RUNTIME_DIR", "/srv/shared/kestrano", 1);
  ASSERT_TRUE(platform::posix::RuntimeDirectory(dir, sizeof dir));
  EXPECT_STREQ(dir, "/srv/shared/kestrano");
}

// Two worker processes of one user, each with the default directory, meet
// in it: the atom one adds the other finds, and the mutex one holds the
// other waits for. The names are this test run's own, and their files are
// removed afterwards; the directory itself stays, as a worker leaves it.
TEST(RuntimeDirectory, TwoProcessesOfOneUserShareTheDefault) {
  ScopedRuntime runtime("");
  const std::string tag = std::to_string(getpid());
  // Atom names are matched without case, and their files named in lower case.
  const std::string atomName = "kestranoshareprobe" + tag;
  const std::string mutexName = "KestranoShareProbe" + tag;
  int toSecond[2], toFirst[2];
  ASSERT_EQ(pipe(toSecond), 0);
  ASSERT_EQ(pipe(toFirst), 0);
  // The first: adds the atom and holds the mutex until the second has
  // looked, then lets go of both.
  pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    platform::Atom atom = platform::AddGlobalAtom(atomName.c_str());
    platform::NamedMutex mutex;
    bool held = atom != 0 && mutex.Create(mutexName.c_str()) &&
                mutex.Wait(1000) == platform::NamedMutex::WaitResult::kAcquired;
    char report = held ? 'h' : 'x';
    if (write(toSecond[1], &report, 1) != 1) _exit(3);
    char go;
    if (read(toFirst[0], &go, 1) != 1) _exit(4);
    mutex.Release();
    platform::DeleteGlobalAtom(atom);
    if (write(toSecond[1], &report, 1) != 1) _exit(5);
    _exit(held ? 0 : 2);
  }
  pid_t second = fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    char got;
    if (read(toSecond[0], &got, 1) != 1 || got != 'h') _exit(2);
    platform::NamedMutex mutex;
    if (!mutex.Create(mutexName.c_str())) _exit(3);
    if (platform::FindGlobalAtom(atomName.c_str()) == 0) _exit(4);
    if (mutex.Wait(50) != platform::NamedMutex::WaitResult::kTimeout) _exit(5);
    char go = 'g';
    if (write(toFirst[1], &go, 1) != 1) _exit(6);
    if (read(toSecond[0], &got, 1) != 1) _exit(7);
    if (mutex.Wait(1000) != platform::NamedMutex::WaitResult::kAcquired) _exit(8);
    mutex.Release();
    _exit(platform::FindGlobalAtom(atomName.c_str()) == 0 ? 0 : 9);
  }
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "first: " << status;
  ASSERT_EQ(waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "second: " << WEXITSTATUS(status);
  for (int fd : {toSecond[0], toSecond[1], toFirst[0], toFirst[1]}) close(fd);

  char dir[512];
  ASSERT_TRUE(platform::posix::RuntimeDirectory(dir, sizeof dir));
  struct stat st = Lstat(dir);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(std::string(dir) + "/mutex-" + mutexName));
  EXPECT_FALSE(std::filesystem::exists(std::string(dir) + "/atom-" + atomName)) << "the last holder removed it";
  platform::posix::UnlinkRuntimeFile("mutex-", mutexName.c_str());
}

// With a refused directory a shared log has no mutex: it keeps its lines,
// as when the mutex is not had, rather than write them unordered.
TEST(RuntimeDirectory, ASharedLogKeepsItsLinesWhenTheDirectoryIsRefused) {
  TempDir base;
  const std::string dir = base.path() + "/rt";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  TempDir logs;
  ScopedRuntime runtime(dir);
  DebugCapture debug;
  auto filter = MakeTestFilter();
  EXPECT_FALSE(AccessLogPeer::AtomAdded(filter->accessLog));
  filter->config.iisMajorVersion = 6;
  filter->accessLog.SetShared(LogIsShared(filter->config));
  filter->accessLog.SetDirectory((logs.path() + "/").c_str());
  SetLocalClock(2024, 3, 7, 10, 0, 0);
  filter->accessLog.StartClock(platform::CalendarNow());
  filter->accessLog.OpenDayFile(false);
  ASSERT_TRUE(AccessLogPeer::FileOpen(filter->accessLog));
  SetLocalClock(2024, 3, 7, 10, 0, 5);
  filter->accessLog.AppendLine("[1]", 3);
  SetLocalClock(2024, 3, 7, 10, 0, 30);
  filter->accessLog.AppendLine("[2]", 3);
  EXPECT_EQ(filter->accessLog.Buffered(), "[1][2]");
  EXPECT_EQ(logs.Read("Kestrano2024_03_07.htm"), "") << "no heading and no record without the mutex";
  EXPECT_NE(debug.joined().find("writable by others"), std::string::npos);
}

}  // namespace
}  // namespace kestrano
