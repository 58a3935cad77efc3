// Expiring links and the day token's grace through the whole filter: which
// links pass, how they are rewritten, which verdict the others get. Every
// signature and token below was computed with Python (hmac, hashlib), not
// with the code under test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "base/bounded_text.h"
#include "fake_host.h"
#include "frame/anti_leech_filter.h"
#include "installation.h"
#include "platform/seam.h"
#include "request_builder.h"
#include "test_support.h"

namespace kestrano {
namespace {

using testing::kContinue;
using testing::kFinished;
using testing::kPlainVerdict;
using testing::kSuperblockVerdict;
using testing::kTestGifBody;
using testing::Occurrences;

// ExpectOutcome counts this text in the access log. It ends in "<br>", so the separate count of
// "<br>" also shows whether a second line was logged.
constexpr const char kExpiredVerdict[] = "</a> <font color=red>expired</font><br>";

// Every expiry in the table is measured from this moment. The default clock of a case is one hour
// earlier, 1715083200, which is 12:00 UTC on the same day.
constexpr platform::CalendarTime kExpires = 1715086800;  // 2024-05-07T13:00:00Z
// The same moment as kExpires, in the decimal form that stands in the link and is signed. The two
// must change together, and then each signature below has to be computed again.
constexpr const char kE[] = "1715086800";
constexpr const char kKey[] = "Site Token Key";
// Signs only kOld. A link with that signature passes when a case sets this as oldKey and is
// refused when oldKey stays empty.
constexpr const char kOldKey[] = "Old Token Key";

// HMAC-SHA256(key, URL "\n" 1715086800 "\n" BINDING), its first 16 bytes.
constexpr const char kAddr[] = "52c5a173f6fe7978ae666b8f29d3b5e8";          // /d/a.pdf 192.0.2.7
// The signature covers the extension as the client sent it; lower-casing comes afterwards. So this
// one passes with ".PDF" and is rewritten to ".pdf", while kAddr with ".PDF" is refused.
constexpr const char kAddrUpperExt[] = "9f689d57198b72879a3be8da1d78cf0b";  // /d/a.PDF 192.0.2.7
// The query is part of the signed URL, so the link fails once "?x=1" becomes "?x=2" or is dropped.
constexpr const char kAddrQuery[] = "53146ad626704a3d4cf8e87292b69474";     // /d/a.pdf?x=1 192.0.2.7
constexpr const char kAddrOtherFile[] = "9b9f340f25ef385a01b37e95391f6e3d"; // /d/b.pdf 192.0.2.7
constexpr const char kAddrOtherDir[] = "7fc54628be1ee7372147df846196f762";  // /e/a.pdf 192.0.2.7
constexpr const char kAddr6[] = "b85cad898bd54c007df77a96935c66f2";         // /d/a.pdf 2001:db8:1:2::7
constexpr const char kNet4[] = "5c0ddc2d141cec5087ce463b5ada502b";          // /d/a.pdf 192.0.2.0/24
// The IPv6 counterpart keeps the first four groups: 2001:db8:1:2:a:b:c:d passes, 2001:db8:1:3::7
// does not.
constexpr const char kNet6[] = "8db6c987d1773c3dcc9a99b854b6fb5d";          // /d/a.pdf 2001:db8:1:2::/64
// Besides the "none" binding, this serves two refusals: under "addr" without a client address and
// under "net" with one that cannot be parsed. A missing binding must not turn into the unbound
// signature.
constexpr const char kNone[] = "67e636102dea26973fae1e23e01c0931";          // /d/a.pdf, bound to nothing
constexpr const char kOld[] = "a184fdb9a4f1563e47463f15be51708a";           // /d/a.pdf 192.0.2.7, kOldKey
constexpr const char kUnknown[] = "8ad67039b720d0c9c17fe462a5aa5781";       // /d/a.pdf 192.0.2.7, "Other Key"
// The file name has underscores of its own, so the expiry and the signature have to be found from
// the end of the name: "my_file_v2" stays whole.
constexpr const char kLongName[] = "b006b2b6a4d34cef214cd792b4adbef0";      // /d/my_file_v2.pdf 192.0.2.7
// /d/a.pdf 192.0.2.7 with EXPIRES written in nine and in eleven digits.
constexpr const char kNineDigits[] = "4e4b079d275a69f3d39d99383d9be2f3";
// Correct for the text "01715086800", the same number with a leading zero. Since the signature
// fits, the refusal comes from the digit count alone.
constexpr const char kElevenDigits[] = "d596fa8b4c49ff7ca0622818ac306461";

// MD5("a.pdf" superkey "192.0.2.7" "k8e51Sa1tQ7z" DATE): day tokens of /d/a.pdf.
constexpr const char kDayKey[] = "day-key-3";
// Matches the default clock of the link cases, 2024-05-07 in UTC; the token of the day before is
// refused there.
constexpr const char kDay0507[] = "319290ce9922e6ded460d8be726801f9";
constexpr const char kDay0506[] = "724f77fcb480203c61783706707e75ac";
constexpr const char kDay0229[] = "ab516ca35cd2aaea9b307ac9876c1138";
constexpr const char kDay1231[] = "07893f24a79959a23b6e9dcd7c017f1e";
// Made with an empty superkey. It passes while no tokenkey is set and is refused once one is,
// which the last two link cases check.
constexpr const char kDay0507EmptyKey[] = "cea64891f9e36047800724bf58a96f4c";

// Puts the two signed fields between the name and its extension: Link("/d/a", kE, kAddr, ".pdf")
// gives "/d/a_1715086800_52c5a173f6fe7978ae666b8f29d3b5e8.pdf". It checks nothing, so cases can
// also build links with too few digits or a short signature.
std::string Link(const std::string& before, const std::string& expires, const std::string& sig,
                 const std::string& after) {
  return before + "_" + expires + "_" + sig + after;
}

// Shared by the link cases and the grace cases; ExpectOutcome turns each value into its checks.
// kRefused and kExpired look the same to the client and differ only in the logged verdict.
enum class Expect {
  kValid,     // continue, the URL rewritten, nothing sent, nothing logged
  kRefused,   // finished, the image sent, superblock logged
  kExpired,   // finished, the image sent, expired logged
  kLogged,    // blocklink off: continue, one plain line
};

struct LinkCase {
  const char* name;
  std::string url;
  Expect expect;
  // Compared for kValid only; the other outcomes ignore it.
  const char* rewritten = "";
  // Replaces the client address of the request. std::nullopt stands for a client whose address is
  // not known, which only the "none" binding accepts.
  std::optional<std::string> addr = std::string("192.0.2.7");
  const char* bind = "";  // tokenbind as written; empty: the default
  // Also decides the current day for day tokens, so a case that moves it far enough would need
  // another token.
  platform::CalendarTime now = kExpires - 3600;
  // The same 60 seconds that loading gives without the option, as DefaultsKeepTodaysBehaviour
  // checks.
  int32_t skew = 60;
  const char* key = kKey;
  const char* oldKey = "";
  const char* superkey = "";
  // When false, a bad link still goes through and leaves one plain log line, which is what kLogged
  // expects.
  bool blocklink = true;
};

// GoogleTest finds this overload through the namespace of LinkCase and prints the case name;
// otherwise it would dump the bytes of the struct.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// Refusals mostly use a signature that is correct for something else, such as another file, client
// or key, so that just one difference decides. The end of the skew is inclusive: with 60 seconds a
// link passes at 1715086860 and is expired at 1715086861. The signature is judged before the
// expiry, so a forged link that is also too old counts as refused, not expired; a link signed with
// the old key can be expired like any other.
const LinkCase kLinkCases[] = {
    // The expiry and the skew.
    {.name = "ValidBeforeItsExpiry", .url = Link("/d/a", kE, kAddr, ".pdf"), .expect = Expect::kValid,
     .rewritten = "/d/a.pdf"},
    {.name = "ValidAtItsExpiry", .url = Link("/d/a", kE, kAddr, ".pdf"), .expect = Expect::kValid,
     .rewritten = "/d/a.pdf", .now = kExpires},
    {.name = "ValidAtTheEndOfTheSkew", .url = Link("/d/a", kE, kAddr, ".pdf"), .expect = Expect::kValid,
     .rewritten = "/d/a.pdf", .now = kExpires + 60},
    {.name = "ExpiredPastTheSkew", .url = Link("/d/a", kE, kAddr, ".pdf"), .expect = Expect::kExpired,
     .now = kExpires + 61},
    {.name = "ExpiredWithoutSkew", .url = Link("/d/a", kE, kAddr, ".pdf"), .expect = Expect::kExpired,
     .now = kExpires + 1, .skew = 0},
    {.name = "LongerSkew", .url = Link("/d/a", kE, kAddr, ".pdf"), .expect = Expect::kValid, .rewritten = "/d/a.pdf",
     .now = kExpires + 600, .skew = 600},
    {.name = "ExpiredOnlyLoggedWithoutBlocklink", .url = Link("/d/a", kE, kAddr, ".pdf"), .expect = Expect::kLogged,
     .now = kExpires + 61, .blocklink = false},
    {.name = "ForgedAndExpiredIsNoExpiredLink", .url = Link("/d/a", kE, kUnknown, ".pdf"), .expect = Expect::kRefused,
     .now = kExpires + 61},

    // What the signature covers.
    {.name = "ExtensionAsSentThenLowerCased", .url = Link("/d/a", kE, kAddrUpperExt, ".PDF"),
     .expect = Expect::kValid, .rewritten = "/d/a.pdf"},
    {.name = "ExtensionCaseIsSigned", .url = Link("/d/a", kE, kAddr, ".PDF"), .expect = Expect::kRefused},
    {.name = "QueryKept", .url = Link("/d/a", kE, kAddrQuery, ".pdf?x=1"), .expect = Expect::kValid,
     .rewritten = "/d/a.pdf?x=1"},
    {.name = "ChangedQuery", .url = Link("/d/a", kE, kAddrQuery, ".pdf?x=2"), .expect = Expect::kRefused},
    {.name = "DroppedQuery", .url = Link("/d/a", kE, kAddrQuery, ".pdf"), .expect = Expect::kRefused},
    {.name = "WrongPath", .url = Link("/d/a", kE, kAddrOtherFile, ".pdf"), .expect = Expect::kRefused},
    {.name = "WrongDirectory", .url = Link("/d/a", kE, kAddrOtherDir, ".pdf"), .expect = Expect::kRefused},
    {.name = "UnderscoresOfTheName", .url = Link("/d/my_file_v2", kE, kLongName, ".pdf"), .expect = Expect::kValid,
     .rewritten = "/d/my_file_v2.pdf"},
    {.name = "UpperCaseHex", .url = Link("/d/a", kE, "52C5A173F6FE7978AE666B8F29D3B5E8", ".pdf"),
     .expect = Expect::kRefused},
    {.name = "NineDigits", .url = Link("/d/a", "171508680", kNineDigits, ".pdf"), .expect = Expect::kRefused},
    {.name = "ElevenDigits", .url = Link("/d/a", "01715086800", kElevenDigits, ".pdf"), .expect = Expect::kRefused},
    {.name = "ShortSignature", .url = Link("/d/a", kE, std::string(kAddr).substr(1), ".pdf"),
     .expect = Expect::kRefused},

    // The bindings.
    {.name = "AddrOtherClient", .url = Link("/d/a", kE, kAddr, ".pdf"), .expect = Expect::kRefused,
     .addr = "192.0.2.8"},
    {.name = "AddrUnknownClient", .url = Link("/d/a", kE, kNone, ".pdf"), .expect = Expect::kRefused,
     .addr = std::nullopt},
    {.name = "AddrIpv6", .url = Link("/d/a", kE, kAddr6, ".pdf"), .expect = Expect::kValid, .rewritten = "/d/a.pdf",
     .addr = "2001:db8:1:2::7"},
    {.name = "AddrIpv6SameNetworkOtherAddress", .url = Link("/d/a", kE, kAddr6, ".pdf"), .expect = Expect::kRefused,
     .addr = "2001:db8:1:2::8"},
    {.name = "NetSame24", .url = Link("/d/a", kE, kNet4, ".pdf"), .expect = Expect::kValid, .rewritten = "/d/a.pdf",
     .addr = "192.0.2.200", .bind = "net"},
    {.name = "NetOther24", .url = Link("/d/a", kE, kNet4, ".pdf"), .expect = Expect::kRefused, .addr = "192.0.3.7",
     .bind = "net"},
    {.name = "NetMappedIpv4", .url = Link("/d/a", kE, kNet4, ".pdf"), .expect = Expect::kValid,
     .rewritten = "/d/a.pdf", .addr = "::ffff:192.0.2.9", .bind = "net"},
    {.name = "NetSame64", .url = Link("/d/a", kE, kNet6, ".pdf"), .expect = Expect::kValid, .rewritten = "/d/a.pdf",
     .addr = "2001:db8:1:2:a:b:c:d", .bind = "net"},
    {.name = "NetOther64", .url = Link("/d/a", kE, kNet6, ".pdf"), .expect = Expect::kRefused,
     .addr = "2001:db8:1:3::7", .bind = "net"},
    {.name = "NetUnparsableClient", .url = Link("/d/a", kE, kNone, ".pdf"), .expect = Expect::kRefused,
     .addr = "not-an-address", .bind = "net"},
    {.name = "NetIsNotTheAddress", .url = Link("/d/a", kE, kAddr, ".pdf"), .expect = Expect::kRefused, .bind = "net"},
    {.name = "NoneAnyClient", .url = Link("/d/a", kE, kNone, ".pdf"), .expect = Expect::kValid,
     .rewritten = "/d/a.pdf", .addr = "198.51.100.1", .bind = "none"},
    {.name = "NoneUnknownClient", .url = Link("/d/a", kE, kNone, ".pdf"), .expect = Expect::kValid,
     .rewritten = "/d/a.pdf", .addr = std::nullopt, .bind = "none"},
    {.name = "NoneIsNotTheAddress", .url = Link("/d/a", kE, kAddr, ".pdf"), .expect = Expect::kRefused,
     .bind = "none"},
    {.name = "AddrSpelledOut", .url = Link("/d/a", kE, kAddr, ".pdf"), .expect = Expect::kValid,
     .rewritten = "/d/a.pdf", .bind = "addr"},

    // The keys.
    {.name = "OldKeyAccepted", .url = Link("/d/a", kE, kOld, ".pdf"), .expect = Expect::kValid,
     .rewritten = "/d/a.pdf", .oldKey = kOldKey},
    {.name = "OldKeyExpired", .url = Link("/d/a", kE, kOld, ".pdf"), .expect = Expect::kExpired,
     .now = kExpires + 61, .oldKey = kOldKey},
    {.name = "OldKeyNotSet", .url = Link("/d/a", kE, kOld, ".pdf"), .expect = Expect::kRefused},
    {.name = "NewKeyWhileRotating", .url = Link("/d/a", kE, kAddr, ".pdf"), .expect = Expect::kValid,
     .rewritten = "/d/a.pdf", .oldKey = kOldKey},
    {.name = "UnknownKey", .url = Link("/d/a", kE, kUnknown, ".pdf"), .expect = Expect::kRefused,
     .oldKey = kOldKey},
    {.name = "TokenKeyNotSet", .url = Link("/d/a", kE, kAddr, ".pdf"), .expect = Expect::kRefused, .key = ""},
    {.name = "TokenKeyNotSetOnlyLogged", .url = Link("/d/a", kE, kAddr, ".pdf"), .expect = Expect::kLogged,
     .key = "", .blocklink = false},
    {.name = "ForgedOnlyLogged", .url = Link("/d/a", kE, kUnknown, ".pdf"), .expect = Expect::kLogged,
     .blocklink = false},

    // Both forms at once (the clock: 12:00 UTC on 2024-05-07).
    {.name = "BothSetDayTokenPasses", .url = std::string("/d/a") + kDay0507 + ".pdf", .expect = Expect::kValid,
     .rewritten = "/d/a.pdf", .superkey = kDayKey},
    {.name = "BothSetExpiringPasses", .url = Link("/d/a", kE, kAddr, ".pdf"), .expect = Expect::kValid,
     .rewritten = "/d/a.pdf", .superkey = kDayKey},
    {.name = "BothSetExpiredRefused", .url = Link("/d/a", kE, kAddr, ".pdf"), .expect = Expect::kExpired,
     .now = kExpires + 61, .superkey = kDayKey},
    {.name = "BothSetWrongDayToken", .url = std::string("/d/a") + kDay0506 + ".pdf", .expect = Expect::kRefused,
     .superkey = kDayKey},
    // The empty key and the published salt sign for anyone: no day token
    // once expiring links are on without a site key.
    {.name = "NoSuperkeyNoDayToken", .url = std::string("/d/a") + kDay0507EmptyKey + ".pdf",
     .expect = Expect::kRefused},
    {.name = "DayTokenWithEmptyKeyAsBefore", .url = std::string("/d/a") + kDay0507EmptyKey + ".pdf",
     .expect = Expect::kValid, .rewritten = "/d/a.pdf", .key = ""},
};

// Holds what all link cases share; Decide then overwrites what a case varies. GoogleTest builds a
// new fixture for each test, so no setting or log line carries over.
class ExpiringLinkTest : public ::testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override {
    // These tests build the filter directly and do not go through loading, so the HMAC support has
    // to be loaded here. A failed assertion in SetUp also keeps the test body from running.
    ASSERT_TRUE(platform::LoadTokenCrypto());
    filter = testing::MakeTestFilter();
    Settings& s = filter->config.settings;
    s.superblock = true;
    // Extensions are listed between bars. The case with ".PDF" shows that the upper-case spelling
    // is covered as well.
    s.superprotecttype.Set("|.pdf|");
    s.canlog = true;
    s.blocklink = true;
  }
  // The referer names another site on purpose: ExpectOutcome checks that for a valid link the
  // filter never even fetches it.
  testing::FakeRequest Request(const std::string& url) {
    return testing::Req({{"url", url}, {"referer", "http://other.test/page.html"}});
  }
  // Pins the calendar day that day tokens depend on. At 12:00 UTC a zone far enough east would
  // already be in May 8, and kDay0507 would no longer be today's token. Declared first, it is
  // destroyed after the filter and the host.
  testing::ScopedTimeZone zone{"UTC"};
  std::unique_ptr<AntiLeechFilter> filter;
  testing::FakeHost host;
};

// Checks status, host traffic and log together, because a right status alone could hide a stray
// write or a wrong verdict. The checks are not fatal, so one run shows every mismatch of a case.
void ExpectOutcome(Expect expect, DWORD status, const testing::FakeHost& host, const std::string& log,
                   const char* rewritten) {
  switch (expect) {
    case Expect::kValid:
      EXPECT_EQ(status, kContinue);
      EXPECT_EQ(host.mappedUrl, std::string(rewritten));
      EXPECT_EQ(host.FetchCount("Referer:"), 0) << "no referer check follows";
      EXPECT_TRUE(host.writes.empty());
      // A link that passes leaves no trace in the log, not even a plain line.
      EXPECT_EQ(log, "");
      break;
    case Expect::kRefused:
    // Both outcomes share these checks; only the verdict looked up in the log depends on which one
    // it is.
    case Expect::kExpired:
      EXPECT_EQ(status, kFinished);
      EXPECT_TRUE(host.setHeaders.empty());
      EXPECT_EQ(host.sent, std::string(kImageHead) + kTestGifBody);
      EXPECT_EQ(Occurrences(log, expect == Expect::kExpired ? kExpiredVerdict : kSuperblockVerdict), 1u) << log;
      // One line break means one line in total, so a second verdict with any other text would be
      // noticed too.
      EXPECT_EQ(Occurrences(log, "<br>"), 1u) << log;
      break;
    case Expect::kLogged:
      EXPECT_EQ(status, kContinue);
      EXPECT_TRUE(host.setHeaders.empty());
      EXPECT_TRUE(host.writes.empty());
      EXPECT_EQ(Occurrences(log, kPlainVerdict), 1u) << log;
      // The expired verdict carries a font tag, so its absence shows that the line is the plain
      // one.
      EXPECT_EQ(Occurrences(log, "<font"), 0u) << log;
      break;
  }
}

// Each case twice: with the keys as texts, and with them made ready for
// HMAC as loading makes them, which the filter then uses instead.
class ExpiringLinkDecides : public ExpiringLinkTest {
 protected:
  // With `prepared` false the keys stay texts, with true they are also made ready for HMAC. Both
  // ways must give the same outcome for every case.
  void Decide(bool prepared);
};

TEST_P(ExpiringLinkDecides, WithTheKeysAsTexts) { Decide(false); }
TEST_P(ExpiringLinkDecides, WithTheKeysPreparedAtLoad) { Decide(true); }

// Keys, settings and clock are all in place before the request is sent, since the verdict depends
// on each of them. The blocklink value here overrides the one from SetUp.
void ExpiringLinkDecides::Decide(bool prepared) {
  const LinkCase& c = GetParam();
  Settings& s = filter->config.settings;
  // Fatal on failure: with keys or a binding that were not taken over, the outcome would say
  // nothing about the case.
  ASSERT_TRUE(testing::SetLinkKeys(filter.get(), c.key, c.oldKey, c.bind, prepared));
  ASSERT_TRUE(CopyText(s.superkey, c.superkey));
  s.tokenskew = c.skew;
  s.blocklink = c.blocklink;
  platform::SetClock(c.now, 0);
  testing::FakeRequest r = Request(c.url);
  // Assigned even when empty, so a case without an address really takes it away from the request.
  r.remoteAddr = c.addr;
  DWORD status = host.Preproc(r);
  ExpectOutcome(c.expect, status, host, std::string(filter->accessLog.Buffered()), c.rewritten);
}

// The case name becomes the last part of the test name, as in
// Links/ExpiringLinkDecides.WithTheKeysAsTexts/ValidBeforeItsExpiry. GoogleTest therefore needs
// these names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Links, ExpiringLinkDecides, ::testing::ValuesIn(kLinkCases),
                         [](const ::testing::TestParamInfo<LinkCase>& p) { return std::string(p.param.name); });

// ------------------------------------------------------------ supergrace

struct GraceCase {
  const char* name;
  // The day token, placed straight between "/d/a" and ".pdf" without the underscores of an
  // expiring link.
  const char* token;
  int year, month, day, hour, minute, second;
  // Seconds after midnight during which the token of the day before still passes; 0 turns this
  // off.
  int32_t grace;
  Expect expect;
};

void PrintTo(const GraceCase& c, std::ostream* os) { *os << c.name; }

// The grace ends exclusively, unlike the skew of expiring links: with 300 seconds, yesterday's
// token passes at 00:04:59 (299 seconds after midnight) and is refused at 00:05:00. Only the day
// directly before counts, so the token of May 6 fails on May 8 even at midnight, and tomorrow's
// token never passes. The dates in March and January check that the previous day is found across a
// leap February and a change of year.
const GraceCase kGraceCases[] = {
    {"NoGraceAtMidnight", kDay0506, 2024, 5, 7, 0, 0, 0, 0, Expect::kRefused},
    {"AtMidnight", kDay0506, 2024, 5, 7, 0, 0, 0, 300, Expect::kValid},
    {"WithinTheGrace", kDay0506, 2024, 5, 7, 0, 2, 30, 300, Expect::kValid},
    {"LastSecondOfTheGrace", kDay0506, 2024, 5, 7, 0, 4, 59, 300, Expect::kValid},
    {"PastTheGrace", kDay0506, 2024, 5, 7, 0, 5, 0, 300, Expect::kRefused},
    {"OneSecondGrace", kDay0506, 2024, 5, 7, 0, 0, 0, 1, Expect::kValid},
    {"OneSecondGracePast", kDay0506, 2024, 5, 7, 0, 0, 1, 1, Expect::kRefused},
    {"TodayStillValid", kDay0507, 2024, 5, 7, 0, 1, 0, 300, Expect::kValid},
    {"TwoDaysBackNever", kDay0506, 2024, 5, 8, 0, 0, 0, 300, Expect::kRefused},
    {"AWholeDayOfGrace", kDay0506, 2024, 5, 7, 23, 59, 0, 86400, Expect::kValid},
    {"EndOfALeapFebruary", kDay0229, 2024, 3, 1, 0, 0, 10, 60, Expect::kValid},
    {"EndOfTheYear", kDay1231, 2024, 1, 1, 0, 0, 10, 60, Expect::kValid},
    {"TomorrowsTokenNever", kDay0507, 2024, 5, 6, 0, 0, 0, 300, Expect::kRefused},
};

// Needs no fixture: the clock is set from calendar fields, so no time zone is pinned here.
class SuperGraceTest : public ::testing::TestWithParam<GraceCase> {};

TEST_P(SuperGraceTest, PreviousDayTokenAfterMidnight) {
  const GraceCase& c = GetParam();
  std::unique_ptr<AntiLeechFilter> filter = testing::MakeTestFilter();
  Settings& s = filter->config.settings;
  s.superblock = true;
  s.superprotecttype.Set("|.pdf|");
  CopyText(s.superkey, kDayKey);
  s.canlog = true;
  s.blocklink = true;
  s.supergrace = c.grace;
  // Set after the grace and before the request, which is judged by this moment.
  testing::SetLocalClock(c.year, c.month, c.day, c.hour, c.minute, c.second);
  testing::FakeHost host;
  // This request carries no referer; for a valid token the filter must not look for one either.
  DWORD status = host.Preproc(testing::Req({{"url", std::string("/d/a") + c.token + ".pdf"}}));
  ExpectOutcome(c.expect, status, host, std::string(filter->accessLog.Buffered()), "/d/a.pdf");
}

INSTANTIATE_TEST_SUITE_P(Grace, SuperGraceTest, ::testing::ValuesIn(kGraceCases),
                         [](const ::testing::TestParamInfo<GraceCase>& p) { return std::string(p.param.name); });

// ------------------------------------------------------------ loading

TEST(ExpiringLinkLoading, ReadsTheOptions) {
  // Each value differs from its default (empty keys, addr, 60 and 0), so an option that was
  // ignored would show.
  testing::Installation inst({";--tokenkey=Site Token Key", ";--tokenkeyold=Old Token Key", ";--tokenbind=net",
                              ";--tokenskew=120", ";--supergrace=300"});
  // Created before Load so that messages from loading are caught and can be printed when it fails.
  testing::DebugCapture capture;
  testing::LoadedFilter l = inst.Load();
  ASSERT_TRUE(l.ok) << capture.joined();
  const Settings& s = l.filter->config.settings;
  EXPECT_STREQ(s.tokenkey, "Site Token Key");
  EXPECT_STREQ(s.tokenkeyold, "Old Token Key");
  EXPECT_EQ(s.tokenBinding, TokenBind::kNet);
  EXPECT_EQ(s.tokenskew, 120);
  EXPECT_EQ(s.supergrace, 300);
  // Both keys are made ready for HMAC once, here.
  EXPECT_TRUE(l.filter->config.tokenKeyMac.ready());
  // The old key has its own prepared state, checked apart from the new one.
  EXPECT_TRUE(l.filter->config.tokenKeyOldMac.ready());
}

// Loads without any option line. The values have to agree with the defaults of LinkCase, which the
// link cases take as the normal state.
TEST(ExpiringLinkLoading, DefaultsKeepTodaysBehaviour) {
  testing::Installation inst;
  testing::LoadedFilter l = inst.Load();
  ASSERT_TRUE(l.ok);
  const Settings& s = l.filter->config.settings;
  EXPECT_STREQ(s.tokenkey, "");
  EXPECT_STREQ(s.tokenkeyold, "");
  // This kAddr is the enumerator of TokenBind, not the signature constant of the same name above.
  EXPECT_EQ(s.tokenBinding, TokenBind::kAddr);
  EXPECT_EQ(s.tokenskew, 60);
  // Without grace, yesterday's token is refused from the first second of the day, as the case
  // NoGraceAtMidnight shows.
  EXPECT_EQ(s.supergrace, 0);
}

// A key that is too long is cut and does not stop loading: of 70 bytes the first 63 are kept. The
// rule is the same for both keys.
TEST(ExpiringLinkLoading, KeysKeep63Bytes) {
  std::string key(70, 'k');
  testing::Installation inst({";--tokenkey=" + key, ";--tokenkeyold=" + key});
  testing::LoadedFilter l = inst.Load();
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(std::string(l.filter->config.settings.tokenkey), key.substr(0, 63));
  EXPECT_EQ(std::string(l.filter->config.settings.tokenkeyold), key.substr(0, 63));
}

// A bad number does not stop loading, unlike a bad binding. Negative values and text become 0, and
// 99999999999, which does not fit in 32 bits, is held at INT32_MAX.
TEST(ExpiringLinkLoading, SecondsAreWholeNumbersFromZero) {
  struct Case {
    const char* line;
    int32_t skew;
  } cases[] = {{";--tokenskew=0", 0}, {";--tokenskew=-5", 0}, {";--tokenskew=abc", 0}, {";--tokenskew=99999999999", INT32_MAX}};
  for (const auto& c : cases) {
    // Adds the option line to any failure message, as all values run in one test.
    SCOPED_TRACE(c.line);
    testing::Installation inst({c.line});
    testing::LoadedFilter l = inst.Load();
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.filter->config.settings.tokenskew, c.skew);
  }
}

// The value must match exactly: a longer word, upper case and a trailing space are all rejected.
// Loading fails instead of falling back to the default, so a typing error cannot quietly change
// what links are bound to.
TEST(ExpiringLinkLoading, AnUnknownBindingFailsLoading) {
  for (const char* value : {"address", "NET", "addr ", "x"}) {
    SCOPED_TRACE(value);
    testing::Installation inst({std::string(";--tokenbind=") + value});
    // A new capture for each value, so that the comparison below sees the messages of this load
    // only.
    testing::DebugCapture capture;
    testing::LoadedFilter l = inst.Load();
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"tokenbind error\n"});
    // A failed load leaves no notification flags behind.
    EXPECT_EQ(l.version.dwFlags, 0u);
  }
}

#ifndef _WIN32
// Without a usable HMAC-SHA256 the filter must not load. libcrypto finds
// none when its configuration activates only the null provider; that is
// read once per process, so the load runs in a fresh copy of this program.
constexpr const char kNoCryptoChild[] = "KESTRANO_TEST_NO_CRYPTO_CHILD";

// The test plays two parts. Run normally, it starts a copy of itself with another libcrypto
// configuration and waits; the copy finds the marker variable set, tries to load and reports
// through its exit code.
TEST(ExpiringLinkLoading, NoTokenCryptoFailsLoading) {
  if (std::getenv(kNoCryptoChild) != nullptr) {
    testing::Installation inst({";--tokenkey=k"});
    testing::DebugCapture capture;
    testing::LoadedFilter l = inst.Load();
    // Exits at once so that the code comes from here and not from GoogleTest, which uses 0 and 1.
    // Code 3 means that loading failed with exactly the expected message, 4 anything else.
    std::exit(!l.ok && capture.lines() == std::vector<std::string>{"no token crypto\n"} ? 3 : 4);
  }
  // Stays in scope until after waitpid, because the child reads the file only once it has been
  // started anew.
  testing::TempDir dir;
  std::string conf = dir.Write("null.cnf",
                               "openssl_conf = init\n[init]\nproviders = providers\n[providers]\nnull = null\n"
                               "[null]\nactivate = 1\n");
  // A fork alone would inherit the libcrypto state of this process, so the child goes on to
  // replace itself with execl.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Set in the child only, so the tests that follow in the parent keep their environment.
    setenv("OPENSSL_CONF", conf.c_str(), 1);
    // Without the marker the copy would take the parent's path and start yet another copy, without
    // end.
    setenv(kNoCryptoChild, "1", 1);
    // The filter text repeats the suite and test name and must follow any renaming; otherwise the
    // child would not run this test and could not return 3.
    execl("/proc/self/exe", "kestrano_tests", "--gtest_filter=ExpiringLinkLoading.NoTokenCryptoFailsLoading",
          static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and the flushing of output
    // buffers copied from the parent, which would otherwise print twice.
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code has a meaning only after a normal exit, so a child killed by a signal fails
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "4: loaded or another message; 5: not started";
}
#endif

}  // namespace
}  // namespace kestrano
