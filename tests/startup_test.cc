// Startup loading: GetFilterVersion against whole installations, its path
// rules, every failing step with its debugger text, and the bodies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/block_response.h"
#include "config/option_file.h"
#include "fake_host.h"
#include "installation.h"
#include "log/access_log.h"
#include "platform/platform.h"
#include "platform/seam.h"
#include "request_builder.h"
#include "support/access_log_peer.h"
#include "test_support.h"

namespace kestrano {
namespace {

using testing::AccessLogPeer;
using testing::DebugCapture;
using testing::Installation;
using testing::LoadedFilter;

// The texts that a failed load leaves in the debugger. The success test looks for each of them and
// must find none, while the failure table below expects them one at a time.
const char* const kFailureTexts[] = {"NO ini\n", "open gif error\n", "ReadGIFFile error\n", "open threadfile error\n",
                                     "R threadfile error\n"};

// Built from pointer and length, not as a C string, so a body that contains zero bytes is compared
// whole.
std::string BodyOf(const BlockResponse& r) { return std::string(reinterpret_cast<const char*>(r.body), r.bodyLength); }

// The capture exists before the test body runs, so it sees everything a load writes. It lasts for
// the whole test, so a test that loads several times finds the lines of all its loads in it.
class StartupTest : public ::testing::Test {
 protected:
  // Injected faults live outside the fixture. Clearing them here also covers a test that an ASSERT
  // ended early.
  ~StartupTest() override { platform::ClearFaults(); }
  DebugCapture capture_;
};

TEST_F(StartupTest, LoadsAnInstallationAndRegisters) {
  Installation inst;
  // The clock must be set before loading, because the last write time and the start of the day in
  // the access log are compared with this very moment.
  testing::SetLocalClock(2024, 3, 7, 10, 0, 5);
  const platform::CalendarTime now = testing::LocalToCalendar(2024, 3, 7, 10, 0, 5);
  LoadedFilter l = inst.Load();
  ASSERT_TRUE(l.ok) << capture_.joined();

  // With the default options the lowest bit is clear. The demo installation at the end of the file
  // gets 0x85083, where the secure port adds just that bit.
  EXPECT_EQ(l.version.dwFlags, 0x85082u);
  EXPECT_EQ(l.version.dwFilterVersion, 0x40000u);
  EXPECT_STREQ(l.version.lpszFilterDesc, "Kestrano Filter");

  const AntiLeechFilter& f = *l.filter;
  EXPECT_EQ(f.config.iisMajorVersion, 5);
  EXPECT_EQ(f.config.settings.threadcount, 1);
  EXPECT_STREQ(f.config.settings.protecttype.text(), "|.jpg|.gif|.bmp|");
  EXPECT_STREQ(f.config.settings.supersalt, kDefaultSuperSalt);
  // The four switches are joined with "or", so a single one that is on by default fails the check.
  EXPECT_FALSE(f.config.settings.blocklink || f.config.settings.canlog || f.config.settings.threadblock || f.config.settings.superblock);
  EXPECT_STREQ(AccessLogPeer::Directory(f.accessLog), inst.logDir().c_str());
  EXPECT_EQ(AccessLogPeer::LastWrite(f.accessLog), now);
  EXPECT_EQ(AccessLogPeer::DayStart(f.accessLog), ComputeDayStart(now));

  EXPECT_STREQ(f.config.blockResponse.headerText, kImageHead);
  EXPECT_EQ(std::string(f.config.blockResponse.bodyPath), inst.Path("x.gif"));
  EXPECT_EQ(BodyOf(f.config.blockResponse), Installation::kGifBody);
  EXPECT_STREQ(f.config.limitPage.headerText, kLimitHead);
  EXPECT_EQ(std::string(f.config.limitPage.bodyPath), inst.Path("t.htm"));
  EXPECT_EQ(BodyOf(f.config.limitPage), Installation::kLimitBody);

  // A search in the joined text instead of a test for silence, since loading may also write
  // harmless lines, such as the option values that AppliesTheOptionFile reads back.
  for (const char* text : kFailureTexts) EXPECT_EQ(capture_.joined().find(text), std::string::npos) << text;
}

// The registry number is taken over without a range check: 0 and unknown versions load as well.
// 0xFFFFFFFF keeps its 32 bits and so reads as -1 in the signed field.
TEST_F(StartupTest, TakesTheIisVersionAsWritten) {
  const struct {
    uint32_t value;
    int32_t major;
  } cases[] = {{5, 5}, {6, 6}, {7, 7}, {0, 0}, {0xFFFFFFFFu, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Installation inst({}, c.value);
    LoadedFilter l = inst.Load();
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.filter->config.iisMajorVersion, c.major);
  }
}

TEST_F(StartupTest, AppliesTheOptionFile) {
  Installation inst({"; the demo", ";--threadcount=3", ";--blocklink=true", ";--freesite=Partner.test"});
  LoadedFilter l = inst.Load();
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.filter->config.settings.threadcount, 3);
  EXPECT_TRUE(l.filter->config.settings.blocklink);
  // The single name comes back in lower case and with a bar on both sides, the form in which the
  // lists are held.
  EXPECT_STREQ(l.filter->config.settings.freesite.text(), "|partner.test|");
  // The comment line of the option file leaves no debugger line, so the first one belongs to
  // threadcount and the second to blocklink, whose "true" shows as 1. If there were fewer lines,
  // at() would throw instead of reading past the end.
  EXPECT_EQ(capture_.lines().at(0), "3");
  EXPECT_EQ(capture_.lines().at(1), ">1");
}

// ------------------------------------------------------------ paths

struct PathCase {
  const char* name;
  // Functions rather than texts, because the directory is known only once the test has created its
  // installation.
  std::string (*inidir)(const std::string& dir);  // from the real directory
  std::string (*bodyDir)(const std::string& dir);  // what the body paths begin with
};

// GoogleTest finds this overload by the argument's type and prints the name instead of the raw
// bytes of the struct.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

std::string Same(const std::string& d) { return d; }

// Loading appends a separator to the directory and then turns doubled separators into one, in a
// single pass that does not look again at its own result. "/a/" becomes "/a//" and then "/a", a
// separator and the file name, whereas "/a//" becomes "/a///" and keeps two.
const PathCase kPathCases[] = {
    {"WithoutTrailingSeparator", Same, Same},
    {"WithTrailingSeparator", [](const std::string& d) { return d + "/"; }, Same},
    {"LeadingDoubledSeparatorLosesOne", [](const std::string& d) { return "/" + d; }, Same},
    {"DoubledSeparatorInsideCollapses",
     [](const std::string& d) {
       std::string s = d;
       // For "/tmp/a" the last separator is at index 4, so the result is "/tmp//a".
       return s.insert(s.rfind('/'), "/");
     },
     Same},
    // The trailing two and the joined one make three, which become two.
    {"ThreeInARowBecomeTwo", [](const std::string& d) { return d + "//"; },
     [](const std::string& d) { return d + "/"; }},
};

class StartupPathTest : public ::testing::TestWithParam<PathCase> {
 protected:
  DebugCapture capture_;
};

TEST_P(StartupPathTest, JoinsAndCollapsesTheInstallationDirectory) {
  const PathCase& c = GetParam();
  // canlog is off by default, so it can be on after loading only if the option file was read
  // through the joined path.
  Installation inst({";--canlog=true"});
  inst.WriteRegistry(c.inidir(inst.dir()), inst.logDir(), 5);
  LoadedFilter l = inst.Load();
  ASSERT_TRUE(l.ok) << capture_.joined();
  EXPECT_TRUE(l.filter->config.settings.canlog) << "the option file was found";
  EXPECT_EQ(std::string(l.filter->config.blockResponse.bodyPath), c.bodyDir(inst.dir()) + "/x.gif");
  EXPECT_EQ(std::string(l.filter->config.limitPage.bodyPath), c.bodyDir(inst.dir()) + "/t.htm");
}

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Paths, StartupPathTest, ::testing::ValuesIn(kPathCases),
                         [](const ::testing::TestParamInfo<PathCase>& p) { return std::string(p.param.name); });

// The log path goes through the same collapsing, but nothing is appended first: a path without a
// final separator stays without one. "/var///log/" again shows the single pass, as three
// separators become two.
TEST_F(StartupTest, CollapsesTheLogPathButAddsNoSeparator) {
  const struct {
    const char* written;
    const char* held;
  } cases[] = {
      {"/var/log/kestrano/", "/var/log/kestrano/"},
      {"/var/log/kestrano", "/var/log/kestrano"},
      {"/var/log//kestrano//", "/var/log/kestrano/"},
      {"//var/log/", "/var/log/"},
      {"/var///log/", "/var//log/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    Installation inst;
    inst.WriteRegistry(inst.dir(), std::string(c.written), 5);
    LoadedFilter l = inst.Load();
    ASSERT_TRUE(l.ok) << "the log directory need not exist for loading";
    EXPECT_STREQ(AccessLogPeer::Directory(l.filter->accessLog), c.held);
  }
}

// A directory of exactly `length` bytes below `base`, created.
std::string DirectoryOfLength(const std::string& base, size_t length) {
  std::string dir = base;
  // Each round adds a separator and at most 100 letters, which keeps every added name within the
  // usual limits of file systems. For 250 missing bytes the rounds add 101, 101 and 48. A base
  // that already has the length or more is used unchanged.
  while (dir.size() < length) {
    size_t left = length - dir.size();
    if (left == 1) {
      dir += 'x';  // a lone separator would add nothing
      break;
    }
    dir += "/" + std::string(std::min<size_t>(100, left - 1), 'd');
  }
  std::filesystem::create_directories(dir);
  return dir;
}

// A body path fills its 512-byte field at most up to 511 bytes; a longer
// one fails loading rather than being cut into another file's name.
TEST_F(StartupTest, BodyPathsMustFitTheirField) {
  for (size_t pathLength : {size_t{511}, size_t{512}}) {
    SCOPED_TRACE(pathLength);
    Installation inst;
    // "/x.gif" has 6 characters, so the directory gets 505 or 506. "/t.htm" is equally long, so
    // both body paths reach the limit together.
    std::string dir = DirectoryOfLength(inst.dir(), pathLength - std::strlen("/x.gif"));
    // All three files are present at both lengths, so a failure at 512 comes from the length and
    // not from a missing file.
    for (const char* name : {"kestrano.ini", "x.gif", "t.htm"}) {
      std::filesystem::copy_file(inst.Path(name), dir + "/" + name);
    }
    inst.WriteRegistry(dir, inst.logDir(), 5);
    // The capture is shared by both rounds, so silence is judged by the number of lines before and
    // after this load.
    size_t before = capture_.lines().size();
    LoadedFilter l = inst.Load();
    EXPECT_EQ(l.ok, pathLength == 511);
    if (l.ok) {
      EXPECT_EQ(std::strlen(l.filter->config.blockResponse.bodyPath), 511u);
    } else {
      EXPECT_EQ(l.version.dwFlags, 0u);
      EXPECT_EQ(capture_.lines().size(), before) << "a registry step fails without a text";
    }
  }
}

TEST_F(StartupTest, TheLogPathMustFitItsField) {
  for (size_t length : {size_t{511}, size_t{512}}) {
    SCOPED_TRACE(length);
    Installation inst;
    // The separator counts towards the length: 511 means one separator and 510 letters, which
    // leaves one byte of the field for the terminating zero.
    std::string logpath = "/" + std::string(length - 1, 'l');
    inst.WriteRegistry(inst.dir(), logpath, 5);
    LoadedFilter l = inst.Load();
    EXPECT_EQ(l.ok, length == 511);
    if (l.ok) {
      EXPECT_EQ(std::string(AccessLogPeer::Directory(l.filter->accessLog)), logpath);
    }
  }
}

// ------------------------------------------------------------ failures

struct FailureCase {
  const char* name;
  // Runs on a complete, loadable installation just before the load, so each case spoils one thing
  // only.
  void (*arrange)(Installation& inst);
  // Compared as a whole list: a missing text, a second one or any other debugger line fails the
  // case.
  std::vector<std::string> debug;  // exactly what the debugger sees
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Pieces of a registry file, for the cases that need a wrong IIS section next to a correct
// installation section.
const std::string kRegHead = "Windows Registry Editor Version 5.00\r\n\r\n";
const std::string kIisSection = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters]\r\n";

std::string InstallSection(const Installation& inst) {
  return "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DRAVOMELKINS\\Kestrano]\r\n\"inidir\"=" + testing::RegistryQuote(inst.dir()) +
         "\r\n\"logpath\"=" + testing::RegistryQuote(inst.logDir()) + "\r\n";
}

// The last argument of InjectFault is the number of reads that still succeed. With 0 the option
// file fails, with 1 the image and with 2 the limit page, which shows the order in which the files
// are read. The two paths over the registry buffer have 1024 characters, one separator and 1023
// letters.
const FailureCase kFailureCases[] = {
    // The registry steps fail without a message.
    {"NoRegistryFile", [](Installation& i) { std::filesystem::remove(i.registryPath()); }, {}},
    {"RegistryFileRefused", [](Installation& i) { i.WriteRegistryText(kRegHead + "not a registry line\r\n"); }, {}},
    {"MissingIisKey", [](Installation& i) { i.WriteRegistry(i.dir(), i.logDir(), std::nullopt); }, {}},
    {"MissingMajorVersion",
     [](Installation& i) { i.WriteRegistryText(kRegHead + kIisSection + "\"Major\"=dword:00000005\r\n" + InstallSection(i)); },
     {}},
    {"MajorVersionAsString",
     [](Installation& i) { i.WriteRegistryText(kRegHead + kIisSection + "\"MajorVersion\"=\"5\"\r\n" + InstallSection(i)); },
     {}},
    {"MajorVersionAsQword",
     [](Installation& i) {
       // In registry files hex(b) marks a 64-bit number with its lowest byte first. The value is
       // still 5, so only the type differs from a version that loads.
       i.WriteRegistryText(kRegHead + kIisSection + "\"MajorVersion\"=hex(b):05,00,00,00,00,00,00,00\r\n" +
                           InstallSection(i));
     },
     {}},
    {"MissingInstallationKey", [](Installation& i) { i.WriteRegistry(std::nullopt, std::nullopt, 5); }, {}},
    {"MissingInidir", [](Installation& i) { i.WriteRegistry(std::nullopt, i.logDir(), 5); }, {}},
    {"MissingLogpath", [](Installation& i) { i.WriteRegistry(i.dir(), std::nullopt, 5); }, {}},
    {"InidirOverTheRegistryBuffer", [](Installation& i) { i.WriteRegistry("/" + std::string(1023, 'i'), i.logDir(), 5); },
     {}},
    {"LogpathOverTheRegistryBuffer", [](Installation& i) { i.WriteRegistry(i.dir(), "/" + std::string(1023, 'l'), 5); },
     {}},

    // The files fail with their texts.
    {"MissingOptionFile", [](Installation& i) { i.Remove("kestrano.ini"); }, {"NO ini\n"}},
    {"OptionFileUnreadable", [](Installation&) { platform::InjectFault(platform::Fault::kRead, 1); }, {"NO ini\n"}},
    {"MissingImage", [](Installation& i) { i.Remove("x.gif"); }, {"open gif error\n"}},
    // The empty option file takes one read; the image's is the next.
    {"ImageUnreadable", [](Installation&) { platform::InjectFault(platform::Fault::kRead, 1, 1); },
     {"ReadGIFFile error\n"}},
    {"MissingPageWithBlockback",
     [](Installation& i) {
       // With this option the page replaces the image as the block response. x.gif is still there
       // and does not help, and the missing page is reported with the image's text.
       i.WriteIni({";--blockback=htm"});
       i.Remove("x.htm");
     },
     {"open gif error\n"}},
    {"MissingLimitPageWithTheLimiterOff", [](Installation& i) { i.Remove("t.htm"); }, {"open threadfile error\n"}},
    {"LimitPageUnreadable", [](Installation&) { platform::InjectFault(platform::Fault::kRead, 1, 2); },
     {"R threadfile error\n"}},
};

class StartupFailureTest : public ::testing::TestWithParam<FailureCase> {
 protected:
  ~StartupFailureTest() override { platform::ClearFaults(); }
};

TEST_P(StartupFailureTest, ReturnsFalseWithItsText) {
  const FailureCase& c = GetParam();
  Installation inst;
  DebugCapture capture;
  c.arrange(inst);
  LoadedFilter l = inst.Load();
  // Cleared right after the load, so a fault that was not used up cannot reach later reads.
  platform::ClearFaults();
  EXPECT_FALSE(l.ok);
  EXPECT_EQ(capture.lines(), c.debug);
  EXPECT_EQ(l.version.dwFlags, 0u) << "the filter registers only after every file is read";
  EXPECT_FALSE(AccessLogPeer::FileOpen(l.filter->accessLog)) << "no log is opened";
}

INSTANTIATE_TEST_SUITE_P(Steps, StartupFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& p) { return std::string(p.param.name); });

// ------------------------------------------------------------ bodies

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // 251 is prime, so the pattern does not line up with blocks of the usual sizes. Byte 1024, for
  // example, holds 20 and not 0, and a block that is lost, repeated or misplaced changes the text.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

TEST_F(StartupTest, ReadsTheFirst32000BytesOfEachBody) {
  // The sizes lie on both sides of the limit: 32000 is kept whole and 32001 loses its last byte.
  for (size_t size : {size_t{0}, size_t{31999}, size_t{32000}, size_t{32001}, size_t{100000}}) {
    SCOPED_TRACE(size);
    Installation inst;
    inst.WriteFile("x.gif", Pattern(size));
    // Seven bytes more than the image, so mixed-up bodies show below the limit. With 31999 the
    // image is still whole while the limit page, at 32006, is already cut.
    inst.WriteFile("t.htm", Pattern(size + 7));
    LoadedFilter l = inst.Load();
    ASSERT_TRUE(l.ok) << "an empty body is no failure";
    EXPECT_EQ(BodyOf(l.filter->config.blockResponse), Pattern(std::min<size_t>(size, 32000)));
    EXPECT_EQ(BodyOf(l.filter->config.limitPage), Pattern(std::min<size_t>(size + 7, 32000)));
  }
}

TEST_F(StartupTest, BlockbackSwitchesToThePage) {
  Installation inst({";--canlog=true", ";--blockback=htm"});
  inst.Remove("x.gif");  // not needed any more
  LoadedFilter l = inst.Load();
  ASSERT_TRUE(l.ok) << capture_.joined();
  EXPECT_STREQ(l.filter->config.blockResponse.headerText, kPageHead);
  EXPECT_EQ(std::string(l.filter->config.blockResponse.bodyPath), inst.Path("x.htm"));
  EXPECT_EQ(BodyOf(l.filter->config.blockResponse), Installation::kPageBody);
  // blockback concerns the block response alone; the limit page keeps its head and its file.
  EXPECT_STREQ(l.filter->config.limitPage.headerText, kLimitHead);
  EXPECT_EQ(BodyOf(l.filter->config.limitPage), Installation::kLimitBody);
}

// What loading prepared is what a refusal sends; with the defaults alone
// (blocklink off) a foreign link to a protected type is not refused.
TEST_F(StartupTest, TheLoadedResponseIsWhatARefusalSends) {
  // The extension is in upper case while the default list holds ".jpg", so the refusal below also
  // shows that the case of the link does not matter.
  const testing::FakeRequest foreign = testing::Req({{"url", "/img/a.JPG"}, {"referer", "http://other.test/page.html"}});
  {
    // Each load has its own scope, so the first filter and its installation are gone before the
    // second ones are made.
    Installation inst;
    LoadedFilter l = inst.Load();
    ASSERT_TRUE(l.ok);
    testing::FakeHost host;
    EXPECT_EQ(host.Preproc(foreign), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
    EXPECT_EQ(host.sent, "");
  }
  {
    Installation inst({";--blocklink=true"});
    LoadedFilter l = inst.Load();
    ASSERT_TRUE(l.ok);
    testing::FakeHost host;
    EXPECT_EQ(host.Preproc(foreign), static_cast<DWORD>(SF_STATUS_REQ_FINISHED));
    // The head text and the file's bytes follow each other directly, with nothing between or after
    // them.
    EXPECT_EQ(host.sent, std::string(kImageHead) + Installation::kGifBody);
  }
}

// The host reaches the object through the entry point; once loaded, the
// demo installation's own files load as well.
TEST_F(StartupTest, TheEntryPointLoadsTheDemoBodies) {
  Installation inst;
  for (const char* name : {"kestrano.ini", "x.gif", "x.htm", "t.htm"}) {
    // Written over the files of the same names, so the registry entries of the installation stay
    // valid.
    inst.WriteFile(name, testing::ReadFileBytes(std::string(KESTRANO_SOURCE_DIR "/demo/") + name));
  }
  LoadedFilter l;
  // The entry point is given only the version record, so the filter must exist before the call,
  // and l keeps it alive for the checks.
  l.filter = std::make_unique<AntiLeechFilter>();
  ASSERT_TRUE(EntryGetFilterVersion(&l.version)) << capture_.joined();
  // The demo's option file turns the secure port on.
  EXPECT_EQ(l.version.dwFlags, 0x85083u);
  EXPECT_TRUE(l.filter->config.settings.blocklink);
  std::string gif = BodyOf(l.filter->config.blockResponse);
  EXPECT_EQ(gif.substr(0, 6), "GIF89a");
  // A trailer in last place also shows that the demo image fits into the 32000 bytes that are
  // read.
  EXPECT_EQ(gif.back(), ';') << "the image ends with its trailer";
}

}  // namespace
}  // namespace kestrano
