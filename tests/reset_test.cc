// Reset of the log, the table and a whole test filter: what a reset object
// shows must be what a new one shows, however the requests before it left
// the slots, the shards, the ids and the gathered lines.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/bounded_text.h"
#include "config/settings.h"
#include "fake_host.h"
#include "frame/anti_leech_filter.h"
#include "host/host_access.h"
#include "inspect/connection_limiter.h"
#include "inspect/thread_table.h"
#include "log/access_log.h"
#include "request_builder.h"
#include "support/access_log_peer.h"
#include "support/thread_table_peer.h"
#include "test_support.h"

namespace kestrano {
namespace {

using testing::AccessLogPeer;
using testing::FakeHost;
using testing::MakeTestFilter;
using testing::Req;
using testing::ThreadTablePeer;

// ---------------------------------------------------------------- the table

// Claims, releases, moves, stale slots freed by a scan, a sweep of a full
// table and spares kept by shards: every kind of write the limiter makes.
void UseEveryPart(ThreadTable* table, const Settings& s) {
  std::vector<int32_t> ids;
  for (int i = 0; i < kThreadSlotCount; ++i) {
    const std::string client = "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200);
    int32_t id = 0;
    ASSERT_EQ(Admit(s, table, client.c_str(), "site.test", "/a.zip|", &id, i < 700 ? 100 : 5000),
              Admission::kAdmitted)
        << i;
    ids.push_back(id);
  }
  // Full: the sweep frees what was claimed more than 600 seconds before.
  int32_t id = 0;
  ASSERT_EQ(Admit(s, table, "192.0.2.200", "site.test", "/a.zip|", &id, 5000), Admission::kSweptThrough);
  ASSERT_EQ(MoveSlot(s, table, ids[900], "10.1.4.100", "site.test", "/b.zip|", 5000), SlotMove::kMoved);
  // Releases leave spares in their shards.
  FakeHost host;
  for (int i = 1000; i < 1100; ++i) {
    host.Context(i)->pFilterContext = reinterpret_cast<void*>(static_cast<uintptr_t>(ids[i]));
    ReleaseRequestSlots(*table, HostRequest{host.Context(i), nullptr});
  }
  // The same client long after: its stale slot is freed by the scan.
  id = 0;
  ASSERT_EQ(Admit(s, table, "10.1.6.0", "site.test", "/a.zip|", &id, 5000 + 1801), Admission::kAdmitted);
}

// Every field a fresh table sets, compared slot by slot and shard by shard.
void ExpectSameAsNew(ThreadTable& reset, ThreadTable& fresh) {
  EXPECT_EQ(ThreadTablePeer::LastRequestId(reset), ThreadTablePeer::LastRequestId(fresh));
  EXPECT_EQ(ThreadTablePeer::HeldCount(reset), ThreadTablePeer::HeldCount(fresh));
  EXPECT_EQ(reset.shared(), fresh.shared());
  for (int i = 0; i < kThreadSlotCount; ++i) {
    SCOPED_TRACE(i);
    const ThreadSlot& a = ThreadTablePeer::Slots(reset)[i];
    const ThreadSlot& b = ThreadTablePeer::Slots(fresh)[i];
    ASSERT_EQ(ThreadTablePeer::RequestIds(reset)[i], ThreadTablePeer::RequestIds(fresh)[i]);
    ASSERT_EQ(ThreadTablePeer::ClaimedAt(reset)[i], ThreadTablePeer::ClaimedAt(fresh)[i]);
    ASSERT_EQ(std::make_tuple(a.clientHash, a.urlHash, a.addrHash, a.indexedId, a.indexed),
              std::make_tuple(b.clientHash, b.urlHash, b.addrHash, b.indexedId, b.indexed));
    ASSERT_EQ(std::make_tuple(a.clientNext, a.clientPrev, a.idNext, a.idPrev),
              std::make_tuple(b.clientNext, b.clientPrev, b.idNext, b.idPrev));
    ASSERT_EQ(std::make_tuple(a.url[0], a.clientAddr[0], a.host[0]), std::make_tuple(b.url[0], b.clientAddr[0], b.host[0]));
  }
  for (int i = 0; i < kThreadShardCount; ++i) {
    SCOPED_TRACE(i);
    const ThreadShardIndex& a = ThreadTablePeer::Shards(reset)[i];
    const ThreadShardIndex& b = ThreadTablePeer::Shards(fresh)[i];
    ASSERT_EQ(a.spare.load(), b.spare.load());
    for (int k = 0; k < kShardBuckets; ++k) {
      ASSERT_EQ(a.clientHead[k], b.clientHead[k]);
      ASSERT_EQ(a.idHead[k], b.idHead[k]);
    }
  }
  for (size_t w = 0; w < std::size(ThreadTablePeer::HeldBits(reset)); ++w)
    ASSERT_EQ(ThreadTablePeer::HeldBits(reset)[w].load(), ThreadTablePeer::HeldBits(fresh)[w].load()) << w;
  for (int i = 0; i < kIdHintCount; ++i)
    ASSERT_EQ(ThreadTablePeer::IdHints(reset)[i].load(), ThreadTablePeer::IdHints(fresh)[i].load()) << i;
}

TEST(ThreadTableReset, LeavesEveryFieldAsANewTableDoes) {
  auto settings = std::make_unique<Settings>();
  ApplyDefaults(settings.get());
  settings->threadclientmax = 0;
  for (int used : {0, 1, 130, kThreadSlotCount}) {
    SCOPED_TRACE(used);
    auto table = std::make_unique<ThreadTable>();
    if (used == kThreadSlotCount) {
      ASSERT_NO_FATAL_FAILURE(UseEveryPart(table.get(), *settings));
    } else {
      for (int i = 0; i < used; ++i) {
        const std::string client = "10.2.0." + std::to_string(i);
        int32_t id = 0;
        ASSERT_EQ(Admit(*settings, table.get(), client.c_str(), "site.test", "/a.zip|", &id, 100), Admission::kAdmitted);
      }
    }
    table->Reset();
    auto fresh = std::make_unique<ThreadTable>();
    ExpectSameAsNew(*table, *fresh);
    // And so it takes the table's slots again from the first, with ids
    // from the start.
    int32_t id = 0;
    ASSERT_EQ(Admit(*settings, table.get(), "192.0.2.1", "site.test", "/a.zip|", &id, 100), Admission::kAdmitted);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(ThreadTablePeer::RequestIds(*table)[0], 2);
    EXPECT_EQ(ThreadTablePeer::HeldSlots(*table), 1);
  }
}

// ---------------------------------------------------------------- the log

TEST(AccessLogReset, DropsEveryGatheredLineAndClosesTheFile) {
  testing::TempDir dir;
  testing::SetLocalClock(2024, 3, 7, 10, 0, 0);
  auto filter = MakeTestFilter();
  AccessLog& log = filter->accessLog;
  log.SetShared(true);
  log.StartClock(platform::CalendarNow());
  // Lines in several threads' shards; with no file yet, a flush keeps them
  // as the kept lines, and this thread's next line goes to the second
  // buffer of its shard.
  log.AppendLine("[kept]", 6);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&log] { log.AppendLine("[shard]", 7); });
  for (std::thread& t : threads) t.join();
  testing::SetLocalClock(2024, 3, 7, 10, 0, 21);
  log.AppendLine("[second]", 8);
  ASSERT_TRUE(AccessLogPeer::LastFlushFailed(log));
  ASSERT_TRUE(log.SetDirectory((dir.path() + "/").c_str()));
  log.OpenDayFile(false);
  ASSERT_TRUE(AccessLogPeer::FileOpen(log));

  log.Reset();
  EXPECT_FALSE(AccessLogPeer::FileOpen(log));
  EXPECT_STREQ(AccessLogPeer::Directory(log), "");
  EXPECT_EQ(AccessLogPeer::LastWrite(log), 0);
  EXPECT_EQ(AccessLogPeer::DayStart(log), 0);
  EXPECT_FALSE(AccessLogPeer::LastFlushFailed(log));
  EXPECT_EQ(log.Buffered(), "");
  // A line now is all there is, and a flush writes nothing (no directory).
  log.StartClock(platform::CalendarNow());
  log.AppendLine("[after]", 7);
  EXPECT_EQ(log.Buffered(), "[after]");
  log.FlushNow();
  EXPECT_EQ(log.Buffered(), "[after]");
  EXPECT_EQ(testing::ReadFileBytes(dir.path() + "/Kestrano2024_03_07.htm").find('['), std::string::npos);
}

// ---------------------------------------------------------------- the filter

// What the requests of a run showed: each status and answer, the id each
// connection carried after it, then the slots held, the count of places
// taken, the last id drawn and the gathered lines.
struct Seen {
  std::vector<std::pair<DWORD, std::string>> answers;
  std::vector<uintptr_t> ids;
  std::vector<std::pair<int, int32_t>> held;
  int32_t heldCount = 0;
  int32_t lastId = 0;
  std::string log;
};

// The same few requests for any filter: two downloads of one client held
// open (the second refused at threadcount 1), another client's, one that
// ends, and a foreign referer refused and logged.
Seen Probe(AntiLeechFilter& filter) {
  Settings& s = filter.config.settings;
  s.threadblock = true;
  s.threadprotecttype.Set("|.zip|");
  s.threadclientmax = 0;
  s.blocklink = true;
  s.canlog = true;
  testing::SetLocalClock(2024, 5, 7, 10, 0, 0);
  FakeHost host;
  Seen seen;
  const struct {
    const char* url;
    const char* addr;
    const char* referer;
    int conn;
    bool end;
  } steps[] = {
      {"/f/a.zip", "192.0.2.7", nullptr, 1, false},
      {"/f/a.zip", "192.0.2.7", nullptr, 2, false},
      {"/f/b.zip", "192.0.2.8", nullptr, 3, false},
      {"/f/c.zip", "192.0.2.9", nullptr, 4, true},
      {"/p/x.jpg", "192.0.2.10", "http://elsewhere.test/", 5, true},
  };
  for (const auto& step : steps) {
    testing::FakeRequest r = Req({{"url", step.url}, {"REMOTE_ADDR", step.addr}});
    if (step.referer != nullptr) r = Req(r, {{"referer", step.referer}});
    host.writes.clear();
    DWORD status = host.Preproc(r, step.conn);
    std::string written;
    for (const std::string& w : host.writes) written += w;
    seen.answers.emplace_back(status, written);
    seen.ids.push_back(host.FilterContextValue(step.conn));
    if (step.end) host.EndOfRequest(step.conn);
  }
  for (int i = 0; i < kThreadSlotCount; ++i) {
    const int32_t id = ThreadTablePeer::RequestIds(filter.threadTable)[i];
    if (id != 0) seen.held.emplace_back(i, id);
  }
  seen.heldCount = ThreadTablePeer::HeldCount(filter.threadTable);
  seen.lastId = ThreadTablePeer::LastRequestId(filter.threadTable);
  seen.log = std::string(filter.accessLog.Buffered());
  // The held ones end too, so that nothing stays for the next filter.
  for (int conn : {1, 2, 3}) host.EndOfRequest(conn);
  return seen;
}

TEST(TestFilterReset, ARequestAfterResetMeetsWhatItMeetsOnANewFilter) {
  testing::SetLocalClock(2024, 5, 7, 9, 0, 0);
  auto filter = MakeTestFilter();
  // Requests that leave slots held, spares kept, ids drawn, a slot's URL
  // moved and lines gathered, under settings of their own.
  {
    Settings& s = filter->config.settings;
    s.threadblock = true;
    s.threadcount = 3;
    s.threadprotecttype.Set("|.zip|.jpg|");
    s.canlog = true;
    s.blocklink = true;
    FakeHost host;
    for (int i = 0; i < 200; ++i) {
      const std::string addr = "192.0.2." + std::to_string(i % 50 + 7);
      const char* url = i % 5 == 0 ? "/p/x.jpg" : "/f/a.zip";
      host.Preproc(Req({{"url", url}, {"REMOTE_ADDR", addr}, {"referer", "http://elsewhere.test/"}}), i + 1);
      if (i % 3 == 0) host.EndOfRequest(i + 1);
    }
    ASSERT_GT(ThreadTablePeer::HeldSlots(filter->threadTable), 0);
    ASSERT_NE(filter->accessLog.Buffered(), "");
  }
  testing::SetLocalClock(2024, 5, 7, 10, 0, 0);
  testing::ResetTestFilter(filter.get());
  EXPECT_EQ(filter->config.settings.threadcount, 1) << "the settings are made again";
  const Seen afterReset = Probe(*filter);
  filter.reset();

  testing::SetLocalClock(2024, 5, 7, 10, 0, 0);
  auto fresh = MakeTestFilter();
  const Seen onNew = Probe(*fresh);

  EXPECT_EQ(afterReset.answers, onNew.answers);
  EXPECT_EQ(afterReset.ids, onNew.ids);
  EXPECT_EQ(afterReset.held, onNew.held);
  EXPECT_EQ(afterReset.heldCount, onNew.heldCount);
  EXPECT_EQ(afterReset.lastId, onNew.lastId);
  EXPECT_EQ(afterReset.log, onNew.log);
  // What the probe must show on any filter, so that the comparison above
  // compares something: the second download refused with the limit page,
  // the foreign referer refused and logged.
  ASSERT_EQ(onNew.answers.size(), 5u);
  EXPECT_EQ(onNew.answers[1].first, testing::kFinished);
  EXPECT_EQ(onNew.answers[4].first, testing::kFinished);
  EXPECT_EQ(onNew.held.size(), 2u);
  EXPECT_EQ(testing::Occurrences(onNew.log, testing::kBlockVerdict), 1u);
  EXPECT_EQ(testing::Occurrences(onNew.log, testing::kThreadLimitVerdict), 1u);
}

}  // namespace
}  // namespace kestrano
