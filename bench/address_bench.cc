// The per-request cost of finding the client behind proxies: the walk over
// a three-hop X-Forwarded-For header from a trusted peer, against a
// trustedproxy list of ten entries, and the limiter key after it. Each
// setup first checks that the walk finds the intended client, so a wrong
// path is reported as an error instead of being timed.
#include <benchmark/benchmark.h>

#include <cstring>

#include "inspect/client_address.h"

namespace kestrano::bench {
namespace {

// Ten entries of both families; the peer and the proxies of the header lie
// in the last IPv4 blocks, so each match looks at most of the list.
constexpr const char kTrustedList[] =
    "|2001:db8:1::/48|2001:db8:2::/48|2001:db8:3::/48|192.0.2.0/24|198.51.100.0/24|"
    "172.16.0.0/12|100.64.0.0/10|192.168.0.0/16|fd00::/8|10.0.0.0/8|";
constexpr const char kPeer[] = "10.1.0.1";
// The client, a CDN edge and the site's own balancer.
constexpr const char kHeader[] = "203.0.113.7, 192.168.4.20:8080, 10.2.0.3";
constexpr const char kExpected[] = "203.0.113.7";

bool Prepare(benchmark::State& state, TrustedProxies* proxies) {
  if (!ParseTrustedProxies(kTrustedList, proxies) || proxies->count != 10) {
    state.SkipWithError("the trusted list does not parse into ten blocks");
    return false;
  }
  char client[kAddressTextCapacity];
  if (FindClient(kPeer, kHeader, ClientHeaderKind::kHopList, *proxies, client) != ClientSource::kHeader ||
      std::strcmp(client, kExpected) != 0) {
    state.SkipWithError("the walk does not find the client");
    return false;
  }
  return true;
}

void BM_ForwardedClient3Hops(benchmark::State& state) {
  TrustedProxies proxies;
  if (!Prepare(state, &proxies)) return;
  char client[kAddressTextCapacity];
  for (auto _ : state) {
    ClientSource source = FindClient(kPeer, kHeader, ClientHeaderKind::kHopList, proxies, client);
    benchmark::DoNotOptimize(source);
    benchmark::DoNotOptimize(client);
  }
}
BENCHMARK(BM_ForwardedClient3Hops);

void BM_ForwardedClientAndKey64(benchmark::State& state) {
  TrustedProxies proxies;
  if (!Prepare(state, &proxies)) return;
  char client[kAddressTextCapacity];
  char key[kAddressTextCapacity];
  for (auto _ : state) {
    FindClient(kPeer, kHeader, ClientHeaderKind::kHopList, proxies, client);
    bool ok = LimiterClientKey(client, 64, key);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_ForwardedClientAndKey64);

// The price without a proxy: the peer is not trusted and the header is
// ignored, as for every request of a site that sets no list entry for it.
void BM_UntrustedPeer(benchmark::State& state) {
  TrustedProxies proxies;
  if (!Prepare(state, &proxies)) return;
  char client[kAddressTextCapacity];
  for (auto _ : state) {
    ClientSource source = FindClient("203.0.113.9", kHeader, ClientHeaderKind::kHopList, proxies, client);
    benchmark::DoNotOptimize(source);
    benchmark::DoNotOptimize(client);
  }
}
BENCHMARK(BM_UntrustedPeer);

}  // namespace
}  // namespace kestrano::bench
