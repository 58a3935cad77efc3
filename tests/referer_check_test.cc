// The referer check through the whole filter: which referring pages pass,
// which are refused with the block response, which are only logged, and the
// bytes the client receives.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include "base/bounded_text.h"
#include "fake_host.h"
#include "frame/anti_leech_filter.h"
#include "request_builder.h"
#include "test_support.h"

namespace kestrano {
namespace {

using testing::kBlockVerdict;
using testing::kContinue;
using testing::kFinished;
using testing::kPlainVerdict;
using testing::Occurrences;
using testing::Req;

using testing::kTestGifBody;

// What a request can lead to, as checked by the switch in DecidesAndAnswers. The table expects
// kLogged where the same referer would be refused if blocklink were on.
enum class Expect {
  kPass,    // continue, nothing sent, nothing logged
  kBlock,   // finished, block response sent, block verdict logged
  kLogged,  // continue, nothing sent, plain verdict logged
};

// Settings and request of one table row. The rows use designated initializers, which must follow
// the order of declaration, so moving a field here means reordering the rows that name it. The
// list fields hold entries enclosed in '|', as in "|a.test|b.test|". The default server name has
// mixed case so that the own-site rows also exercise the comparison without regard to case.
struct RefererCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters and digits.
  const char* name;
  // An absent referer is not the same as an empty one: with default settings the first passes and
  // "" is refused.
  std::optional<std::string> referer;  // absent: the header cannot be fetched
  Expect expect;
  bool blocklink = true;
  bool breferer = false;
  const char* freesite = "";
  const char* onlyhost = "";
  const char* freehost = "";
  const char* serverName = "Site.TEST";
};

// GoogleTest finds this through the namespace of RefererCase and prints the row's name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const RefererCase& c, std::ostream* os) { *os << c.name; }

std::string Padded(const std::string& head, size_t length) { return head + std::string(length - head.size(), 'p'); }

// One row is one test, and a field left out keeps its default. The rows expect a short referer to
// be refused whatever its form: "a.b/cde" has seven characters and is blocked, while
// "other.test/page" has fifteen, also lacks a scheme, and passes. The upper limit goes with the
// fetch size of 2047 checked further down: 2046 characters and a terminator fit and are inspected;
// one more makes the referer count as missing, which passes while breferer is off.
const RefererCase kRefererCases[] = {
    // The own site: case and port do not matter, any other difference does.
    {.name = "OwnSiteWithPortAndPath", .referer = "http://Site.TEST:8080/gallery/index.html", .expect = Expect::kPass},
    {.name = "OwnSiteWithoutPath", .referer = "http://site.test", .expect = Expect::kPass},
    {.name = "SubdomainIsForeign", .referer = "http://img.site.test/page.html", .expect = Expect::kBlock},
    {.name = "WwwLabelIsForeign", .referer = "http://www.site.test/", .expect = Expect::kBlock},
    {.name = "ForeignSite", .referer = "http://other.test/page.html", .expect = Expect::kBlock},
    {.name = "EmptyHostIsForeign", .referer = "http:///page.html", .expect = Expect::kBlock},
    {.name = "ServerNameOnlyInThePathIsForeign", .referer = "http://other.test/site.test", .expect = Expect::kBlock},

    // https referers are inspected like http ones.
    {.name = "HttpsForeignRefused", .referer = "https://other.test/page.html", .expect = Expect::kBlock},
    {.name = "HttpsOwnSitePasses", .referer = "HTTPS://site.test:443/gallery/", .expect = Expect::kPass},
    {.name = "HttpsForeignLoggedWithBlocklinkOff",
     .referer = "https://other.test/",
     .expect = Expect::kLogged,
     .blocklink = false},
    // The first of the two schemes decides where the host begins.
    {.name = "HttpBeforeHttps", .referer = "go http://site.test/ https://other.test/", .expect = Expect::kPass},
    {.name = "HttpsBeforeHttp", .referer = "go https://other.test/ http://site.test/", .expect = Expect::kBlock},
    {.name = "SchemeInsideTheText", .referer = "xhttp://site.test/a", .expect = Expect::kPass},
    {.name = "NoScheme", .referer = "other.test/page", .expect = Expect::kPass},
    {.name = "OtherScheme", .referer = "ftp://other.test/a.jpg", .expect = Expect::kPass},

    // Missing, short and over-long referers.
    {.name = "MissingPassesWithoutBreferer", .referer = std::nullopt, .expect = Expect::kPass},
    {.name = "MissingRefusedWithBreferer", .referer = std::nullopt, .expect = Expect::kBlock, .breferer = true},
    {.name = "MissingLoggedWithBrefererBlocklinkOff",
     .referer = std::nullopt,
     .expect = Expect::kLogged,
     .blocklink = false,
     .breferer = true},
    {.name = "ShortIsForeignWithoutBreferer", .referer = "abc", .expect = Expect::kBlock},
    {.name = "EmptyIsForeign", .referer = "", .expect = Expect::kBlock},
    {.name = "SevenCharactersBecomePlaceholder", .referer = "a.b/cde", .expect = Expect::kBlock},
    {.name = "EightCharactersInspected", .referer = "http://s", .expect = Expect::kPass, .serverName = "s"},
    {.name = "Of2047CharactersCountsAsMissing",
     .referer = Padded("http://other.test/", 2047),
     .expect = Expect::kPass},
    {.name = "Of2046CharactersInspected", .referer = Padded("http://other.test/", 2046), .expect = Expect::kBlock},

    // Free sites match whole host names; a leading dot adds the hosts below.
    {.name = "DotEntryFreesItsDomain",
     .referer = "http://partner.test/page.html",
     .expect = Expect::kPass,
     .freesite = "|.partner.test|"},
    {.name = "DotEntryFreesHostsBelow",
     .referer = "http://img.partner.test/page.html",
     .expect = Expect::kPass,
     .freesite = "|.partner.test|"},
    {.name = "DotEntryFreesDeeperHosts",
     .referer = "http://a.b.partner.test:81/",
     .expect = Expect::kPass,
     .freesite = "|.partner.test|"},
    {.name = "DotEntryNotAPartOfAName",
     .referer = "http://evilpartner.test/",
     .expect = Expect::kBlock,
     .freesite = "|.partner.test|"},
    {.name = "DotEntryNotASuffixOfTheEntry",
     .referer = "http://artner.test/",
     .expect = Expect::kBlock,
     .freesite = "|.partner.test|"},
    {.name = "DotEntryNotAPrefix",
     .referer = "http://partner.test.evil.test/",
     .expect = Expect::kBlock,
     .freesite = "|.partner.test|"},
    {.name = "PlainEntryFreesThatHost",
     .referer = "http://Partner.Test:8080/x",
     .expect = Expect::kPass,
     .freesite = "|partner.test|"},
    {.name = "PlainEntryNotHostsBelow",
     .referer = "http://img.partner.test/",
     .expect = Expect::kBlock,
     .freesite = "|partner.test|"},
    {.name = "PlainEntryNotContainedNames",
     .referer = "http://evilpartner.test/",
     .expect = Expect::kBlock,
     .freesite = "|partner.test|"},
    {.name = "PathDotsDoNotWidenTheDomain",
     .referer = "http://evil.test/page.html",
     .expect = Expect::kBlock,
     .freesite = "|.other.test|"},
    {.name = "LaterEntryOfSeveral",
     .referer = "http://b.test/",
     .expect = Expect::kPass,
     .freesite = "|a.test|.partner.test|b.test|"},
    {.name = "NoEntryOfSeveral",
     .referer = "http://c.test/",
     .expect = Expect::kBlock,
     .freesite = "|a.test|.partner.test|b.test|"},
    {.name = "MissingFreedByPlaceholderEntry",
     .referer = std::nullopt,
     .expect = Expect::kPass,
     .breferer = true,
     .freesite = "|referer(c_null)|"},
    {.name = "ShortNotFreedByMissingEntry",
     .referer = "abc",
     .expect = Expect::kBlock,
     .freesite = "|referer(c_null)|"},
    {.name = "FreeSitesLoggedWithBlocklinkOff",
     .referer = "http://partner.test/",
     .expect = Expect::kLogged,
     .blocklink = false,
     .freesite = "|partner.test|"},

    // The host lists come first.
    {.name = "OnlyListWithoutTheSite",
     .referer = "http://other.test/",
     .expect = Expect::kPass,
     .onlyhost = "|shop.test|"},
    {.name = "OnlyListWithTheSite",
     .referer = "http://other.test/",
     .expect = Expect::kBlock,
     .onlyhost = "|shop.test|site.test|"},
    {.name = "FreeListWithTheSite",
     .referer = "http://other.test/",
     .expect = Expect::kPass,
     .freehost = "|site.test|"},
};

// GoogleTest builds a new fixture for each row, so the settings, the log and the recorded writes
// of one row cannot reach the next.
class RefererCheckTest : public ::testing::TestWithParam<RefererCase> {
 protected:
  void SetUp() override {
    filter = testing::MakeTestFilter();
    // With logging on, an empty log in a kPass row shows that the filter chose not to log, not
    // that it was unable to.
    filter->config.settings.canlog = true;
  }
  std::unique_ptr<AntiLeechFilter> filter;
  testing::FakeHost host;
};

// Copies the row into the settings, sends one request through the filter and compares three things
// with the expected outcome: the returned status, the writes to the client and the access log.
TEST_P(RefererCheckTest, DecidesAndAnswers) {
  const RefererCase& c = GetParam();
  Settings& s = filter->config.settings;
  s.blocklink = c.blocklink;
  s.breferer = c.breferer;
  // These are assertions because a list that was not taken over would leave the row testing
  // another configuration.
  ASSERT_TRUE(s.freesite.Set(c.freesite));
  ASSERT_TRUE(s.onlyhost.Set(c.onlyhost));
  ASSERT_TRUE(s.freehost.Set(c.freehost));

  // The extension is in upper case and a query follows it, so the kBlock rows also prove that
  // neither keeps the referer check from running.
  DWORD status = host.Preproc(Req({{"url", "/img/a.JPG?x=1"}, {"SERVER_NAME", c.serverName}, {"referer", c.referer}}));

  std::string log(filter->accessLog.Buffered());
  switch (c.expect) {
    case Expect::kPass:
      EXPECT_EQ(status, kContinue);
      EXPECT_TRUE(host.writes.empty());
      EXPECT_EQ(log, "");
      break;
    case Expect::kBlock:
      EXPECT_EQ(status, kFinished);
      // Must be an assertion: with fewer than two writes the indexing below would run past the
      // end.
      ASSERT_EQ(host.writes.size(), 2u);
      EXPECT_EQ(host.writes[0], kImageHead);
      EXPECT_EQ(host.writes[1], kTestGifBody);
      // Counting, where a search would do to find the verdict, also catches a refusal that is
      // logged twice.
      EXPECT_EQ(Occurrences(log, kBlockVerdict), 1u) << log;
      EXPECT_EQ(Occurrences(log, "<br>"), 1u) << log;
      break;
    case Expect::kLogged:
      EXPECT_EQ(status, kContinue);
      EXPECT_TRUE(host.writes.empty());
      EXPECT_EQ(Occurrences(log, kPlainVerdict), 1u) << log;
      EXPECT_EQ(Occurrences(log, "<br>"), 1u) << log;
      EXPECT_EQ(Occurrences(log, "<font"), 0u) << log;
      break;
  }
  // Outside the switch because it holds for all three outcomes: the check does not answer by
  // setting headers.
  EXPECT_TRUE(host.setHeaders.empty());
}

// The generator names the tests after their rows, as in
// Referer/RefererCheckTest.DecidesAndAnswers/ForeignSite. Without it they would be numbered, and
// inserting a row would shift the numbers of those after it.
INSTANTIATE_TEST_SUITE_P(Referer, RefererCheckTest, ::testing::ValuesIn(kRefererCases),
                         [](const ::testing::TestParamInfo<RefererCase>& p) { return std::string(p.param.name); });

// Fixture for the cases that look at more than the verdict.
class RefererFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    filter = testing::MakeTestFilter();
    // With both switches on, a foreign referer is refused and logged; tests that need another
    // outcome switch one off themselves.
    filter->config.settings.blocklink = true;
    filter->config.settings.canlog = true;
  }
  // Builds a request for a protected type in which only the referer varies. SERVER_NAME is not
  // passed, unlike in the table test. std::nullopt stands for a header that cannot be fetched.
  static testing::FakeRequest Request(std::optional<std::string> referer) {
    return Req({{"url", "/img/a.JPG"}, {"referer", std::move(referer)}});
  }
  std::unique_ptr<AntiLeechFilter> filter;
  testing::FakeHost host;
};

// The own-site request shows that the referer is normally fetched once and with which buffer size.
// The second request shows that a host list can settle the matter before any fetch.
TEST_F(RefererFilterTest, FetchesTheRefererWithItsSizeOnlyAfterTheHostLists) {
  host.Preproc(Request("http://site.test/"));
  EXPECT_EQ(host.FetchCount("Referer:"), 1);
  EXPECT_EQ(host.LastFetchSize("Referer:"), 2047u);

  // This list does not name the site, which exempts it from the check; otherwise the foreign
  // referer below would be refused.
  filter->config.settings.onlyhost.Set("|shop.test|");
  EXPECT_EQ(host.Preproc(Request("http://other.test/")), kContinue);
  // Zero after the earlier count of one: the count covers the latest request, not the life of the
  // host.
  EXPECT_EQ(host.FetchCount("Referer:"), 0);
  // Covers both requests, since the log is not emptied between them.
  EXPECT_EQ(filter->accessLog.Buffered(), "");
}

// The status must not depend on the writes: returning kContinue after a failed write would let the
// request for the refused image go on.
TEST_F(RefererFilterTest, ARefusalIsFinishedEvenWhenTheWritesFail) {
  host.failWriteClient = true;
  EXPECT_EQ(host.Preproc(Request("http://other.test/page.html")), kFinished);
  // Both writes were tried, head first, and their failure changed nothing.
  ASSERT_EQ(host.writes.size(), 2u);
  EXPECT_EQ(host.writes[0], kImageHead);
  EXPECT_EQ(host.writes[1], kTestGifBody);
  // `writes` records the attempts and `sent` the bytes that got through, so here the first has two
  // entries and the second stays empty.
  EXPECT_TRUE(host.sent.empty());
  EXPECT_EQ(Occurrences(std::string(filter->accessLog.Buffered()), kBlockVerdict), 1u);
}

// Replaces the prepared response in the configuration and checks that the client receives that
// head and body unchanged, with nothing between or after them.
TEST_F(RefererFilterTest, SendsThePreparedResponseByteForByte) {
  // A page body with bytes a text copy would lose: a NUL and high bytes.
  const unsigned char body[] = {'<', 'p', '>', 0x00, 0xff, 0x80, '\r', '\n'};
  CopyText(filter->config.blockResponse.headerText, kPageHead);
  std::memcpy(filter->config.blockResponse.body, body, sizeof body);
  // The length has to be given separately because the body has a NUL at index 3; measured as a C
  // string it would shrink from 8 bytes to 3.
  filter->config.blockResponse.bodyLength = sizeof body;
  EXPECT_EQ(host.Preproc(Request("http://other.test/")), kFinished);
  // The expected body is built with an explicit length for the same reason: the constructor
  // without one would stop at the NUL.
  EXPECT_EQ(host.sent, std::string(kPageHead) + std::string(reinterpret_cast<const char*>(body), sizeof body));
}

// Goes through both paths that would otherwise log, the refusal and the pass with blocklink off.
// The statuses show that canlog affects the record and not the decision.
TEST_F(RefererFilterTest, NothingIsLoggedWithCanlogOff) {
  filter->config.settings.canlog = false;
  EXPECT_EQ(host.Preproc(Request("http://other.test/")), kFinished);
  filter->config.settings.blocklink = false;
  EXPECT_EQ(host.Preproc(Request("http://other.test/")), kContinue);
  EXPECT_EQ(filter->accessLog.Buffered(), "");
}

// The referer is one that a protected type would be refused for, so kContinue alone already means
// that the type was exempt. The last two addresses contain ".jpg" before the end of the path,
// where it must not count.
TEST_F(RefererFilterTest, UnprotectedTypesMeetNoCheck) {
  for (const char* url : {"/img/a.png", "/img/a.jpeg", "/img/a.jpg.png/", "/img/a.jpg/b.png"}) {
    EXPECT_EQ(host.Preproc(Req({{"url", url}, {"referer", "http://other.test/"}})), kContinue) << url;
    // Shows that the check was skipped altogether and not run with a favourable result.
    EXPECT_EQ(host.FetchCount("Referer:"), 0) << url;
  }
}

}  // namespace
}  // namespace kestrano
