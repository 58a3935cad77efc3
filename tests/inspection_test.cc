// What one notification asks the host: each header and server variable at
// most once, however many steps (the checks, the log line, the corp header's
// free-site test) need it. A value fetched twice costs a host call and could
// differ between the two reads, so a check and the log line would not be
// about the same request.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>

#include "base/bounded_text.h"
#include "config/block_response.h"
#include "fake_host.h"
#include "frame/anti_leech_filter.h"
#include "inspect/digest.h"
#include "request_builder.h"
#include "test_support.h"

namespace kestrano {
namespace {

using testing::FakeHost;
using testing::kContinue;
using testing::kFinished;
using testing::Occurrences;
using testing::Req;

constexpr const char kClient[] = "192.0.2.7";
constexpr const char kForeign[] = "http://other.test/page.html";
constexpr const char kSiteKey[] = "site-key-7";
const std::string kImageBytes = std::string(kImageHead) + testing::kTestGifBody;
const std::string kLimitBytes = std::string(kLimitHead) + testing::kTestLimitBody;

// The day token a signing page writes for `file` of kClient on 2024-05-07.
std::string DayToken(const std::string& file) {
  std::string input = file + kSiteKey + kClient + kDefaultSuperSalt + "2024-05-07";
  char hex[kDigestHexCapacity];
  DigestHex(input.data(), input.size(), hex);
  return hex;
}

struct FetchCase {
  const char* name;
  std::function<void(Settings&)> configure;
  testing::FakeRequest request;
  DWORD status;
  std::string sent;      // the bytes the filter answered with
  const char* verdict;   // the verdict of the request's log lines
  int lines;             // how many lines carry it
  bool holdFirst = false;         // another download of the file is held on connection 1
  const char* physical = nullptr;  // the file the URL-mapping notification names
};

void PrintTo(const FetchCase& c, std::ostream* os) { *os << c.name; }

void Referer(Settings& s) {
  s.blocklink = true;
  s.canlog = true;
}

void SignedWithExpiringOn(Settings& s) {
  s.canlog = true;
  s.blocklink = true;
  s.superblock = true;
  s.superprotecttype.Set("|.zip|.jpg|");
  CopyText(s.superkey, kSiteKey);
  CopyText(s.tokenkey, "token-key-1");
}

void Limited(Settings& s) {
  s.canlog = true;
  s.blocklink = true;
  s.threadblock = true;
  s.threadprotecttype.Set("|.bin|");
}

const FetchCase kFetchCases[] = {
    {.name = "RefusedForeignRefererLogged",
     .configure = Referer,
     .request = Req({{"url", "/img/a.jpg?x=1"}, {"referer", kForeign}}),
     .status = kFinished,
     .sent = kImageBytes,
     .verdict = testing::kBlockVerdict,
     .lines = 1},
    // Logged, let through with corp's header, which first asks whether the
    // Referer names a free site.
    {.name = "OnlyLoggedWithCorpAndFreeSites",
     .configure =
         [](Settings& s) {
           s.blocklink = false;
           s.canlog = true;
           s.freesite.Set("|partner.test|");
           CopyText(s.corp, "same-site");
           ResolveSettings(&s);
         },
     .request = Req({{"url", "/img/a.jpg"}, {"referer", kForeign}}),
     .status = kContinue,
     .sent = "",
     .verdict = testing::kPlainVerdict,
     .lines = 1},
    {.name = "SignedValid",
     .configure = SignedWithExpiringOn,
     .request = Req({{"url", "/files/setup" + DayToken("setup.zip") + ".zip"}}),
     .status = kContinue,
     .sent = "",
     .verdict = testing::kSuperblockVerdict,
     .lines = 0},
    {.name = "SignedInvalidRefused",
     .configure = SignedWithExpiringOn,
     .request = Req({{"url", "/files/setup" + DayToken("other.zip") + ".zip"}, {"referer", kForeign}}),
     .status = kFinished,
     .sent = kImageBytes,
     .verdict = testing::kSuperblockVerdict,
     .lines = 1},
    // Logged by the signed-URL check and again by the referer check.
    {.name = "SignedInvalidLoggedTwice",
     .configure =
         [](Settings& s) {
           SignedWithExpiringOn(s);
           s.blocklink = false;
         },
     .request = Req({{"url", "/img/b" + DayToken("c.jpg") + ".jpg"}, {"referer", kForeign}}),
     .status = kContinue,
     .sent = "",
     .verdict = testing::kPlainVerdict,
     .lines = 2},
    {.name = "LimitedAdmitted",
     .configure = Limited,
     .request = Req({{"url", "/files/big.bin"}}),
     .status = kContinue,
     .sent = "",
     .verdict = testing::kThreadLimitVerdict,
     .lines = 0},
    {.name = "LimitedRefused",
     .configure = Limited,
     .request = Req({{"url", "/files/big.bin"}, {"referer", kForeign}}),
     .status = kFinished,
     .sent = kLimitBytes,
     .verdict = testing::kThreadLimitVerdict,
     .lines = 1,
     .holdFirst = true},
    // The headers named no protected type; the file the server opens is one.
    {.name = "UrlMapRedecided",
     .configure = Referer,
     .request = Req({{"url", "/images/view"}, {"referer", kForeign}}),
     .status = kFinished,
     .sent = kImageBytes,
     .verdict = testing::kBlockVerdict,
     .lines = 1,
     .physical = "/srv/site/images/lake.jpg"},
    // A URL the server maps to a limited file, held elsewhere: refused there.
    {.name = "UrlMapLimitedRefused",
     .configure = Limited,
     .request = Req({{"url", "/files/latest"}, {"referer", kForeign}}),
     .status = kFinished,
     .sent = kLimitBytes,
     .verdict = testing::kThreadLimitVerdict,
     .lines = 1,
     .holdFirst = true,
     .physical = "/srv/site/files/big.bin"},
};

class FetchOnce : public ::testing::TestWithParam<FetchCase> {};

TEST_P(FetchOnce, EachValueIsAskedForAtMostOnce) {
  const FetchCase& c = GetParam();
  testing::SetLocalClock(2024, 5, 7, 12, 0, 0);
  auto filter = testing::MakeTestFilter();
  c.configure(filter->config.settings);
  FakeHost host;
  if (c.holdFirst) {
    ASSERT_EQ(host.Preproc(Req({{"url", "/files/big.bin"}}), 1), kContinue);
    // The held slot moves to the file's key, where the server's mapping of
    // the other URL counts.
    if (c.physical != nullptr) {
      ASSERT_EQ(host.UrlMap(c.physical, 1), kContinue);
    }
  }

  DWORD status = host.Preproc(c.request, 2);
  size_t from = 0;
  if (c.physical != nullptr) {
    ASSERT_EQ(status, kContinue);
    from = host.fetches.size();
    status = host.UrlMap(c.physical, 2);
  }
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(host.sent, c.sent);
  std::string log(filter->accessLog.Buffered());
  EXPECT_EQ(static_cast<int>(Occurrences(log, c.verdict)), c.lines) << log;

  // The notification's own fetches, by name.
  std::map<std::string, int> asked;
  for (size_t i = from; i < host.fetches.size(); ++i) ++asked[host.fetches[i].name];
  EXPECT_FALSE(asked.empty());
  for (const auto& [name, count] : asked) EXPECT_LE(count, 1) << name;
  host.EndOfRequest(1);
  host.EndOfRequest(2);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FetchOnce, ::testing::ValuesIn(kFetchCases),
                         [](const ::testing::TestParamInfo<FetchCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kestrano
