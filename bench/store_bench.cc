// The shared store's costs against a real redis-server on loopback, started
// here on a free port: one PING round trip on a pooled connection, one
// admission with its release, and the same through the whole filter's
// limiter (the local table, then the store, then the end of the request).
// An admission is one round trip to the script and a release another, so
// their ratio to the PING stays near 2. Skipped where redis-server is not
// installed.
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
  std::string joined = std::string("www.example") + '\0' + "192.0.2.7" + '\0' + "/files/big.zip";
  char key[kestrano::kDigestHexCapacity];
  kestrano::DigestHex(joined.data(), joined.size(), key);
  for (auto _ : state) {
    StoreHolder holder;
    if (b.store->Admit(key, 1, &holder) != StoreVerdict::kAdmitted) {
      state.SkipWithError("the admission was not admitted");
      break;
    }
    b.store->Release(&holder);
  }
  state.SetItemsProcessed(state.iterations());
}

void DiscardDebug(const char*, void*) {}

// Admission and release through the filter's limiter with the store on: a
// filter prepared as startup loading leaves it with threadstore set, one
// client downloading one limited file, its end of request each time.
void BM_LimiterStoreAdmitRelease(benchmark::State& state) {
  StoreBench& b = Bench();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  kestrano::platform::SetDebugSink(&DiscardDebug, nullptr);
  auto filter = kestrano::testing::MakeTestFilter();
  kestrano::Settings& s = filter->config.settings;
  s.threadblock = true;
  kestrano::CopyText(s.threadprotecttype, "|.zip|");
  std::string url = "redis://127.0.0.1:" + std::to_string(b.server.port());
  kestrano::CopyText(s.threadstore, url.c_str());
  std::string error;
  if (!filter->sharedLimit.Configure(s) || !filter->sharedLimit.Start()) error = "the filter's store did not start";
  filter->threadTable.shared = &filter->sharedLimit;
  if (error.empty() && !kestrano::testing::WaitStoreUp(*filter->sharedLimit.store(), 3000))
    error = "the filter's store did not connect";

  auto host = std::make_unique<kestrano::bench::BenchHost>();
  kestrano::bench::BenchRequest request;
  request.url = "/files/a.zip";
  request.serverName = "site.test";
  request.serverPort = "80";
  request.remoteAddr = "198.51.100.1";
  request.referer = "http://site.test/index.html";
  // The path measured must be the store's: one holder taken, then given back.
  if (error.empty()) {
    host->Preproc(request);
    if (filter->sharedLimit.HeldForTesting() != 1) error = "the admission took no holder in the store";
    host->EndOfRequest();
    if (filter->sharedLimit.HeldForTesting() != 0) error = "the end of the request kept its holder";
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
  } else {
    for (auto _ : state) {
      benchmark::DoNotOptimize(host->Preproc(request));
      host->EndOfRequest();
    }
    state.SetItemsProcessed(state.iterations());
  }
  filter->sharedLimit.Stop();
  filter.reset();
  kestrano::platform::SetDebugSink(nullptr, nullptr);
}

BENCHMARK(BM_StorePing)->UseRealTime();
BENCHMARK(BM_LimiterStoreAdmitRelease)->UseRealTime();
BENCHMARK(BM_StoreAdmitRelease)->UseRealTime();

}  // namespace
