// What today's browsers and hotlinkers send, through the whole filter: the
// secure port, Fetch Metadata for pages that withhold their Referer, URLs
// spelled so that the server maps them to a protected file, the limiter's
// key for such spellings, and referer hosts written with a user name, an
// IPv6 literal or a trailing dot.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include "base/bounded_text.h"
#include "config/option_file.h"
#include "fake_host.h"
#include "frame/anti_leech_filter.h"

#include "inspect/url_map.h"
#include "platform/seam.h"
#include "request_builder.h"
#include "support/access_log_peer.h"
#include "test_support.h"

namespace kestrano {
namespace {

using testing::AccessLogPeer;
using testing::FakeHost;
using testing::ListOf;
using testing::FakeRequest;
using testing::kBlockVerdict;
using testing::kContinue;
using testing::kFinished;
using testing::kPlainVerdict;
using testing::kTestGifBody;
using testing::kThreadLimitVerdict;

// Leaving out `referer` passes nullopt, meaning a request without the header, which is the case
// where Fetch Metadata gets a say.
FakeRequest Request(const std::string& url, std::optional<std::string> referer = std::nullopt) {
  return testing::Req({{"url", url}, {"referer", std::move(referer)}});
}

// Returns a copy of the log text gathered in memory. MakeTestFilter opens no log file, so the
// tests can read their lines here.
std::string Buffered(AntiLeechFilter& filter) { return std::string(filter.accessLog.Buffered()); }

// What a refused client receives: the image head followed by the body that MakeTestFilter prepared
// as the block response.
const std::string kBlockBytes = std::string(kImageHead) + kTestGifBody;

// ---------------------------------------------------------------- the port

TEST(SecurePort, RegisteredOnlyWhenTheOptionIsOn) {
  // The two expected masks differ in their lowest bit alone, so the test also shows that the
  // option leaves the other notifications as they are.
  for (bool on : {false, true}) {
    auto filter = testing::MakeTestFilter();
    filter->config.settings.secureport = on;
    HTTP_FILTER_VERSION version{};
    filter->RegisterFilter(&version);
    EXPECT_EQ(version.dwFlags, on ? 0x85083u : 0x85082u) << on;
  }
}

TEST(SecurePort, OptionLineSetsIt) {
  Settings s;
  ApplyDefaults(&s);
  EXPECT_FALSE(s.secureport);
  EXPECT_FALSE(s.fetchmetadata);
  const char text[] = ";--secureport=true\n;--fetchmetadata=true\n";
  // The size leaves out the literal's closing NUL, which is not part of the option text. Both
  // switches were checked to be off first, so a true below can come from these lines alone.
  ApplyOptionText(&s, text, sizeof text - 1);
  EXPECT_TRUE(s.secureport);
  EXPECT_TRUE(s.fetchmetadata);
}

// ---------------------------------------------------------------- Fetch Metadata

enum class Outcome { kPass, kBlock, kLogged };

// One request and the settings it meets. kPass means served with nothing logged, kBlock means
// refused with the block image and a block verdict, and kLogged means served but with a line in
// the log.
struct FetchSiteCase {
  const char* name;
  std::optional<std::string> fetchSite;  // absent: no Sec-Fetch-Site header
  std::optional<std::string> referer;
  bool fetchmetadata;
  bool breferer;
  bool blocklink;
  const char* freesite;
  Outcome expect;
};

// The rows go from the option being off, through the header values without a Referer, to requests
// that have one. To add a row, keep its name unique and made of letters and digits, because it
// becomes part of a test name.
const FetchSiteCase kFetchSiteCases[] = {
    // Off: the header changes nothing.
    {"OffCrossSitePasses", "cross-site", std::nullopt, false, false, true, "", Outcome::kPass},
    {"OffBrefererStillRefusesSameOrigin", "same-origin", std::nullopt, false, true, true, "", Outcome::kBlock},
    // On, without a Referer: cross-site is a hotlink whatever breferer and
    // referer(c_null) say.
    {"CrossSiteRefused", "cross-site", std::nullopt, true, false, true, "", Outcome::kBlock},
    {"CrossSiteRefusedWithBreferer", "cross-site", std::nullopt, true, true, true, "", Outcome::kBlock},
    {"CrossSiteRefusedDespiteNullFreed", "cross-site", std::nullopt, true, true, true, "|referer(c_null)|",
     Outcome::kBlock},
    {"CrossSiteUpperCaseRefused", "Cross-Site", std::nullopt, true, false, true, "", Outcome::kBlock},
    {"CrossSiteOnlyLoggedWithoutBlocklink", "cross-site", std::nullopt, true, false, false, "", Outcome::kLogged},
    // The site itself, a sibling, or the visitor: they pass even with breferer.
    {"SameOriginPassesWithBreferer", "same-origin", std::nullopt, true, true, true, "", Outcome::kPass},
    {"SameSitePassesWithBreferer", "same-site", std::nullopt, true, true, true, "", Outcome::kPass},
    {"NonePassesWithBreferer", "none", std::nullopt, true, true, true, "", Outcome::kPass},
    // Absent or another value: as without the option.
    {"AbsentPasses", std::nullopt, std::nullopt, true, false, true, "", Outcome::kPass},
    {"AbsentWithBrefererRefused", std::nullopt, std::nullopt, true, true, true, "", Outcome::kBlock},
    {"OtherValueWithBrefererRefused", "cross-origin", std::nullopt, true, true, true, "", Outcome::kBlock},
    {"OtherValueWithNullFreedPasses", "bogus", std::nullopt, true, true, true, "|referer(c_null)|", Outcome::kPass},
    {"TooLongValueCountsAsNone", std::string(40, 'x'), std::nullopt, true, false, true, "", Outcome::kPass},
    // A Referer decides as it always did.
    {"RefererOwnSiteWinsOverCrossSite", "cross-site", "http://site.test/page.html", true, false, true, "",
     Outcome::kPass},
    {"RefererForeignWinsOverSameOrigin", "same-origin", "http://other.test/", true, false, true, "",
     Outcome::kBlock},
};

// googletest finds this by its name and argument types and prints the case's name in a failure, in
// place of the raw bytes of the struct.
void PrintTo(const FetchSiteCase& c, std::ostream* os) { *os << c.name; }

class FetchSiteTest : public ::testing::TestWithParam<FetchSiteCase> {};

// Runs one row through the whole filter and checks the status, the bytes sent and the log
// together. Checking the log as well separates kLogged from kPass, since both continue and send
// nothing.
TEST_P(FetchSiteTest, DecidesARequestWithoutAReferer) {
  const FetchSiteCase& c = GetParam();
  auto filter = testing::MakeTestFilter();
  Settings& s = filter->config.settings;
  s.fetchmetadata = c.fetchmetadata;
  s.breferer = c.breferer;
  s.blocklink = c.blocklink;
  // Logging is on for every row, so an empty log in a kPass row means that the request was not
  // held to be a hotlink, not that logging was off.
  s.canlog = true;
  s.freesite.Set(c.freesite);
  FakeHost host;
  FakeRequest r = Request("/img/a.jpg", c.referer);
  // The key carries the colon, as the filter names the header when it asks the host for it. A row
  // with nullopt adds no entry, which differs from a header with an empty value.
  if (c.fetchSite) r.otherHeaders["Sec-Fetch-Site:"] = *c.fetchSite;
  DWORD status = host.Preproc(r);
  std::string log = Buffered(*filter);
  switch (c.expect) {
    case Outcome::kPass:
      EXPECT_EQ(status, kContinue);
      EXPECT_EQ(host.sent, "");
      EXPECT_EQ(log, "");
      break;
    case Outcome::kBlock:
      EXPECT_EQ(status, kFinished);
      EXPECT_EQ(host.sent, kBlockBytes);
      EXPECT_NE(log.find(kBlockVerdict), std::string::npos) << log;
      break;
    case Outcome::kLogged:
      EXPECT_EQ(status, kContinue);
      EXPECT_EQ(host.sent, "");
      EXPECT_NE(log.find(kPlainVerdict), std::string::npos) << log;
      break;
  }
  // The header is asked for just when the option is on and no Referer came. The filter offers 32
  // bytes for the value, so the 40 x's of TooLongValueCountsAsNone do not fit and that request is
  // treated as if it had no such header.
  if (c.fetchmetadata && !c.referer) {
    EXPECT_EQ(host.LastFetchSize("Sec-Fetch-Site:"), 32u);
  } else {
    // Zero fetches show that a Referer settles the matter before the header is looked at, and that
    // the option costs nothing while it is off.
    EXPECT_EQ(host.FetchCount("Sec-Fetch-Site:"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FetchSiteTest, ::testing::ValuesIn(kFetchSiteCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(FetchSite, TheLogShowsTheHeaderAsTheReferer) {
  // Set before the filter is made, because MakeTestFilter takes the last write and the day start
  // from the clock. The final 5 is the milliseconds, seen as ".005" in the expected line.
  testing::SetLocalClock(2024, 5, 7, 10, 0, 0, 5);
  auto filter = testing::MakeTestFilter();
  filter->config.settings.fetchmetadata = true;
  filter->config.settings.blocklink = true;
  filter->config.settings.canlog = true;
  AccessLogPeer::SetLastWrite(filter->accessLog, platform::CalendarNow());
  FakeHost host;
  FakeRequest r = Request("/img/a.jpg");
  r.otherHeaders["Sec-Fetch-Site:"] = "cross-site";
  ASSERT_EQ(host.Preproc(r), kFinished);
  // The whole line is compared, so this pins its layout too. Where a referer would stand, the
  // header's name and value are shown, and the link leads to "#" because there is no page to open.
  EXPECT_EQ(Buffered(*filter),
            "10:00:00.005 192.0.2.7 <a href=\"http://site.test/img/a.jpg\" target=\"_blank\">"
            "http://site.test/img/a.jpg</a> <a href=\"#\" target=\"_blank\">Sec-Fetch-Site: cross-site" +
                std::string(kBlockVerdict));
  platform::UseSystemClock();
}

// ---------------------------------------------------------------- the mapped form

struct MapCase {
  const char* in;
  const char* mapped;
};

// Pins the order of the steps through their results: escapes are decoded once, backslashes become
// slashes, dot segments and doubled slashes collapse, and a stream name or trailing dots and
// spaces fall away. For "/files/x/../large.bin" the ".." removes "x"; in "/../../large.bin" there
// is nothing left to remove, so the path stays at the root.
TEST(MapUrlPath, MapsAsTheServerDoesBeforeOpeningTheFile) {
  const MapCase cases[] = {
      {"/img/a.jpg", "/img/a.jpg"},
      {"/img/a.%6Apg", "/img/a.jpg"},
      {"/img/a%2Ejpg", "/img/a.jpg"},
      {"/img/a.jpg.", "/img/a.jpg"},
      {"/img/a.jpg%20", "/img/a.jpg"},
      {"/img/a.jpg. . ", "/img/a.jpg"},
      {"/img/a.jpg::$DATA", "/img/a.jpg"},
      {"/img/a.jpg:stream", "/img/a.jpg"},
      {"/img/a.jp%u0067", "/img/a.jpg"},
      {"/img/a.%uFF4Apg", "/img/a.jpg"},  // fullwidth j
      {"/img\\a.jpg", "/img/a.jpg"},
      {"/img%5Ca.jpg", "/img/a.jpg"},
      {"/files/./large.bin", "/files/large.bin"},
      {"/files//large.bin", "/files/large.bin"},
      {"/files/x/../large.bin", "/files/large.bin"},
      {"/../../large.bin", "/large.bin"},
      {"/files/large.%62in", "/files/large.bin"},
      {"/Files/Large.BIN", "/Files/Large.BIN"},     // the case stays as sent
      {"/img/a%252Ejpg", "/img/a%2Ejpg"},           // decoded once
      {"/img/a%00.jpg", "/img/a%00.jpg"},           // no NUL is made
      {"/img/a%zz.jpg", "/img/a%zz.jpg"},           // malformed stays
      {"/img/caf%u00e9.jpg", "/img/caf\xC3\xA9.jpg"},  // other code points as UTF-8
  };
  for (const MapCase& c : cases) {
    char out[256];
    size_t length = 0;
    ASSERT_TRUE(MapUrlPath(c.in, std::strlen(c.in), out, sizeof out, &length)) << c.in;
    // Built from the returned length, so a length that disagrees with the bytes written fails the
    // comparison.
    EXPECT_EQ(std::string(out, length), c.mapped) << c.in;
  }
  // The ten characters of the path cannot fit in eight bytes. `length` starts at 99 so that the 0
  // checked below must have been written by the failing call.
  char small[8];
  size_t length = 99;
  EXPECT_FALSE(MapUrlPath("/img/a.jpg", 10, small, sizeof small, &length));
  EXPECT_EQ(length, 0u);
}

// A short name keeps three letters of the extension, so ".JPE" may stand for ".jpeg". The token
// found is the list's own lower-case spelling with its closing bar, ".jpeg|". The refusals each
// break one condition: a longer type in the list, a tilde followed by digits, and three letters in
// the extension.
TEST(ShortNameType, ATruncatedExtensionNamesTheLongerType) {
  char token[32];
  EXPECT_TRUE(ShortNameType("/img/PHOTOG~1.JPE", 17, ListOf<TypeList>("|.gif|.jpeg|"), token, sizeof token));
  EXPECT_STREQ(token, ".jpeg|");
  EXPECT_FALSE(ShortNameType("/img/PHOTOG~1.JPE", 17, ListOf<TypeList>("|.jpe|"), token, sizeof token));  // not longer
  EXPECT_FALSE(ShortNameType("/img/PHOTOGRA.JPE", 17, ListOf<TypeList>("|.jpeg|"), token, sizeof token));  // no ~digits
  EXPECT_FALSE(ShortNameType("/img/PHOTOG~.JPE", 16, ListOf<TypeList>("|.jpeg|"), token, sizeof token));   // no digits
  EXPECT_FALSE(ShortNameType("/img/PHOTOG~1.JP", 16, ListOf<TypeList>("|.jpeg|"), token, sizeof token));   // two letters
}

struct DisguiseCase {
  const char* url;
  bool refused;  // with a foreign Referer
};

// Sends each spelling twice to one filter, first with a foreign Referer and then with the site's
// own. The second pass shows that a disguised spelling is not refused for its form, but for where
// the request came from.
TEST(DisguisedUrls, EachSpellingOfAProtectedFileIsRefused) {
  const DisguiseCase cases[] = {
      {"/img/a.jpg", true},
      {"/img/a.%6Apg", true},
      {"/img/a%2Ejpg", true},
      {"/img/a.jpg.", true},
      {"/img/a.jpg%20", true},
      {"/img/a.jpg::$DATA", true},
      {"/img/a.jp%u0067", true},
      {"/img/a.jp%uFF47", true},
      {"/img/PHOTOG~1.JPE", true},
      {"/img/a.html", false},
      {"/img/a.%68tml", false},        // a spelling of an unprotected type
      {"/img/a.jpgx", false},
      {"/img/PHOTOG~1.HTM", false},
  };
  for (const DisguiseCase& c : cases) {
    SCOPED_TRACE(c.url);
    auto filter = testing::MakeTestFilter();
    // Both types are needed: the .jpg spellings match the first, while "PHOTOG~1.JPE" is refused
    // through the longer ".jpeg".
    filter->config.settings.protecttype.Set("|.jpg|.jpeg|");
    filter->config.settings.blocklink = true;
    filter->config.settings.canlog = true;
    FakeHost host;
    DWORD status = host.Preproc(Request(c.url, "http://other.test/"));
    EXPECT_EQ(status, c.refused ? kFinished : kContinue);
    EXPECT_EQ(host.sent, c.refused ? kBlockBytes : "");
    // The log shows the URL as it was sent.
    if (c.refused) {
      // The leading ">" ties the search to the link's visible text, since the address inside href
      // follows a quotation mark. "/img/a.%6Apg" must therefore appear there undecoded.
      EXPECT_NE(Buffered(*filter).find(std::string(">http://site.test") + c.url), std::string::npos);
    }
    // From the site's own pages every spelling is served.
    FakeHost own;
    EXPECT_EQ(own.Preproc(Request(c.url, "http://site.test/")), kContinue);
    EXPECT_EQ(own.sent, "");
  }
}

// "%70" decodes to "p", so the mapped path ends in ".pdf" and falls under the super-protected
// types. The request comes from the site's own page and is still refused, because a Referer does
// not replace the token that the URL lacks.
TEST(DisguisedUrls, ASuperProtectedSpellingHasNoValidToken) {
  auto filter = testing::MakeTestFilter();
  Settings& s = filter->config.settings;
  s.superblock = true;
  s.superprotecttype.Set("|.pdf|");
  CopyText(s.superkey, "key");
  s.blocklink = true;
  s.canlog = true;
  FakeHost host;
  EXPECT_EQ(host.Preproc(Request("/d/a.%70df", "http://site.test/")), kFinished);
  // Holds when the host was given no mapped URL or the very one that was sent: a refused request
  // must not be pointed at another path.
  EXPECT_FALSE(host.mappedUrl.has_value() && *host.mappedUrl != "/d/a.%70df");
  EXPECT_NE(Buffered(*filter).find(testing::kSuperblockVerdict), std::string::npos);
}

TEST(DisguisedUrls, AgreeingFormsAreHandledAsBefore) {
  // The form as sent is in a list: the mapped form is not consulted, so a
  // request that was served (.html) or refused (.jpg) stays so.
  auto filter = testing::MakeTestFilter();
  filter->config.settings.blocklink = true;
  FakeHost host;
  // No type list is set here, so the defaults decide. This row shows that case is ignored; the
  // next two show that the type comes from the path, whatever the query ends in.
  EXPECT_EQ(host.Preproc(Request("/img/a.JPG", "http://other.test/")), kFinished);
  EXPECT_EQ(host.Preproc(Request("/img/a.jpg?x.html", "http://other.test/")), kFinished);
  EXPECT_EQ(host.Preproc(Request("/img/a.html?x.jpg", "http://other.test/")), kContinue);
}

// ---------------------------------------------------------------- the limiter's key

TEST(LimiterKey, SpellingsOfOneFileAreOneDownload) {
  // The first entry repeats the plain URL as a baseline: if it fails, the limiter itself is at
  // fault and not the mapping of a spelling.
  for (const char* second : {"/files/large.bin", "/files/./large.bin", "/files//large.bin", "/files/large.%62in",
                             "/files/x/../large.bin", "/files/large.BIN", "/files\\large.bin"}) {
    SCOPED_TRACE(second);
    auto filter = testing::MakeTestFilter();
    Settings& s = filter->config.settings;
    s.threadblock = true;
    s.threadprotecttype.Set("|.bin|");
    s.canlog = true;
    FakeHost host;
    ASSERT_EQ(host.Preproc(Request("/files/large.bin"), 1), kContinue);
    // Refused while request 1 still runs, which can happen only if both spellings count towards
    // the same file.
    EXPECT_EQ(host.Preproc(Request(second), 2), kFinished);
    EXPECT_NE(Buffered(*filter).find(kThreadLimitVerdict), std::string::npos);
    host.EndOfRequest(1);
    // The same spelling passes once request 1 has ended, so the refusal above was due to the
    // running download and not to the way the URL was written.
    EXPECT_EQ(host.Preproc(Request(second), 3), kContinue);
  }
}

// The file system opens every case of a name as one file: the key folds it.
TEST(LimiterKey, TheCaseOfTheNameIsOneFile) {
  auto filter = testing::MakeTestFilter();
  filter->config.settings.threadblock = true;
  filter->config.settings.threadprotecttype.Set("|.bin|");
  FakeHost host;
  ASSERT_EQ(host.Preproc(Request("/files/large.bin"), 1), kContinue);
  // Beyond case, the key also ignores a closing slash, whether plain or as "%2f", and a stream
  // name: "/files/large.bin:.jpg" ends in .jpg but still counts as large.bin.
  for (const char* spelling : {"/Files/Large.bin", "/FILES/LARGE.BIN", "/files/large.bin/", "/files/large.bin%2f",
                               "/files//large.bin/./", "/files/large.bin:.jpg"}) {
    EXPECT_EQ(host.Preproc(Request(spelling), 2), kFinished) << spelling;
  }
  // Request 1 is the only one ended here. The refused requests sent as number 2 must have left
  // nothing counted, or number 3 would be refused as well.
  host.EndOfRequest(1);
  EXPECT_EQ(host.Preproc(Request("/FILES/LARGE.BIN"), 3), kContinue);
}

// ---------------------------------------------------------------- the referer's host

struct RefererDecision {
  // A referer is judged against `serverName`, the site's own host, and then against `freesite`;
  // `refused` is the outcome with blocking on.
  const char* name;
  const char* serverName;
  const char* referer;
  const char* freesite;
  bool refused;
};

TEST(RefererHost, UserinfoLiteralsAndTrailingDots) {
  const RefererDecision cases[] = {
      {"UserinfoNamesTheRealHost", "site.test", "http://site.test:pw@evil.test/", "", true},
      {"UserinfoBeforeOwnSite", "site.test", "http://evil.test@site.test/", "", false},
      {"Ipv6LiteralOwnSite", "[2001:db8::1]", "http://[2001:db8::1]:8080/page.html", "", false},
      {"Ipv6LiteralWithoutBrackets", "2001:db8::1", "http://[2001:db8::1]/", "", false},
      {"Ipv6LiteralForeign", "[2001:db8::1]", "http://[2001:db8::2]/", "", true},
      {"TrailingDotOnTheReferer", "site.test", "http://site.test./", "", false},
      {"TrailingDotOnTheServerName", "site.test.", "http://site.test/", "", false},
      {"TrailingDotFreeSite", "site.test", "http://partner.test./", "|partner.test|", false},
      {"FreeSiteEntryWithDot", "site.test", "http://partner.test/", "|partner.test.|", false},
      {"QueryRightAfterTheHost", "site.test", "http://site.test?from=x", "", false},
  };
  for (const RefererDecision& c : cases) {
    SCOPED_TRACE(c.name);
    auto filter = testing::MakeTestFilter();
    filter->config.settings.blocklink = true;
    filter->config.settings.freesite.Set(c.freesite);
    FakeHost host;
    FakeRequest r = Request("/img/a.jpg", c.referer);
    // Replaces the builder's server name, so that rows can give the site itself an IPv6 literal or
    // a trailing dot.
    r.serverName = c.serverName;
    EXPECT_EQ(host.Preproc(r), c.refused ? kFinished : kContinue);
  }
}

}  // namespace
}  // namespace kestrano
