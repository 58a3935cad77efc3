// The expiring-link decision alone: one valid link, bound to an address,
// checked by the core the signed-URL check calls (the HMAC of the message
// and the constant-time comparison included). BM_ExpiringValid in
// filter_bench.cc is the same link through the whole filter.
#include <benchmark/benchmark.h>

#include <string>

#include "inspect/expiring_token.h"
#include "platform/platform.h"

namespace kestrano::bench {
namespace {

constexpr platform::CalendarTime kExpires = 1715086800;  // 2024-05-07T13:00:00Z
// /pics/cat.JPG?size=2 for 192.0.2.7 under "Site Token Key".
const std::string kLink = "/pics/cat_1715086800_cf5f9de1f147acd690e33431e13e76a4.JPG?size=2";

void BM_ExpiringCore(benchmark::State& state) {
  if (!platform::LoadTokenCrypto()) {
    state.SkipWithError("no token crypto");
    return;
  }
  ExpiringTokenInput input;
  input.url = kLink.data();
  input.urlLength = kLink.size();
  input.binding = "192.0.2.7";
  input.key = "Site Token Key";
  input.oldKey = "Old Token Key";
  input.now = kExpires - 600;
  char rewritten[kExpiringUrlMax + 1];
  size_t length = 0;
  if (CheckExpiringToken(input, rewritten, sizeof rewritten, &length) != ExpiringTokenResult::kValid) {
    state.SkipWithError("the link is not valid");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(CheckExpiringToken(input, rewritten, sizeof rewritten, &length));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_ExpiringCore);

}  // namespace
}  // namespace kestrano::bench
