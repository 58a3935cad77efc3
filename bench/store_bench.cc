// The shared store's costs against a real redis-server on loopback, started
// here on a free port: one PING round trip on a pooled connection, and one
// admission with its release. An admission is one round trip to the script
// and a release another, so their ratio to the PING stays near 2. Skipped
// where redis-server is not installed.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "inspect/digest.h"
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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!b->store->UpForTesting() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!b->store->UpForTesting()) b->error = "the store did not connect";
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

BENCHMARK(BM_StorePing)->UseRealTime();
BENCHMARK(BM_StoreAdmitRelease)->UseRealTime();

}  // namespace
