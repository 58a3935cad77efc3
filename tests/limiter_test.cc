// The connection limiter through the whole filter: admissions and refusals
// on the settable clock, request ids in the connection's context, the
// release at the end of a request, the full-table sweep, and many threads
// admitting and releasing at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_text.h"
#include "fake_host.h"
#include "frame/anti_leech_filter.h"
#include "inspect/request_view.h"
#include "platform/seam.h"
#include "request_builder.h"
#include "support/access_log_peer.h"
#include "support/thread_table_peer.h"
#include "test_support.h"

namespace kestrano {
namespace {

using testing::AccessLogPeer;
using testing::ThreadTablePeer;
using testing::kContinue;
using testing::kFinished;
using testing::kThreadLimitVerdict;
using testing::Occurrences;
using testing::Req;

using testing::kTestGifBody;
using testing::kTestLimitBody;

constexpr const char kClient[] = "192.0.2.7";

int HeldSlots(const AntiLeechFilter& filter) {
  int held = 0;
  for (int32_t id : ThreadTablePeer::RequestIds(filter.threadTable)) held += id != 0;
  return held;
}

// Sets the clock to a local time on 2024-05-07 (day 0) or a later day, and
// keeps the log from flushing what the test reads back.
void SetClockAt(AntiLeechFilter& filter, int day, const char* at) {
  int h = 0, m = 0, s = 0;
  if (std::sscanf(at, "%d:%d:%d", &h, &m, &s) != 3) std::abort();
  testing::SetLocalClock(2024, 5, 7 + day, h, m, s);
  AccessLogPeer::SetLastWrite(filter.accessLog, platform::CalendarNow());
  AccessLogPeer::SetDayStart(filter.accessLog, AccessLogPeer::LastWrite(filter.accessLog));
}

// One step of a scenario: an admission request or an end of request.
struct Step {
  bool end = false;
  int day = 0;
  const char* at = "10:00:00";
  int conn = 0;
  const char* url = "";
  bool refused = false;
  const char* addr = kClient;  // nullptr: the host cannot supply it
  const char* host = "site.test";
  long long id = -1;  // the connection's id after the step; -1: not checked
  int held = -1;      // held slots after the step; -1: not checked

  Step Refused() const {
    Step s = *this;
    s.refused = true;
    return s;
  }
  Step Addr(const char* a) const {
    Step s = *this;
    s.addr = a;
    return s;
  }
  Step Host(const char* h) const {
    Step s = *this;
    s.host = h;
    return s;
  }
  Step Id(long long i) const {
    Step s = *this;
    s.id = i;
    return s;
  }
  Step Held(int n) const {
    Step s = *this;
    s.held = n;
    return s;
  }
  Step Day(int d) const {
    Step s = *this;
    s.day = d;
    return s;
  }
};

Step Admit(const char* at, int conn, const char* url) {
  Step s;
  s.at = at;
  s.conn = conn;
  s.url = url;
  return s;
}

Step End(const char* at, int conn) {
  Step s;
  s.end = true;
  s.at = at;
  s.conn = conn;
  return s;
}

struct LimiterCase {
  const char* name;
  int threadcount;
  bool threadsuperblock;
  std::vector<Step> steps;
};

void PrintTo(const LimiterCase& c, std::ostream* os) { *os << c.name; }

const char* const kV6a = "2001:0db8:0000:0000:0000:0000:0000:0001";
const char* const kV6b = "2001:0db8:0000:0000:0000:0000:0000:0002";

const LimiterCase kLimiterCases[] = {
    {"OneDownloadPerUrlByDefault", 1, false,
     {Admit("10:00:00", 1, "/files/a.zip").Id(2).Held(1),
      // Another connection from the same address: a second client behind
      // the same proxy counts as the same client.
      Admit("10:00:00", 2, "/files/a.zip").Refused().Id(0).Held(1),
      Admit("10:00:00", 3, "/files/b.zip").Id(3).Held(2)}},
    // The file system opens every case of a name as one file.
    {"QueryAndCaseDoNotMakeAnotherUrl", 1, false,
     {Admit("10:00:00", 1, "/files/a.zip").Held(1), Admit("10:00:00", 2, "/files/a.zip?part=2").Refused(),
      Admit("10:00:00", 3, "/files/a.ZIP").Refused(), Admit("10:00:00", 4, "/files/a.ZIP?x=1").Refused(),
      Admit("10:00:00", 5, "/files/A.zip").Refused(), Admit("10:00:00", 6, "/FILES/A.ZIP").Refused(),
      Admit("10:00:00", 7, "/files/b.zip").Held(2)}},
    {"ClientsAndSitesCountApart", 1, false,
     {Admit("10:00:00", 1, "/files/a.zip"), Admit("10:00:00", 2, "/files/a.zip").Addr("192.0.2.8"),
      Admit("10:00:00", 3, "/files/a.zip").Host("other.test"), Admit("10:00:00", 4, "/files/a.zip").Refused(),
      Admit("10:00:00", 5, "/files/a.zip").Addr("192.0.2.70"),
      // Long addresses are read whole, so these two are two clients.
      Admit("10:00:00", 6, "/files/a.zip").Addr(kV6a), Admit("10:00:00", 7, "/files/a.zip").Addr(kV6b).Held(6),
      Admit("10:00:00", 8, "/files/a.zip").Addr(kV6b).Refused()}},
    // A client that cannot be counted is refused: as one shared client it
    // would take another's place, as none it would dodge the limit.
    {"UnreadableAddressesAreRefused", 1, false,
     {Admit("10:00:00", 1, "/files/a.zip").Addr(nullptr).Refused(),
      Admit("10:00:00", 2, "/files/a.zip").Addr(nullptr).Refused(), Admit("10:00:00", 3, "/files/a.zip").Held(1)}},
    {"TwoPerUrl", 2, false,
     {Admit("10:00:00", 1, "/files/a.zip"), Admit("10:00:00", 2, "/files/a.zip"),
      Admit("10:00:00", 3, "/files/a.zip").Refused(), Admit("10:00:00", 4, "/files/b.zip").Held(3)}},
    {"TwoPerSiteWithSiteWideCount", 2, true,
     {Admit("10:00:00", 1, "/files/a.zip").Held(1), Admit("10:00:00", 2, "/files/b.zip").Held(2),
      Admit("10:00:00", 3, "/files/c.zip").Refused(), Admit("10:00:00", 4, "/files/a.zip").Refused(),
      Admit("10:00:00", 5, "/files/a.zip").Host("other.test").Held(3),
      Admit("10:00:00", 6, "/files/c.zip").Addr("192.0.2.8").Held(4), End("10:00:00", 2).Held(3),
      Admit("10:00:00", 7, "/files/c.zip").Held(4)}},
    {"LiveWindowCountsAt1800FreesAt1801", 1, false,
     {Admit("10:00:00", 1, "/files/a.zip"), Admit("10:30:00", 2, "/files/a.zip").Refused().Held(1),
      Admit("10:30:01", 3, "/files/a.zip").Held(1), Admit("10:30:01", 4, "/files/a.zip").Refused()}},
    {"OnlyTheRequestingClientsStaleSlotsAreFreed", 1, false,
     {Admit("10:00:00", 1, "/files/a.zip").Addr("192.0.2.8"), Admit("11:00:00", 2, "/files/a.zip").Held(2),
      Admit("11:00:00", 3, "/files/b.zip").Host("other.test").Addr("192.0.2.8").Held(3)}},
    {"AgesWrapAtMidnight", 1, false,
     {Admit("23:59:50", 1, "/files/a.zip"), Admit("00:00:10", 2, "/files/a.zip").Day(1).Refused(),
      Admit("00:29:50", 3, "/files/a.zip").Day(1).Refused(), Admit("00:29:51", 4, "/files/a.zip").Day(1).Held(1)}},
    {"ASlotHeldForADayIsAgeZero", 1, false,
     {Admit("10:00:00", 1, "/files/a.zip"), Admit("10:00:00", 2, "/files/a.zip").Day(1).Refused(),
      Admit("10:30:01", 3, "/files/a.zip").Day(1).Held(1)}},
    {"TheEndOfARequestFreesItsSlotAtOnce", 1, false,
     {Admit("10:00:00", 1, "/files/a.zip").Id(2).Held(1), End("10:00:00", 1).Id(0).Held(0),
      Admit("10:00:00", 2, "/files/a.zip").Id(3).Held(1)}},
    {"ASecondAdmissionKeepsTheConnectionsId", 1, false,
     {Admit("10:00:00", 1, "/files/a.zip").Id(2).Held(1), Admit("10:00:00", 1, "/files/b.zip").Id(2).Held(2),
      Admit("10:00:00", 2, "/files/c.zip").Id(3).Held(3),
      // The one end frees both slots of the connection.
      End("10:00:00", 1).Id(0).Held(1), Admit("10:00:00", 1, "/files/a.zip").Id(4).Held(2)}},
    {"AConnectionsOwnSlotCounts", 1, false,
     {Admit("10:00:00", 1, "/files/a.zip").Id(2), Admit("10:00:00", 1, "/files/a.zip").Refused().Id(2).Held(1)}},
    {"ARefusalDrawsNoId", 1, false,
     {Admit("10:00:00", 1, "/files/a.zip").Id(2), Admit("10:00:00", 2, "/files/a.zip").Refused().Id(0),
      Admit("10:00:00", 3, "/files/b.zip").Id(3), End("10:00:00", 2).Id(0).Held(2)}},
    {"TheScanStopsAtTheRefusal", 1, false,
     {Admit("08:00:00", 1, "/files/p.zip"), Admit("08:00:00", 2, "/files/z.zip"), End("08:00:00", 1).Held(1),
      Admit("08:29:00", 3, "/files/a.zip").Held(2),
      // The slot of z.zip is stale now, but lies after the one that refuses.
      Admit("08:30:01", 4, "/files/a.zip").Refused().Held(2),
      // A scan that reaches it frees it, and the request takes its place.
      Admit("08:30:01", 5, "/files/z.zip").Held(2)}},
};

// A prepared filter with the limiter on for .zip files and logging on.
std::unique_ptr<AntiLeechFilter> MakeLimitedFilter() {
  auto filter = testing::MakeTestFilter();
  Settings& s = filter->config.settings;
  s.threadblock = true;
  s.threadprotecttype.Set("|.zip|");
  s.canlog = true;
  // The table's own rules; the per-client cap over it has its own tests.
  s.threadclientmax = 0;
  return filter;
}

class LimiterTest : public ::testing::TestWithParam<LimiterCase> {
 protected:
  void SetUp() override { filter = MakeLimitedFilter(); }
  DWORD Run(const Step& step) {
    SetClockAt(*filter, step.day, step.at);
    if (step.end) return host.EndOfRequest(step.conn);
    return host.Preproc(Req({{"url", step.url},
                             {"SERVER_NAME", step.host},
                             {"REMOTE_ADDR", testing::Maybe(step.addr)},
                             {"referer", "http://other.test/page.html"}}),
                        step.conn);
  }
  std::unique_ptr<AntiLeechFilter> filter;
  testing::FakeHost host;
};

TEST_P(LimiterTest, AdmitsAndRefuses) {
  const LimiterCase& c = GetParam();
  filter->config.settings.threadcount = c.threadcount;
  filter->config.settings.threadsuperblock = c.threadsuperblock;
  size_t refusals = 0;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1) + (step.end ? " end" : std::string(" ") + step.url));
    DWORD status = Run(step);
    if (!step.end) {
      EXPECT_EQ(host.LastFetchSize("REMOTE_ADDR"), kAddrFetchSize);
      if (step.refused) {
        ++refusals;
        EXPECT_EQ(status, kFinished);
        EXPECT_EQ(host.sent, std::string(kLimitHead) + kTestLimitBody);
        EXPECT_EQ(host.writes.size(), 2u);
      } else {
        EXPECT_EQ(status, kContinue);
        EXPECT_TRUE(host.writes.empty());
        EXPECT_NE(host.FilterContextValue(step.conn), 0u);
      }
    } else {
      EXPECT_EQ(status, kContinue);
    }
    if (step.id >= 0) {
      EXPECT_EQ(host.FilterContextValue(step.conn), static_cast<uintptr_t>(step.id));
    }
    if (step.held >= 0) {
      EXPECT_EQ(HeldSlots(*filter), step.held);
    }
  }
  std::string log(filter->accessLog.Buffered());
  EXPECT_EQ(Occurrences(log, kThreadLimitVerdict), refusals) << log;
  EXPECT_EQ(Occurrences(log, "<br>"), refusals) << log;
}

INSTANTIATE_TEST_SUITE_P(Limiter, LimiterTest, ::testing::ValuesIn(kLimiterCases),
                         [](const ::testing::TestParamInfo<LimiterCase>& p) { return std::string(p.param.name); });

// The full table: 1500 slots held by other connections, claimed in two
// groups, and one more request from a client that holds none.
struct SweepCase {
  const char* name;
  int firstGroup;  // slots claimed at `firstAt`; the rest at `secondAt`
  const char* firstAt;
  const char* secondAt;
  int probeDay;
  const char* probeAt;
  bool refused;
  int heldAfter;
  int nextClaim;  // the slot the next request claims when the probe passed
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

const SweepCase kSweepCases[] = {
    {"NoneOlderThan600Refused", 1500, "10:00:00", "", 0, "10:10:00", true, 1500, -1},
    {"AllOlderThan600Swept", 1500, "10:00:00", "", 0, "10:10:01", false, 0, 0},
    {"OnlyTheOlderFirstGroupSwept", 1000, "10:00:00", "10:05:00", 0, "10:10:01", false, 500, 0},
    {"OnlyTheOlderLastGroupSwept", 1000, "10:05:00", "10:00:00", 0, "10:15:00", false, 1000, 1000},
    {"SweptAcrossMidnight", 1500, "23:55:00", "", 1, "00:05:01", false, 0, 0},
    {"YoungAcrossMidnightRefused", 1500, "23:55:00", "", 1, "00:05:00", true, 1500, -1},
};

// A limited filter and a host that asks it for /files/a.zip of site.test.
class LimitedFilterFixture : public ::testing::Test {
 protected:
  void SetUp() override { filter = MakeLimitedFilter(); }
  DWORD Request(int conn, const std::string& addr) {
    return host.Preproc(Req({{"url", "/files/a.zip"}, {"REMOTE_ADDR", addr}}), conn);
  }
  std::unique_ptr<AntiLeechFilter> filter;
  testing::FakeHost host;
};

class FullTableTest : public LimitedFilterFixture, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(FullTableTest, SweepsOrRefuses) {
  const SweepCase& c = GetParam();
  for (int i = 0; i < kThreadSlotCount; ++i) {
    SetClockAt(*filter, 0, i < c.firstGroup ? c.firstAt : c.secondAt);
    ASSERT_EQ(Request(100 + i, "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)), kContinue) << i;
  }
  ASSERT_EQ(HeldSlots(*filter), kThreadSlotCount);
  int32_t lastId = ThreadTablePeer::LastRequestId(filter->threadTable);

  SetClockAt(*filter, c.probeDay, c.probeAt);
  DWORD status = Request(1, "192.0.2.99");
  // Past the scan, the request has drawn an id whatever the outcome.
  EXPECT_EQ(ThreadTablePeer::LastRequestId(filter->threadTable), lastId + 1);
  EXPECT_EQ(host.FilterContextValue(1), static_cast<uintptr_t>(lastId + 1));
  EXPECT_EQ(HeldSlots(*filter), c.heldAfter);
  std::string log(filter->accessLog.Buffered());
  if (c.refused) {
    EXPECT_EQ(status, kFinished);
    EXPECT_EQ(host.sent, std::string(kLimitHead) + kTestLimitBody);
    EXPECT_EQ(Occurrences(log, kThreadLimitVerdict), 1u) << log;
  } else {
    // On without a slot of its own; the next request finds a free one.
    EXPECT_EQ(status, kContinue);
    EXPECT_TRUE(host.writes.empty());
    EXPECT_EQ(log, "");
    for (int32_t id : ThreadTablePeer::RequestIds(filter->threadTable)) EXPECT_NE(id, lastId + 1);
    EXPECT_EQ(Request(2, "192.0.2.98"), kContinue);
    EXPECT_EQ(HeldSlots(*filter), c.heldAfter + 1);
    EXPECT_EQ(ThreadTablePeer::RequestIds(filter->threadTable)[c.nextClaim], lastId + 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Limiter, FullTableTest, ::testing::ValuesIn(kSweepCases),
                         [](const ::testing::TestParamInfo<SweepCase>& p) { return std::string(p.param.name); });

// The cases that look at one request or a few, each in its own way.
class LimiterFilterTest : public LimitedFilterFixture {};

TEST_F(LimiterFilterTest, IdsWrapToOneAtTheTopOfTheRange) {
  ThreadTablePeer::LastRequestId(filter->threadTable) = 2147483646;
  const uintptr_t expected[] = {2147483647u, 1u, 2u};
  for (int conn = 0; conn < 3; ++conn) {
    ASSERT_EQ(Request(conn, "192.0.2." + std::to_string(conn + 1)), kContinue);
    EXPECT_EQ(host.FilterContextValue(conn), expected[conn]) << conn;
  }
  EXPECT_EQ(HeldSlots(*filter), 3);
  for (int conn = 0; conn < 3; ++conn) host.EndOfRequest(conn);
  EXPECT_EQ(HeldSlots(*filter), 0);
}

TEST_F(LimiterFilterTest, HostListsEndTheInspection) {
  Settings& s = filter->config.settings;
  // Every check would refuse this request if it ran.
  s.protecttype.Set("|.zip|");
  s.superblock = true;
  s.superprotecttype.Set("|.zip|");
  s.blocklink = true;
  struct Case {
    const char* only;
    const char* free;
  } cases[] = {{"|shop.test|", ""}, {"", "|site.test|"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.only) + " / " + c.free);
    s.threadonlyhost.Set(c.only);
    s.threadfreehost.Set(c.free);
    EXPECT_EQ(host.Preproc(Req({{"url", "/files/a.zip"}, {"REMOTE_ADDR", kClient}, {"referer", "http://other.test/"}})),
              kContinue);
    EXPECT_TRUE(host.writes.empty());
    EXPECT_EQ(host.FetchCount("REMOTE_ADDR"), 0);
    EXPECT_EQ(host.FetchCount("Referer:"), 0);
    EXPECT_EQ(host.FilterContextValue(0), 0u);
  }
  EXPECT_EQ(HeldSlots(*filter), 0);
  EXPECT_EQ(filter->accessLog.Buffered(), "");
}

TEST_F(LimiterFilterTest, ALaterRefusalKeepsTheSlotUntilTheEnd) {
  filter->config.settings.protecttype.Set("|.zip|");
  filter->config.settings.blocklink = true;
  EXPECT_EQ(host.Preproc(Req({{"url", "/files/a.zip"}, {"REMOTE_ADDR", kClient}, {"referer", "http://other.test/"}})),
            kFinished);
  EXPECT_EQ(host.sent, std::string(kImageHead) + kTestGifBody);
  EXPECT_EQ(HeldSlots(*filter), 1);
  EXPECT_EQ(host.FilterContextValue(0), 2u);
  EXPECT_EQ(host.EndOfRequest(), kContinue);
  EXPECT_EQ(HeldSlots(*filter), 0);
  EXPECT_EQ(host.FilterContextValue(0), 0u);
}

TEST_F(LimiterFilterTest, ARefusalIsFinishedEvenWhenTheWritesFail) {
  ASSERT_EQ(Request(1, kClient), kContinue);
  host.failWriteClient = true;
  EXPECT_EQ(Request(2, kClient), kFinished);
  EXPECT_EQ(host.writes.size(), 2u);
}

// A query long enough that the URL does not fit the normal fetch must not
// buy a second download: the limiter counts such a request by its URL
// without the query, like any other, in both orders.
TEST_F(LimiterFilterTest, ARequestTooLongToInspectIsLimitedByItsUrlWithoutTheQuery) {
  const std::string shortUrl = "/files/big.zip";
  const std::string longUrl = shortUrl + "?part=" + std::string(1100, 'q');
  ASSERT_GT(longUrl.size(), 1023u);
  struct Order {
    const char* name;
    std::string first;
    std::string second;
  } orders[] = {{"ShortHeldLongRefused", shortUrl, longUrl}, {"LongHeldShortRefused", longUrl, shortUrl}};
  for (const Order& o : orders) {
    SCOPED_TRACE(o.name);
    // A fresh table; the old filter goes first, as only one is current.
    filter.reset();
    filter = MakeLimitedFilter();
    ASSERT_EQ(host.Preproc(Req({{"url", o.first}}), 1), kContinue);
    EXPECT_TRUE(host.writes.empty());
    EXPECT_EQ(HeldSlots(*filter), 1);
    EXPECT_NE(host.FilterContextValue(1), 0u);

    EXPECT_EQ(host.Preproc(Req({{"url", o.second}}), 2), kFinished);
    EXPECT_EQ(host.sent, std::string(kLimitHead) + kTestLimitBody);
    EXPECT_EQ(host.FilterContextValue(2), 0u);
    EXPECT_EQ(HeldSlots(*filter), 1);
    std::string log(filter->accessLog.Buffered());
    EXPECT_EQ(Occurrences(log, kThreadLimitVerdict), 1u) << log;
    EXPECT_EQ(Occurrences(log, "<br>"), 1u) << log;
    // The line shows the refused request's own URL, as far as a normal fetch
    // would hold it.
    EXPECT_NE(log.find(">http://site.test" + o.second.substr(0, 1022) + "</a>"), std::string::npos) << log;

    // Once the first download ends, the second one is admitted and holds
    // the slot until its own end.
    EXPECT_EQ(host.EndOfRequest(1), kContinue);
    EXPECT_EQ(HeldSlots(*filter), 0);
    EXPECT_EQ(host.Preproc(Req({{"url", o.second}}), 2), kContinue);
    EXPECT_TRUE(host.writes.empty());
    EXPECT_EQ(HeldSlots(*filter), 1);
    EXPECT_NE(host.FilterContextValue(2), 0u);
    EXPECT_EQ(host.EndOfRequest(2), kContinue);
    EXPECT_EQ(HeldSlots(*filter), 0);
  }
}

// Many threads admit and release at once, each on connections of its own:
// two admissions that must pass and one that must be refused per round.
TEST_F(LimiterFilterTest, ConcurrentAdmissionsAndReleasesKeepTheTableConsistent) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  struct Outcome {
    std::vector<uintptr_t> ids;
    int wrong = 0;
  };
  std::vector<Outcome> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &outcomes] {
      testing::FakeHost own;
      Outcome& out = outcomes[t];
      testing::FakeRequest r =
          Req({{"REMOTE_ADDR", "10.1.0." + std::to_string(t + 1)}, {"referer", "http://other.test/"}});
      for (int round = 0; round < kRounds; ++round) {
        r.url = "/files/a.zip";
        out.wrong += own.Preproc(r, 0) != kContinue;
        r.url = "/files/b.zip";
        out.wrong += own.Preproc(r, 1) != kContinue;
        r.url = "/files/a.zip?again";
        out.wrong += own.Preproc(r, 2) != kFinished;
        out.wrong += own.FilterContextValue(2) != 0;
        out.ids.push_back(own.FilterContextValue(0));
        out.ids.push_back(own.FilterContextValue(1));
        for (int conn = 0; conn < 3; ++conn) own.EndOfRequest(conn);
        out.wrong += own.FilterContextValue(0) != 0 || own.FilterContextValue(1) != 0;
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<uintptr_t> distinct;
  size_t total = 0;
  for (const Outcome& out : outcomes) {
    EXPECT_EQ(out.wrong, 0);
    total += out.ids.size();
    distinct.insert(out.ids.begin(), out.ids.end());
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kRounds * 2));
  EXPECT_EQ(distinct.size(), total);
  EXPECT_EQ(distinct.count(0), 0u);
  EXPECT_EQ(ThreadTablePeer::LastRequestId(filter->threadTable), 1 + kThreads * kRounds * 2);
  EXPECT_EQ(HeldSlots(*filter), 0);
}

// Many threads admit and release across the shards at once, more clients
// and downloads than the table holds: the clients are shared between the
// threads, each thread keeps many downloads going, and the table fills and
// empties again and again. A request counts as holding from its admission
// to just before its end, so the counts below never exceed what the table
// holds: no client ever holds more than threadclientmax of all its
// downloads, nor more than threadcount of one URL, and no more than 1500
// are ever held in all.
TEST_F(LimiterFilterTest, ManyThreadsAcrossShardsNeverPassAClientsCountOrTheTable) {
  constexpr int kThreads = 8;
  constexpr int kClients = 900;  // 3 each could hold 2700 slots
  constexpr int kUrls = 3;
  constexpr int kHeldPerThread = 300;
  constexpr int kRequestsPerThread = 3000;
  Settings& s = filter->config.settings;
  s.threadcount = 2;
  s.threadclientmax = 3;
  s.canlog = false;
  std::vector<std::atomic<int>> perClient(kClients);
  std::vector<std::atomic<int>> perUrl(kClients * kUrls);
  std::atomic<int> total{0};
  std::atomic<int> mostHeld{0};
  std::atomic<int> overClient{0}, overUrl{0}, overTable{0}, admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      testing::FakeHost own;
      struct Held {
        int conn;
        int client;
        int url;
      };
      std::vector<Held> held;
      uint32_t x = 2463534242u + static_cast<uint32_t>(t) * 7919u;
      auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
      };
      for (int n = 0; n < kRequestsPerThread; ++n) {
        if (static_cast<int>(held.size()) >= kHeldPerThread || (!held.empty() && next() % 4 == 0)) {
          size_t k = next() % held.size();
          Held h = held[k];
          held[k] = held.back();
          held.pop_back();
          perClient[h.client].fetch_sub(1);
          perUrl[h.client * kUrls + h.url].fetch_sub(1);
          total.fetch_sub(1);
          own.EndOfRequest(h.conn);
        }
        const int client = static_cast<int>(next() % kClients);
        const int url = static_cast<int>(next() % kUrls);
        const int conn = n;
        testing::FakeRequest r = Req({{"url", "/files/" + std::to_string(url) + ".zip"},
                                      {"REMOTE_ADDR", "10.7." + std::to_string(client / 256) + "." +
                                                          std::to_string(client % 256)}});
        if (own.Preproc(r, conn) != kContinue) continue;
        admitted.fetch_add(1);
        held.push_back({conn, client, url});
        if (perClient[client].fetch_add(1) + 1 > s.threadclientmax) overClient.fetch_add(1);
        if (perUrl[client * kUrls + url].fetch_add(1) + 1 > s.threadcount) overUrl.fetch_add(1);
        const int now = total.fetch_add(1) + 1;
        if (now > kThreadSlotCount) overTable.fetch_add(1);
        int seen = mostHeld.load();
        while (now > seen && !mostHeld.compare_exchange_weak(seen, now)) {
        }
      }
      for (const Held& h : held) {
        perClient[h.client].fetch_sub(1);
        perUrl[h.client * kUrls + h.url].fetch_sub(1);
        total.fetch_sub(1);
        own.EndOfRequest(h.conn);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overClient.load(), 0);
  EXPECT_EQ(overUrl.load(), 0);
  EXPECT_EQ(overTable.load(), 0);
  // The table was full: the 1500 were reached, not only never passed.
  EXPECT_GT(mostHeld.load(), kThreadSlotCount - 50);
  EXPECT_GT(admitted.load(), kThreads * kRequestsPerThread / 4);
  // Every slot came back, and a new client is admitted into the empty table.
  EXPECT_EQ(HeldSlots(*filter), 0);
  EXPECT_EQ(ThreadTablePeer::HeldCount(filter->threadTable).load() -
                [&] {
                  int kept = 0;
                  for (const ThreadShardIndex& shard : ThreadTablePeer::Shards(filter->threadTable)) kept += shard.spare.load() >= 0;
                  return kept;
                }(),
            0);
  EXPECT_EQ(Request(1, "192.0.2.1"), kContinue);
}

}  // namespace
}  // namespace kestrano
