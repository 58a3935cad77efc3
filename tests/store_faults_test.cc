// The shared store under real load and real failures, against real
// redis-servers the tests start: a burst from several processes with many
// threads each, a primary demoted and a replica promoted (with and without a
// sentinel), a cluster node, ACL refusals, a partition through a proxy the
// test controls, a flushed store, a store slower than the timeout. Each
// says why it decided locally. Skipped where redis-server is missing.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "redis_server.h"
#include "store/store_url.h"
#include "store/thread_store.h"
#include "test_support.h"

namespace kestrano {
namespace {

using store::StoreHolder;
using store::StoreReason;
using store::StoreVerdict;
using store::ThreadStore;
using store::ThreadStoreConfig;
using Clock = std::chrono::steady_clock;

constexpr double kSchedulingMargin = 100;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

ThreadStoreConfig ConfigFor(const std::string& text) {
  ThreadStoreConfig config;
  EXPECT_TRUE(store::ParseStoreUrl(text.c_str(), &config.url)) << text;
  return config;
}

std::string UrlOf(int port, const std::string& auth = "") {
  return "redis://" + auth + "127.0.0.1:" + std::to_string(port);
}

std::unique_ptr<ThreadStore> Open(const ThreadStoreConfig& config, store::ThreadStoreTiming timing = {},
                                  bool waitUp = true) {
  auto s = std::make_unique<ThreadStore>(config);
  s->SetTimingForTesting(timing);
  EXPECT_TRUE(s->Start());
  if (waitUp) {
    EXPECT_TRUE(testing::WaitStoreUp(*s, 5000));
  }
  return s;
}

std::string CountsText(const ThreadStore& s) {
  char text[256];
  store::FormatStoreCounts(s.Counts(), text, sizeof text);
  return text;
}

long long Card(const testing::RedisServer& server, const std::string& digest) {
  std::vector<std::string> reply = server.Command({"ZCARD", "kestrano:" + digest});
  return reply.empty() ? -1 : std::atoll(reply[0].c_str());
}

// Admits `digest` with threadcount 1 until the verdict is `want`, for at
// most `ms`; the time it took, or -1.
double UntilVerdict(ThreadStore& s, const std::string& digest, StoreVerdict want, int ms) {
  auto start = Clock::now();
  while (MillisecondsSince(start) < ms) {
    StoreHolder h;
    StoreVerdict v = s.Admit(digest.c_str(), 1, &h);
    if (h.valid()) s.Release(&h);
    if (v == want) return MillisecondsSince(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

class StoreFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::RedisServer::Program().empty()) GTEST_SKIP() << "redis-server is not installed";
  }
  testing::DebugCapture debug_;
};

// ------------------------------------------------------------ the burst

// Four processes with 32 threads each, 50 clients opening 6 downloads at
// once with threadcount 2: no client ever holds more than 2, as counted by
// the answers and as read from the store, and every local decision has its
// reason. With the former 8 connections taken by a try-lock, most of these
// admissions were decided locally without a word.
TEST_F(StoreFaultsTest, ABurstFromManyThreadsNeverPassesTheCount) {
  testing::RedisServer server;
  ASSERT_TRUE(server.Start());
  constexpr int kHosts = 4, kThreads = 32, kClients = 50, kEach = 6;
  constexpr uint32_t kCount = 2;
  std::vector<std::unique_ptr<ThreadStore>> hosts;
  // A timeout no scheduling delay of a loaded test machine reaches: what
  // is shown is that no admission goes without the store for want of a
  // connection (the former try-lock gave up at once, whatever the timeout).
  ThreadStoreConfig config = ConfigFor(UrlOf(server.port()));
  config.timeoutMs = 1000;
  for (int i = 0; i < kHosts; ++i) hosts.push_back(Open(config));

  std::vector<std::string> keys;
  for (int c = 0; c < kClients; ++c)
    keys.push_back(testing::StoreKeyDigest("site.test", "192.0.2." + std::to_string(c + 1), "/files/big.bin"));
  std::atomic<int> next{0};
  std::atomic<int> held[kClients] = {};
  std::atomic<int> mostHeld[kClients] = {};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> undecided{0};
  std::mutex heldLock;
  std::vector<std::pair<int, StoreHolder>> holders[kHosts];
  std::vector<std::thread> threads;
  for (int h = 0; h < kHosts; ++h) {
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, h] {
        ++ready;
        while (!go.load()) std::this_thread::yield();
        for (;;) {
          int task = next.fetch_add(1);
          if (task >= kClients * kEach) return;
          int client = task % kClients;
          StoreHolder holder;
          StoreVerdict v = hosts[h]->Admit(keys[client].c_str(), kCount, &holder);
          if (v == StoreVerdict::kUndecided) ++undecided;
          if (v != StoreVerdict::kAdmitted) continue;
          int now = ++held[client];
          int seen = mostHeld[client].load();
          while (now > seen && !mostHeld[client].compare_exchange_weak(seen, now)) {
          }
          std::lock_guard<std::mutex> hold(heldLock);
          holders[h].push_back({client, holder});
        }
      });
    }
  }
  while (ready.load() < kHosts * kThreads) std::this_thread::yield();
  go = true;
  for (std::thread& t : threads) t.join();

  int most = 0;
  long long mostInStore = 0;
  for (int c = 0; c < kClients; ++c) {
    most = std::max(most, mostHeld[c].load());
    mostInStore = std::max(mostInStore, Card(server, keys[c]));
  }
  store::StoreCounts total;
  for (auto& host : hosts) {
    store::StoreCounts counts = host->Counts();
    for (size_t i = 0; i < store::kStoreReasonCount; ++i) total.local[i] += counts.local[i];
  }
  char countsText[256];
  store::FormatStoreCounts(total, countsText, sizeof countsText);
  std::printf("burst: clients %d, downloads each %d, hosts %d, threads %d, threadcount %u, pool 32\n", kClients,
              kEach, kHosts, kThreads, kCount);
  std::printf("burst: most any client held %d (answers), %lld (store); local decisions: %s\n", most, mostInStore,
              countsText);
  uint32_t pools = 0;
  for (auto& host : hosts) pools += host->PoolOpenForTesting();
  std::printf("burst: pooled connections open at the end, all hosts: %u\n", pools);
  EXPECT_LE(most, static_cast<int>(kCount));
  EXPECT_LE(mostInStore, static_cast<long long>(kCount));
  // Every client got its count: the store decided each of its admissions.
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(held[c].load(), static_cast<int>(kCount)) << c;
  EXPECT_EQ(undecided.load(), 0) << countsText;

  for (int h = 0; h < kHosts; ++h) {
    for (auto& [client, holder] : holders[h]) hosts[h]->Release(&holder);
  }
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(server.CardSettled("kestrano:" + keys[c], 0), 0) << c;
  EXPECT_EQ(debug_.joined(), "");
}

// A pool of one connection on a frozen store: the request on it times out,
// the others wait for it within the same timeout and are told apart as a
// pool exhausted (or store down, once it was dropped), never waiting longer.
TEST_F(StoreFaultsTest, AShortPoolWaitsWithinTheTimeoutAndCountsItsReason) {
  testing::RedisServer server;
  ASSERT_TRUE(server.Start());
  ThreadStoreConfig config = ConfigFor(UrlOf(server.port()));
  config.poolSize = 1;
  auto s = Open(config);
  // Many threads, one connection: they queue for it and all are decided.
  {
    std::vector<std::thread> threads;
    std::atomic<int> admitted{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        StoreHolder h;
        if (s->Admit(testing::StoreKeyDigest("s", "c" + std::to_string(t), "/q").c_str(), 1, &h) ==
            StoreVerdict::kAdmitted)
          ++admitted;
        s->Release(&h);
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(admitted.load(), 8) << CountsText(*s);
    EXPECT_EQ(s->PoolOpenForTesting(), 1u);
    // The releases have been sent: the thread has given the connection back.
    for (int t = 0; t < 8; ++t)
      EXPECT_EQ(server.CardSettled("kestrano:" + testing::StoreKeyDigest("s", "c" + std::to_string(t), "/q"), 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  server.Freeze();
  std::vector<std::thread> threads;
  std::atomic<int> slowestMs{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto start = Clock::now();
      StoreHolder h;
      EXPECT_EQ(s->Admit(testing::StoreKeyDigest("s", "f" + std::to_string(t), "/q").c_str(), 1, &h),
                StoreVerdict::kUndecided);
      s->Release(&h);
      int ms = static_cast<int>(MillisecondsSince(start));
      int seen = slowestMs.load();
      while (ms > seen && !slowestMs.compare_exchange_weak(seen, ms)) {
      }
    });
  }
  for (std::thread& t : threads) t.join();
  server.Thaw();
  std::printf("pool of 1, frozen store: %s; slowest request %d ms (timeout 50)\n", CountsText(*s).c_str(),
              slowestMs.load());
  EXPECT_EQ(s->Counts().of(StoreReason::kTimeout), 1u);
  // A waiter whose timeout ends while the connection is still busy is a
  // pool exhausted; one still waiting when the timed-out connection is
  // dropped is told at once that none will come before the paced
  // reconnection, as store down. Which comes first is the scheduler's.
  EXPECT_GE(s->Counts().of(StoreReason::kPoolExhausted) + s->Counts().of(StoreReason::kStoreDown), 3u);
  EXPECT_LE(slowestMs.load(), 50 + kSchedulingMargin);
}

// ------------------------------------------------------------ refusals

struct AclCase {
  const char* name;
  const char* rules;  // of ACL SETUSER, after "on >pw"
  bool up;            // the store connects
  const char* line;   // the reason line written
};

const AclCase kAclCases[] = {
    // The key pattern does not cover the prefix: every admission is NOPERM,
    // the store is up, and the counts say so.
    {"KeyOutsideThePattern", "~other:* +@all", true, "threadstore: decided locally: "},
    {"NoEvalsha", "~* +@all -evalsha -eval", true, "threadstore: decided locally: "},
    // ROLE is refused at connect: the filter cannot tell a primary.
    {"NoRole", "~* +@all -role", false, "threadstore: NOPERM, the user may not run a command the filter needs\n"},
    {"NoScriptLoad", "~* +@all -script", false,
     "threadstore: NOPERM, the user may not run a command the filter needs\n"},
};

class StoreAclTest : public ::testing::TestWithParam<AclCase> {};

// How many times `part` occurs in what was written, once it is `want` or
// after `ms`.
int Occurrences(testing::DebugCapture& debug, const std::string& part, int want, int ms) {
  auto start = Clock::now();
  for (;;) {
    std::string text = debug.joined();
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    if (n >= want || MillisecondsSince(start) >= ms) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST_P(StoreAclTest, ARefusedPermissionIsToldAsNoPerm) {
  if (testing::RedisServer::Program().empty()) GTEST_SKIP() << "redis-server is not installed";
  const AclCase& c = GetParam();
  testing::DebugCapture debug;
  testing::RedisServer server;
  ASSERT_TRUE(server.Start());
  std::vector<std::string> setuser = {"ACL", "SETUSER", "web", "on", ">pw"};
  std::string rules = c.rules;
  for (size_t at = 0; at < rules.size();) {
    size_t space = rules.find(' ', at);
    if (space == std::string::npos) space = rules.size();
    setuser.push_back(rules.substr(at, space - at));
    at = space + 1;
  }
  ASSERT_EQ(server.Command(setuser), std::vector<std::string>{"OK"});
  store::ThreadStoreTiming timing;
  timing.countsMs = 200;
  auto s = Open(ConfigFor(UrlOf(server.port(), "web:pw@")), timing, c.up);
  if (!c.up) {
    EXPECT_TRUE(debug.WaitFor("threadstore down\n", 1, 3000));
    EXPECT_EQ(Occurrences(debug, c.line, 1, 1000), 1) << debug.joined();
    return;
  }
  for (int i = 0; i < 5; ++i) {
    StoreHolder h;
    EXPECT_EQ(s->Admit(testing::StoreKeyDigest("s", "c", "/" + std::to_string(i)).c_str(), 1, &h),
              StoreVerdict::kUndecided);
    EXPECT_FALSE(h.valid());
  }
  EXPECT_EQ(s->Counts().of(StoreReason::kNoPerm), 5u);
  EXPECT_EQ(Occurrences(debug, c.line, 1, 2000), 1) << debug.joined();
  std::string text = debug.joined();
  EXPECT_NE(text.find("NOPERM 5"), std::string::npos) << text;
  EXPECT_EQ(text.find("threadstore down"), std::string::npos) << text;
  // Once per period at most, and only when the counts changed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Occurrences(debug, "threadstore: decided locally: ", 2, 0), 1) << debug.joined();
  std::printf("%s: %s", c.name, text.c_str());
}

INSTANTIATE_TEST_SUITE_P(Acl, StoreAclTest, ::testing::ValuesIn(kAclCases),
                         [](const ::testing::TestParamInfo<AclCase>& p) { return std::string(p.param.name); });

TEST_F(StoreFaultsTest, AClusterNodeIsRefusedAtConnect) {
  testing::RedisServer server;
  // The bus port given, as the port + 10000 default may pass 65535.
  server.SetExtraArguments({"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf", "--cluster-port",
                            std::to_string(testing::RedisServer::FreeLoopbackPort())});
  ASSERT_TRUE(server.Start());
  auto s = Open(ConfigFor(UrlOf(server.port())), {}, false);
  EXPECT_TRUE(debug_.WaitFor("threadstore: cluster mode is not supported\n", 1, 3000)) << debug_.joined();
  StoreHolder h;
  EXPECT_EQ(s->Admit(testing::StoreKeyDigest("s", "c", "/x").c_str(), 1, &h), StoreVerdict::kUndecided);
  EXPECT_EQ(s->Counts().of(StoreReason::kStoreDown), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a reconnection is refused alike, silently
  s->Stop();
  EXPECT_EQ(debug_.joined(), "threadstore down\nthreadstore: cluster mode is not supported\n");
}

// ------------------------------------------------------------ failover

// Makes `replica` a replica of `primary` and waits until it has synced.
bool Follow(testing::RedisServer& replica, const testing::RedisServer& primary) {
  replica.Command({"REPLICAOF", "127.0.0.1", std::to_string(primary.port())});
  auto start = Clock::now();
  while (MillisecondsSince(start) < 5000) {
    std::vector<std::string> info = replica.Command({"INFO", "replication"});
    if (!info.empty() && info[0].find("master_link_status:up") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Without a sentinel the filter follows what its address says: a demoted
// primary is told as READONLY and the store is down until the server is a
// primary again; the holder of a running download is there again at once.
TEST_F(StoreFaultsTest, ADemotedPrimaryIsDownUntilPromotedAgain) {
  testing::RedisServer a, b;
  a.SetExtraArguments({"--repl-diskless-sync-delay", "0"});
  b.SetExtraArguments({"--repl-diskless-sync-delay", "0"});
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(Follow(b, a));
  auto s = Open(ConfigFor(UrlOf(a.port())));
  std::string held = testing::StoreKeyDigest("s", "c", "/held");
  StoreHolder h;
  ASSERT_EQ(s->Admit(held.c_str(), 1, &h), StoreVerdict::kAdmitted);
  ASSERT_EQ(b.CardSettled("kestrano:" + held, 1), 1);  // replicated

  // b becomes the primary, a its replica.
  b.Command({"REPLICAOF", "NO", "ONE"});
  ASSERT_TRUE(Follow(a, b));
  StoreHolder other;
  EXPECT_EQ(s->Admit(testing::StoreKeyDigest("s", "c", "/new").c_str(), 1, &other), StoreVerdict::kUndecided);
  EXPECT_EQ(s->Counts().of(StoreReason::kReadOnly), 1u);
  EXPECT_TRUE(debug_.WaitFor("threadstore: READONLY, the server is a replica\n", 1, 2000)) << debug_.joined();

  // a is the primary again.
  a.Command({"REPLICAOF", "NO", "ONE"});
  auto promoted = Clock::now();
  double holding = UntilVerdict(*s, held, StoreVerdict::kRefused, 5000);
  std::printf("no sentinel: promotion to the limit holding again %.0f ms\n", MillisecondsSince(promoted));
  ASSERT_GE(holding, 0) << debug_.joined();
  EXPECT_LE(holding, 3000);
  EXPECT_TRUE(debug_.WaitFor("threadstore back\n", 1, 500));
  EXPECT_EQ(debug_.Count("threadstore down\n"), 1);
  s->Release(&h);
}

// With a sentinel, a failover is followed to the new primary: the limit
// holds again (the running download's holder still counts) within seconds.
TEST_F(StoreFaultsTest, ASentinelFailoverIsFollowed) {
  if (access("/usr/bin/redis-sentinel", X_OK) != 0) GTEST_SKIP() << "redis-sentinel is not installed";
  testing::RedisServer a, b, sentinel;
  a.SetExtraArguments({"--repl-diskless-sync-delay", "0"});
  b.SetExtraArguments({"--repl-diskless-sync-delay", "0"});
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(Follow(b, a));
  ASSERT_TRUE(sentinel.StartSentinel("files", a.port()));
  // The sentinel learns of the replica from the primary's INFO.
  auto start = Clock::now();
  while (MillisecondsSince(start) < 15000) {
    std::vector<std::string> replicas = sentinel.Command({"SENTINEL", "REPLICAS", "files"});
    if (!replicas.empty() && replicas[0].rfind("-", 0) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  store::ThreadStoreTiming timing;
  timing.reconnectMs = 200;
  // Renewed every second: a holder a switch lost is back within that.
  timing.leaseMs = 3000;
  auto s = Open(ConfigFor("redis-sentinel://127.0.0.1:1," + std::string("127.0.0.1:") +
                          std::to_string(sentinel.port()) + "/files"),
                timing);
  EXPECT_TRUE(debug_.joined().empty()) << debug_.joined();
  std::string held = testing::StoreKeyDigest("s", "c", "/held");
  StoreHolder h;
  ASSERT_EQ(s->Admit(held.c_str(), 1, &h), StoreVerdict::kAdmitted);

  // The sentinel takes a replica for suitable once it has its INFO.
  std::vector<std::string> failover;
  for (auto asked = Clock::now(); MillisecondsSince(asked) < 15000;) {
    failover = sentinel.Command({"SENTINEL", "FAILOVER", "files"});
    if (failover == std::vector<std::string>{"OK"}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(failover, std::vector<std::string>{"OK"});
  auto switched = Clock::now();
  // The switch is seen by a request (READONLY) or by the thread; then the
  // sentinel names b, and the held download still counts there.
  double holding = -1, promotedAt = -1;
  StoreVerdict lastVerdict = StoreVerdict::kUndecided;
  while (MillisecondsSince(switched) < 15000) {
    std::vector<std::string> role = b.Command({"ROLE"});
    if (promotedAt < 0 && !role.empty() && role[0] == "master") promotedAt = MillisecondsSince(switched);
    StoreHolder probe;
    StoreVerdict v = s->Admit(held.c_str(), 1, &probe);
    lastVerdict = v;
    if (probe.valid()) s->Release(&probe);
    if (v == StoreVerdict::kRefused && !role.empty() && role[0] == "master" &&
        debug_.joined().find("a primary answers at 127.0.0.1:" + std::to_string(b.port())) != std::string::npos) {
      holding = MillisecondsSince(switched);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("sentinel: FAILOVER asked; the replica a primary after %.0f ms; the limit holding on it after "
              "%.0f ms (%.0f ms after the switch; last verdict %d)\n",
              promotedAt, holding, holding - promotedAt, static_cast<int>(lastVerdict));
  std::printf("%s", debug_.joined().c_str());
  ASSERT_GE(holding, 0) << debug_.joined();
  EXPECT_LE(holding - promotedAt, 5000);
  EXPECT_NE(debug_.joined().find("threadstore: a primary answers at 127.0.0.1:" + std::to_string(b.port()) + "\n"),
            std::string::npos)
      << debug_.joined();
  // The refusal that ended the wait may have come from the old primary in
  // its last moment as one; the held download is on the new one within a
  // renewal (every second here) at the latest.
  EXPECT_EQ(b.CardSettled("kestrano:" + held, 1), 1);
  s->Release(&h);
  EXPECT_EQ(b.CardSettled("kestrano:" + held, 0), 0);
}

// ------------------------------------------------------------ the network

// A TCP proxy the test controls: it forwards both ways, or, partitioned,
// keeps reading what the client sends without passing it on (as a kernel
// buffer far away would), and passes it all on at the heal, also for
// clients that have gone since; or it delays every chunk.
class Proxy {
 public:
  explicit Proxy(int target) : target_(target) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_, 64);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Proxy() {
    stop_ = true;
    thread_.join();
    for (Pair& p : pairs_) {
      if (p.client >= 0) close(p.client);
      if (p.server >= 0) close(p.server);
    }
    close(listen_);
  }
  int port() const { return port_; }
  void Partition(bool on) { partitioned_ = on; }
  void Delay(int ms) { delayMs_ = ms; }

 private:
  struct Chunk {
    std::string bytes;
    Clock::time_point due;
  };
  struct Pair {
    int client = -1, server = -1;
    std::vector<Chunk> up, down;  // to the server, to the client
  };

  static int Connect(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(s);
      return -1;
    }
    return s;
  }

  void Loop() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (Pair& p : pairs_) {
        fds.push_back({p.client, static_cast<short>(p.client >= 0 ? POLLIN : 0), 0});
        fds.push_back({p.server, static_cast<short>(p.server >= 0 ? POLLIN : 0), 0});
      }
      poll(fds.data(), fds.size(), 5);
      if (fds[0].revents & POLLIN) {
        int c = accept(listen_, nullptr, nullptr);
        if (c >= 0) {
          Pair p;
          p.client = c;
          p.server = Connect(target_);
          pairs_.push_back(std::move(p));
          continue;
        }
      }
      auto now = Clock::now();
      for (size_t i = 0; i < pairs_.size(); ++i) {
        Pair& p = pairs_[i];
        char buf[65536];
        if (p.client >= 0 && (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))) {
          ssize_t n = recv(p.client, buf, sizeof buf, 0);
          if (n > 0) {
            p.up.push_back({std::string(buf, static_cast<size_t>(n)), now + std::chrono::milliseconds(delayMs_)});
          } else {
            close(p.client);
            p.client = -1;
          }
        }
        if (p.server >= 0 && (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))) {
          ssize_t n = recv(p.server, buf, sizeof buf, 0);
          if (n > 0) {
            p.down.push_back({std::string(buf, static_cast<size_t>(n)), now + std::chrono::milliseconds(delayMs_)});
          } else {
            close(p.server);
            p.server = -1;
          }
        }
        if (partitioned_) continue;
        Forward(&p.up, p.server, now);
        Forward(&p.down, p.client, now);
        // A client gone: what it sent has been passed on; close the rest.
        if (p.client < 0 && p.up.empty() && p.server >= 0) {
          close(p.server);
          p.server = -1;
        }
      }
    }
  }
  static void Forward(std::vector<Chunk>* chunks, int to, Clock::time_point now) {
    while (!chunks->empty() && chunks->front().due <= now) {
      if (to >= 0) send(to, chunks->front().bytes.data(), chunks->front().bytes.size(), MSG_NOSIGNAL);
      chunks->erase(chunks->begin());
    }
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> partitioned_{false};
  std::atomic<int> delayMs_{0};
  std::vector<Pair> pairs_;  // the proxy thread's
  std::thread thread_;
};

// A partition: admissions sent in it time out and are decided locally; at
// the heal the server runs them late. The background thread removes those
// holders again until their lease has passed, so only the holder that was
// really admitted is left.
TEST_F(StoreFaultsTest, AdmissionsRunLateAfterAPartitionLeaveNoGhost) {
  testing::RedisServer server;
  ASSERT_TRUE(server.Start());
  Proxy proxy(server.port());
  store::ThreadStoreTiming timing;
  timing.leaseMs = 3000;
  timing.reconnectMs = 200;
  auto s = Open(ConfigFor(UrlOf(proxy.port())), timing);
  std::string key = testing::StoreKeyDigest("s", "c", "/p");
  StoreHolder real;
  ASSERT_EQ(s->Admit(key.c_str(), 5, &real), StoreVerdict::kAdmitted);

  // Four requests at once, so that the pool has four connections.
  constexpr int kLost = 4;
  const auto together = [&](const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < kLost; ++i) threads.emplace_back(body, i);
    for (std::thread& t : threads) t.join();
  };
  // A warm-up request that times out on a slow machine drops its
  // connection, and the pool grows again only a reconnection period later:
  // rounds enough for a few periods.
  for (int round = 0; round < 80 && s->PoolOpenForTesting() < kLost; ++round) {
    together([&](int i) {
      StoreHolder h;
      s->Admit(testing::StoreKeyDigest("s", "warm" + std::to_string(i), "/p").c_str(), 5, &h);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      s->Release(&h);
    });
  }
  ASSERT_GE(s->PoolOpenForTesting(), static_cast<uint32_t>(kLost));
  // Admissions the server ran: only the admission prunes expired holders
  // (ZREMRANGEBYSCORE inside the script); a renewal does not.
  const auto evalshaCalls = [&] {
    static constexpr char kStat[] = "cmdstat_zremrangebyscore:calls=";
    std::vector<std::string> info = server.Command({"INFO", "commandstats"});
    size_t at = info.empty() ? std::string::npos : info[0].find(kStat);
    return at == std::string::npos ? 0LL : std::atoll(info[0].c_str() + at + sizeof kStat - 1);
  };

  proxy.Partition(true);
  long long callsBefore = evalshaCalls();
  std::vector<StoreHolder> lost(kLost);
  together([&](int i) {
    auto start = Clock::now();
    EXPECT_EQ(s->Admit(key.c_str(), 5, &lost[i]), StoreVerdict::kUndecided);
    EXPECT_LE(MillisecondsSince(start), 50 + kSchedulingMargin);
    s->Release(&lost[i]);  // the request ends; the thread keeps removing
  });
  // Each gave up on the store within its timeout, most on their own
  // connection's lost reply.
  EXPECT_EQ(s->Counts().of(StoreReason::kTimeout) + s->Counts().of(StoreReason::kPoolExhausted),
            static_cast<uint64_t>(kLost))
      << CountsText(*s);
  EXPECT_GE(s->Counts().of(StoreReason::kTimeout), 2u) << CountsText(*s);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  proxy.Partition(false);
  auto healed = Clock::now();
  // The late admissions may add holders now; within the removal period
  // they are gone, and the real one stays (renewed).
  long long most = 0;
  double settled = -1;
  while (MillisecondsSince(healed) < 3000) {
    long long card = Card(server, key);
    most = std::max(most, card);
    if (card == 1 && settled < 0) settled = MillisecondsSince(healed);
    if (card != 1) settled = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("partition: most holders after the heal %lld, settled to the one admitted after %.0f ms "
              "(lease 3000 ms); %s\n",
              most, settled, CountsText(*s).c_str());
  EXPECT_GE(settled, 0);
  EXPECT_LE(settled, 2000);
  EXPECT_EQ(Card(server, key), 1);
  // The lost admissions did run, late.
  long long late = evalshaCalls() - callsBefore;
  std::printf("partition: admissions the server ran after the heal: %lld (given up: %d)\n", late, kLost);
  EXPECT_GE(late, s->Counts().of(StoreReason::kTimeout));
  // The limit holds again.
  StoreHolder again;
  EXPECT_EQ(UntilVerdict(*s, testing::StoreKeyDigest("s", "c", "/after"), StoreVerdict::kAdmitted, 3000) >= 0,
            true);
  s->Release(&real);
  EXPECT_EQ(server.CardSettled("kestrano:" + key, 0, 0, 3000), 0);
}

// A store answering in twice the timeout: a request's admission and release
// together cost at most one timeout, and a holder admitted before the store
// slowed down is gone from it after its release.
TEST_F(StoreFaultsTest, ASlowStoreCostsARequestOneTimeoutInAll) {
  testing::RedisServer server;
  ASSERT_TRUE(server.Start());
  Proxy proxy(server.port());
  auto s = Open(ConfigFor(UrlOf(proxy.port())));
  std::string key = testing::StoreKeyDigest("s", "c", "/slow");
  StoreHolder admitted;
  ASSERT_EQ(s->Admit(key.c_str(), 5, &admitted), StoreVerdict::kAdmitted);

  proxy.Delay(50);  // each way: 100 ms a round trip, twice the timeout
  double worst = 0;
  for (int i = 0; i < 6; ++i) {
    auto start = Clock::now();
    StoreHolder h;
    s->Admit(testing::StoreKeyDigest("s", "c", "/s" + std::to_string(i)).c_str(), 1, &h);
    s->Release(&h);
    worst = std::max(worst, MillisecondsSince(start));
  }
  auto start = Clock::now();
  s->Release(&admitted);
  double release = MillisecondsSince(start);
  std::printf("store answering in 100 ms, timeout 50 ms: worst admission and release %.1f ms; release of an "
              "admitted holder %.3f ms; %s\n",
              worst, release, CountsText(*s).c_str());
  EXPECT_LE(worst, 50 + 25);
  EXPECT_LE(release, 25);
  EXPECT_EQ(server.CardSettled("kestrano:" + key, 0, 0, 3000), 0);
}

// A flushed store forgets the running downloads; their renewal puts them
// back within one renewal period (a third of the lease).
TEST_F(StoreFaultsTest, RenewalsRestoreHoldersAfterAFlush) {
  testing::RedisServer server;
  ASSERT_TRUE(server.Start());
  store::ThreadStoreTiming timing;
  timing.leaseMs = 1500;
  auto s = Open(ConfigFor(UrlOf(server.port())), timing);
  std::vector<std::string> keys;
  std::vector<StoreHolder> holders(3);
  for (int i = 0; i < 3; ++i) {
    keys.push_back(testing::StoreKeyDigest("s", "c" + std::to_string(i), "/f"));
    ASSERT_EQ(s->Admit(keys[i].c_str(), 1, &holders[i]), StoreVerdict::kAdmitted);
  }
  ASSERT_EQ(server.Command({"FLUSHALL"}), std::vector<std::string>{"OK"});
  auto flushed = Clock::now();
  for (const std::string& key : keys) EXPECT_EQ(server.CardSettled("kestrano:" + key, 1, 0, 1500), 1);
  double back = MillisecondsSince(flushed);
  std::printf("FLUSHALL: every holder back after %.0f ms (renewal every 500 ms)\n", back);
  EXPECT_LE(back, 500 + kSchedulingMargin + 100);
  StoreHolder refused;
  EXPECT_EQ(s->Admit(keys[0].c_str(), 1, &refused), StoreVerdict::kRefused);
  for (StoreHolder& h : holders) s->Release(&h);
  for (const std::string& key : keys) EXPECT_EQ(server.CardSettled("kestrano:" + key, 0), 0);
}

}  // namespace
}  // namespace kestrano
