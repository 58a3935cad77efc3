// Request classification: the cut at the query, the closing bar, the
// extension token, and which requests are inspected at all.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "base/bounded_text.h"
#include "fake_host.h"
#include "inspect/classify.h"
#include "inspect/host_lists.h"
#include "inspect/request_view.h"
#include "request_builder.h"
#include "test_support.h"

namespace kestrano {
namespace {

using testing::ListOf;
using testing::Req;

struct ShapeCase {
  const char* name;
  const char* url;
  bool inspected;
  const char* normalised;  // when inspected
  const char* token;
  int cutPos;
  char queryMark;
  char queryFirstChar;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class ShapeUrlTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeUrlTest, CutsAndFindsTheToken) {
  const ShapeCase& c = GetParam();
  char url[kUrlCapacity];
  ASSERT_TRUE(CopyText(url, c.url));
  ShapedUrl shape;
  shape.cutPos = -1;
  shape.extPos = -1;
  shape.queryMark = 'z';
  shape.queryFirstChar = 'z';
  bool inspected = ShapeUrl(url, sizeof url, &shape);
  ASSERT_EQ(inspected, c.inspected);
  if (!c.inspected) return;
  EXPECT_STREQ(url, c.normalised);
  EXPECT_STREQ(url + shape.extPos, c.token);
  EXPECT_EQ(shape.cutPos, c.cutPos);
  EXPECT_EQ(shape.queryMark, c.queryMark);
  EXPECT_EQ(shape.queryFirstChar, c.queryFirstChar);
  EXPECT_EQ(url[shape.cutPos], '|');
}

const ShapeCase kShapeCases[] = {
    {"ExtensionLowerCased", "/images/a.JPG", true, "/images/a.jpg|", ".jpg|", 13, '\0', '\0'},
    {"QueryCutNameKeepsCase", "/images/A.jpg?x=1&y=2", true, "/images/A.jpg|", ".jpg|", 13, '?', 'x'},
    {"QueryNeverLookedAt", "/a.php?file=b.jpg", true, "/a.php|", ".php|", 6, '?', 'f'},
    {"EmptyQuery", "/a.GIF?", true, "/a.gif|", ".gif|", 6, '?', '\0'},
    {"DotInDirectoryName", "/docs.old/readme", true, "/docs.old/readme|", ".old/readme|", 16, '\0', '\0'},
    {"DirectoryWithQueryAndDot", "/my.dir/?x", true, "/my.dir/|", ".dir/|", 8, '?', 'x'},
    {"IndexZeroNeverTested", "?a.jpg", true, "?a.jpg|", ".jpg|", 6, '\0', '\0'},
    {"MixedCaseExtensionOnly", "/Dir.Name/File.JpEg", true, "/Dir.Name/File.jpeg|", ".jpeg|", 19, '\0', '\0'},
    {"Root", "/", false, "", "", 0, 0, 0},
    {"Empty", "", false, "", "", 0, 0, 0},
    {"TrailingSlash", "/dir/", false, "", "", 0, 0, 0},
    {"TrailingSlashAfterDot", "/a.b/", false, "", "", 0, 0, 0},
    {"QueryAfterDirectoryNoDot", "/dir/?page=2", false, "", "", 0, 0, 0},
    {"NoDot", "/readme", false, "", "", 0, 0, 0},
    {"DotOnlyInQuery", "/download?f=a.zip", false, "", "", 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Classification, ShapeUrlTest, ::testing::ValuesIn(kShapeCases),
                         [](const ::testing::TestParamInfo<ShapeCase>& p) { return std::string(p.param.name); });

TEST(HostLists, WholeHostNamesBetweenBars) {
  auto filter = testing::MakeTestFilter();
  testing::FakeHost host;
  HTTP_FILTER_PREPROC_HEADERS headers{};
  const HostRequest hostRequest{host.Context(0), &headers};
  Inspection request(filter->config, filter->accessLog, filter->threadTable, hostRequest);
  RequestView& view = request.view();
  CopyText(view.host, "img.shop.test");
  struct Case {
    const char* only;
    const char* free;
    CheckOutcome expected;
  } cases[] = {
      {"", "", CheckOutcome::kPassOn},
      {"|shop.test|", "", CheckOutcome::kContinue},  // img.shop.test is not shop.test
      {"|img.shop.test|", "", CheckOutcome::kPassOn},
      {"||", "", CheckOutcome::kContinue},  // not empty, yet names no host
      {"", "|img.shop.test|", CheckOutcome::kContinue},
      {"", "|x.img.shop.test|", CheckOutcome::kPassOn},
      {"|a.test|img.shop.test|", "|img.shop.test|", CheckOutcome::kContinue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.only) + " / " + c.free);
    EXPECT_EQ(ApplyHostLists(ListOf<HostList>(c.only), ListOf<HostList>(c.free), request), c.expected);
    EXPECT_STREQ(view.hostPattern, "|img.shop.test|");
  }
  EXPECT_FALSE(ListHasHost(ListOf<HostList>(""), view));
  // A server name too long to fetch is in no list: neither list leaves it out.
  view.hostKnown = false;
  EXPECT_EQ(ApplyHostLists(ListOf<HostList>("|shop.test|"), ListOf<HostList>(""), request), CheckOutcome::kPassOn);
  EXPECT_EQ(ApplyHostLists(ListOf<HostList>(""), ListOf<HostList>("|img.shop.test|"), request), CheckOutcome::kPassOn);
}

// Through the whole filter: what is fetched, with which sizes, and when the
// request is left alone.
class ClassifyFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    filter = testing::MakeTestFilter();
    // No list holds anything, so no check runs and every request continues.
    filter->config.settings.protecttype.Clear();
  }
  static testing::FakeRequest Request(const std::string& url) {
    return Req({{"url", url}, {"SERVER_NAME", "Site.TEST"}, {"referer", "http://other.test/page.html"}});
  }
  std::unique_ptr<AntiLeechFilter> filter;
  testing::FakeHost host;
};

TEST_F(ClassifyFilterTest, FetchesTheUrlAndServerNameWithTheirSizes) {
  EXPECT_EQ(host.Preproc(Request("/a.jpg")), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
  EXPECT_EQ(host.LastFetchSize("url"), 1023u);
  EXPECT_EQ(host.LastFetchSize("SERVER_NAME"), 99u);
  EXPECT_TRUE(host.sent.empty());
  EXPECT_TRUE(host.setHeaders.empty());
}

TEST_F(ClassifyFilterTest, EveryRequestContinuesWithAllTypeListsEmpty) {
  for (const char* url : {"/a.jpg", "/a.php?x=1", "/", "/dir/", "/x.zip", "/a.gif?b"}) {
    EXPECT_EQ(host.Preproc(Request(url)), static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION)) << url;
    EXPECT_TRUE(host.sent.empty()) << url;
  }
}

TEST_F(ClassifyFilterTest, AnUnsuppliedServerNameOfAnUnprotectedTypeContinues) {
  EXPECT_EQ(host.Preproc(Req(Request("/index.html"), {{"SERVER_NAME", std::nullopt}})),
            static_cast<DWORD>(SF_STATUS_REQ_NEXT_NOTIFICATION));
  EXPECT_TRUE(host.sent.empty());
}

TEST_F(ClassifyFilterTest, UrlsOf1022CharactersFitAnd1023DoNot) {
  std::string fits = "/" + std::string(1016, 'a') + ".html";  // 1022 characters
  ASSERT_EQ(fits.size(), 1022u);
  host.Preproc(Request(fits));
  EXPECT_EQ(host.FetchCount("url"), 1);
  EXPECT_EQ(host.FetchCount("SERVER_NAME"), 1);

  std::string tooLong = "/" + std::string(1017, 'a') + ".html";  // 1023 characters
  host.Preproc(Request(tooLong));
  // The normal fetch fails; the larger fetch only looks for the token.
  ASSERT_EQ(host.FetchCount("url"), 2);
  EXPECT_FALSE(host.fetches[0].ok);
  EXPECT_EQ(host.fetches[0].size, 1023u);
  EXPECT_EQ(host.fetches[1].size, kLongUrlFetchSize);
  EXPECT_TRUE(host.fetches[1].ok);
  EXPECT_TRUE(host.sent.empty());
}

// A request too long to inspect is not waved through: a protected type with
// a padded query is refused (or logged) as a request failing its checks.
TEST(OversizedRequests, ProtectedTypesAreTreatedAsFailingTheirChecks) {
  const std::string padded = "/img/a.JPG?" + std::string(1100, 'q');
  const std::string unreadable = "/img/a.jpg?" + std::string(17000, 'q');
  const std::string longHost(120, 'h');
  const std::string foreign = "http://other.test/page.html";
  const std::string own = "http://site.test/own-page.html";
  const std::string blockBytes = std::string(kImageHead) + testing::kTestGifBody;
  struct Case {
    const char* name;
    std::string url;
    std::string serverName;
    bool blocklink;
    bool superblock;
    DWORD status;
    bool sendsBlock;
    const char* verdict;  // in the log, or nullptr for no line
    std::string freehost = "";
    std::string superfreehost = "";
    int plainLines = -1;  // when not -1, the number of plain lines
    std::string referer = "http://other.test/page.html";
    std::string recorded = "";  // the URL piece of the line; empty: the URL cut to 1022 bytes
  } cases[] = {
      {"LongQueryRefused", padded, "site.test", true, false, SF_STATUS_REQ_FINISHED, true, "<font color=red>block</font>"},
      {"LongHostRefused", "/img/a.jpg", longHost, true, false, SF_STATUS_REQ_FINISHED, true,
       "<font color=red>block</font>"},
      {"SuperProtectedVerdict", padded, "site.test", true, true, SF_STATUS_REQ_FINISHED, true,
       "<font color=red>superblock</font>"},
      {"OnlyLoggedWithoutBlocklink", padded, "site.test", false, false, SF_STATUS_REQ_NEXT_NOTIFICATION, false,
       "</a><br>"},
      {"UnprotectedTypeContinues", "/a.html?" + std::string(1100, 'q'), "site.test", true, false,
       SF_STATUS_REQ_NEXT_NOTIFICATION, false, nullptr},
      // The host lists of each check still exempt a site they name.
      {"FreeHostExempts", padded, "site.test", true, false, SF_STATUS_REQ_NEXT_NOTIFICATION, false, nullptr,
       "|site.test|"},
      {"SuperFreeHostEndsTheInspection", padded, "site.test", true, true, SF_STATUS_REQ_NEXT_NOTIFICATION, false,
       nullptr, "", "|site.test|"},
      {"SuperFreeHostExemptsOnlyItsCheck", padded, "other.test", true, true, SF_STATUS_REQ_FINISHED, true,
       "<font color=red>superblock</font>", "", "|site.test|"},
      // A server name too long to fetch cannot be exempted.
      {"UnknownHostIsNotExempt", "/img/a.jpg", longHost, true, false, SF_STATUS_REQ_FINISHED, true,
       "<font color=red>block</font>", "|" + longHost + "|"},
      // Without blocklink each failing check logs its own plain line.
      {"BothChecksLogWithoutBlocklink", padded, "site.test", false, true, SF_STATUS_REQ_NEXT_NOTIFICATION, false,
       "</a><br>", "", "", 2},
      // With its server name known, the referer check reads the Referer as
      // for any request: the site's own pages link it; only the signed-URL
      // check cannot read the token and fails.
      {"LongQueryFromOwnPagePasses", padded, "site.test", true, false, SF_STATUS_REQ_NEXT_NOTIFICATION, false,
       nullptr, "", "", -1, own},
      {"SuperProtectedLongQueryFailsEvenFromOwnPage", padded, "site.test", true, true, SF_STATUS_REQ_FINISHED, true,
       "<font color=red>superblock</font>", "", "", -1, own},
      // Without its server name every check fails, the own site's referer
      // included.
      {"LongHostFromOwnPageRefused", "/img/a.jpg", longHost, true, false, SF_STATUS_REQ_FINISHED, true,
       "<font color=red>block</font>", "", "", -1, "http://" + longHost + "/"},
      // A URL too long even for the larger fetch has no type: it fails the
      // first check that is on, whatever its Referer; its line cannot show it.
      {"UnreadableUrlFromForeignPageRefused", unreadable, "site.test", true, false, SF_STATUS_REQ_FINISHED, true,
       "<font color=red>block</font>", "", "", -1, foreign, "-"},
      {"UnreadableUrlFromOwnPageRefusedToo", unreadable, "site.test", true, false, SF_STATUS_REQ_FINISHED, true,
       "<font color=red>block</font>", "", "", -1, own, "-"},
      {"UnreadableUrlTakesSuperblocksVerdictFirst", unreadable, "site.test", true, true, SF_STATUS_REQ_FINISHED,
       true, "<font color=red>superblock</font>", "", "", -1, own, "-"},
      {"UnreadableUrlOnlyLoggedWithoutBlocklink", unreadable, "site.test", false, false,
       SF_STATUS_REQ_NEXT_NOTIFICATION, false, "</a><br>", "", "", 1, own, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto filter = testing::MakeTestFilter();
    filter->config.settings.blocklink = c.blocklink;
    filter->config.settings.canlog = true;
    filter->config.settings.superblock = c.superblock;
    filter->config.settings.superprotecttype.Set("|.jpg|");
    filter->config.settings.freehost.Set(c.freehost.c_str());
    filter->config.settings.superfreehost.Set(c.superfreehost.c_str());
    testing::FakeHost host;
    EXPECT_EQ(host.Preproc(Req({{"url", c.url}, {"SERVER_NAME", c.serverName}, {"referer", c.referer}})), c.status);
    EXPECT_EQ(host.sent, c.sendsBlock ? blockBytes : std::string());
    std::string log(filter->accessLog.Buffered());
    if (c.verdict == nullptr) {
      EXPECT_TRUE(log.empty()) << log;
    } else {
      EXPECT_NE(log.find(c.verdict), std::string::npos) << log;
      if (c.plainLines >= 0) {
        EXPECT_EQ(testing::Occurrences(log, testing::kPlainVerdict), static_cast<size_t>(c.plainLines)) << log;
      }
      // The line records the URL as fetched, cut to what a normal fetch holds.
      std::string recorded = c.recorded == "-" ? std::string() : c.url.substr(0, 1022);
      EXPECT_NE(log.find("\">http://" + (c.serverName.size() < 99 ? c.serverName : "") + recorded + "</a>"),
                std::string::npos)
          << log;
    }
  }
}

}  // namespace
}  // namespace kestrano
