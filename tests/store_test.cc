// The shared connection-limit store against a real redis-server: admission
// and refusal, leases and renewal, and every fault it must survive (killed,
// frozen, restarted, a wrong password, a flushed script cache) without
// waiting longer than its timeout. Skipped where redis-server is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "inspect/digest.h"
#include "redis_server.h"
#include "store/store_url.h"
#include "store/thread_store.h"
#include "test_support.h"

namespace kestrano {
namespace {

using store::ParseStoreUrl;
using store::StoreHolder;
using store::StoreUrl;
using store::StoreVerdict;
using store::ThreadStore;
using store::ThreadStoreConfig;
using Clock = std::chrono::steady_clock;

// What a busy machine (two cores, the sanitizers, other suites at once) may
// add to a bound in milliseconds by scheduling alone; a store step that
// waits on a socket's own time-out would overshoot it by far.
constexpr double kSchedulingMargin = 100;

// ------------------------------------------------------------ the address

struct UrlCase {
  const char* name;
  const char* text;
  bool ok;
  const char* host;
  int port;
  unsigned db;
  const char* user;
  const char* password;
};

class StoreUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(StoreUrlTest, Parses) {
  const UrlCase& c = GetParam();
  StoreUrl url;
  ASSERT_EQ(ParseStoreUrl(c.text, &url), c.ok) << c.text;
  if (!c.ok) return;
  EXPECT_STREQ(url.host, c.host);
  EXPECT_EQ(url.port, c.port);
  EXPECT_EQ(url.db, c.db);
  EXPECT_STREQ(url.user, c.user);
  EXPECT_STREQ(url.password, c.password);
  EXPECT_EQ(url.hasPassword, c.password[0] != '\0');
}

const UrlCase kUrlCases[] = {
    {"Host", "redis://cache.example", true, "cache.example", 6379, 0, "", ""},
    {"HostPortDb", "redis://10.0.0.5:6380/3", true, "10.0.0.5", 6380, 3, "", ""},
    {"UpperScheme", "REDIS://h", true, "h", 6379, 0, "", ""},
    {"TrailingSlash", "redis://h/", true, "h", 6379, 0, "", ""},
    {"Ipv6", "redis://[2001:db8::7]:7000/1", true, "2001:db8::7", 7000, 1, "", ""},
    {"Ipv6Loopback", "redis://[::1]", true, "::1", 6379, 0, "", ""},
    {"PasswordOnly", "redis://:s3cret@h", true, "h", 6379, 0, "", "s3cret"},
    {"UserPassword", "redis://web:pw@h:1/2", true, "h", 1, 2, "web", "pw"},
    {"PercentDecoded", "redis://a%40b:p%3A%2F%25w@h", true, "h", 6379, 0, "a@b", "p:/%w"},
    {"AtInPasswordLastWins", "redis://u:p@ss@h", true, "h", 6379, 0, "u", "p@ss"},
    {"MaxPort", "redis://h:65535", true, "h", 65535, 0, "", ""},
    {"OtherScheme", "rediss://h", false, "", 0, 0, "", ""},
    {"NoScheme", "h:6379", false, "", 0, 0, "", ""},
    {"Empty", "", false, "", 0, 0, "", ""},
    {"EmptyHost", "redis://", false, "", 0, 0, "", ""},
    {"EmptyHostWithPort", "redis://:6379", false, "", 0, 0, "", ""},
    {"PortZero", "redis://h:0", false, "", 0, 0, "", ""},
    {"PortTooLarge", "redis://h:65536", false, "", 0, 0, "", ""},
    {"PortEmpty", "redis://h:", false, "", 0, 0, "", ""},
    {"PortLetters", "redis://h:63x", false, "", 0, 0, "", ""},
    {"DbLetters", "redis://h/a", false, "", 0, 0, "", ""},
    {"DbTooLarge", "redis://h/2147483648", false, "", 0, 0, "", ""},
    {"DbAndMore", "redis://h/1/2", false, "", 0, 0, "", ""},
    {"Query", "redis://h?db=1", false, "", 0, 0, "", ""},
    {"UserWithoutColon", "redis://secret@h", false, "", 0, 0, "", ""},
    {"EmptyPassword", "redis://u:@h", false, "", 0, 0, "", ""},
    {"BadEscape", "redis://:p%4@h", false, "", 0, 0, "", ""},
    {"EscapedNul", "redis://:p%00@h", false, "", 0, 0, "", ""},
    {"BadHostChar", "redis://ho st", false, "", 0, 0, "", ""},
    {"Ipv6Unbracketed", "redis://2001:db8::7", false, "", 0, 0, "", ""},
    {"Ipv6Garbage", "redis://[2001:zz::1]", false, "", 0, 0, "", ""},
    {"Ipv6Unclosed", "redis://[::1", false, "", 0, 0, "", ""},
    {"Ipv6EmptyBrackets", "redis://[]", false, "", 0, 0, "", ""},
    {"Ipv6TrailingText", "redis://[::1]x", false, "", 0, 0, "", ""},
};

INSTANTIATE_TEST_SUITE_P(Table, StoreUrlTest, ::testing::ValuesIn(kUrlCases),
                         [](const ::testing::TestParamInfo<UrlCase>& p) { return std::string(p.param.name); });

TEST(StoreUrlLength, RefusesMoreThan255Bytes) {
  std::string text = "redis://" + std::string(247, 'h');  // 255 bytes
  StoreUrl url;
  EXPECT_TRUE(ParseStoreUrl(text.c_str(), &url));
  text += "h";
  EXPECT_FALSE(ParseStoreUrl(text.c_str(), &url));
}

// The sentinel form: the sentinels in order with their ports (26379 by
// default), the master's name, the database; and what it refuses.
TEST(StoreUrlSentinel, ReadsTheSentinelsTheNameAndTheDatabase) {
  StoreUrl url;
  ASSERT_TRUE(ParseStoreUrl("redis-sentinel://web:p%40ss@s1.example,[fd00::7]:26380,10.0.0.3/files/4", &url));
  EXPECT_TRUE(url.sentinel);
  ASSERT_EQ(url.sentinelCount, 3u);
  EXPECT_STREQ(url.sentinels[0].host, "s1.example");
  EXPECT_EQ(url.sentinels[0].port, 26379);
  EXPECT_STREQ(url.sentinels[1].host, "fd00::7");
  EXPECT_EQ(url.sentinels[1].port, 26380);
  EXPECT_STREQ(url.sentinels[2].host, "10.0.0.3");
  EXPECT_STREQ(url.masterName, "files");
  EXPECT_EQ(url.db, 4u);
  EXPECT_STREQ(url.user, "web");
  EXPECT_STREQ(url.password, "p@ss");
  ASSERT_TRUE(ParseStoreUrl("REDIS-SENTINEL://s/m", &url));
  EXPECT_EQ(url.db, 0u);
  EXPECT_STREQ(url.masterName, "m");
  ASSERT_TRUE(ParseStoreUrl("redis://h", &url));
  EXPECT_FALSE(url.sentinel);

  const char* refused[] = {
      "redis-sentinel://s1,s2",          // no master name
      "redis-sentinel://s1/",            // an empty one
      "redis-sentinel:///m",             // no sentinel
      "redis-sentinel://s1,/m",          // an empty one in the list
      "redis-sentinel://s1:0/m",         // port 0
      "redis-sentinel://s1/m/x",         // a database that is no number
      "redis-sentinel://s1/m?x=1",       // a query
      "redis-sentinel://s1/m/1/2",       // trailing text
      "redis-sentinel://a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q/m",  // 17 sentinels
  };
  for (const char* text : refused) EXPECT_FALSE(ParseStoreUrl(text, &url)) << text;
}

// ------------------------------------------------------------ the store

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::RedisServer::Program().empty()) {
      GTEST_SKIP() << "redis-server is not installed";
    }
    ASSERT_TRUE(server_.Start(Password()));
  }
  virtual std::string Password() const { return ""; }

  ThreadStoreConfig Config(const std::string& auth = "", int db = 0) const {
    ThreadStoreConfig config;
    std::string text = "redis://" + auth + "127.0.0.1:" + std::to_string(server_.port()) + "/" + std::to_string(db);
    EXPECT_TRUE(ParseStoreUrl(text.c_str(), &config.url)) << text;
    return config;
  }

  // A started store that is connected (or not, when `waitUp` is false).
  std::unique_ptr<ThreadStore> Open(const ThreadStoreConfig& config, store::ThreadStoreTiming timing = {},
                                    bool waitUp = true) {
    auto s = std::make_unique<ThreadStore>(config);
    s->SetTimingForTesting(timing);
    EXPECT_TRUE(s->Start());
    if (waitUp) {
      EXPECT_TRUE(testing::WaitStoreUp(*s, 3000));
    }
    return s;
  }
  // Admits until the store decides, for at most `ms`; the time it took.
  static double UntilDecided(ThreadStore& s, const std::string& digest, StoreVerdict want, int ms,
                             StoreHolder* holder) {
    auto start = Clock::now();
    while (MillisecondsSince(start) < ms) {
      StoreVerdict v = s.Admit(digest.c_str(), 1, holder);
      if (v == want) return MillisecondsSince(start);
      if (holder->valid()) s.Release(holder);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }
  std::string Members(const std::string& digest, int db = 0) {
    std::vector<std::string> reply = server_.Command({"ZRANGE", "kestrano:" + digest, "0", "-1"}, db);
    std::string joined;
    for (const std::string& m : reply) joined += m + "\n";
    return joined;
  }
  long long Card(const std::string& digest, int db = 0) {
    std::vector<std::string> reply = server_.Command({"ZCARD", "kestrano:" + digest}, db);
    return reply.empty() ? -1 : std::stoll(reply[0]);
  }

  testing::RedisServer server_;
  testing::DebugCapture debug_;
};

TEST_F(StoreTest, AdmitsUpToThreadcountAcrossProcessesThenRefuses) {
  // Two stores stand for two worker processes sharing one server.
  auto a = Open(Config());
  auto b = Open(Config());
  std::string key = testing::StoreKeyDigest("www.example", "192.0.2.7", "/files/big.zip");
  StoreHolder h1, h2, h3;
  EXPECT_EQ(a->Admit(key.c_str(), 2, &h1), StoreVerdict::kAdmitted);
  EXPECT_EQ(b->Admit(key.c_str(), 2, &h2), StoreVerdict::kAdmitted);
  EXPECT_EQ(a->Admit(key.c_str(), 2, &h3), StoreVerdict::kRefused);
  EXPECT_FALSE(h3.valid());
  EXPECT_EQ(Card(key), 2);

  // Holder ids differ between processes in their random part and counter.
  std::string members = Members(key);
  size_t nl = members.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_NE(members.substr(0, nl), members.substr(nl + 1, members.size() - nl - 2));
  EXPECT_EQ(std::count(members.begin(), members.end(), ':'), 6) << members;

  // Another client, URL or server name has a count of its own.
  StoreHolder other;
  EXPECT_EQ(a->Admit(testing::StoreKeyDigest("www.example", "192.0.2.8", "/files/big.zip").c_str(), 2, &other),
            StoreVerdict::kAdmitted);
  a->Release(&other);
  EXPECT_EQ(a->Admit(testing::StoreKeyDigest("img.example", "192.0.2.7", "/files/big.zip").c_str(), 1, &other),
            StoreVerdict::kAdmitted);
  a->Release(&other);

  b->Release(&h2);
  EXPECT_FALSE(h2.valid());
  EXPECT_EQ(server_.CardSettled("kestrano:" + key, 1), 1);
  EXPECT_EQ(a->Admit(key.c_str(), 2, &h3), StoreVerdict::kAdmitted);
  b->Release(&h2);  // released already: nothing happens
  EXPECT_EQ(Card(key), 2);

  // The key expires with its longest lease.
  std::vector<std::string> ttl = server_.Command({"PTTL", "kestrano:" + key});
  ASSERT_FALSE(ttl.empty());
  EXPECT_GT(std::stoll(ttl[0]), 55000);
  EXPECT_LE(std::stoll(ttl[0]), 60000);

  // Stop removes what is still held, in one batch.
  a->Stop();
  EXPECT_EQ(Card(key), 0);
  EXPECT_EQ(debug_.joined(), "");
}

// A release reaches the store within a few milliseconds both ways the
// background thread can be found: asleep until told (no release for longer
// than it looks for them; the release must wake it, or it waits for the
// thread's tick of 100 ms) and looking by itself while releases come one
// after the other (the request wakes nothing).
TEST_F(StoreTest, AReleaseReachesTheStoreSoonWhetherTheThreadSleptOrLooked) {
  store::ThreadStoreTiming timing;
  timing.releaseLingerMs = 20;
  auto a = Open(Config(), timing);
  const auto untilGone = [&](const std::string& key) {
    auto released = Clock::now();
    while (Card(key) != 0 && MillisecondsSince(released) < 1000)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    return MillisecondsSince(released);
  };
  struct Way {
    const char* name;
    int pauseMs;  // before each admission
  };
  for (const Way& way : {Way{"asleep", 60}, Way{"looking", 0}}) {
    double slowest = 0;
    for (int n = 0; n < 6; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(way.pauseMs));
      std::string key = testing::StoreKeyDigest("s", "c", "/soon/" + std::string(way.name) + std::to_string(n));
      StoreHolder h;
      ASSERT_EQ(a->Admit(key.c_str(), 1, &h), StoreVerdict::kAdmitted);
      a->Release(&h);
      const double took = untilGone(key);
      EXPECT_LT(took, 40) << way.name << " release " << n;
      if (took > slowest) slowest = took;
    }
    std::printf("releases with the background thread %s: the slowest reached the store in %.1f ms\n", way.name,
                slowest);
  }
}

// A removal whose reply never comes (the server closed the connection) is
// sent again by the background thread, so the client is not counted for the
// rest of a 60 s lease.
TEST_F(StoreTest, ARemovalThatFailedIsSentAgain) {
  auto a = Open(Config());
  std::string key = testing::StoreKeyDigest("s", "c", "/again");
  StoreHolder h;
  ASSERT_EQ(a->Admit(key.c_str(), 1, &h), StoreVerdict::kAdmitted);
  // Every pooled connection; the command's own is spared.
  server_.Command({"CLIENT", "KILL", "TYPE", "normal"});
  auto released = Clock::now();
  a->Release(&h);
  EXPECT_FALSE(h.valid());
  EXPECT_EQ(server_.CardSettled("kestrano:" + key, 0, 0, 3000), 0);
  std::printf("a failed removal reached the store after %.0f ms (lease 60 s)\n", MillisecondsSince(released));
}

TEST_F(StoreTest, BadKeyDigestIsUndecided) {
  auto a = Open(Config());
  StoreHolder h;
  EXPECT_EQ(a->Admit("abc", 1, &h), StoreVerdict::kUndecided);
  EXPECT_EQ(a->Admit(std::string(33, 'a').c_str(), 1, &h), StoreVerdict::kUndecided);
  EXPECT_FALSE(h.valid());
}

TEST_F(StoreTest, UsesTheDatabaseAndPrefixOfTheConfiguration) {
  ThreadStoreConfig config = Config("", 3);
  std::snprintf(config.prefix, sizeof config.prefix, "staging:");
  auto a = Open(config);
  std::string key = testing::StoreKeyDigest("s", "c", "u");
  StoreHolder h;
  ASSERT_EQ(a->Admit(key.c_str(), 1, &h), StoreVerdict::kAdmitted);
  EXPECT_EQ(server_.Command({"ZCARD", "staging:" + key}, 3), std::vector<std::string>{"1"});
  EXPECT_EQ(server_.Command({"EXISTS", "staging:" + key}, 0), std::vector<std::string>{"0"});
}

TEST_F(StoreTest, RenewalKeepsAHolderAndAnAbandonedOneExpiresWithinItsLease) {
  store::ThreadStoreTiming timing;
  timing.leaseMs = 600;
  auto a = Open(Config(), timing);
  auto b = Open(Config(), timing);
  std::string key = testing::StoreKeyDigest("s", "c", "/renewed");
  StoreHolder ha, hb;
  ASSERT_EQ(a->Admit(key.c_str(), 1, &ha), StoreVerdict::kAdmitted);
  // Past two leases the holder is still there: renewed about every 200 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(b->Admit(key.c_str(), 1, &hb), StoreVerdict::kRefused);
  EXPECT_EQ(Card(key), 1);

  // A crashed process renews nothing: its holder goes within one lease.
  a->AbandonForTesting();
  auto crashed = Clock::now();
  double admittedAfter = UntilDecided(*b, key, StoreVerdict::kAdmitted, 2000, &hb);
  ASSERT_GE(admittedAfter, 0);
  std::printf("abandoned holder gone after %.0f ms (lease 600 ms)\n", MillisecondsSince(crashed));
  EXPECT_LE(admittedAfter, 600 + kSchedulingMargin);
}

TEST_F(StoreTest, RenewalStopsAfterItsPeriod) {
  store::ThreadStoreTiming timing;
  timing.leaseMs = 600;
  timing.renewForMs = 900;
  auto a = Open(Config(), timing);
  auto b = Open(Config(), timing);
  std::string key = testing::StoreKeyDigest("s", "c", "/long");
  StoreHolder ha, hb;
  ASSERT_EQ(a->Admit(key.c_str(), 1, &ha), StoreVerdict::kAdmitted);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(b->Admit(key.c_str(), 1, &hb), StoreVerdict::kRefused);  // renewed so far
  // Last renewal before 900 ms, so the holder is gone by about 1.5 s.
  double admittedAfter = UntilDecided(*b, key, StoreVerdict::kAdmitted, 2000, &hb);
  EXPECT_GE(admittedAfter, 0);
}

TEST_F(StoreTest, KilledStoreIsUndecidedWithinTheTimeoutAndComesBack) {
  auto a = Open(Config());
  std::string key = testing::StoreKeyDigest("s", "c", "/k");
  StoreHolder h;
  ASSERT_EQ(a->Admit(key.c_str(), 1, &h), StoreVerdict::kAdmitted);
  a->Release(&h);

  server_.Kill();
  double worst = 0;
  for (int i = 0; i < 20; ++i) {
    auto start = Clock::now();
    EXPECT_EQ(a->Admit(key.c_str(), 1, &h), StoreVerdict::kUndecided);
    worst = std::max(worst, MillisecondsSince(start));
    a->Release(&h);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(worst, 50 + kSchedulingMargin);
  EXPECT_TRUE(debug_.WaitFor("threadstore down\n", 1, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a reconnection attempt fails again
  EXPECT_EQ(debug_.Count("threadstore down\n"), 1);

  ASSERT_TRUE(server_.Restart());
  auto restarted = Clock::now();
  double working = UntilDecided(*a, key, StoreVerdict::kAdmitted, 3000, &h);
  ASSERT_GE(working, 0);
  std::printf("killed store: worst admission %.1f ms; restart to admitting %.0f ms\n", worst,
              MillisecondsSince(restarted));
  EXPECT_LE(working, 2000);
  EXPECT_TRUE(debug_.WaitFor("threadstore back\n", 1, 500));
  EXPECT_EQ(debug_.joined(), "threadstore down\nthreadstore: no connection, or no answer in time\n"
                            "threadstore back\nthreadstore: a primary answers at 127.0.0.1:" +
                                std::to_string(server_.port()) + "\n");
  StoreHolder second;
  EXPECT_EQ(a->Admit(key.c_str(), 1, &second), StoreVerdict::kRefused);
}

TEST_F(StoreTest, FrozenStoreDelaysEachAdmissionByTheTimeoutAtMost) {
  auto a = Open(Config());
  std::string key = testing::StoreKeyDigest("s", "c", "/frozen");
  StoreHolder h;
  ASSERT_EQ(a->Admit(key.c_str(), 1, &h), StoreVerdict::kAdmitted);
  a->Release(&h);

  server_.Freeze();
  double worst = 0;
  for (int i = 0; i < 12; ++i) {
    auto start = Clock::now();
    EXPECT_EQ(a->Admit(testing::StoreKeyDigest("s", "c", "/f" + std::to_string(i)).c_str(), 1, &h), StoreVerdict::kUndecided);
    worst = std::max(worst, MillisecondsSince(start));
    // The reply was lost: the request still owns a holder to release.
    a->Release(&h);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("frozen store: worst admission %.1f ms (timeout 50 ms)\n", worst);
  EXPECT_LE(worst, 50 + kSchedulingMargin);
  EXPECT_TRUE(debug_.WaitFor("threadstore down\n", 1, 2500));

  server_.Thaw();
  auto thawed = Clock::now();
  double working = UntilDecided(*a, key, StoreVerdict::kAdmitted, 3000, &h);
  ASSERT_GE(working, 0);
  std::printf("frozen store: thaw to admitting %.0f ms\n", MillisecondsSince(thawed));
  EXPECT_TRUE(debug_.WaitFor("threadstore back\n", 1, 500));
  EXPECT_EQ(debug_.Count("threadstore down\n"), 1);
}

TEST_F(StoreTest, StartNeverWaitsAndAnAbsentStoreIsDownOnce) {
  ThreadStoreConfig config = Config();
  server_.Kill();
  auto start = Clock::now();
  auto a = Open(config, {}, false);
  EXPECT_LT(MillisecondsSince(start), kSchedulingMargin);
  StoreHolder h;
  EXPECT_EQ(a->Admit(testing::StoreKeyDigest("s", "c", "u").c_str(), 1, &h), StoreVerdict::kUndecided);
  EXPECT_FALSE(h.valid());
  EXPECT_TRUE(debug_.WaitFor("threadstore down\n", 1, 2000));
  a->Stop();
  EXPECT_EQ(debug_.joined(), "threadstore down\nthreadstore: no connection, or no answer in time\n");
  EXPECT_GE(a->Counts().of(store::StoreReason::kStoreDown), 1u);
}

TEST_F(StoreTest, AnAdmissionRightAfterStartWaitsForTheFirstConnectionWithinTheTimeout) {
  // A process just loaded: the store decides its first request, so that
  // the farm's limit holds from the first download on.
  {
    ThreadStoreConfig config = Config();
    config.timeoutMs = 3000;  // room for connecting on a loaded machine
    auto a = Open(config, {}, false);
    std::string key = testing::StoreKeyDigest("s", "c", "/first");
    StoreHolder h;
    EXPECT_EQ(a->Admit(key.c_str(), 1, &h), StoreVerdict::kAdmitted);
    EXPECT_EQ(Card(key), 1);
    a->Release(&h);
    a->Stop();
    EXPECT_EQ(a->Counts().of(store::StoreReason::kStoreDown), 0u);
  }
  // A server that takes the connection and never answers: the request is
  // decided locally when its timeout is spent, not when connecting gives up.
  server_.Freeze();
  auto b = Open(Config(), {}, false);
  StoreHolder h;
  auto start = Clock::now();
  EXPECT_EQ(b->Admit(testing::StoreKeyDigest("s", "c", "/silent").c_str(), 1, &h), StoreVerdict::kUndecided);
  double took = MillisecondsSince(start);
  std::printf("silent store at start: the first admission took %.1f ms (timeout 50 ms)\n", took);
  EXPECT_LE(took, 50 + kSchedulingMargin);
  EXPECT_FALSE(h.valid());
  server_.Thaw();
  b->Stop();
  EXPECT_EQ(b->Counts().of(store::StoreReason::kStoreDown), 1u);
}

TEST_F(StoreTest, NoScriptFallsBackToTheScriptItself) {
  auto a = Open(Config());
  std::string key = testing::StoreKeyDigest("s", "c", "/flushed");
  EXPECT_EQ(server_.Command({"SCRIPT", "FLUSH"}), std::vector<std::string>{"OK"});
  StoreHolder h1, h2;
  EXPECT_EQ(a->Admit(key.c_str(), 1, &h1), StoreVerdict::kAdmitted);
  EXPECT_EQ(a->Admit(key.c_str(), 1, &h2), StoreVerdict::kRefused);
  a->Release(&h1);
  EXPECT_EQ(server_.CardSettled("kestrano:" + key, 0), 0);
  EXPECT_EQ(debug_.joined(), "");
}

class PasswordStoreTest : public StoreTest {
 protected:
  std::string Password() const override { return "Corr3ct-Horse"; }
};

TEST_F(PasswordStoreTest, RightPasswordWorksAndAWrongOneIsDownWithoutTrace) {
  auto right = Open(Config(":Corr3ct-Horse@"));
  StoreHolder h;
  EXPECT_EQ(right->Admit(testing::StoreKeyDigest("s", "c", "u").c_str(), 1, &h), StoreVerdict::kAdmitted);
  right->Stop();

  // A user of the server's access list, with a percent-encoded password.
  ASSERT_EQ(server_.Command({"ACL", "SETUSER", "web", "on", ">p@ss:w/rd", "~*", "+@all"}),
            std::vector<std::string>{"OK"});
  auto user = Open(Config("web:p%40ss%3Aw%2Frd@"));
  EXPECT_EQ(user->Admit(testing::StoreKeyDigest("s", "c", "v").c_str(), 1, &h), StoreVerdict::kAdmitted);
  user->Stop();
  EXPECT_EQ(debug_.joined(), "");

  auto wrong = Open(Config(":Wr0ng-Battery@"), {}, false);
  EXPECT_TRUE(debug_.WaitFor("threadstore down\n", 1, 2000));
  EXPECT_EQ(wrong->Admit(testing::StoreKeyDigest("s", "c", "w").c_str(), 1, &h), StoreVerdict::kUndecided);
  wrong->Stop();
  std::string text = debug_.joined();
  EXPECT_EQ(text, "threadstore down\nthreadstore: AUTH refused, check the user and password\n");
  EXPECT_EQ(text.find("Wr0ng"), std::string::npos);
  EXPECT_EQ(text.find("Corr3ct"), std::string::npos);
}

}  // namespace
}  // namespace kestrano
