// The shared store's costs against a real redis-server on loopback, started
// here on a free port: one PING round trip on a pooled connection, one
// admission with its release, and the same through the whole filter's
// limiter (the local table, then the store, then the end of the request).
// An admission is one round trip to the script; the release at the end of
// a request is another, on the request's thread or on the store's own. The
// admission and the end of the request are also timed apart. Skipped where
// redis-server is not installed.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/bounded_text.h"
#include "bench_host.h"
#include "frame/anti_leech_filter.h"
#include "inspect/digest.h"
#include "platform/platform.h"
#include "platform/seam.h"
#include "test_support.h"
#include "redis_server.h"
#include "store/store_url.h"
#include "store/thread_store.h"

namespace {

using kestrano::store::StoreHolder;
using kestrano::store::StoreVerdict;
using kestrano::store::ThreadStore;
using kestrano::store::ThreadStoreConfig;

struct StoreBench {
  kestrano::testing::RedisServer server;
  std::unique_ptr<ThreadStore> store;
  std::string error;
};

// One server and one store for the whole run, made on first use.
StoreBench& Bench() {
  static StoreBench* bench = [] {
    auto* b = new StoreBench;  // lives to the end of the run
    signal(SIGPIPE, SIG_IGN);
    if (kestrano::testing::RedisServer::Program().empty()) {
      b->error = "redis-server is not installed";
      return b;
    }
    if (!b->server.Start()) {
      b->error = "redis-server did not start";
      return b;
    }
    ThreadStoreConfig config;
    std::string url = "redis://127.0.0.1:" + std::to_string(b->server.port());
    kestrano::store::ParseStoreUrl(url.c_str(), &config.url);
    b->store = std::make_unique<ThreadStore>(config);
    b->store->Start();
    if (!kestrano::testing::WaitStoreUp(*b->store, 3000)) b->error = "the store did not connect";
    std::atexit([] {
      delete bench;  // stops the store, then the server
    });
    return b;
  }();
  return *bench;
}

void BM_StorePing(benchmark::State& state) {
  StoreBench& b = Bench();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  for (auto _ : state) {
    if (!b.store->Ping()) {
      state.SkipWithError("PING failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_StoreAdmitRelease(benchmark::State& state) {
  StoreBench& b = Bench();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  // The release is handed to the store's background thread, so the next
  // admission of the same key could meet the holder before its removal has
  // reached the server: each iteration, over every run of this benchmark,
  // admits a file of its own, and the figure is what one download costs the
  // request's thread.
  std::string joined = std::string("www.example") + '\0' + "192.0.2.7" + '\0' + "/files/big.zip#";
  const size_t stem = joined.size();
  char key[kestrano::kDigestHexCapacity];
  static uint64_t n = 0;
  for (auto _ : state) {
    joined.resize(stem);
    joined += std::to_string(n++);
    kestrano::DigestHex(joined.data(), joined.size(), key);
    StoreHolder holder;
    StoreVerdict verdict = b.store->Admit(key, 1, &holder);
    if (verdict != StoreVerdict::kAdmitted) {
      state.SkipWithError("the admission was not admitted");
      break;
    }
    b.store->Release(&holder);
  }
  state.SetItemsProcessed(state.iterations());
}

void DiscardDebug(const char*, void*) {}

// A filter prepared as startup loading leaves it with threadstore set, and
// one client downloading one limited file, the store's path checked once:
// one holder taken at the admission, given back at the end.
struct StoreFilter {
  std::unique_ptr<kestrano::AntiLeechFilter> filter;
  std::unique_ptr<kestrano::bench::BenchHost> host;
  kestrano::bench::BenchRequest request;
  std::string error;

  // The holders the store's table keeps once its background thread is done
  // with every release handed to it.
  uint32_t SettledHeld(uint32_t want) {
    for (int i = 0; i < 200 && filter->sharedLimit.HeldForTesting() != want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return filter->sharedLimit.HeldForTesting();
  }

  explicit StoreFilter(StoreBench& b) {
    kestrano::platform::SetDebugSink(&DiscardDebug, nullptr);
    filter = kestrano::testing::MakeTestFilter();
    kestrano::Settings& s = filter->config.settings;
    s.threadblock = true;
    s.threadprotecttype.Set("|.zip|");
    std::string url = "redis://127.0.0.1:" + std::to_string(b.server.port());
    kestrano::CopyText(s.threadstore, url.c_str());
    kestrano::ResolveSettings(&s);
    if (!filter->sharedLimit.Configure(s) || !filter->sharedLimit.Start()) error = "the filter's store did not start";
    filter->threadTable.SetShared(&filter->sharedLimit);
    if (error.empty() && !kestrano::testing::WaitStoreUp(*filter->sharedLimit.store(), 3000))
      error = "the filter's store did not connect";
    host = std::make_unique<kestrano::bench::BenchHost>();
    request.url = "/files/a.zip";
    request.serverName = "site.test";
    request.serverPort = "80";
    request.remoteAddr = "198.51.100.1";
    request.referer = "http://site.test/index.html";
    if (error.empty()) {
      host->Preproc(request);
      if (filter->sharedLimit.HeldForTesting() != 1) error = "the admission took no holder in the store";
      host->EndOfRequest();
      if (SettledHeld(0) != 0) error = "the end of the request kept its holder";
    }
  }
  ~StoreFilter() {
    filter->sharedLimit.Stop();
    filter.reset();
    kestrano::platform::SetDebugSink(nullptr, nullptr);
  }
};

// Admission and release through the filter's limiter with the store on,
// the end of the request each time.
void BM_LimiterStoreAdmitRelease(benchmark::State& state) {
  StoreBench& b = Bench();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  StoreFilter f(b);
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.host->Preproc(f.request));
    f.host->EndOfRequest();
  }
  state.SetItemsProcessed(state.iterations());
}

// The admission alone (the local table, then the store's one round trip);
// the end of each request is left out of the time.
void BM_LimiterStoreAdmit(benchmark::State& state) {
  StoreBench& b = Bench();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  StoreFilter f(b);
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.host->Preproc(f.request));
    state.PauseTiming();
    f.host->EndOfRequest();
    f.SettledHeld(0);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}

// The end of the request as the request's thread sees it: from the end
// notification until the handler returns, whatever is left to the store's
// background thread. The admission before each is left out of the time.
void BM_LimiterStoreRelease(benchmark::State& state) {
  StoreBench& b = Bench();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  StoreFilter f(b);
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    f.SettledHeld(0);
    f.host->Preproc(f.request);
    state.ResumeTiming();
    f.host->EndOfRequest();
  }
  state.SetItemsProcessed(state.iterations());
  if (f.SettledHeld(0) != 0) state.SkipWithError("the store kept a released holder");
}

BENCHMARK(BM_StorePing)->UseRealTime();
BENCHMARK(BM_LimiterStoreAdmitRelease)->UseRealTime();
BENCHMARK(BM_StoreAdmitRelease)->UseRealTime();
BENCHMARK(BM_LimiterStoreAdmit)->UseRealTime();
BENCHMARK(BM_LimiterStoreRelease)->UseRealTime();

}  // namespace
