// One table of misconfigured options run through the filter's own startup
// loading and through kestrano-try check: every finding startup records is
// the one check prints, word for word, on the same line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "config/filter_config.h"
#include "installation.h"
#include "test_support.h"

namespace kestrano {
namespace {

using testing::Installation;
using testing::LoadedFilter;

struct Case {
  // Becomes the suffix of the test's name, so it has to be unique in the table and may hold only
  // what googletest allows there: letters, digits and underscores.
  const char* name;
  std::vector<std::string> lines;  // after blocklink and secureport, which every case turns on
  const char* option;              // the option startup's finding names ("" for the file's form)
  Severity severity;
};

// Stays above kCases: both are built at run time in the order they are defined, and a row of the
// table concatenates this string.
const std::string kLongKey(70, 'k');

// Several rows fail on how the value is written, not on its size: 0000000001 is 1 in ten digits,
// +64 carries a sign and "200 " ends in a blank. They pin that startup reports the form too. A row
// that is only a warning must say so, because the severity is compared as well.
const Case kCases[] = {
    {"ThreadCountNegative", {";--threadcount=-1"}, ";--threadcount=", Severity::kError},
    {"ThreadCountGarbage", {";--threadcount=two"}, ";--threadcount=", Severity::kError},
    {"StoreTimeoutGarbage", {";--threadstoretimeout=abc"}, ";--threadstoretimeout=", Severity::kError},
    {"StoreLeaseShort", {";--threadstorelease=2"}, ";--threadstorelease=", Severity::kError},
    {"StorePoolZero", {";--threadstorepool=0"}, ";--threadstorepool=", Severity::kError},
    {"StoreTimeoutBlankAfter", {";--threadstoretimeout=200 "}, ";--threadstoretimeout=", Severity::kError},
    {"TokenSkewNegative", {";--tokenskew=-3"}, ";--tokenskew=", Severity::kError},
    {"SuperGraceGarbage", {";--supergrace=5m"}, ";--supergrace=", Severity::kError},
    {"Prefix6OutOfRange", {";--threadprefix6=200"}, ";--threadprefix6=", Severity::kError},
    {"Prefix6WithASign", {";--threadprefix6=+64"}, ";--threadprefix6=", Severity::kError},
    {"ClientMaxTenDigits", {";--threadclientmax=0000000001"}, ";--threadclientmax=", Severity::kError},
    {"ClientMaxNegative", {";--threadclientmax=-1"}, ";--threadclientmax=", Severity::kError},
    {"PublishedSiteKey", {";--superkey=demo-site-key-change-me"}, ";--superkey=", Severity::kError},
    {"PublishedSalt", {";--supersalt=demo-salt-change-me"}, ";--supersalt=", Severity::kError},
    {"PublishedOldTokenKey", {";--tokenkeyold=demo-old-token-key"}, ";--tokenkeyold=", Severity::kError},
    {"KeyLongerThanKept", {";--superkey=" + kLongKey}, ";--superkey=", Severity::kError},
    {"WeakTokenKey", {";--tokenkey=short"}, ";--tokenkey=", Severity::kWarning},
    {"UnknownBinding", {";--tokenbind=client"}, ";--tokenbind=", Severity::kError},
    {"ListOverItsLength", {";--protecttype=" + std::string(300, 'x')}, ";--protecttype=", Severity::kError},
    {"TrustedProxyEntry", {";--trustedproxy=proxy.test"}, ";--trustedproxy=", Severity::kError},
    {"TrustedProxyBitsLeadingZero", {";--trustedproxy=10.0.0.0/08"}, ";--trustedproxy=", Severity::kError},
    {"MisspeltOption", {";--protectype=.jpg"}, ";--protectype=", Severity::kError},
    {"SwitchWithAnotherValue", {";--canlog=yes"}, ";--canlog=true", Severity::kError},
    {"SecretWithoutEquals", {";--tokenkeySECRET"}, ";--tokenkey=", Severity::kError},
    {"ClientHeaderCut", {";--clientheader=" + std::string(80, 'h')}, ";--clientheader=", Severity::kError},
    {"CorpOtherValue", {";--corp=Same-Site"}, ";--corp=", Severity::kError},
    {"TokenCookieNoName", {";--tokencookie=kt scope"}, ";--tokencookie=", Severity::kError},
    {"CrInsideALine", {";--canlog=true\r;--breferer=true"}, "", Severity::kWarning},
};

class StartupAndCheck : public ::testing::TestWithParam<Case> {};

// Loads the filter on the row's file, then lets check read the same file, and looks up every
// startup finding among check's. The comparison runs one way only: check may print more than
// startup recorded without failing the test.
TEST_P(StartupAndCheck, FindTheSame) {
  const Case& c = GetParam();
  std::vector<std::string> lines = {";--blocklink=true", ";--secureport=true"};
  lines.insert(lines.end(), c.lines.begin(), c.lines.end());
  testing::DebugCapture capture;
  Installation inst(lines);
  LoadedFilter loaded = inst.Load();
  const FindingList& startup = loaded.filter->startupFindings;

  // The path also serves as the display name, so the file in check's findings equals the one
  // FromStartup is given below.
  const std::string ini = inst.Path("kestrano.ini");
  std::vector<tryout::Finding> checked = tryout::CheckOptionFile(ini, ini);

  bool named = false;
  for (size_t i = 0; i < startup.size(); ++i) {
    tryout::Finding expected = tryout::FromStartup(startup[i], ini);
    named = named || (expected.option == c.option && expected.severity == c.severity && expected.line == 3);
    bool printed = false;
    for (const tryout::Finding& f : checked) {
      // All six fields have to match within one and the same finding; a text matched in one and a
      // line in another do not count.
      printed = printed || (f.file == expected.file && f.line == expected.line && f.severity == expected.severity &&
                            f.text == expected.text && f.fix == expected.fix && f.option == expected.option);
    }
    // EXPECT, not ASSERT, so that one mismatch does not hide those of the findings after it.
    EXPECT_TRUE(printed) << tryout::FormatFinding(expected);
    EXPECT_FALSE(expected.fix.empty()) << tryout::FormatFinding(expected);
  }
  EXPECT_TRUE(named) << "startup found nothing about " << c.option;
  // The loop sees only findings the list still holds, so a dropped one would go uncompared.
  EXPECT_EQ(startup.dropped(), 0u);
  // Only the row SecretWithoutEquals puts this word in its file, where it stands for a key written
  // without its equals sign. No output line may repeat it.
  for (const tryout::Finding& f : checked) EXPECT_EQ(FormatFinding(f).find("SECRET"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Options, StartupAndCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// Startup's finding about logpath is the one check prints for the registry.
TEST(StartupAndCheckRegistry, LogpathWithoutItsSeparator) {
  testing::DebugCapture capture;
  Installation inst({";--blocklink=true", ";--secureport=true"});
  // Cuts the last character, the separator that the test's name speaks of. The registry is written
  // before Load, which has to read the shortened path.
  std::string logpath = inst.logDir().substr(0, inst.logDir().size() - 1);
  inst.WriteRegistry(inst.dir(), logpath, 5);
  LoadedFilter loaded = inst.Load();
  ASSERT_TRUE(loaded.ok);
  const FindingList& startup = loaded.filter->startupFindings;
  // ASSERT, since the lines below index element 0 of a list that could be empty. The same holds
  // for checked further down.
  ASSERT_EQ(startup.size(), 1u);
  // Startup's option is a C string, so STREQ compares its characters; EXPECT_EQ would compare
  // pointers.
  EXPECT_STREQ(startup[0].option, "logpath");

  tryout::CheckTarget target;
  target.registry = inst.registryPath();
  std::vector<tryout::Finding> checked = tryout::CheckInstallation(target);
  ASSERT_EQ(checked.size(), 1u);
  tryout::Finding expected = tryout::FromStartup(startup[0], inst.registryPath());
  EXPECT_EQ(checked[0].text, expected.text);
  EXPECT_EQ(checked[0].fix, expected.fix);
  EXPECT_EQ(checked[0].severity, expected.severity);
  EXPECT_EQ(checked[0].option, "logpath");
}

// Without the findings the filter loads byte for byte as before: the same
// settings and debugger texts for a file full of findings.
TEST(StartupFindings, ChangeNothingOfTheLoading) {
  // The first four lines also appear in the table above as findings; the last gives a switch the
  // value it expects, so that the loading has a setting to take over as well.
  const std::vector<std::string> lines = {";--threadcount=-1", ";--superkey=demo-site-key-change-me",
                                          ";--protectype=.jpg", ";--threadprefix6=200", ";--canlog=true"};
  Installation inst(lines);
  testing::DebugCapture withList;
  LoadedFilter loaded = inst.Load();
  ASSERT_TRUE(loaded.ok);
  // A lower bound is enough: it proves that the list was in use during this load, without tying
  // the test to the exact count.
  EXPECT_GE(loaded.filter->startupFindings.size(), 4u);
  const std::string texts = withList.joined();

  // The second load calls the loading functions directly, on a config of its own and without a
  // findings list. The first load's texts were copied out above, before this capture starts.
  testing::DebugCapture without;
  FilterConfig config;
  PrepareDefaults(&config);
  char logpath[kLogPathCapacity];
  ASSERT_TRUE(LoadInstallation(&config, logpath));
  // The load through the filter is expected to end with one more text than LoadInstallation alone
  // gives, so it is added here before comparing.
  EXPECT_EQ(without.joined() + "iis 5\n", texts);
  // Compares raw bytes, padding included, so it also depends on PrepareDefaults leaving both
  // objects in the same state before loading.
  EXPECT_EQ(std::memcmp(&config.settings, &loaded.filter->config.settings, sizeof config.settings), 0);
}

}  // namespace
}  // namespace kestrano
