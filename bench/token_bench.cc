// The expiring-link decision alone: one valid link, bound to an address,
// checked by the core the signed-URL check calls (the HMAC of the message
// under the keys prepared as loading prepares them, and the constant-time
// comparison included). BM_ExpiringValid in filter_bench.cc is the same link
// through the whole filter. OpenSSL's SHA-256 of 64 bytes (two block
// compressions, as many as an HMAC of a short message under a prepared key
// costs) is the yardstick.
#include <benchmark/benchmark.h>

// The plain SHA-256 functions: in OpenSSL 3 the one-shot SHA256() fetches
// the digest for every call, which would make a slow yardstick.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>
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
  platform::HmacSha256Key key{};
  platform::HmacSha256Key oldKey{};
  if (!key.Prepare(input.key, std::strlen(input.key)) || !oldKey.Prepare(input.oldKey, std::strlen(input.oldKey))) {
    state.SkipWithError("the keys could not be prepared");
    return;
  }
  input.preparedKey = &key;
  input.preparedOldKey = &oldKey;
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
  key.Clear();
  oldKey.Clear();
}

void BM_OpenSslSha256(benchmark::State& state) {
  const std::string input(static_cast<size_t>(state.range(0)), 'x');
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    benchmark::DoNotOptimize(input.data());
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, input.data(), input.size());
    SHA256_Final(digest, &context);
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_ExpiringCore);
BENCHMARK(BM_OpenSslSha256)->Arg(64);

}  // namespace
}  // namespace kestrano::bench
