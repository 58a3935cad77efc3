// Cross-Origin-Resource-Policy through the whole filter: which requests the
// filter lets through carry it (by type, verdict and free site), that a
// refusal and a site the host lists leave out carry none, and what startup
// makes of the option's value.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "base/bounded_text.h"
#include "fake_host.h"
#include "frame/anti_leech_filter.h"
#include "inspect/digest.h"
#include "installation.h"
#include "request_builder.h"
#include "test_support.h"

namespace kestrano {
namespace {

using testing::kContinue;
using testing::kFinished;
using testing::Req;

constexpr const char kSameSite[] = "Cross-Origin-Resource-Policy: same-site\r\n";
constexpr const char kKey[] = "site-key-7";

// The day token a page of the site computes for "f.zip" on 2024-05-07.
std::string Token() {
  std::string input = std::string("f.zip") + kKey + testing::kDefaultRemoteAddr + kDefaultSuperSalt + "2024-05-07";
  char hex[kDigestHexCapacity];
  DigestHex(input.data(), input.size(), hex);
  return hex;
}

struct CorpCase {
  const char* name;
  const char* url;  // {T} stands for a valid token, {LONG} for 1100 bytes
  std::optional<std::string> referer;
  DWORD status;
  bool header;  // the one line of kSameSite added
  bool blocklink = true;
  bool breferer = false;
  const char* freesite = "|partner.test|";
  const char* serverName = "site.test";
  const char* freehost = "";
  const char* onlyhost = "";
  const char* superfreehost = "";
};

void PrintTo(const CorpCase& c, std::ostream* os) { *os << c.name; }

const CorpCase kCorpCases[] = {
    // The referer check's types.
    {.name = "OwnSite", .url = "/img/a.jpg", .referer = "http://site.test/g.html", .status = kContinue, .header = true},
    {.name = "NoReferer", .url = "/img/a.jpg", .referer = std::nullopt, .status = kContinue, .header = true},
    {.name = "RefererWithoutScheme", .url = "/img/a.jpg", .referer = "other.test/x", .status = kContinue,
     .header = true},
    {.name = "ForeignRefused", .url = "/img/a.jpg", .referer = "http://other.test/", .status = kFinished,
     .header = false},
    {.name = "ForeignOnlyLogged", .url = "/img/a.jpg", .referer = "http://other.test/", .status = kContinue,
     .header = true, .blocklink = false},
    {.name = "FreeSite", .url = "/img/a.jpg", .referer = "https://Partner.Test:8443/p.html", .status = kContinue,
     .header = false},
    // With refusal off a free site is logged as any other, and still
    // gets no header: its page is cross-site all the same.
    {.name = "FreeSiteOnlyLogged", .url = "/img/a.jpg", .referer = "http://partner.test/", .status = kContinue,
     .header = false, .blocklink = false},
    {.name = "FreeDomainEntry", .url = "/img/a.jpg", .referer = "http://img.partner.test/", .status = kContinue,
     .header = false, .freesite = "|.partner.test|"},
    {.name = "LookalikeOfAFreeSite", .url = "/img/a.jpg", .referer = "http://partner.test.evil.test/",
     .status = kContinue, .header = true, .blocklink = false},
    // The entry that frees requests without a Referer names no site: the
    // header is what still keeps such a hotlink out of another page.
    {.name = "NoRefererFreedByItsEntry", .url = "/img/a.jpg", .referer = std::nullopt, .status = kContinue,
     .header = true, .breferer = true, .freesite = "|referer(c_null)|"},
    {.name = "ShortRefererOnlyLogged", .url = "/img/a.jpg", .referer = "abc", .status = kContinue, .header = true,
     .blocklink = false, .freesite = "|referer(s_null)|"},
    // Longer than the url fetch: inspected through the larger one.
    {.name = "OversizedUrlOwnSite", .url = "/img/a.jpg?q={LONG}",
     .referer = "http://site.test/", .status = kContinue, .header = true},
    // Sites the host lists leave out are not inspected.
    {.name = "FreeHostLeftOut", .url = "/img/a.jpg", .referer = "http://other.test/", .status = kContinue,
     .header = false, .serverName = "free.test", .freehost = "|free.test|"},
    {.name = "OnlyHostLeavesOthersOut", .url = "/img/a.jpg", .referer = "http://other.test/", .status = kContinue,
     .header = false, .onlyhost = "|shop.test|"},
    {.name = "OnlyHostCoversTheSite", .url = "/img/a.jpg", .referer = "http://other.test/", .status = kContinue,
     .header = true, .blocklink = false, .onlyhost = "|site.test|"},
    {.name = "UnprotectedType", .url = "/img/a.png", .referer = std::nullopt, .status = kContinue, .header = false},
    // The signed-URL check's types.
    {.name = "SignedValid", .url = "/dl/f{T}.zip", .referer = std::nullopt, .status = kContinue, .header = true},
    {.name = "SignedValidFromAFreeSite", .url = "/dl/f{T}.zip", .referer = "http://partner.test/", .status = kContinue,
     .header = false},
    {.name = "SignedWithoutToken", .url = "/dl/f.zip", .referer = "http://site.test/", .status = kFinished,
     .header = false},
    {.name = "SignedOnlyLogged", .url = "/dl/f.zip", .referer = std::nullopt, .status = kContinue, .header = true,
     .blocklink = false},
    {.name = "SuperFreeHostLeftOut", .url = "/dl/f.zip", .referer = std::nullopt, .status = kContinue, .header = false,
     .superfreehost = "|site.test|"},
    // The limiter's types.
    {.name = "LimitedAdmitted", .url = "/big.bin", .referer = "http://other.test/", .status = kContinue,
     .header = true},
    {.name = "LimitedFromAFreeSite", .url = "/big.bin", .referer = "http://partner.test/", .status = kContinue,
     .header = false},
};

class CorpFixture {
 protected:
  CorpFixture() {
    testing::SetLocalClock(2024, 5, 7, 10, 0, 0);
    filter = testing::MakeTestFilter();
    Settings& s = filter->config.settings;
    s.blocklink = true;
    s.superblock = true;
    s.superprotecttype.Set("|.zip|");
    CopyText(s.superkey, kKey);
    s.threadblock = true;
    s.threadprotecttype.Set("|.bin|");
    SetCorp("same-site");
  }
  void SetCorp(const char* value) {
    CopyText(filter->config.settings.corp, value);
    ResolveSettings(&filter->config.settings);
  }
  std::unique_ptr<AntiLeechFilter> filter;
  testing::FakeHost host;
};

class CorpTest : public CorpFixture, public ::testing::TestWithParam<CorpCase> {};

TEST_P(CorpTest, HeaderOnWhatIsLetThrough) {
  const CorpCase& c = GetParam();
  Settings& s = filter->config.settings;
  s.blocklink = c.blocklink;
  s.breferer = c.breferer;
  ASSERT_TRUE(s.freesite.Set(c.freesite));
  ASSERT_TRUE(s.freehost.Set(c.freehost));
  ASSERT_TRUE(s.onlyhost.Set(c.onlyhost));
  ASSERT_TRUE(s.superfreehost.Set(c.superfreehost));
  std::string url = c.url;
  if (size_t at = url.find("{T}"); at != std::string::npos) url.replace(at, 3, Token());
  if (size_t at = url.find("{LONG}"); at != std::string::npos) url.replace(at, 6, std::string(1100, 'x'));

  DWORD status = host.Preproc(Req({{"url", url}, {"SERVER_NAME", c.serverName}, {"referer", c.referer}}));
  host.EndOfRequest();

  EXPECT_EQ(status, c.status);
  EXPECT_EQ(host.responseHeaders, c.header ? kSameSite : "");
  EXPECT_EQ(host.addHeaderCalls.size(), c.header ? 1u : 0u);
  // A refusal is the filter's own response, whole: no header is added to it.
  EXPECT_EQ(host.sent.empty(), status == kContinue);
}

INSTANTIATE_TEST_SUITE_P(Corp, CorpTest, ::testing::ValuesIn(kCorpCases),
                         [](const ::testing::TestParamInfo<CorpCase>& p) { return std::string(p.param.name); });

class CorpFilterTest : public CorpFixture, public ::testing::Test {};

TEST_F(CorpFilterTest, TheLimitPageCarriesNoHeader) {
  ASSERT_EQ(host.Preproc(Req({{"url", "/big.bin"}}), 1), kContinue);
  EXPECT_EQ(host.responseHeaders, kSameSite);
  // The first download is still held on connection 1.
  EXPECT_EQ(host.Preproc(Req({{"url", "/big.bin"}}), 2), kFinished);
  EXPECT_TRUE(host.addHeaderCalls.empty());
  EXPECT_EQ(host.responseHeaders, "");
  host.EndOfRequest(1);
  host.EndOfRequest(2);
}

TEST_F(CorpFilterTest, TheValueIsTheOptionsAndOffAddsNothing) {
  SetCorp("same-origin");
  EXPECT_EQ(host.Preproc(Req({{"referer", "http://site.test/"}})), kContinue);
  EXPECT_EQ(host.responseHeaders, "Cross-Origin-Resource-Policy: same-origin\r\n");

  // Off: no call, and the Referer is fetched once, by the referer check alone.
  SetCorp("");
  filter->config.settings.freesite.Set("|partner.test|");
  for (const char* referer : {"http://site.test/", "http://partner.test/"}) {
    EXPECT_EQ(host.Preproc(Req({{"referer", referer}})), kContinue) << referer;
    EXPECT_TRUE(host.addHeaderCalls.empty()) << referer;
    EXPECT_EQ(host.FetchCount("Referer:"), 1) << referer;
  }
}

TEST_F(CorpFilterTest, AHostThatRefusesTheHeaderChangesNoOutcome) {
  host.failAddResponseHeaders = true;
  EXPECT_EQ(host.Preproc(Req({{"referer", "http://site.test/"}})), kContinue);
  ASSERT_EQ(host.addHeaderCalls.size(), 1u);
  EXPECT_EQ(host.addHeaderCalls[0], kSameSite);
  EXPECT_EQ(host.responseHeaders, "");
  EXPECT_TRUE(host.sent.empty());
}

struct CorpValue {
  const char* line;
  const char* header;
  bool message;  // "corp error\n" at load
};

TEST(CorpStartup, ReadsTheValueOnceAtLoad) {
  const CorpValue kValues[] = {
      {nullptr, "", false},
      {";--corp=", "", false},
      {";--corp=same-site", kSameSite, false},
      {";--corp=same-origin", "Cross-Origin-Resource-Policy: same-origin\r\n", false},
      // Browsers take the value as written: another spelling is no value.
      {";--corp=Same-Site", "", true},
      {";--corp=same-site ", "", true},
      {";--corp=cross-origin", "", true},
      {";--corp=same-site|same-origin", "", true},
      // Longer than the setting: cut, and so never one of the two.
      {";--corp=same-originnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", "", true},
  };
  for (const CorpValue& v : kValues) {
    SCOPED_TRACE(v.line == nullptr ? "(not given)" : v.line);
    std::vector<std::string> lines = {";--blocklink=true"};
    if (v.line != nullptr) lines.emplace_back(v.line);
    testing::Installation inst(lines);
    testing::DebugCapture capture;
    testing::LoadedFilter loaded = inst.Load();
    ASSERT_TRUE(loaded.ok) << capture.joined();
    EXPECT_STREQ(loaded.filter->config.settings.corpHeader, v.header);
    EXPECT_EQ(capture.Count("corp error\n"), v.message ? 1 : 0) << capture.joined();
  }
}

}  // namespace
}  // namespace kestrano
