// Which file a request names, as the server decides it: every spelling of a
// protected file at the headers (separators after the name, streams that
// spell another listed type, lengths past the fetches), the site as the
// limiter and the host lists know it (its number, or its name normalised),
// and the second decision when the server maps the URL to the file it opens.
#include <gtest/gtest.h>

#include <string>

#include "base/bounded_text.h"
#include "config/block_response.h"
#include "fake_host.h"
#include "frame/anti_leech_filter.h"
#include "inspect/url_map.h"
#include "request_builder.h"
#include "support/thread_table_peer.h"
#include "test_support.h"

namespace kestrano {
namespace {

using testing::FakeHost;
using testing::ThreadTablePeer;
using testing::kContinue;
using testing::kFinished;
using testing::Req;

const std::string kImageBytes = std::string(kImageHead) + testing::kTestGifBody;
const std::string kLimitBytes = std::string(kLimitHead) + testing::kTestLimitBody;
constexpr const char kForeign[] = "http://other.test/page.html";

// The demo's lists: images under the referer check, .zip signed, .bin
// limited to one download at a time.
std::unique_ptr<AntiLeechFilter> DemoFilter() {
  auto filter = testing::MakeTestFilter();
  Settings& s = filter->config.settings;
  s.blocklink = true;
  s.canlog = true;
  s.superblock = true;
  CopyText(s.superkey, "key");
  s.superprotecttype.Set("|.zip|");
  s.threadblock = true;
  s.threadprotecttype.Set("|.bin|");
  return filter;
}

// ---------------------------------------------------------------- at the headers

struct Spelling {
  const char* url;
  const char* expect;  // "image", "limit" or "" (served) for a hotlinker holding no slot
};

// A hotlinker (foreign Referer) asking for each spelling; the .bin ones
// while the same client already holds /files/large.bin.
TEST(Spellings, NoSpellingGetsAProtectedFilePastTheChecks) {
  const Spelling cases[] = {
      {"/images/lake.jpg", "image"},
      {"/images/lake.jpg/", "image"},
      {"/images/lake.jpg//", "image"},
      {"/images/lake.jpg\\", "image"},
      {"/images/lake.jpg%2f", "image"},
      {"/images/lake.jpg%2F", "image"},
      {"/images/lake.jpg%5c", "image"},
      {"/images/lake.jpg%u002f", "image"},
      {"/images/lake.jpg%uff0f", "image"},  // fullwidth solidus
      {"/images/lake.jpg/%20", "image"},
      {"/images/lake.jpg/:", "image"},
      {"/images/lake.jpg/./", "image"},
      {"/images/lake.jpg/?x=1", "image"},
      {"/images/lake.jpg:.bin", "image"},  // a slot of its own file, then the referer check
      {"/images/lake.jpg::$DATA", "image"},
      {"/downloads/kestrano-demo.zip/", "image"},
      {"/downloads/kestrano-demo.zip:.bin", "image"},
      {"/downloads/kestrano-demo.zip:.jpg", "image"},
      {"/files/large.bin/", "limit"},
      {"/files/LARGE.BIN", "limit"},
      {"/files/large.bin%2f", "limit"},
      {"/files/large.bin:.jpg", "limit"},
      {"/images/lake.png", ""},
      {"/images/lake.jpg.png/", ""},
  };
  auto filter = DemoFilter();
  FakeHost host;
  ASSERT_EQ(host.Preproc(Req({{"url", "/files/large.bin"}}), 1), kContinue);
  for (const Spelling& c : cases) {
    SCOPED_TRACE(c.url);
    DWORD status = host.Preproc(Req({{"url", c.url}, {"referer", kForeign}}), 2);
    std::string expected = std::string(c.expect) == "image"   ? kImageBytes
                           : std::string(c.expect) == "limit" ? kLimitBytes
                                                              : std::string();
    EXPECT_EQ(status, expected.empty() ? kContinue : kFinished);
    EXPECT_EQ(host.sent, expected);
    host.EndOfRequest(2);
  }
}

// The signed-URL check of a spelling whose mapped type is signed: no token
// of another type's spelling is valid, so the signed file never goes out
// unsigned under a weaker list's name.
TEST(Spellings, AStreamThatSpellsAWeakerTypeStillNeedsTheToken) {
  auto filter = DemoFilter();
  FakeHost host;
  EXPECT_EQ(host.Preproc(Req({{"url", "/downloads/kestrano-demo.zip:.bin"}}), 1), kFinished);
  EXPECT_NE(std::string(filter->accessLog.Buffered()).find(testing::kSuperblockVerdict), std::string::npos);
}

// The larger fetch holds 16383 bytes of URL; one byte more and its type
// cannot be known: refused with the first check that is on.
TEST(Spellings, TheLengthBoundaryOfTheLargerFetch) {
  struct Case {
    bool threadblock;
    bool superblock;
    const std::string* expected;
    const char* verdict;
  };
  const Case orders[] = {
      {true, true, &kLimitBytes, testing::kThreadLimitVerdict},
      {false, true, &kImageBytes, testing::kSuperblockVerdict},
      {false, false, &kImageBytes, testing::kBlockVerdict},
  };
  for (const Case& c : orders) {
    auto filter = DemoFilter();
    filter->config.settings.threadblock = c.threadblock;
    filter->config.settings.superblock = c.superblock;
    FakeHost host;
    std::string base = "/downloads/kestrano-demo.png?";
    std::string fits = base + std::string(16383 - base.size(), 'a');
    EXPECT_EQ(host.Preproc(Req({{"url", fits}, {"referer", "http://site.test/"}}), 1), kContinue);
    std::string over = fits + "a";
    EXPECT_EQ(host.Preproc(Req({{"url", over}, {"referer", "http://site.test/"}}), 1), kFinished);
    EXPECT_EQ(host.sent, *c.expected);
    EXPECT_NE(std::string(filter->accessLog.Buffered()).find(c.verdict), std::string::npos);
  }
}

// A path longer than the view is keyed by all of it, resolved first: the
// same file behind 700 "./" is the same download; a key that cannot fit
// is refused rather than cut.
TEST(Spellings, ALongPathIsKeyedWhole) {
  auto filter = DemoFilter();
  FakeHost host;
  ASSERT_EQ(host.Preproc(Req({{"url", "/files/large.bin"}}), 1), kContinue);
  std::string dots = "/files/zzz/";
  for (int i = 0; i < 700; ++i) dots += "./";
  dots += "../large.bin";
  EXPECT_EQ(host.Preproc(Req({{"url", dots}}), 2), kFinished);
  EXPECT_EQ(host.sent, kLimitBytes);
  std::string deep = "/files/" + std::string(1400, 'd') + "/large.bin";
  EXPECT_EQ(host.Preproc(Req({{"url", deep}}), 3), kFinished);
  EXPECT_EQ(host.sent, kLimitBytes);
}

// ---------------------------------------------------------------- the site

TEST(SiteName, NormalisedForTheLimiterAndTheHostLists) {
  auto filter = DemoFilter();
  filter->config.settings.onlyhost.Set("|site.test|");
  filter->config.settings.superonlyhost.Set("|site.test|");
  FakeHost host;
  for (const char* name : {"site.test.", "SITE.test", "site.test.."}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(host.Preproc(Req({{"url", "/images/lake.jpg"}, {"SERVER_NAME", name}, {"referer", kForeign}})),
              kFinished);
    EXPECT_EQ(host.Preproc(Req({{"url", "/downloads/a.zip"}, {"SERVER_NAME", name}})), kFinished);
  }
  ASSERT_EQ(host.Preproc(Req({{"url", "/files/large.bin"}, {"SERVER_NAME", "[::1]"}}), 1), kContinue);
  EXPECT_EQ(host.Preproc(Req({{"url", "/files/large.bin"}, {"SERVER_NAME", "::1"}}), 2), kFinished);
  ASSERT_EQ(host.Preproc(Req({{"url", "/files/large.bin"}, {"SERVER_NAME", "127.0.0.1"}}), 3), kContinue);
  EXPECT_EQ(host.Preproc(Req({{"url", "/files/large.bin"}, {"SERVER_NAME", "127.0.0.1."}}), 4), kFinished);
}

// Where the server numbers the site, any Host it answers is that site.
TEST(SiteName, TheSitesNumberKeysTheLimiter) {
  auto filter = DemoFilter();
  FakeHost host;
  ASSERT_EQ(host.Preproc(Req({{"url", "/files/large.bin"}, {"SERVER_NAME", "site.test"}, {"INSTANCE_ID", "3"}}), 1),
            kContinue);
  for (const char* name : {"a", "127.0.0.1", "other.test"}) {
    EXPECT_EQ(host.Preproc(Req({{"url", "/files/large.bin"}, {"SERVER_NAME", name}, {"INSTANCE_ID", "3"}}), 2),
              kFinished)
        << name;
  }
  EXPECT_EQ(host.Preproc(Req({{"url", "/files/large.bin"}, {"SERVER_NAME", "a"}, {"INSTANCE_ID", "4"}}), 2),
            kContinue);
}

// A list item #N names the site the server numbers N, whatever Host the
// client sent; a site whose number is unknown stays under an only-list
// that names sites, and is freed by no number.
TEST(SiteName, AListNamesASiteByItsNumber) {
  const struct {
    const char* only;
    const char* free;
    const char* name;
    const char* instance;  // nullptr: the server gives none
    DWORD expected;
  } cases[] = {
      {"|#3|", "", "any.test", "3", kFinished},
      {"|#3|", "", "site.test", "4", kContinue},
      {"|#3|", "", "any.test", nullptr, kFinished},
      {"|#3|", "", "any.test", "33", kContinue},
      {"|site.test|#3|", "", "site.test", "4", kFinished},
      {"", "|#3|", "any.test", "3", kContinue},
      {"", "|#3|", "any.test", "4", kFinished},
      {"", "|#3|", "any.test", nullptr, kFinished},
      {"|#3|", "|#3|", "any.test", "3", kContinue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.only) + " / " + c.free + " / " + c.name + " #" + (c.instance ? c.instance : "-"));
    auto filter = DemoFilter();
    filter->config.settings.onlyhost.Set(c.only);
    filter->config.settings.freehost.Set(c.free);
    FakeHost host;
    std::optional<std::string> instance;
    if (c.instance != nullptr) instance = c.instance;
    EXPECT_EQ(host.Preproc(Req({{"url", "/images/lake.jpg"}, {"SERVER_NAME", c.name}, {"referer", kForeign},
                                {"INSTANCE_ID", instance}})),
              c.expected);
  }
  // Every check's lists read numbers alike: the signed-URL check's too.
  auto filter = DemoFilter();
  filter->config.settings.superonlyhost.Set("|#3|");
  FakeHost host;
  EXPECT_EQ(host.Preproc(Req({{"url", "/downloads/a.zip"}, {"SERVER_NAME", "x"}, {"INSTANCE_ID", "4"}})), kContinue);
  EXPECT_EQ(host.Preproc(Req({{"url", "/downloads/a.zip"}, {"SERVER_NAME", "x"}, {"INSTANCE_ID", "3"}})), kFinished);
}

// One address whose connections each name another Host cannot fill the
// table: the default cap leaves room for every other client.
TEST(SiteName, DistinctHostsFromOneClientLeaveRoom) {
  auto filter = DemoFilter();
  FakeHost host;
  int admitted = 0;
  for (int i = 0; i < kThreadSlotCount; ++i) {
    std::string name = "h" + std::to_string(i) + ".test";
    admitted += host.Preproc(Req({{"url", "/files/large.bin"}, {"SERVER_NAME", name}}), i + 1) == kContinue;
  }
  EXPECT_EQ(admitted, kDefaultThreadClientMax);
  EXPECT_EQ(host.Preproc(Req({{"url", "/files/large.bin"}, {"REMOTE_ADDR", "192.0.2.99"}}), 0), kContinue);
}

// ---------------------------------------------------------------- the file the server opens

// The physical path reduced to the file the server opens.
TEST(PhysicalPath, StreamsTrailersAndSeparatorsGo) {
  const struct {
    const char* physical;
    const char* file;
  } cases[] = {
      {"C:\\site\\images\\lake.jpg", "C:/site/images/lake.jpg"},
      {"C:\\site\\images\\lake.jpg::$DATA", "C:/site/images/lake.jpg"},
      {"C:\\site\\images\\lake.jpg:.bin", "C:/site/images/lake.jpg"},
      {"C:\\site\\images\\lake.jpg. . ", "C:/site/images/lake.jpg"},
      {"C:\\site\\images\\lake.jpg\\", "C:/site/images/lake.jpg"},
      {"C:\\site\\images\\lake.jpg:x. ", "C:/site/images/lake.jpg"},
      {"/srv/site/files/large.bin", "/srv/site/files/large.bin"},
      // Every folder on the way is read as the system opens it.
      {"C:\\site\\files.\\large.bin", "C:/site/files/large.bin"},
      {"C:\\site\\files. .\\large.bin", "C:/site/files/large.bin"},
      {"C:\\site\\files::$INDEX_ALLOCATION\\large.bin", "C:/site/files/large.bin"},
      {"C:\\site\\files\\\\large.bin", "C:/site/files/large.bin"},
      {"C:\\site\\.\\files\\...\\large.bin", "C:/site/files/large.bin"},
      {"C:\\site\\images\\..\\files\\large.bin", "C:/site/files/large.bin"},
      {"C:\\site\\images\\..:x\\files/large.bin", "C:/site/files/large.bin"},
      {"//srv//site/./files/large.bin", "//srv/site/files/large.bin"},
      // No name climbs above the root.
      {"C:\\..\\..\\site\\files\\large.bin", "C:/site/files/large.bin"},
      {"/../srv/site/files/large.bin", "/srv/site/files/large.bin"},
      {"\\\\server\\share\\files\\large.bin", "//server/share/files/large.bin"},
      {"C:site\\large.bin", "C:site/large.bin"},
  };
  for (const auto& c : cases) {
    char out[256];
    size_t n = 0;
    ASSERT_TRUE(PhysicalFilePath(c.physical, out, sizeof out, &n)) << c.physical;
    EXPECT_STREQ(out, c.file) << c.physical;
    EXPECT_EQ(n, std::strlen(c.file));
  }
}

// A URL whose headers named no protected type, mapped to a protected file:
// decided again for that file.
TEST(UrlMap, TheOpenedFilesTypeDecides) {
  auto filter = DemoFilter();
  FakeHost host;
  ASSERT_EQ(host.Preproc(Req({{"url", "/images/view"}, {"referer", kForeign}})), kContinue);
  EXPECT_EQ(host.UrlMap("/srv/site/images/lake.jpg"), kFinished);
  EXPECT_EQ(host.sent, kImageBytes);
  EXPECT_NE(std::string(filter->accessLog.Buffered()).find(testing::kBlockVerdict), std::string::npos);
  // The site's own page links it.
  ASSERT_EQ(host.Preproc(Req({{"url", "/images/view"}, {"referer", "http://site.test/"}})), kContinue);
  EXPECT_EQ(host.UrlMap("/srv/site/images/lake.jpg"), kContinue);
  // A signed type reached through another name needs a token none has.
  ASSERT_EQ(host.Preproc(Req({{"url", "/get/latest"}})), kContinue);
  EXPECT_EQ(host.UrlMap("/srv/site/downloads/kestrano-demo.zip::$DATA"), kFinished);
  EXPECT_EQ(host.sent, kImageBytes);
}

// A mapping for another URL than the request's (a default document, a
// script's own file) is left alone; so is a type the headers decided.
TEST(UrlMap, OnlyTheRequestsOwnUrlIsDecidedAgain) {
  auto filter = DemoFilter();
  FakeHost host;
  ASSERT_EQ(host.Preproc(Req({{"url", "/images/"}, {"referer", kForeign}})), kContinue);
  EXPECT_EQ(host.UrlMap("/srv/site/images/lake.jpg", 0, "/images/default.jpg"), kContinue);
  EXPECT_TRUE(host.sent.empty());
  // Decided at the headers (the site's own page): not decided twice.
  ASSERT_EQ(host.Preproc(Req({{"url", "/images/lake.jpg"}, {"referer", "http://site.test/"}})), kContinue);
  int referers = host.FetchCount("Referer:") + host.FetchCount("HTTP_REFERER");
  EXPECT_EQ(host.UrlMap("/srv/site/images/lake.jpg"), kContinue);
  EXPECT_EQ(host.FetchCount("Referer:") + host.FetchCount("HTTP_REFERER"), referers);
}

// The slot moves to the opened file's key: a spelling the headers keyed
// apart (a short name) meets the held download there.
TEST(UrlMap, TheSlotMovesToTheOpenedFile) {
  auto filter = DemoFilter();
  FakeHost host;
  ASSERT_EQ(host.Preproc(Req({{"url", "/files/large.bin"}}), 1), kContinue);
  ASSERT_EQ(host.UrlMap("/srv/site/files/large.bin", 1), kContinue);
  ASSERT_EQ(host.Preproc(Req({{"url", "/files/LARGEF~1.BIN"}}), 2), kContinue);
  EXPECT_EQ(host.UrlMap("/srv/site/files/large.bin", 2), kFinished);
  EXPECT_EQ(host.sent, kLimitBytes);
  host.EndOfRequest(2);
  // The slot held under the file's key is the one the end frees.
  host.EndOfRequest(1);
  ASSERT_EQ(host.Preproc(Req({{"url", "/files/LARGEF~1.BIN"}}), 3), kContinue);
  EXPECT_EQ(host.UrlMap("/srv/site/files/large.bin", 3), kContinue);
  int held = 0;
  for (int i = 0; i < kThreadSlotCount; ++i) held += ThreadTablePeer::RequestIds(filter->threadTable)[i] != 0;
  EXPECT_EQ(held, 1);
  for (int i = 0; i < kThreadSlotCount; ++i) {
    if (ThreadTablePeer::RequestIds(filter->threadTable)[i] != 0) {
      EXPECT_STREQ(ThreadTablePeer::Slots(filter->threadTable)[i].url, "/srv/site/files/large.bin|");
    }
  }
}

// However the server spells a folder on the way to a held file, the file
// is the one held: one download at a time.
TEST(UrlMap, AFoldersSpellingIsTheSameFile) {
  auto filter = DemoFilter();
  FakeHost host;
  ASSERT_EQ(host.Preproc(Req({{"url", "/files/large.bin"}}), 1), kContinue);
  ASSERT_EQ(host.UrlMap("C:\\site\\files\\large.bin", 1), kContinue);
  int connection = 2;
  for (const char* physical : {"C:\\site\\files.\\large.bin", "C:\\site\\files \\large.bin",
                               "C:\\site\\files::$INDEX_ALLOCATION\\large.bin", "C:\\site\\files\\\\large.bin",
                               "C:\\site\\FILES\\x\\..\\large.bin"}) {
    SCOPED_TRACE(physical);
    ASSERT_EQ(host.Preproc(Req({{"url", "/get/large"}}), connection), kContinue);
    EXPECT_EQ(host.UrlMap(physical, connection), kFinished);
    EXPECT_EQ(host.sent, kLimitBytes);
    host.EndOfRequest(connection++);
  }
}

// A limited file reached through an unlimited URL takes its slot at the
// mapping, under the file's key.
TEST(UrlMap, ALimitedFileBehindAnotherUrlIsCounted) {
  auto filter = DemoFilter();
  FakeHost host;
  ASSERT_EQ(host.Preproc(Req({{"url", "/files/large.bin"}}), 1), kContinue);
  ASSERT_EQ(host.UrlMap("/srv/site/files/large.bin", 1), kContinue);
  ASSERT_EQ(host.Preproc(Req({{"url", "/get/large"}}), 2), kContinue);
  EXPECT_EQ(host.UrlMap("/srv/site/files/LARGE.BIN", 2), kFinished);
  EXPECT_EQ(host.sent, kLimitBytes);
}

}  // namespace
}  // namespace kestrano
