// The signed-URL check through the whole filter: which tokens are valid,
// how a valid link is rewritten, and what happens to every other request.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include "base/bounded_text.h"
#include "fake_host.h"
#include "frame/anti_leech_filter.h"
#include "inspect/classify.h"
#include "inspect/inspection.h"
#include "inspect/signed_url_check.h"
#include "inspect/digest.h"
#include "request_builder.h"
#include "test_support.h"

namespace kestrano {
namespace {

using testing::kContinue;
using testing::kFinished;
using testing::kPlainVerdict;
using testing::kSuperblockVerdict;
using testing::Occurrences;
using testing::Req;

using testing::kTestGifBody;

constexpr const char kClient[] = "192.0.2.7";
constexpr const char kKey[] = "site-key-7";
constexpr const char kToday[] = "2024-05-07";

// What a page that issues signed links computes.
std::string Token(const std::string& signedText, const std::string& key, const std::string& addr,
                  const std::string& salt, const std::string& date) {
  std::string input = signedText + key + addr + salt + date;
  char hex[kDigestHexCapacity];
  DigestHex(input.data(), input.size(), hex);
  return hex;
}

std::string WithToken(std::string url, const std::string& token) {
  size_t at = url.find("{T}");
  if (at != std::string::npos) url.replace(at, 3, token);
  return url;
}

enum class Expect {
  kValid,     // continue, URL rewritten, nothing sent, nothing logged
  kRefused,   // finished, block response sent, superblock verdict logged
  kHandedOn,  // blocklink off: plain verdict here, then the referer check's
};

struct SignedCase {
  const char* name;
  const char* url;     // {T} stands for the token
  const char* signs;   // the file part the page signed
  Expect expect;
  const char* rewritten = "";  // for kValid
  std::optional<std::string> requestAddr = std::string(kClient);
  const char* signAddr = kClient;
  const char* signDate = kToday;
  const char* signKey = kKey;
  const char* settingKey = kKey;
  const char* signSalt = kDefaultSuperSalt;
  const char* settingSalt = kDefaultSuperSalt;
  bool upperToken = false;
  bool blocklink = true;
};

void PrintTo(const SignedCase& c, std::ostream* os) { *os << c.name; }

const SignedCase kSignedCases[] = {
    {.name = "ValidRewritten", .url = "/pics/cat{T}.jpg", .signs = "cat.jpg", .expect = Expect::kValid,
     .rewritten = "/pics/cat.jpg"},
    {.name = "DirectoryIsNotSigned", .url = "/other/dir/cat{T}.jpg", .signs = "cat.jpg", .expect = Expect::kValid,
     .rewritten = "/other/dir/cat.jpg"},
    {.name = "LinkCaseOfExtensionIsFree", .url = "/pics/cat{T}.JPG", .signs = "cat.jpg", .expect = Expect::kValid,
     .rewritten = "/pics/cat.jpg"},
    {.name = "SignedUpperExtensionNeverMatches", .url = "/pics/cat{T}.JPG", .signs = "cat.JPG",
     .expect = Expect::kRefused},
    {.name = "NameKeepsItsCase", .url = "/Pics/Cat{T}.jpg", .signs = "Cat.jpg", .expect = Expect::kValid,
     .rewritten = "/Pics/Cat.jpg"},
    {.name = "NameCaseIsSigned", .url = "/pics/Cat{T}.jpg", .signs = "cat.jpg", .expect = Expect::kRefused},
    {.name = "QueryIsSignedAndKept", .url = "/pics/cat{T}.JPG?size=2&Q=A", .signs = "cat.jpg?size=2&Q=A",
     .expect = Expect::kValid, .rewritten = "/pics/cat.jpg?size=2&Q=A"},
    {.name = "OtherQueryRefused", .url = "/pics/cat{T}.jpg?size=3", .signs = "cat.jpg?size=2",
     .expect = Expect::kRefused},
    {.name = "DroppedQueryRefused", .url = "/pics/cat{T}.jpg", .signs = "cat.jpg?size=2", .expect = Expect::kRefused},
    {.name = "EmptyQueryKept", .url = "/pics/cat{T}.jpg?", .signs = "cat.jpg?", .expect = Expect::kValid,
     .rewritten = "/pics/cat.jpg?"},
    {.name = "NameIsOnlyTheToken", .url = "/pics/{T}.gif", .signs = ".gif", .expect = Expect::kValid,
     .rewritten = "/pics/.gif"},
    {.name = "TokenRightAfterTheLeadingSlash", .url = "/{T}.gif", .signs = ".gif", .expect = Expect::kValid,
     .rewritten = "/.gif"},
    {.name = "NoRoomForAToken", .url = "/x.jpg", .signs = "x.jpg", .expect = Expect::kRefused},
    {.name = "OneCharacterShortOfAToken", .url = "/0123456789abcdef0123456789abcde.jpg", .signs = ".jpg",
     .expect = Expect::kRefused},
    {.name = "OtherClientRefused", .url = "/pics/cat{T}.jpg", .signs = "cat.jpg", .expect = Expect::kRefused,
     .signAddr = "192.0.2.8"},
    {.name = "NextDayRefused", .url = "/pics/cat{T}.jpg", .signs = "cat.jpg", .expect = Expect::kRefused,
     .signDate = "2024-05-08"},
    {.name = "PreviousDayRefused", .url = "/pics/cat{T}.jpg", .signs = "cat.jpg", .expect = Expect::kRefused,
     .signDate = "2024-05-06"},
    {.name = "UpperCaseDigitsRefused", .url = "/pics/cat{T}.jpg", .signs = "cat.jpg", .expect = Expect::kRefused,
     .upperToken = true},
    {.name = "WrongKeyRefused", .url = "/pics/cat{T}.jpg", .signs = "cat.jpg", .expect = Expect::kRefused,
     .signKey = "other-key"},
    {.name = "EmptyKeyAddsNothing", .url = "/pics/cat{T}.jpg", .signs = "cat.jpg", .expect = Expect::kValid,
     .rewritten = "/pics/cat.jpg", .signKey = "", .settingKey = ""},
    {.name = "SaltFromTheOptionFile", .url = "/pics/cat{T}.jpg", .signs = "cat.jpg", .expect = Expect::kValid,
     .rewritten = "/pics/cat.jpg", .signSalt = "other-salt-9", .settingSalt = "other-salt-9"},
    {.name = "BuiltInSaltNoLongerValid", .url = "/pics/cat{T}.jpg", .signs = "cat.jpg", .expect = Expect::kRefused,
     .settingSalt = "other-salt-9"},
    {.name = "LongAddressIsReadWhole", .url = "/pics/cat{T}.jpg", .signs = "cat.jpg", .expect = Expect::kValid,
     .rewritten = "/pics/cat.jpg", .requestAddr = "2001:0db8:85a3:0000:0000:8a2e:0370:7334",
     .signAddr = "2001:0db8:85a3:0000:0000:8a2e:0370:7334"},
    // A link signed for a client whose address the host cannot tell.
    {.name = "UnknownClientNeverValid", .url = "/pics/cat{T}.jpg", .signs = "cat.jpg", .expect = Expect::kRefused,
     .requestAddr = std::nullopt, .signAddr = ""},
    {.name = "WrongTokenHandedOn", .url = "/pics/cat{T}.jpg", .signs = "dog.jpg", .expect = Expect::kHandedOn,
     .blocklink = false},
    {.name = "NoRoomHandedOn", .url = "/x.jpg", .signs = "x.jpg", .expect = Expect::kHandedOn, .blocklink = false},
};

// A filter that asks .jpg and .gif files for a signed link.
class SignedUrlFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SetLocalClock(2024, 5, 7, 23, 59, 59);
    filter = testing::MakeTestFilter();
    Settings& s = filter->config.settings;
    s.superblock = true;
    s.superprotecttype.Set("|.jpg|.gif|");
    CopyText(s.superkey, kKey);
    s.canlog = true;
    s.blocklink = true;
    // .jpg and .gif are also protected: a request that reaches the referer
    // check with this foreign referer is refused there or logged plain.
  }
  static testing::FakeRequest Request(const std::string& url) {
    return Req({{"url", url}, {"REMOTE_ADDR", kClient}, {"referer", "http://other.test/page.html"}});
  }
  std::unique_ptr<AntiLeechFilter> filter;
  testing::FakeHost host;
};

class SignedUrlTest : public SignedUrlFixture, public ::testing::WithParamInterface<SignedCase> {};

TEST_P(SignedUrlTest, DecidesAndRewrites) {
  const SignedCase& c = GetParam();
  Settings& s = filter->config.settings;
  s.blocklink = c.blocklink;
  ASSERT_TRUE(CopyText(s.superkey, c.settingKey));
  ASSERT_TRUE(CopyText(s.supersalt, c.settingSalt));
  std::string token = Token(c.signs, c.signKey, c.signAddr, c.signSalt, c.signDate);
  if (c.upperToken) std::transform(token.begin(), token.end(), token.begin(), [](char ch) { return std::toupper(ch); });
  DWORD status = host.Preproc(Req(Request(WithToken(c.url, token)), {{"REMOTE_ADDR", c.requestAddr}}));
  EXPECT_EQ(host.LastFetchSize("REMOTE_ADDR"), kAddrFetchSize);
  std::string log(filter->accessLog.Buffered());
  switch (c.expect) {
    case Expect::kValid:
      EXPECT_EQ(status, kContinue);
      ASSERT_EQ(host.setHeaders.size(), 1u);
      EXPECT_EQ(host.setHeaders[0].first, "url");
      EXPECT_EQ(host.mappedUrl, std::string(c.rewritten));
      // The referer check did not run, and nothing was logged.
      EXPECT_EQ(host.FetchCount("Referer:"), 0);
      EXPECT_TRUE(host.writes.empty());
      EXPECT_EQ(log, "");
      break;
    case Expect::kRefused:
      EXPECT_EQ(status, kFinished);
      EXPECT_TRUE(host.setHeaders.empty());
      EXPECT_EQ(host.sent, std::string(kImageHead) + kTestGifBody);
      EXPECT_EQ(host.writes.size(), 2u);
      EXPECT_EQ(Occurrences(log, kSuperblockVerdict), 1u) << log;
      EXPECT_EQ(Occurrences(log, "<br>"), 1u) << log;
      break;
    case Expect::kHandedOn:
      // One plain line here, one more from the referer check, which lets
      // the foreign referer through with blocklink off.
      EXPECT_EQ(status, kContinue);
      EXPECT_TRUE(host.setHeaders.empty());
      EXPECT_TRUE(host.writes.empty());
      EXPECT_EQ(Occurrences(log, kPlainVerdict), 2u) << log;
      EXPECT_EQ(Occurrences(log, "<font"), 0u) << log;
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Signed, SignedUrlTest, ::testing::ValuesIn(kSignedCases),
                         [](const ::testing::TestParamInfo<SignedCase>& p) { return std::string(p.param.name); });

// The cases that look at more than one request or at the view itself.
class SignedUrlFilterTest : public SignedUrlFixture {};

TEST_F(SignedUrlFilterTest, TheDateIsTheLocalDateOfTheRequest) {
  std::string url = "/pics/cat" + Token("cat.jpg", kKey, kClient, kDefaultSuperSalt, "2024-05-08") + ".jpg";
  // 23:59:59 on the 7th: still the day before the one signed.
  EXPECT_EQ(host.Preproc(Request(url)), kFinished);
  testing::SetLocalClock(2024, 5, 8, 0, 0, 0);
  EXPECT_EQ(host.Preproc(Request(url)), kContinue);
  EXPECT_EQ(host.mappedUrl, std::string("/pics/cat.jpg"));
  // The zone's local date counts, not the UTC one.
  {
    testing::ScopedTimeZone zone("EST5");
    testing::SetLocalClock(2024, 5, 7, 22, 0, 0);  // 03:00 UTC on the 8th
    EXPECT_EQ(host.Preproc(Request(url)), kFinished);
  }
}

TEST_F(SignedUrlFilterTest, ALongestUrlIsRewrittenWhole) {
  // 1022 characters as fetched, 990 once the token is out.
  std::string name(1022 - 6 - 32 - 4, 'n');
  std::string url = "/pics/" + name + Token(name + ".jpg", kKey, kClient, kDefaultSuperSalt, kToday) + ".jpg";
  ASSERT_EQ(url.size(), 1022u);
  EXPECT_EQ(host.Preproc(Request(url)), kContinue);
  ASSERT_TRUE(host.mappedUrl.has_value());
  EXPECT_EQ(host.mappedUrl->size(), kMaxRewrittenUrl);
  EXPECT_EQ(*host.mappedUrl, "/pics/" + name + ".jpg");
}

TEST_F(SignedUrlFilterTest, AFailedRewriteStillContinues) {
  host.failSetHeader = true;
  std::string url = "/pics/cat" + Token("cat.jpg", kKey, kClient, kDefaultSuperSalt, kToday) + ".jpg";
  EXPECT_EQ(host.Preproc(Request(url)), kContinue);
  EXPECT_EQ(host.setHeaders.size(), 1u);
  EXPECT_FALSE(host.mappedUrl.has_value());
  EXPECT_TRUE(host.writes.empty());
}

TEST_F(SignedUrlFilterTest, HostListsEndTheInspection) {
  struct Case {
    const char* only;
    const char* free;
  } cases[] = {{"|shop.test|", ""}, {"", "|site.test|"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.only) + " / " + c.free);
    filter->config.settings.superonlyhost.Set(c.only);
    filter->config.settings.superfreehost.Set(c.free);
    // No token at all, and a foreign referer: neither check refuses.
    EXPECT_EQ(host.Preproc(Request("/pics/x.jpg")), kContinue);
    EXPECT_TRUE(host.writes.empty());
    EXPECT_EQ(host.FetchCount("REMOTE_ADDR"), 0);
    EXPECT_EQ(host.FetchCount("Referer:"), 0);
  }
  EXPECT_EQ(filter->accessLog.Buffered(), "");
}

TEST_F(SignedUrlFilterTest, ARefusedLinkIsFinishedEvenWhenTheWritesFail) {
  host.failWriteClient = true;
  filter->config.settings.canlog = false;
  EXPECT_EQ(host.Preproc(Request("/pics/x.jpg")), kFinished);
  EXPECT_EQ(host.writes.size(), 2u);
  EXPECT_EQ(filter->accessLog.Buffered(), "");
}

// Rewritten URLs of more than 990 characters cannot come from a fetch of
// 1023 bytes, so the check is called with a view of its own.
BOOL WINAPI NoHeader(HTTP_FILTER_CONTEXT*, LPSTR, LPVOID, LPDWORD) { return FALSE; }
std::string lastSetUrl;
BOOL WINAPI KeepUrl(HTTP_FILTER_CONTEXT*, LPSTR, LPSTR value) {
  lastSetUrl = value;
  return TRUE;
}

TEST_F(SignedUrlFilterTest, RewrittenUrlsLongerThan990AreNeverValid) {
  filter->config.settings.canlog = false;
  // Prime the host with the client's address for the context's fetches.
  host.Preproc(Request("/index.html"));
  HTTP_FILTER_PREPROC_HEADERS headers{};
  headers.GetHeader = &NoHeader;
  headers.SetHeader = &KeepUrl;
  struct Case {
    size_t rewrittenLength;
    CheckOutcome expected;
  } cases[] = {{990, CheckOutcome::kContinue}, {991, CheckOutcome::kFinished}, {1200, CheckOutcome::kFinished}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rewrittenLength);
    std::string name(c.rewrittenLength - 1 - 4, 'n');
    std::string url = "/" + name + Token(name + ".jpg", kKey, kClient, kDefaultSuperSalt, kToday) + ".jpg";
    const HostRequest request{host.Context(0), &headers};
    Inspection inspection(filter->config, filter->accessLog, filter->threadTable, request);
    RequestView& view = inspection.view();
    ASSERT_TRUE(CopyText(view.url, url.c_str()));
    CopyText(view.host, "site.test");
    ASSERT_TRUE(ShapeUrl(view.url, sizeof view.url, &view.shape));
    view.ext = view.url + view.shape.extPos;
    lastSetUrl.clear();
    host.writes.clear();
    EXPECT_EQ(SignedUrlCheck(inspection), c.expected);
    if (c.expected == CheckOutcome::kContinue) {
      EXPECT_EQ(lastSetUrl, "/" + name + ".jpg");
    } else {
      EXPECT_EQ(lastSetUrl, "");
      EXPECT_EQ(host.writes.size(), 2u);
    }
    // Whatever the outcome, the buffer holds a terminated text.
    EXPECT_LT(std::strlen(view.url), sizeof view.url);
  }
}

}  // namespace
}  // namespace kestrano
