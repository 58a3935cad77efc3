// The decisions of the checks, called directly with known answers: the cut
// of the referer's host, the free-site test, the day token (its digests
// computed apart from our own MD5 and written out as hex) and the limiter's
// admission on a table of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/bounded_text.h"
#include "config/settings.h"
#include "inspect/classify.h"
#include "inspect/connection_limiter.h"
#include "inspect/referer_check.h"
#include "inspect/signed_url_check.h"
#include "inspect/request_view.h"
#include "inspect/thread_table.h"
#include "platform/platform.h"
#include "support/thread_table_peer.h"
#include "test_support.h"

namespace kestrano {
namespace {

using testing::ListOf;
using testing::ThreadTablePeer;

// ---------------------------------------------------------------- referer host

struct CutCase {
  const char* name;
  const char* referer;  // as the check hands it over: already lower-cased
  const char* host;     // nullptr: no scheme found
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

const CutCase kCutCases[] = {
    {"HttpWithPath", "http://site.test/gallery/index.html", "site.test"},
    {"HttpsWithPath", "https://site.test/gallery/", "site.test"},
    {"PortCut", "http://site.test:8080/a.html", "site.test"},
    {"HttpsPortWithoutPath", "https://site.test:443", "site.test"},
    {"NoPath", "http://site.test", "site.test"},
    {"ColonInThePathIsNotAPort", "https://a.test/p:q", "a.test"},
    {"HttpFirstWins", "go http://a.test/ https://b.test/", "a.test"},
    {"HttpsFirstWins", "go https://b.test/ http://a.test/", "b.test"},
    {"SchemeInsideTheText", "xhttp://site.test/a", "site.test"},
    {"EmptyHost", "http:///page.html", ""},
    {"NothingAfterTheScheme", "https://", ""},
    {"NoScheme", "site.test/page", nullptr},
    {"OtherScheme", "ftp://site.test/a.jpg", nullptr},
    {"OneSlashShort", "http:/site.test/", nullptr},
    // The check lowers the referer first; the cut itself looks for the
    // lower-case schemes only.
    {"UpperCaseSchemeNotLowered", "HTTP://SITE.TEST/", nullptr},
    // Read as a browser reads a URL's host: the user name and password are
    // not the host, so a referer naming the site as its user is not the site.
    {"UserinfoIsNotTheHost", "http://site.test:pw@evil.test/", "evil.test"},
    {"UserWithoutPassword", "http://user@evil.test:81/x", "evil.test"},
    {"LastAtEndsTheUserinfo", "http://a@b@evil.test/", "evil.test"},
    {"QueryRightAfterTheHost", "http://site.test?q=1", "site.test"},
    {"FragmentRightAfterTheHost", "http://site.test#top", "site.test"},
    {"Ipv6LiteralWithPort", "http://[2001:db8::1]:8080/", "2001:db8::1"},
    {"Ipv6LiteralWithoutPort", "http://[2001:db8::1]/", "2001:db8::1"},
    {"TrailingDotDropped", "http://site.test./x", "site.test"},
};

class CutRefererHostTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutRefererHostTest, FindsTheHostInPlace) {
  const CutCase& c = GetParam();
  char buffer[kRefererCapacity];
  ASSERT_TRUE(CopyText(buffer, c.referer));
  const char* host = CutRefererHost(buffer);
  if (c.host == nullptr) {
    EXPECT_EQ(host, nullptr);
    EXPECT_STREQ(buffer, c.referer) << "nothing is cut without a scheme";
    return;
  }
  ASSERT_NE(host, nullptr);
  EXPECT_STREQ(host, c.host);
  // Cut in place: the host lies inside the referer's own buffer.
  EXPECT_GE(host, buffer);
  EXPECT_LT(host, buffer + std::strlen(c.referer) + 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, CutRefererHostTest, ::testing::ValuesIn(kCutCases),
                         [](const ::testing::TestParamInfo<CutCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- free sites

TEST(FreeSites, WholeNamesAndDomainsBelowDotEntries) {
  struct Case {
    const char* freesite;
    const char* host;
    bool free;
  } cases[] = {
      // An exact entry frees that host alone.
      {"|partner.test|", "partner.test", true},
      {"|partner.test|", "img.partner.test", false},
      {"|partner.test|", "evilpartner.test", false},
      {"|partner.test|", "partner.tes", false},
      {"|partner.test|", "partner.test.evil.test", false},
      // A dot entry frees the domain itself and every host below it.
      {"|.partner.test|", "partner.test", true},
      {"|.partner.test|", "img.partner.test", true},
      {"|.partner.test|", "a.b.partner.test", true},
      {"|.partner.test|", "evilpartner.test", false},
      {"|.partner.test|", "artner.test", false},
      {"|.partner.test|", "partner.test.evil.test", false},
      // Entries at the list's start, middle and end.
      {"|a.test|.partner.test|c.test|", "a.test", true},
      {"|a.test|.partner.test|c.test|", "img.partner.test", true},
      {"|a.test|.partner.test|c.test|", "c.test", true},
      {"|a.test|.partner.test|c.test|", "b.test", false},
      {"|a.test|.partner.test|c.test|", "test", false},
      // No list frees nothing, and no empty entry frees an empty host.
      {"", "partner.test", false},
      {"", "", false},
      {"||", "", false},
      {"|.partner.test|", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ListOf<FreeSiteList>(c.freesite).Admits(c.host), c.free) << c.freesite << " / " << c.host;
  }
}

// ---------------------------------------------------------------- day token

constexpr const char kKey[] = "site-key-7";
constexpr const char kSalt[] = "salt-3";
constexpr const char kClient[] = "192.0.2.7";

// md5(signed text + key + address + salt + date), each computed apart from
// this code (python3 hashlib) for kKey, kSalt and kClient unless noted.
constexpr const char kTokenCatJpg[] = "06ce4b50cc4108594f51f608a27c417b";         // cat.jpg, 2024-05-07
constexpr const char kTokenCatJpgNextDay[] = "911ff92c879e60aa9285648cf07bba21";  // cat.jpg, 2024-05-08
constexpr const char kTokenOtherClient[] = "eaac95cce58cd29e6d6627629425b2da";    // cat.jpg for 192.0.2.8
constexpr const char kTokenOtherKey[] = "910eab2f40a2e17faa99b31b60055585";       // cat.jpg with "other-key"
constexpr const char kTokenWithQuery[] = "adda90579bf8354285b9e3a50eeb2ad7";      // cat.jpg?size=2&Q=A
constexpr const char kTokenNoClient[] = "372dc2314cfdb99ac0ec00f4a4a0542a";       // cat.jpg for ""
constexpr const char kToken985[] = "70bd40b1022c3de4f297a4015f8d4ef2";  // 985 'n' + .jpg: rewritten 990
constexpr const char kToken986[] = "2eac23aa9f7d5d0b227f39e606df07b2";  // 986 'n' + .jpg: rewritten 991

struct TokenCase {
  const char* name;
  std::string url;  // as fetched
  const char* clientAddr;
  int day;  // of May 2024
  bool valid;
  std::string rewritten;  // the view's url afterwards; empty: not checked
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

const std::string kName985(985, 'n');
const std::string kName986(986, 'n');

const TokenCase kTokenCases[] = {
    {"Valid", std::string("/pics/cat") + kTokenCatJpg + ".jpg", kClient, 7, true, "/pics/cat.jpg"},
    {"LinkExtensionCaseIsFree", std::string("/pics/cat") + kTokenCatJpg + ".JPG", kClient, 7, true, "/pics/cat.jpg"},
    {"WrongDate", std::string("/pics/cat") + kTokenCatJpgNextDay + ".jpg", kClient, 7, false, "/pics/cat.jpg"},
    {"ItsOwnDate", std::string("/pics/cat") + kTokenCatJpgNextDay + ".jpg", kClient, 8, true, "/pics/cat.jpg"},
    {"WrongAddress", std::string("/pics/cat") + kTokenOtherClient + ".jpg", kClient, 7, false, "/pics/cat.jpg"},
    {"WrongKey", std::string("/pics/cat") + kTokenOtherKey + ".jpg", kClient, 7, false, "/pics/cat.jpg"},
    {"UpperCaseHex", "/pics/cat06CE4B50CC4108594F51F608A27C417B.jpg", kClient, 7, false, "/pics/cat.jpg"},
    // The 32 characters before the dot then begin with the name's last one.
    {"OneDigitShort", std::string("/pics/cat") + std::string(kTokenCatJpg).substr(1) + ".jpg", kClient, 7, false,
     "/pics/ca.jpg"},
    {"QueryIsSigned", std::string("/pics/cat") + kTokenWithQuery + ".JPG?size=2&Q=A", kClient, 7, true,
     "/pics/cat.jpg?size=2&Q=A"},
    {"QueryMissingFromTheDigest", std::string("/pics/cat") + kTokenCatJpg + ".jpg?size=2&Q=A", kClient, 7, false,
     "/pics/cat.jpg?size=2&Q=A"},
    {"Rewritten990", "/" + kName985 + kToken985 + ".jpg", kClient, 7, true, "/" + kName985 + ".jpg"},
    {"Rewritten991", "/" + kName986 + kToken986 + ".jpg", kClient, 7, false, "/" + kName986 + ".jpg"},
    {"NoRoomForAToken", "/x.jpg", kClient, 7, false, ""},
    // Even the token a page would compute for the empty address.
    {"NoClientAddress", std::string("/pics/cat") + kTokenNoClient + ".jpg", "", 7, false, ""},
};

class DayTokenTest : public ::testing::TestWithParam<TokenCase> {
 protected:
  void SetUp() override {
    settings = std::make_unique<Settings>();
    ApplyDefaults(settings.get());
    ASSERT_TRUE(CopyText(settings->superkey, kKey));
    ASSERT_TRUE(CopyText(settings->supersalt, kSalt));
  }
  std::unique_ptr<Settings> settings;
};

TEST_P(DayTokenTest, ValidOnlyForItsDigest) {
  const TokenCase& c = GetParam();
  RequestView view;
  ASSERT_TRUE(CopyText(view.url, c.url.c_str()));
  CopyText(view.host, "site.test");
  ASSERT_TRUE(ShapeUrl(view.url, sizeof view.url, &view.shape));
  view.ext = view.url + view.shape.extPos;
  CopyText(view.clientAddr, c.clientAddr);
  view.clientAddrFetched = true;

  platform::LocalTime now;
  now.year = 2024;
  now.month = 5;
  now.day = c.day;
  now.hour = 23;
  now.minute = 59;
  now.second = 59;
  EXPECT_EQ(DayTokenIsValid(*settings, &view, now), c.valid);
  if (!c.rewritten.empty()) {
    EXPECT_EQ(std::string(view.url), c.rewritten);
  }
  EXPECT_LT(std::strlen(view.url), sizeof view.url);
}

INSTANTIATE_TEST_SUITE_P(Cases, DayTokenTest, ::testing::ValuesIn(kTokenCases),
                         [](const ::testing::TestParamInfo<TokenCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- admission

constexpr const char kA[] = "192.0.2.7";
constexpr const char kB[] = "192.0.2.8";
constexpr const char kSite[] = "site.test";
constexpr const char kOther[] = "other.test";

// A table of its own, as the filter sets it up; large, so on the heap.
class AdmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table = std::make_unique<ThreadTable>();
    settings = std::make_unique<Settings>();
    ApplyDefaults(settings.get());
  }
  int Held() const {
    int held = 0;
    for (int32_t id : ThreadTablePeer::RequestIds(*table)) held += id != 0;
    return held;
  }
  std::unique_ptr<ThreadTable> table;
  std::unique_ptr<Settings> settings;
};

// One call of Admit and what it must answer.
struct AdmitStep {
  const char* client;
  const char* host;
  const char* url;
  int32_t now;  // seconds of the local day
  int32_t idIn;
  Admission expected;
  int32_t idOut;  // the connection's id afterwards
  int held;       // held slots afterwards
};

struct AdmitCase {
  const char* name;
  int threadcount;
  bool threadsuperblock;
  std::vector<AdmitStep> steps;
};

void PrintTo(const AdmitCase& c, std::ostream* os) { *os << c.name; }

constexpr Admission kIn = Admission::kAdmitted;
constexpr Admission kOut = Admission::kRefused;
constexpr int32_t kTen = 36000;  // 10:00:00

const AdmitCase kAdmitCases[] = {
    {"OnePerUrl", 1, false,
     {{kA, kSite, "/a.zip|", kTen, 0, kIn, 2, 1},
      {kA, kSite, "/a.zip|", kTen, 0, kOut, 0, 1},
      {kA, kSite, "/b.zip|", kTen, 0, kIn, 3, 2}}},
    {"UpToThreadcountPerUrl", 3, false,
     {{kA, kSite, "/a.zip|", kTen, 0, kIn, 2, 1},
      {kA, kSite, "/a.zip|", kTen, 0, kIn, 3, 2},
      {kA, kSite, "/a.zip|", kTen, 0, kIn, 4, 3},
      {kA, kSite, "/a.zip|", kTen, 0, kOut, 0, 3},
      {kA, kSite, "/b.zip|", kTen, 0, kIn, 5, 4}}},
    {"SuperblockCountsAcrossUrls", 2, true,
     {{kA, kSite, "/a.zip|", kTen, 0, kIn, 2, 1},
      {kA, kSite, "/b.zip|", kTen, 0, kIn, 3, 2},
      {kA, kSite, "/c.zip|", kTen, 0, kOut, 0, 2},
      {kB, kSite, "/c.zip|", kTen, 0, kIn, 4, 3},
      {kA, kOther, "/c.zip|", kTen, 0, kIn, 5, 4}}},
    {"ClientsAndHostsDoNotShare", 1, false,
     {{kA, kSite, "/a.zip|", kTen, 0, kIn, 2, 1},
      {kB, kSite, "/a.zip|", kTen, 0, kIn, 3, 2},
      {kA, kOther, "/a.zip|", kTen, 0, kIn, 4, 3},
      {kA, kSite, "/a.zip|", kTen, 0, kOut, 0, 3},
      {kB, kOther, "/a.zip|", kTen, 0, kIn, 5, 4}}},
    // A matching slot counts up to 1800 s; past that it is freed on the way.
    {"StaleSlotIsFreedAndDoesNotCount", 1, false,
     {{kA, kSite, "/a.zip|", kTen, 0, kIn, 2, 1},
      {kA, kSite, "/a.zip|", kTen + 1800, 0, kOut, 0, 1},
      {kA, kSite, "/a.zip|", kTen + 1801, 0, kIn, 3, 1}}},
    {"OnlyMatchingStaleSlotsAreFreed", 1, false,
     {{kB, kSite, "/a.zip|", kTen, 0, kIn, 2, 1},
      {kA, kSite, "/a.zip|", kTen + 3600, 0, kIn, 3, 2}}},
    // 23:59:50, then ages measured across midnight.
    {"AgesWrapAtMidnight", 1, false,
     {{kA, kSite, "/a.zip|", 86390, 0, kIn, 2, 1},
      {kA, kSite, "/a.zip|", 10, 0, kOut, 0, 1},
      {kA, kSite, "/a.zip|", 1790, 0, kOut, 0, 1},
      {kA, kSite, "/a.zip|", 1791, 0, kIn, 3, 1}}},
    // A request that read the time a second before another claimed: the
    // slot is young to it, not nearly a day old, and still counts.
    {"ASlotClaimedAfterTheScansTimeCounts", 1, false,
     {{kA, kSite, "/a.zip|", kTen + 1, 0, kIn, 2, 1},
      {kA, kSite, "/a.zip|", kTen, 0, kOut, 0, 1},
      {kA, kSite, "/a.zip|", kTen + 1 - 60, 0, kOut, 0, 1}}},
    {"AConnectionsIdIsKept", 1, false,
     {{kA, kSite, "/a.zip|", kTen, 77, kIn, 77, 1},
      {kA, kSite, "/b.zip|", kTen, 77, kIn, 77, 2},
      // A refusal keeps the id the connection carries and draws none.
      {kA, kSite, "/a.zip|", kTen, 9, kOut, 9, 2},
      {kA, kSite, "/c.zip|", kTen, 0, kIn, 2, 3}}},
};

class AdmitTableTest : public AdmitTest, public ::testing::WithParamInterface<AdmitCase> {};

TEST_P(AdmitTableTest, AdmitsAndRefuses) {
  const AdmitCase& c = GetParam();
  settings->threadcount = c.threadcount;
  settings->threadsuperblock = c.threadsuperblock;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const AdmitStep& step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    int32_t id = step.idIn;
    EXPECT_EQ(Admit(*settings, table.get(), step.client, step.host, step.url, &id, step.now), step.expected);
    EXPECT_EQ(id, step.idOut);
    EXPECT_EQ(Held(), step.held);
    if (step.expected == kIn) {
      // The claimed slot carries the id, the texts and the time.
      int found = 0;
      for (int32_t s = 0; s < kThreadSlotCount; ++s) {
        if (ThreadTablePeer::RequestIds(*table)[s] != id || std::strcmp(ThreadTablePeer::Slots(*table)[s].url, step.url) != 0) continue;
        ++found;
        EXPECT_STREQ(ThreadTablePeer::Slots(*table)[s].clientAddr, step.client);
        EXPECT_STREQ(ThreadTablePeer::Slots(*table)[s].host, step.host);
        EXPECT_EQ(ThreadTablePeer::ClaimedAt(*table)[s], step.now);
      }
      EXPECT_EQ(found, 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AdmitTableTest, ::testing::ValuesIn(kAdmitCases),
                         [](const ::testing::TestParamInfo<AdmitCase>& p) { return std::string(p.param.name); });

TEST_F(AdmitTest, IdsWrapToOneAtTheTopOfTheRange) {
  ThreadTablePeer::LastRequestId(*table) = 2147483646;
  for (int32_t expected : {2147483647, 1, 2}) {
    int32_t id = 0;
    EXPECT_EQ(Admit(*settings, table.get(), kA, kSite, ("/" + std::to_string(expected) + ".zip|").c_str(), &id, kTen),
              kIn);
    EXPECT_EQ(id, expected);
  }
}

// A full table: 1500 slots of other clients, in two groups claimed at two
// times, then one request of a client that holds none.
TEST_F(AdmitTest, AFullTableSweepsSlotsHeldMoreThan600Seconds) {
  struct Case {
    const char* name;
    int firstGroup;  // slots claimed at firstAt; the rest at secondAt
    int32_t firstAt;
    int32_t secondAt;
    int32_t probeAt;
    Admission expected;
    int heldAfter;
  } cases[] = {
      {"NoneOlderThan600", kThreadSlotCount, kTen, 0, kTen + 600, Admission::kRefused, kThreadSlotCount},
      {"AllOlderThan600", kThreadSlotCount, kTen, 0, kTen + 601, Admission::kSweptThrough, 0},
      {"OnlyTheOlderGroup", 1000, kTen, kTen + 300, kTen + 601, Admission::kSweptThrough, 500},
      {"AcrossMidnight", kThreadSlotCount, 86100, 0, 301, Admission::kSweptThrough, 0},
      {"YoungAcrossMidnight", kThreadSlotCount, 86100, 0, 300, Admission::kRefused, kThreadSlotCount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table->Reset();
    for (int i = 0; i < kThreadSlotCount; ++i) {
      std::string client = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
      int32_t id = 0;
      ASSERT_EQ(Admit(*settings, table.get(), client.c_str(), kSite, "/a.zip|", &id,
                      i < c.firstGroup ? c.firstAt : c.secondAt),
                kIn)
          << i;
    }
    ASSERT_EQ(Held(), kThreadSlotCount);
    const int32_t lastId = ThreadTablePeer::LastRequestId(*table);
    int32_t id = 0;
    EXPECT_EQ(Admit(*settings, table.get(), "192.0.2.99", kSite, "/a.zip|", &id, c.probeAt), c.expected);
    // Past the scan an id is drawn whatever the outcome, but no slot carries
    // it: a request swept through holds none.
    EXPECT_EQ(id, lastId + 1);
    for (int32_t held : ThreadTablePeer::RequestIds(*table)) ASSERT_NE(held, id);
    EXPECT_EQ(Held(), c.heldAfter);
  }
}

}  // namespace
}  // namespace kestrano
