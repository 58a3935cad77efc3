// Scoped links through the whole filter: a token in a path segment, or in
// the token cookie, that opens every file below one folder. Every signature
// below was computed with Python (hmac, hashlib), not with the code under
// test: HMAC-SHA256(key, "scope\n" SCOPE "\n" 1715086800 "\n" BINDING), its
// first 16 bytes.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "base/bounded_text.h"
#include "fake_host.h"
#include "frame/anti_leech_filter.h"
#include "inspect/scoped_link.h"
#include "installation.h"
#include "platform/seam.h"
#include "request_builder.h"
#include "test_support.h"

namespace kestrano {
namespace {

using testing::kBlockVerdict;
using testing::kContinue;
using testing::kFinished;
using testing::kPlainVerdict;
using testing::kSuperblockVerdict;
using testing::kTestGifBody;
using testing::kTestLimitBody;
using testing::kThreadLimitVerdict;
using testing::Occurrences;

// Decide counts this text in the buffered access log, markup included, so it has to match what the
// filter writes byte for byte. It ends in "<br>", which Decide also counts on its own to find the
// number of log lines.
constexpr const char kExpiredVerdict[] = "</a> <font color=red>expired</font><br>";

// Most signatures below cover this number, so changing it means computing them again. The cases
// set their clock relative to it, so the expiry cases do not depend on the real time.
constexpr platform::CalendarTime kExpires = 1715086800;  // 2024-05-07T13:00:00Z
// The text that goes into the token; it has to stay the same number as kExpires, because the
// signature is made over these digits while the clock is set from the number.
constexpr const char kE[] = "1715086800";
// Serves two ways: with kShow1, which was not signed for it, the token is refused; with
// kShow1Later, which was, the link is still good when kE has run out. 1715086800 + 3600 =
// 1715090400.
constexpr const char kE2[] = "1715090400";  // an hour later
constexpr const char kKey[] = "Site Token Key";
// Accepted only in a case that also sets it as oldKey; with oldKey empty the same signature is
// refused.
constexpr const char kOldKey[] = "Old Token Key";

// Bound to the address that ScopeCase uses by default, so a case that gives neither addr nor bind
// is a request from the right client.
constexpr const char kShow1[] = "c3dbfd6ab82e4cdf76c39cafa6fe9d6b";       // /video/show1/ 192.0.2.7
constexpr const char kShow1Later[] = "d010ab1d62c4973313a19582e8482277";  // the same, expiring at kE2
constexpr const char kShow2[] = "73ee2bb4e42229728356b92177a094e0";       // /video/show2/ 192.0.2.7
constexpr const char kShow1None[] = "738ebfa9661527ffa5da36a4f45ee96c";   // /video/show1/, bound to nothing
constexpr const char kShow1Net[] = "e88e95acbd1e610e5dc273d43ae9c34c";    // /video/show1/ 192.0.2.0/24
constexpr const char kShow1Old[] = "3802ad8b2685f2558d358e70d63d78d3";    // /video/show1/ under kOldKey
constexpr const char kShow1Unknown[] = "94c592472c3650aca450c58f03fb1a15";  // under "Other Key"
// Signed for the root itself, so RootIsNoScope tests that the scope is turned down and not that a
// signature fails to match.
constexpr const char kRoot[] = "51a99f16ee2186557af6d07acc09f6d0";        // the scope "/"
// Signed with a real space. The same signature is valid under "/my video/" and refused under
// "/my%20video/", which shows that the scope is checked as it stands in the URL, without decoding.
constexpr const char kSpace[] = "48469c6c7b6ad6e64cb8532f86006abe";       // "/my video/"
// Expiring-link signatures (no leading word): of the URL "/video/show1/"
// and of the file "/video/show1/seg001.ts", each 192.0.2.7.
constexpr const char kShow1FileSig[] = "37a726e089c313c1dbdfcea87f78b2a6";
// Signatures of this kind cover a message without the leading "scope" line. The table puts both in
// a folder token and expects a refusal, so a link to one file cannot be turned into one for its
// folder.
constexpr const char kSegFileSig[] = "392ea650251cbbf0e8b44e44e9fbb1fb";

// Gives the path segment without slashes, such as "kt_1715086800_c3db...". The caller puts it
// right behind the scope, because the path in front of the token is the folder that was signed.
std::string Seg(const std::string& sig, const std::string& expires = kE) { return "kt_" + expires + "_" + sig; }
// Fills in the scope as given and does not encode it, so that a case can pass an encoded scope, a
// plain one or a broken escape such as "%2Fvideo%2Fshow1%2".
std::string Cookie(const std::string& scopeEncoded, const std::string& sig, const std::string& expires = kE) {
  return "kt=" + scopeEncoded + "~" + expires + "~" + sig;
}
// Built at run time, as kIn is, so both have to stand above kScopeCases: objects in one source
// file are initialized in the order of their definitions, and the table copies these strings.
const std::string kCookieShow1 = Cookie("%2Fvideo%2Fshow1%2F", kShow1);

// Decide turns each value into a set of checks. kValid and kServed share one set and differ only
// for the reader; the three refusals send the same image and are told apart by the verdict in the
// log.
enum class Expect {
  kValid,     // continue, no referer check, nothing sent or logged
  kRefused,   // finished, the image sent, superblock logged
  kExpired,   // finished, the image sent, expired logged
  kBlocked,   // a protected type: the referer check refused it (block)
  kLogged,    // blocklink off: continue, one plain line
  kServed,    // an unprotected type: continue, nothing sent or logged
};

// One request with the settings it meets. The defaults describe a good request, so a case names
// only what it changes. Designated initializers have to follow the order of these members, so a
// new member goes where existing cases still compile.
struct ScopeCase {
  const char* name;
  std::string url;
  Expect expect;
  // Left unset, it makes Decide check that the filter set no header at all, which is how the
  // cookie cases prove that their URL stays as sent.
  const char* rewritten = nullptr;  // the URL the host maps; nullptr: not set
  std::optional<std::string> cookie = std::nullopt;
  // The UnknownClient case passes nullopt: a token bound to an address has nothing to match then
  // and is refused.
  std::optional<std::string> addr = std::string("192.0.2.7");
  const char* bind = "";
  // An hour before the expiry. The expiry cases move it to the edge of the allowed clock skew:
  // kExpires + 60 is still valid, kExpires + 61 is expired.
  platform::CalendarTime now = kExpires - 3600;
  const char* oldKey = "";
  const char* key = kKey;
  const char* tokencookie = "kt";
  bool blocklink = true;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ScopeCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const ScopeCase& c, std::ostream* os) { *os << c.name; }

// Expands to "/video/show1/kt_1715086800_c3db.../". What a case appends is the path below the
// scope, so "../show2/seg001.ts" leads to /video/show2/seg001.ts once the token is taken out, and
// leaves the scope.
const std::string kIn = "/video/show1/" + Seg(kShow1) + "/";

// The names become test names, so each has to be unique and made of letters and digits. An invalid
// token has its outcome set by the file's type: .ts is refused, .jpg goes to the referer check,
// .vtt is served. An expired path token on a .ts file gets its own verdict, while an expired
// cookie is refused like a missing one.
const ScopeCase kScopeCases[] = {
    // Inside the scope, at its own level and below it.
    {.name = "FileInTheScope", .url = kIn + "seg001.ts", .expect = Expect::kValid,
     .rewritten = "/video/show1/seg001.ts"},
    {.name = "PlaylistInTheScope", .url = kIn + "index.m3u8", .expect = Expect::kValid,
     .rewritten = "/video/show1/index.m3u8"},
    {.name = "FolderBelowTheScope", .url = kIn + "720p/seg001.ts", .expect = Expect::kValid,
     .rewritten = "/video/show1/720p/seg001.ts"},
    {.name = "QueryKeptNotSigned", .url = kIn + "seg001.ts?start=3", .expect = Expect::kValid,
     .rewritten = "/video/show1/seg001.ts?start=3"},
    {.name = "ExtensionCaseKept", .url = kIn + "SEG001.TS", .expect = Expect::kValid,
     .rewritten = "/video/show1/SEG001.TS"},
    {.name = "ClimbsAndComesBack", .url = kIn + "x/../seg001.ts", .expect = Expect::kValid,
     .rewritten = "/video/show1/x/../seg001.ts"},
    {.name = "ScopeWithAnEncodedSpace", .url = "/my%20video/" + Seg(kSpace) + "/a.ts", .expect = Expect::kRefused},
    {.name = "ScopeSignedWithItsSpace", .url = "/my video/" + Seg(kSpace) + "/a.ts", .expect = Expect::kValid,
     .rewritten = "/my video/a.ts"},
    // A protected type and a type in no list are rewritten the same way.
    {.name = "ImageOfTheScopeNoRefererCheck", .url = kIn + "poster.jpg", .expect = Expect::kValid,
     .rewritten = "/video/show1/poster.jpg"},
    {.name = "UnprotectedTypeRewritten", .url = kIn + "notes.vtt", .expect = Expect::kValid,
     .rewritten = "/video/show1/notes.vtt"},

    // Out of the scope: "..", every encoded separator, the scope's name
    // as a file's prefix, the root.
    {.name = "DotDot", .url = kIn + "../show2/seg001.ts", .expect = Expect::kRefused},
    {.name = "DotDotToTheRoot", .url = kIn + "../../seg001.ts", .expect = Expect::kRefused},
    {.name = "EncodedDots", .url = kIn + "%2e%2e/show2/seg001.ts", .expect = Expect::kRefused},
    {.name = "EncodedDotsUpperCase", .url = kIn + "%2E%2E%2Fshow2%2Fseg001.ts", .expect = Expect::kRefused},
    {.name = "EncodedSlash", .url = kIn + "..%2fshow2/seg001.ts", .expect = Expect::kRefused},
    {.name = "Backslash", .url = kIn + "..\\show2\\seg001.ts", .expect = Expect::kRefused},
    {.name = "EncodedBackslash", .url = kIn + "..%5cshow2%5cseg001.ts", .expect = Expect::kRefused},
    {.name = "UnicodeEscapes", .url = kIn + "%u002e%u002e%u002fshow2/seg001.ts", .expect = Expect::kRefused},
    {.name = "FullwidthDotsAndSolidus", .url = kIn + "%uff0e%uff0e%uff0fshow2/seg001.ts", .expect = Expect::kRefused},
    {.name = "FullwidthReverseSolidus", .url = kIn + "..%uff3cshow2/seg001.ts", .expect = Expect::kRefused},
    {.name = "DotDotWithAStream", .url = kIn + "..::$DATA/show2/seg001.ts", .expect = Expect::kRefused},
    {.name = "DotDotWithTrailingDots", .url = kIn + "%2e%2e%2e./../show2/seg001.ts", .expect = Expect::kRefused},
    {.name = "SiblingFileWithTheScopesName", .url = kIn + "..%2f..%2fshow1.ts", .expect = Expect::kRefused},
    {.name = "SiblingFileBesideTheScope", .url = kIn + "../show1.ts", .expect = Expect::kRefused},
    {.name = "AtTheScopeItself", .url = kIn + ".%2e/show1/.", .expect = Expect::kServed},
    {.name = "RootIsNoScope", .url = "/" + Seg(kRoot) + "/seg001.ts", .expect = Expect::kRefused},

    // Signatures that are not this scope's.
    {.name = "OneScopesTokenOnAnother", .url = "/video/show2/" + Seg(kShow1) + "/seg001.ts",
     .expect = Expect::kRefused},
    {.name = "TokenMovedUpAFolder", .url = "/video/" + Seg(kShow1) + "/show1/seg001.ts", .expect = Expect::kRefused},
    {.name = "FilesSignatureOfTheFolder", .url = "/video/show1/" + Seg(kShow1FileSig) + "/seg001.ts",
     .expect = Expect::kRefused},
    {.name = "FilesSignatureOfTheFile", .url = "/video/show1/" + Seg(kSegFileSig) + "/seg001.ts",
     .expect = Expect::kRefused},
    {.name = "UnknownKey", .url = "/video/show1/" + Seg(kShow1Unknown) + "/seg001.ts", .expect = Expect::kRefused},
    {.name = "OtherExpiryThanSigned", .url = "/video/show1/" + Seg(kShow1, kE2) + "/seg001.ts",
     .expect = Expect::kRefused},
    {.name = "RightmostTokenDecides", .url = kIn + Seg(kShow2) + "/seg001.ts", .expect = Expect::kRefused},
    {.name = "UpperCaseHexIsNoToken", .url = "/video/show1/" + Seg("C3DBFD6AB82E4CDF76C39CAFA6FE9D6B") + "/seg001.ts",
     .expect = Expect::kRefused},
    {.name = "InvalidOnAProtectedTypeIsAFolder", .url = "/video/show2/" + Seg(kShow1) + "/poster.jpg",
     .expect = Expect::kBlocked},
    {.name = "InvalidOnAnUnprotectedTypeIsAFolder", .url = "/video/show2/" + Seg(kShow1) + "/notes.vtt",
     .expect = Expect::kServed},
    {.name = "InvalidOnlyLoggedWithoutBlocklink", .url = kIn + "../show2/seg001.ts", .expect = Expect::kLogged,
     .blocklink = false},
    {.name = "TokenKeyNotSetNoScopedLinks", .url = kIn + "seg001.ts", .expect = Expect::kRefused, .key = ""},

    // The expiry.
    {.name = "AtTheEndOfTheSkew", .url = kIn + "seg001.ts", .expect = Expect::kValid,
     .rewritten = "/video/show1/seg001.ts", .now = kExpires + 60},
    {.name = "Expired", .url = kIn + "seg001.ts", .expect = Expect::kExpired, .now = kExpires + 61},
    {.name = "ExpiredOnAProtectedTypeIsAFolder", .url = kIn + "poster.jpg", .expect = Expect::kBlocked,
     .now = kExpires + 61},

    // The client.
    {.name = "AnotherClient", .url = kIn + "seg001.ts", .expect = Expect::kRefused, .addr = "192.0.2.8"},
    {.name = "UnknownClient", .url = kIn + "seg001.ts", .expect = Expect::kRefused, .addr = std::nullopt},
    {.name = "BoundToNothing", .url = "/video/show1/" + Seg(kShow1None) + "/seg001.ts", .expect = Expect::kValid,
     .rewritten = "/video/show1/seg001.ts", .addr = "198.51.100.4", .bind = "none"},
    {.name = "BoundToTheNetwork", .url = "/video/show1/" + Seg(kShow1Net) + "/seg001.ts", .expect = Expect::kValid,
     .rewritten = "/video/show1/seg001.ts", .addr = "192.0.2.99", .bind = "net"},
    {.name = "AnotherNetwork", .url = "/video/show1/" + Seg(kShow1Net) + "/seg001.ts", .expect = Expect::kRefused,
     .addr = "192.0.3.7", .bind = "net"},

    // Key rotation.
    {.name = "OldKeyWhileRotating", .url = "/video/show1/" + Seg(kShow1Old) + "/seg001.ts",
     .expect = Expect::kValid, .rewritten = "/video/show1/seg001.ts", .oldKey = kOldKey},
    {.name = "NewKeyWhileRotating", .url = kIn + "seg001.ts", .expect = Expect::kValid,
     .rewritten = "/video/show1/seg001.ts", .oldKey = kOldKey},
    {.name = "OldKeyAfterRotation", .url = "/video/show1/" + Seg(kShow1Old) + "/seg001.ts",
     .expect = Expect::kRefused},
    {.name = "OldKeyExpired", .url = "/video/show1/" + Seg(kShow1Old) + "/seg001.ts", .expect = Expect::kExpired,
     .now = kExpires + 61, .oldKey = kOldKey},

    // The cookie form: the request URL stays as sent.
    {.name = "CookieInside", .url = "/video/show1/seg001.ts", .expect = Expect::kValid, .cookie = kCookieShow1},
    {.name = "CookieBelow", .url = "/video/show1/720p/seg001.ts", .expect = Expect::kValid, .cookie = kCookieShow1},
    {.name = "CookieScopeNotEncoded", .url = "/video/show1/seg001.ts", .expect = Expect::kValid,
     .cookie = Cookie("/video/show1/", kShow1)},
    {.name = "CookieAmongOthers", .url = "/video/show1/seg001.ts", .expect = Expect::kValid,
     .cookie = "lang=en; " + Cookie("%2Fvideo%2Fshow2%2F", kShow2) + "; " + kCookieShow1 + "; x=1"},
    {.name = "CookieOutside", .url = "/video/show2/seg001.ts", .expect = Expect::kRefused, .cookie = kCookieShow1},
    {.name = "CookieDotDot", .url = "/video/show1/../show2/seg001.ts", .expect = Expect::kRefused,
     .cookie = kCookieShow1},
    {.name = "CookieEncodedSeparators", .url = "/video/show1/%2e%2e%5cshow2%2fseg001.ts", .expect = Expect::kRefused,
     .cookie = kCookieShow1},
    {.name = "CookieSiblingFile", .url = "/video/show1.ts", .expect = Expect::kRefused, .cookie = kCookieShow1},
    {.name = "CookieOfAnotherScope", .url = "/video/show2/seg001.ts", .expect = Expect::kRefused,
     .cookie = Cookie("%2Fvideo%2Fshow2%2F", kShow1)},
    {.name = "CookieWithAFilesSignature", .url = "/video/show1/seg001.ts", .expect = Expect::kRefused,
     .cookie = Cookie("%2Fvideo%2Fshow1%2F", kShow1FileSig)},
    {.name = "CookieExpired", .url = "/video/show1/seg001.ts", .expect = Expect::kRefused, .cookie = kCookieShow1,
     .now = kExpires + 61},
    {.name = "CookieAnotherClient", .url = "/video/show1/seg001.ts", .expect = Expect::kRefused,
     .cookie = kCookieShow1, .addr = "192.0.2.8"},
    {.name = "CookieOldKeyWhileRotating", .url = "/video/show1/seg001.ts", .expect = Expect::kValid,
     .cookie = Cookie("%2Fvideo%2Fshow1%2F", kShow1Old), .oldKey = kOldKey},
    {.name = "CookieOldKeyAfterRotation", .url = "/video/show1/seg001.ts", .expect = Expect::kRefused,
     .cookie = Cookie("%2Fvideo%2Fshow1%2F", kShow1Old)},
    {.name = "CookieOfAnotherName", .url = "/video/show1/seg001.ts", .expect = Expect::kRefused,
     .cookie = "xkt" + kCookieShow1.substr(2)},
    {.name = "CookieFormOff", .url = "/video/show1/seg001.ts", .expect = Expect::kRefused, .cookie = kCookieShow1,
     .tokencookie = ""},
    {.name = "CookieBadEscape", .url = "/video/show1/seg001.ts", .expect = Expect::kRefused,
     .cookie = Cookie("%2Fvideo%2Fshow1%2", kShow1)},
    // Beside a path token, the path's token decides.
    {.name = "ValidPathTokenBesideAForeignCookie", .url = kIn + "seg001.ts", .expect = Expect::kValid,
     .rewritten = "/video/show1/seg001.ts", .cookie = Cookie("%2Fvideo%2Fshow2%2F", kShow2)},
    {.name = "InvalidPathTokenBesideAValidCookie", .url = "/video/show1/" + Seg(kShow2) + "/seg001.ts",
     .expect = Expect::kRefused, .cookie = kCookieShow1},
    {.name = "ExpiredPathTokenBesideAValidCookie", .url = kIn + "seg001.ts", .expect = Expect::kExpired,
     .cookie = Cookie("%2Fvideo%2Fshow1%2F", kShow1Later, kE2), .now = kExpires + 61},
    {.name = "CookieValidLater", .url = "/video/show1/seg001.ts", .expect = Expect::kValid,
     .cookie = Cookie("%2Fvideo%2Fshow1%2F", kShow1Later, kE2), .now = kExpires + 61},
};

// GoogleTest builds a new fixture for each case, so the filter, its log and the host's records
// start empty and the counts in Decide are those of one request.
class ScopedLinkTest : public ::testing::TestWithParam<ScopeCase> {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so a missing crypto library shows up
    // once per test as itself and not as a wrong verdict.
    ASSERT_TRUE(platform::LoadTokenCrypto());
    filter = testing::MakeTestFilter();
    Settings& s = filter->config.settings;
    s.superblock = true;
    // These types need a valid token. The table's .jpg and .vtt files are left out of the list, so
    // that an invalid token on them takes the other two ways through the filter.
    s.superprotecttype.Set("|.ts|.m3u8|");
    // The refusals are told apart by their log lines, so logging has to be on.
    s.canlog = true;
  }
  void Decide(bool prepared);
  std::unique_ptr<AntiLeechFilter> filter;
  testing::FakeHost host;
};

// Each case twice: with the keys as texts, and with them made ready for
// HMAC as loading makes them, which the check then uses instead.
TEST_P(ScopedLinkTest, Decides) { Decide(false); }
// Runs the same table, so a case that fails only here points to the prepared keys and not to the
// rule it tests.
TEST_P(ScopedLinkTest, DecidesWithTheKeysPreparedAtLoad) { Decide(true); }

// Applies the case's settings, sends one request through the host and compares the status, the
// mapped URL, what was sent and what was logged.
void ScopedLinkTest::Decide(bool prepared) {
  const ScopeCase& c = GetParam();
  Settings& s = filter->config.settings;
  ASSERT_TRUE(testing::SetLinkKeys(filter.get(), c.key, c.oldKey, c.bind, prepared));
  ASSERT_TRUE(CopyText(s.tokencookie, c.tokencookie));
  s.blocklink = c.blocklink;
  // Has to come before Preproc, which judges the token's expiry by this clock.
  platform::SetClock(c.now, 0);
  // The referer is a foreign site, one that the referer check refuses. So poster.jpg going through
  // with a valid token shows that the check was skipped, and its refusal with an invalid one shows
  // that it ran.
  testing::FakeRequest r = testing::Req(
      {{"url", c.url}, {"referer", "http://other.test/page.html"}, {"Cookie", c.cookie}});
  r.remoteAddr = c.addr;
  DWORD status = host.Preproc(r);
  const std::string log(filter->accessLog.Buffered());
  switch (c.expect) {
    case Expect::kValid:
    case Expect::kServed:
      EXPECT_EQ(status, kContinue);
      if (c.rewritten != nullptr) {
        EXPECT_EQ(host.mappedUrl, std::string(c.rewritten));
      } else {
        EXPECT_TRUE(host.setHeaders.empty());
      }
      // Counts reads of the header, not outcomes: a check that ran and happened to pass would fail
      // here too.
      EXPECT_EQ(host.FetchCount("Referer:"), 0) << "no referer check";
      EXPECT_TRUE(host.writes.empty());
      EXPECT_EQ(log, "");
      break;
    case Expect::kRefused:
    case Expect::kExpired:
    case Expect::kBlocked:
      EXPECT_EQ(status, kFinished);
      EXPECT_TRUE(host.setHeaders.empty());
      EXPECT_EQ(host.sent, std::string(kImageHead) + kTestGifBody);
      // Picks the verdict text for the expected refusal and wants it exactly once.
      EXPECT_EQ(Occurrences(log, c.expect == Expect::kExpired   ? kExpiredVerdict
                                 : c.expect == Expect::kBlocked ? kBlockVerdict
                                                                : kSuperblockVerdict),
                1u)
          << log;
      // One "<br>" means one log line, so a request that was refused for two reasons in turn would
      // fail here.
      EXPECT_EQ(Occurrences(log, "<br>"), 1u) << log;
      break;
    case Expect::kLogged:
      EXPECT_EQ(status, kContinue);
      // With blocklink off the request goes on, but its invalid token is not taken out of the URL.
      EXPECT_TRUE(host.setHeaders.empty());
      EXPECT_EQ(Occurrences(log, kPlainVerdict), 1u) << log;
      break;
  }
}

// The generator names each test after its case, giving names such as
// Scopes/ScopedLinkTest.Decides/DotDot, which can be used in a filter.
INSTANTIATE_TEST_SUITE_P(Scopes, ScopedLinkTest, ::testing::ValuesIn(kScopeCases),
                         [](const ::testing::TestParamInfo<ScopeCase>& p) { return std::string(p.param.name); });

// The limiter still counts a request with a valid scoped link, and by the
// file it opens: two tokens for one file are one download.
TEST(ScopedLinkLimiterTest, CountsTheFileWhateverTheToken) {
  ASSERT_TRUE(platform::LoadTokenCrypto());
  std::unique_ptr<AntiLeechFilter> filter = testing::MakeTestFilter();
  Settings& s = filter->config.settings;
  s.superblock = true;
  s.superprotecttype.Set("|.ts|");
  s.threadblock = true;
  // The type is in both lists: the first makes the token necessary, this one makes the limiter
  // count the download.
  s.threadprotecttype.Set("|.ts|");
  CopyText(s.tokenkey, kKey);
  s.canlog = true;
  s.blocklink = true;
  // Both tokens are still good at this time, so the refusal below can come only from the limiter.
  platform::SetClock(kExpires - 3600, 0);
  testing::FakeHost host;
  // The last argument numbers the connection. Connection 1 now holds the client's one download of
  // /video/show1/seg001.ts until EndOfRequest(1).
  EXPECT_EQ(host.Preproc(testing::Req({{"url", kIn + "seg001.ts"}}), 1), kContinue);
  EXPECT_EQ(host.mappedUrl, std::string("/video/show1/seg001.ts"));
  // The URL as sent differs from the first one in expiry and signature. Counting by that text
  // would see a new download and let it through.
  EXPECT_EQ(host.Preproc(testing::Req({{"url", "/video/show1/" + Seg(kShow1Later, kE2) + "/seg001.ts"}}), 2),
            kFinished);
  EXPECT_EQ(host.sent, std::string(kLimitHead) + kTestLimitBody);
  // Gives the slot back. The URL refused a moment ago then goes through on connection 3, so the
  // refusal came from the count and not from the token.
  EXPECT_EQ(host.EndOfRequest(1), kContinue);
  EXPECT_EQ(host.Preproc(testing::Req({{"url", "/video/show1/" + Seg(kShow1Later, kE2) + "/seg001.ts"}}), 3),
            kContinue);
  const std::string log(filter->accessLog.Buffered());
  EXPECT_EQ(Occurrences(log, kThreadLimitVerdict), 1u) << log;
}

// The scope test on the mapped forms alone, where the filter's table cannot
// reach: the scope itself and the trailing separators of either side.
TEST(PathInScopeTest, StrictlyBelowTheMappedScope) {
  // Both sides are given unmapped. "/video/../show1/" maps to "/show1/", so "/show1/a.ts" is
  // inside, while "/video/../" maps to the root, which holds nothing. "/video/show1%2f..%2fa.ts"
  // maps to "/video/a.ts" and is outside. "/video/show10/a.ts" shows that a match has to end at a
  // separator.
  struct Case {
    const char* scope;
    const char* path;
    bool inside;
  } cases[] = {
      {"/video/show1/", "/video/show1/a.ts", true},
      {"/video/show1/", "/video/show1/", false},
      {"/video/show1/", "/video/show1", false},
      {"/video/show1/", "/video/show1//", false},
      {"/video/show1/", "/video/show1/./", false},
      {"/video/show1/", "/video/show10/a.ts", false},
      {"/video/show1/", "/video/show1.ts", false},
      {"/video/show1/", "/video/show1%2fa.ts", true},
      {"/video/show1/", "/video/show1%2f..%2fa.ts", false},
      {"/video/../show1/", "/show1/a.ts", true},
      {"/video/../", "/x/a.ts", false},
      {"/", "/a.ts", false},
      {"//", "/a.ts", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathInScope(c.scope, std::strlen(c.scope), c.path, std::strlen(c.path)), c.inside)
        << c.scope << " " << c.path;
  }
}

// The option: a cookie name is loaded as written; text that no browser sends
// as a name fails loading, as an unknown binding does.
TEST(ScopedLinkLoading, TheTokenCookieIsACookieName) {
  // Between them the names use the punctuation that HTTP allows in a token, "%" and "~" included,
  // although those two also have a meaning in the cookie's value.
  for (const char* name : {"kt", "kt_scope", "KT-1.x!#$%&'*+^`|~"}) {
    SCOPED_TRACE(name);
    testing::Installation inst({std::string(";--tokencookie=") + name});
    testing::LoadedFilter l = inst.Load();
    // Has to be fatal, because the next line reads through the loaded filter.
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(std::string(l.filter->config.settings.tokencookie), name);
  }
  // Sets a key but no cookie name, so links are configured while the cookie form keeps its
  // default. The empty name is what CookieFormOff uses to turn that form off.
  testing::Installation off({";--tokenkey=k"});
  testing::LoadedFilter l = off.Load();
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(std::string(l.filter->config.settings.tokencookie), "") << "off by default";
  // Each has a character outside an HTTP token: a space, "=", ";", "/", a quote, and a byte above
  // ASCII.
  for (const char* name : {"kt scope", "kt=1", "kt;", "a/b", "\"kt\"", "k\xe9"}) {
    SCOPED_TRACE(name);
    testing::Installation inst({std::string(";--tokencookie=") + name});
    // Has to exist before Load, since the message is written while loading.
    testing::DebugCapture capture;
    testing::LoadedFilter bad = inst.Load();
    EXPECT_FALSE(bad.ok);
    // Compares the whole list, so a second message, or one that repeats the bad value, would fail
    // too.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"tokencookie error\n"});
  }
}

}  // namespace
}  // namespace kestrano
