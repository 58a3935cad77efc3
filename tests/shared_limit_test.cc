// The connection limit shared through the store, through the whole filter
// with the fake host and a real redis-server: what the options give the
// store client, a store refusal (the slot given back, the connection's
// context as before, the limit page), a store that cannot decide (the local
// decision stands), and the end of a request giving its holders back. The
// other worker process is played by a store client of its own that holds
// the same key. Skipped where redis-server is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/bounded_text.h"
#include "config/option_file.h"
#include "fake_host.h"
#include "frame/anti_leech_filter.h"
#include "inspect/digest.h"
#include "inspect/shared_limit.h"
#include "redis_server.h"
#include "request_builder.h"
#include "store/thread_store.h"
#include "support/thread_table_peer.h"
#include "test_support.h"

namespace kestrano {
namespace {

using store::StoreHolder;
using store::StoreVerdict;
using store::ThreadStore;
using store::ThreadStoreConfig;
using testing::ThreadTablePeer;
using testing::kContinue;
using testing::kFinished;
using testing::kTestLimitBody;
using testing::kThreadLimitVerdict;
using testing::Occurrences;
using testing::Req;
using Clock = std::chrono::steady_clock;

constexpr char kClient[] = "192.0.2.7";
constexpr char kSite[] = "site.test";

// ------------------------------------------------------------ the options

struct OptionsCase {
  const char* name;
  const char* lines;
  bool ok;
  uint32_t timeoutMs;
  uint32_t leaseSeconds;
  const char* prefix;
  uint32_t pool = 32;
};

const OptionsCase kOptionsCases[] = {
    {"Defaults", ";--threadstore=redis://h\n", true, 50, 60, "kestrano:"},
    {"AllGiven",
     ";--threadstore=redis://h:7000/2\n;--threadstoretimeout=75\n;--threadstorelease=90\n"
     ";--threadstoreprefix=staging:\n",
     true, 75, 90, "staging:"},
    {"TimeoutZeroGives50", ";--threadstore=redis://h\n;--threadstoretimeout=0\n", true, 50, 60, "kestrano:"},
    {"TimeoutNegativeGives50", ";--threadstore=redis://h\n;--threadstoretimeout=-5\n", true, 50, 60, "kestrano:"},
    {"TimeoutWithUnitGives50", ";--threadstore=redis://h\n;--threadstoretimeout=75ms\n", true, 50, 60, "kestrano:"},
    {"TimeoutOne", ";--threadstore=redis://h\n;--threadstoretimeout=1\n", true, 1, 60, "kestrano:"},
    {"LeaseBelowFiveGivesFive", ";--threadstore=redis://h\n;--threadstorelease=2\n", true, 50, 5, "kestrano:"},
    {"LeaseNotANumberGives60", ";--threadstore=redis://h\n;--threadstorelease=long\n", true, 50, 60, "kestrano:"},
    {"NoStore", ";--threadstoretimeout=75\n", false, 0, 0, ""},
    {"OtherScheme", ";--threadstore=http://h\n", false, 0, 0, ""},
    {"PoolGiven", ";--threadstore=redis://h\n;--threadstorepool=200\n", true, 50, 60, "kestrano:", 200},
    {"PoolZeroGives32", ";--threadstore=redis://h\n;--threadstorepool=0\n", true, 50, 60, "kestrano:", 32},
    {"PoolNotANumberGives32", ";--threadstore=redis://h\n;--threadstorepool=many\n", true, 50, 60, "kestrano:", 32},
    {"PoolHeldAt1024", ";--threadstore=redis://h\n;--threadstorepool=99999\n", true, 50, 60, "kestrano:", 1024},
    {"PoolOne", ";--threadstore=redis://h\n;--threadstorepool=1\n", true, 50, 60, "kestrano:", 1},
    {"Sentinel", ";--threadstore=redis-sentinel://:pw@s1,s2:26380/mymaster/3\n", true, 50, 60, "kestrano:"},
};

class StoreOptionsTest : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(StoreOptionsTest, ReadsWhatTheStoreClientTakes) {
  const OptionsCase& c = GetParam();
  Settings s;
  ApplyDefaults(&s);
  ApplyOptionText(&s, c.lines, std::strlen(c.lines));
  ResolveSettings(&s);
  ThreadStoreConfig config;
  ASSERT_EQ(StoreClientConfig(s.threadStore, &config), c.ok);
  if (!c.ok) return;
  EXPECT_EQ(config.timeoutMs, c.timeoutMs);
  EXPECT_EQ(config.leaseSeconds, c.leaseSeconds);
  EXPECT_STREQ(config.prefix, c.prefix);
  EXPECT_EQ(config.poolSize, c.pool);
}

INSTANTIATE_TEST_SUITE_P(Options, StoreOptionsTest, ::testing::ValuesIn(kOptionsCases),
                         [](const ::testing::TestParamInfo<OptionsCase>& p) { return std::string(p.param.name); });

// Loading fails on a value that does not parse, and says so without the
// password; one of more than 255 bytes is not cut into another server.
TEST(SharedLimitConfigure, AValueThatDoesNotParseFailsWithoutThePassword) {
  for (std::string value : {std::string("redis://:Pa55word@h:99999"),
                            "redis://:Pa55word@h/" + std::string(240, '1')}) {
    SCOPED_TRACE(value.size());
    Settings s;
    ApplyDefaults(&s);
    std::string line = ";--threadstore=" + value + "\n";
    ApplyOptionText(&s, line.data(), line.size());
    ResolveSettings(&s);
    testing::DebugCapture debug;
    SharedLimit shared;
    EXPECT_FALSE(shared.Configure(s));
    EXPECT_FALSE(shared.configured());
    EXPECT_EQ(debug.joined(), "threadstore error\n");
  }
  Settings s;
  ApplyDefaults(&s);
  SharedLimit shared;
  EXPECT_TRUE(shared.Configure(s));
  EXPECT_FALSE(shared.configured());
}

// ------------------------------------------------------------ through the filter


int HeldSlots(const AntiLeechFilter& filter) {
  int held = 0;
  for (int32_t id : ThreadTablePeer::RequestIds(filter.threadTable)) held += id != 0;
  return held;
}


class SharedLimitFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::RedisServer::Program().empty()) GTEST_SKIP() << "redis-server is not installed";
    ASSERT_TRUE(server_.Start());
    filter_ = testing::MakeTestFilter();
    Settings& s = filter_->config.settings;
    s.threadblock = true;
    s.threadprotecttype.Set("|.zip|");
    s.canlog = true;
    CopyText(s.threadstore, Url().c_str());
    CopyText(s.threadstoretimeout, "200");
    ResolveSettings(&s);
  }
  void TearDown() override {
    if (filter_) filter_->sharedLimit.Stop();
  }
  std::string Url() const { return "redis://127.0.0.1:" + std::to_string(server_.port()); }

  // As the end of startup loading does.
  void StartStore() {
    ASSERT_TRUE(filter_->sharedLimit.Configure(filter_->config.settings));
    filter_->sharedLimit.store()->SetTimingForTesting(store::ThreadStoreTiming{0, 0, 50});
    ASSERT_TRUE(filter_->sharedLimit.Start());
    filter_->threadTable.SetShared(&filter_->sharedLimit);
    ASSERT_TRUE(testing::WaitStoreUp(*filter_->sharedLimit.store(), 3000));
  }

  // The other worker process: a store client of its own on the same server.
  std::unique_ptr<ThreadStore> OtherProcess() {
    ThreadStoreConfig config;
    EXPECT_TRUE(StoreClientConfig(filter_->config.settings.threadStore, &config));
    auto other = std::make_unique<ThreadStore>(config);
    EXPECT_TRUE(other->Start());
    EXPECT_TRUE(testing::WaitStoreUp(*other, 3000));
    return other;
  }

  DWORD Get(const char* url, int conn) {
    return host_.Preproc(Req({{"url", url},
                              {"SERVER_NAME", kSite},
                              {"REMOTE_ADDR", kClient},
                              {"referer", "http://other.test/page.html"}}),
                         conn);
  }

  long long Card(const std::string& digest) {
    std::vector<std::string> reply = server_.Command({"ZCARD", "kestrano:" + digest});
    return reply.empty() ? -1 : std::stoll(reply[0]);
  }
  long long CardSettled(const std::string& digest, long long want) {
    return server_.CardSettled("kestrano:" + digest, want);
  }

  testing::RedisServer server_;
  std::unique_ptr<AntiLeechFilter> filter_;
  testing::FakeHost host_;
};

// Another process holds the client's one download of the URL: the local
// table admits, the store refuses, and the request ends as a local refusal
// does, with the slot given back and the connection's context as before.
TEST_F(SharedLimitFilterTest, AStoreRefusalGivesTheSlotBackAndSendsTheLimitPage) {
  StartStore();
  auto other = OtherProcess();
  StoreHolder theirs;
  ASSERT_EQ(other->Admit(testing::StoreKeyDigest(kSite, kClient, "/files/a.zip|").c_str(), 1, &theirs), StoreVerdict::kAdmitted);

  // A fresh connection.
  EXPECT_EQ(Get("/files/a.zip", 1), kFinished);
  EXPECT_EQ(host_.sent, std::string(kLimitHead) + kTestLimitBody);
  EXPECT_EQ(host_.FilterContextValue(1), 0u);
  EXPECT_EQ(HeldSlots(*filter_), 0);

  // A connection that already carries the id of a download it holds.
  ASSERT_EQ(Get("/files/b.zip", 2), kContinue);
  const uintptr_t id = host_.FilterContextValue(2);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(Get("/files/a.zip", 2), kFinished);
  EXPECT_EQ(host_.FilterContextValue(2), id);
  EXPECT_EQ(HeldSlots(*filter_), 1);

  std::string log(filter_->accessLog.Buffered());
  EXPECT_EQ(Occurrences(log, kThreadLimitVerdict), 2u) << log;

  // Once the other process's download ends, the URL is admitted here.
  other->Release(&theirs);
  ASSERT_EQ(CardSettled(testing::StoreKeyDigest(kSite, kClient, "/files/a.zip|"), 0), 0);
  EXPECT_EQ(Get("/files/a.zip", 3), kContinue);
  EXPECT_EQ(HeldSlots(*filter_), 2);
  other->Stop();
}

// With threadsuperblock the store counts the client's downloads of the
// whole site: the key has an empty URL part.
TEST_F(SharedLimitFilterTest, SiteWideCountUsesOneKeyForEveryUrl) {
  filter_->config.settings.threadsuperblock = true;
  StartStore();
  auto other = OtherProcess();
  StoreHolder theirs;
  ASSERT_EQ(other->Admit(testing::StoreKeyDigest(kSite, kClient, "").c_str(), 1, &theirs), StoreVerdict::kAdmitted);
  EXPECT_EQ(Get("/files/c.zip", 1), kFinished);
  EXPECT_EQ(Get("/files/d.zip", 2), kFinished);
  EXPECT_EQ(HeldSlots(*filter_), 0);
  other->Release(&theirs);
  ASSERT_EQ(CardSettled(testing::StoreKeyDigest(kSite, kClient, ""), 0), 0);
  EXPECT_EQ(Get("/files/d.zip", 2), kContinue);
  EXPECT_EQ(Card(testing::StoreKeyDigest(kSite, kClient, "")), 1);
  other->Stop();
}

// The end of a request removes its holder from the store, also when a
// sweep freed its slot before.
TEST_F(SharedLimitFilterTest, TheEndOfARequestReleasesItsHolders) {
  StartStore();
  const std::string digest = testing::StoreKeyDigest(kSite, kClient, "/files/a.zip|");
  ASSERT_EQ(Get("/files/a.zip", 1), kContinue);
  EXPECT_EQ(Card(digest), 1);
  EXPECT_EQ(filter_->sharedLimit.HeldForTesting(), 1u);
  host_.EndOfRequest(1);
  EXPECT_EQ(CardSettled(digest, 0), 0);
  EXPECT_EQ(filter_->sharedLimit.HeldForTesting(), 0u);

  ASSERT_EQ(Get("/files/a.zip", 2), kContinue);
  EXPECT_EQ(Card(digest), 1);
  // As a full table's sweep frees a slot: the request keeps its id.
  for (int32_t& id : ThreadTablePeer::RequestIds(filter_->threadTable)) id = 0;
  host_.EndOfRequest(2);
  EXPECT_EQ(CardSettled(digest, 0), 0);
  EXPECT_EQ(filter_->sharedLimit.HeldForTesting(), 0u);
}

// A store that is gone decides nothing: the local table's decision stands,
// admission and refusal alike.
TEST_F(SharedLimitFilterTest, AStoreThatCannotDecideLeavesTheLocalDecision) {
  StartStore();
  server_.Kill();
  EXPECT_EQ(Get("/files/a.zip", 1), kContinue);
  EXPECT_EQ(HeldSlots(*filter_), 1);
  EXPECT_EQ(Get("/files/a.zip", 2), kFinished);
  EXPECT_EQ(host_.sent, std::string(kLimitHead) + kTestLimitBody);
  EXPECT_EQ(Get("/files/b.zip", 3), kContinue);
  EXPECT_EQ(HeldSlots(*filter_), 2);
}

// A frozen store: the admission's reply is lost, the local table admits,
// and the holder the store may have taken is still given back at the end.
TEST_F(SharedLimitFilterTest, AHolderWhoseReplyWasLostIsReleasedAtTheEnd) {
  StartStore();
  const std::string digest = testing::StoreKeyDigest(kSite, kClient, "/files/a.zip|");
  server_.Freeze();
  auto start = Clock::now();
  EXPECT_EQ(Get("/files/a.zip", 1), kContinue);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  EXPECT_LT(ms, 200 + 100);
  EXPECT_EQ(filter_->sharedLimit.HeldForTesting(), 1u);
  server_.Thaw();
  ASSERT_TRUE(testing::WaitStoreUp(*filter_->sharedLimit.store(), 3000));
  // The frozen server ran the admission once it was thawed.
  auto deadline = Clock::now() + std::chrono::seconds(2);
  while (Card(digest) != 1 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  host_.EndOfRequest(1);
  EXPECT_EQ(CardSettled(digest, 0), 0);
  EXPECT_EQ(filter_->sharedLimit.HeldForTesting(), 0u);
}

// TerminateFilter gives back what is still held.
TEST_F(SharedLimitFilterTest, TerminateReleasesWhatIsStillHeld) {
  StartStore();
  const std::string digest = testing::StoreKeyDigest(kSite, kClient, "/files/a.zip|");
  ASSERT_EQ(Get("/files/a.zip", 1), kContinue);
  EXPECT_EQ(Card(digest), 1);
  EXPECT_TRUE(filter_->Terminate(0));
  EXPECT_EQ(Card(digest), 0);
  EXPECT_EQ(filter_->sharedLimit.HeldForTesting(), 0u);
}

}  // namespace
}  // namespace kestrano
