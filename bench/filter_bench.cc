// The request path under load: one filter object, driven through the
// library's entry point by a lean host per thread. Each benchmark's setup
// prepares the filter as startup loading would and first sends one request
// of the kind it measures, checking that the filter treats it as intended;
// a benchmark whose request is not treated so is reported as an error
// instead of timing the wrong path.
#include <benchmark/benchmark.h>

#define OPENSSL_SUPPRESS_DEPRECATED  // MD5() itself, OpenSSL's fastest form
#include <openssl/md5.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/bounded_text.h"
#include "bench_host.h"
#include "frame/anti_leech_filter.h"
#include "frame/http_filter_base.h"
#include "inspect/digest.h"
#include "log/access_log.h"
#include "platform/platform.h"
#include "platform/seam.h"
#include "support/access_log_peer.h"
#include "support/thread_table_peer.h"
#include "test_support.h"

namespace kestrano::bench {
namespace {

using testing::AccessLogPeer;
using testing::LocalToCalendar;
using testing::MakeTestFilter;
using testing::TempDir;
using testing::ThreadTablePeer;

// 7 May 2024, shortly after midnight, local time: a long day ahead of the
// log clock before it rolls over.
constexpr int kYear = 2024;
constexpr int kMonth = 5;
constexpr int kDay = 7;
constexpr const char kDateText[] = "2024-05-07";

constexpr const char kSite[] = "site.test";
constexpr const char kPort[] = "80";
constexpr const char kClient[] = "192.0.2.7";
constexpr const char kOwnReferer[] = "http://site.test/gallery/index.html";
constexpr const char kForeignReferer[] = "http://other.test/forum/thread.html?id=42";
constexpr const char kProtectedUrl[] = "/img/photo.jpg";
constexpr const char kLimitedUrl[] = "/files/a.zip";
constexpr const char kSuperKey[] = "bench-site-key";

// The log clock advances one second per this many refused requests (of
// thread 0), so that flushes come due by time as well as by size.
constexpr uint64_t kRequestsPerLogSecond = 16;

// What a benchmark run shares: built by its setup on the main thread before
// any worker starts, torn down after all have stopped. During the run the
// workers only read it, except for logTicks, which thread 0 alone writes.
struct Fixture {
  std::unique_ptr<AntiLeechFilter> filter;
  std::unique_ptr<TempDir> logDir;
  std::string error;  // non-empty: the setup found the path not as intended
  platform::CalendarTime clockBase = 0;
  uint64_t logTicks = 0;
  char signedUrl[128];
  char badSignedUrl[128];
};

Fixture fixture;

void Fail(const std::string& what) {
  if (fixture.error.empty()) fixture.error = what;
}

void DiscardDebug(const char*, void*) {}

// A filter with the default settings and both prepared responses, the clock
// fixed at the start of the benchmark day.
void BaseSetup() {
  fixture.error.clear();
  fixture.logTicks = 0;
  platform::SetDebugSink(&DiscardDebug, nullptr);
  fixture.clockBase = LocalToCalendar(kYear, kMonth, kDay, 0, 0, 10);
  platform::SetClock(fixture.clockBase, 0);
  fixture.filter = MakeTestFilter();
}

size_t ResponseSize(const BlockResponse& response) {
  return std::strlen(response.headerText) + response.bodyLength;
}

void ExpectStatus(DWORD status, DWORD want, const char* what) {
  if (status != want) Fail(std::string(what) + ": unexpected filter status");
}

BenchRequest Request(const char* url, const char* referer, const char* addr = kClient) {
  BenchRequest r;
  r.url = url;
  r.serverName = kSite;
  r.serverPort = kPort;
  r.remoteAddr = addr;
  r.referer = referer;
  return r;
}

// ------------------------------------------------------------ setups

void SetupPlain(const benchmark::State&) {
  BaseSetup();
  BenchHost host;
  BenchRequest page = Request("/index.html", kOwnReferer);
  ExpectStatus(host.Preproc(page), SF_STATUS_REQ_NEXT_NOTIFICATION, "unprotected page");
  BenchRequest own = Request(kProtectedUrl, kOwnReferer);
  ExpectStatus(host.Preproc(own), SF_STATUS_REQ_NEXT_NOTIFICATION, "own-site image");
  if (host.bytesSent != 0) Fail("own-site image: the filter answered the client");
  // A foreign referer must be refused, or the own-site case measures a
  // filter that lets everything through.
  fixture.filter->config.settings.blocklink = true;
  BenchRequest foreign = Request(kProtectedUrl, kForeignReferer);
  ExpectStatus(host.Preproc(foreign), SF_STATUS_REQ_FINISHED, "foreign referer with blocklink");
}

// A partner's page asks for an image past long lists: the site is the last
// of 300 hosts of onlyhost, the partner's domain the last of 300 dot entries
// of freesite, and the request is let through as a free site's.
constexpr const char kPartnerReferer[] = "http://img.partner.test/gallery/index.html";
constexpr int kLongListItems = 300;

void SetupLongLists(const benchmark::State&) {
  BaseSetup();
  std::string only = ";--onlyhost=";
  std::string free = ";--freesite=";
  for (int i = 0; i < kLongListItems; ++i) {
    only += "host" + std::to_string(i) + ".test|";
    free += ".partner" + std::to_string(i) + ".test|";
  }
  only += kSite;
  free += ".partner.test";
  testing::LoadSettings(fixture.filter.get(), only + "\n" + free + "\n;--blocklink=true\n");
  BenchHost host;
  BenchRequest partner = Request(kProtectedUrl, kPartnerReferer);
  ExpectStatus(host.Preproc(partner), SF_STATUS_REQ_NEXT_NOTIFICATION, "free site's image");
  if (host.bytesSent != 0) Fail("free site's image: the filter answered the client");
  BenchRequest foreign = Request(kProtectedUrl, kForeignReferer);
  ExpectStatus(host.Preproc(foreign), SF_STATUS_REQ_FINISHED, "foreign referer past the long lists");
}

// Only while no other thread logs: it gathers the shards.
size_t LogBytes(AntiLeechFilter& filter) {
  return filter.accessLog.Buffered().size();
}

void SetupRefusedLogged(const benchmark::State&) {
  BaseSetup();
  AntiLeechFilter& f = *fixture.filter;
  f.config.settings.canlog = true;
  f.config.settings.blocklink = true;
  fixture.logDir = std::make_unique<TempDir>();
  char sep[2] = {platform::PathSeparator(), '\0'};
  if (!f.accessLog.SetDirectory((fixture.logDir->path() + sep).c_str())) Fail("the log directory does not fit");
  f.accessLog.StartClock(platform::CalendarNow());
  f.accessLog.OpenDayFile(false);
  if (!AccessLogPeer::FileOpen(f.accessLog)) Fail("the day's log file did not open");

  BenchHost host;
  BenchRequest foreign = Request(kProtectedUrl, kForeignReferer);
  size_t before = LogBytes(f);
  ExpectStatus(host.Preproc(foreign), SF_STATUS_REQ_FINISHED, "refused hotlink");
  if (host.bytesSent != ResponseSize(f.config.blockResponse)) Fail("refused hotlink: block response not sent whole");
  if (LogBytes(f) <= before) Fail("refused hotlink: no log line gathered");
}

// The token of `file` (name, extension, query) for kClient on the benchmark
// day, computed with OpenSSL so that a fault in the filter's own digest
// shows up as a refused valid link.
void SignedToken(const char* file, const Settings& s, char (&hex)[33]) {
  std::string input = std::string(file) + s.superkey + kClient + s.supersalt + kDateText;
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  for (int i = 0; i < MD5_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
}

void SetupSigned(const benchmark::State&) {
  BaseSetup();
  AntiLeechFilter& f = *fixture.filter;
  f.config.settings.superblock = true;
  f.config.settings.superprotecttype.Set("|.jpg|");
  CopyText(f.config.settings.superkey, kSuperKey);
  f.config.settings.blocklink = true;
  char token[33];
  SignedToken("cat.jpg", f.config.settings, token);
  std::snprintf(fixture.signedUrl, sizeof fixture.signedUrl, "/pics/cat%s.jpg", token);
  token[0] = token[0] == '0' ? '1' : '0';
  std::snprintf(fixture.badSignedUrl, sizeof fixture.badSignedUrl, "/pics/cat%s.jpg", token);

  BenchHost host;
  BenchRequest valid = Request(fixture.signedUrl, kForeignReferer);
  ExpectStatus(host.Preproc(valid), SF_STATUS_REQ_NEXT_NOTIFICATION, "valid signed link");
  if (!host.urlMapped() || std::strcmp(host.mappedUrl(), "/pics/cat.jpg") != 0)
    Fail("valid signed link: the URL was not rewritten to /pics/cat.jpg");
  BenchRequest invalid = Request(fixture.badSignedUrl, kForeignReferer);
  ExpectStatus(host.Preproc(invalid), SF_STATUS_REQ_FINISHED, "wrong token");
  if (host.bytesSent != ResponseSize(f.config.blockResponse)) Fail("wrong token: block response not sent whole");
}

// /pics/cat.JPG?size=2 for kClient under "Site Token Key", expiring at
// 2024-05-07T13:00:00Z (computed with Python's hmac): valid on the bench
// day's clock in every zone from UTC-12 on.
constexpr const char kExpiringUrl[] = "/pics/cat_1715086800_cf5f9de1f147acd690e33431e13e76a4.JPG?size=2";

void SetupExpiring(const benchmark::State&) {
  BaseSetup();
  if (!platform::LoadTokenCrypto()) {
    Fail("no token crypto");
    return;
  }
  AntiLeechFilter& f = *fixture.filter;
  f.config.settings.superblock = true;
  f.config.settings.superprotecttype.Set("|.jpg|");
  CopyText(f.config.settings.tokenkey, "Site Token Key");
  CopyText(f.config.settings.tokenkeyold, "Old Token Key");
  // As loading does once the options are read.
  if (!PrepareTokenKeys(&f.config)) Fail("the token keys could not be prepared");
  f.config.settings.blocklink = true;
  BenchHost host;
  ExpectStatus(host.Preproc(Request(kExpiringUrl, kForeignReferer)), SF_STATUS_REQ_NEXT_NOTIFICATION,
               "valid expiring link");
  if (!host.urlMapped() || std::strcmp(host.mappedUrl(), "/pics/cat.jpg?size=2") != 0)
    Fail("valid expiring link: the URL was not rewritten to /pics/cat.jpg?size=2");
}

// Only while no request is in flight.
int HeldSlots(AntiLeechFilter& filter) {
  int held = 0;
  for (int32_t id : ThreadTablePeer::RequestIds(filter.threadTable)) held += id != 0;
  return held;
}

void SetupLimiterWith(int others) {
  BaseSetup();
  AntiLeechFilter& f = *fixture.filter;
  f.config.settings.threadblock = true;
  f.config.settings.threadprotecttype.Set("|.zip|");
  // Other clients' downloads, each on a connection of its own that never
  // ends while the benchmark runs.
  BenchHost host;
  for (int i = 0; i < others; ++i) {
    char addr[32];
    std::snprintf(addr, sizeof addr, "10.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    BenchRequest r = Request(kLimitedUrl, kOwnReferer, addr);
    host.context()->pFilterContext = nullptr;
    ExpectStatus(host.Preproc(r), SF_STATUS_REQ_NEXT_NOTIFICATION, "another client's download");
  }
  host.context()->pFilterContext = nullptr;
  if (HeldSlots(f) != others) Fail("the other clients do not hold one slot each");

  BenchRequest mine = Request(kLimitedUrl, kOwnReferer, "198.51.100.1");
  ExpectStatus(host.Preproc(mine), SF_STATUS_REQ_NEXT_NOTIFICATION, "admission");
  if (HeldSlots(f) != others + 1) Fail("admission took no slot");
  BenchHost second;
  ExpectStatus(second.Preproc(mine), SF_STATUS_REQ_FINISHED, "second download of the same client");
  host.EndOfRequest();
  if (HeldSlots(f) != others) Fail("the end of the request released no slot");
  ExpectStatus(second.Preproc(mine), SF_STATUS_REQ_NEXT_NOTIFICATION, "admission after release");
  second.EndOfRequest();
}

// The argument is the number of slots other clients hold.
void SetupLimiter(const benchmark::State& state) { SetupLimiterWith(static_cast<int>(state.range(0))); }

void SetupLimiterAlone(const benchmark::State&) { SetupLimiterWith(0); }

void Teardown(const benchmark::State&) {
  if (fixture.filter) {
    AccessLogPeer::CloseFile(fixture.filter->accessLog);
    fixture.filter.reset();
  }
  fixture.logDir.reset();
  platform::UseSystemClock();
  platform::SetDebugSink(nullptr, nullptr);
}

bool SkipOnSetupError(benchmark::State& state) {
  if (fixture.error.empty()) return false;
  state.SkipWithError(fixture.error.c_str());
  return true;
}

// ------------------------------------------------------------ single requests

void RunRequests(benchmark::State& state, const BenchRequest& request) {
  SkipOnSetupError(state);
  // One host per thread, on its own cache lines.
  auto host = std::make_unique<BenchHost>();
  for (auto _ : state) benchmark::DoNotOptimize(host->Preproc(request));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Unprotected(benchmark::State& state) { RunRequests(state, Request("/index.html", kOwnReferer)); }

void BM_OwnSite(benchmark::State& state) { RunRequests(state, Request(kProtectedUrl, kOwnReferer)); }

void BM_PartnerInLongLists(benchmark::State& state) { RunRequests(state, Request(kProtectedUrl, kPartnerReferer)); }

void BM_SignedValid(benchmark::State& state) { RunRequests(state, Request(fixture.signedUrl, kForeignReferer)); }

void BM_ExpiringValid(benchmark::State& state) { RunRequests(state, Request(kExpiringUrl, kForeignReferer)); }

void BM_SignedInvalid(benchmark::State& state) {
  RunRequests(state, Request(fixture.badSignedUrl, kForeignReferer));
}

void RunRefusedLogged(benchmark::State& state) {
  SkipOnSetupError(state);
  auto host = std::make_unique<BenchHost>();
  const BenchRequest request = Request(kProtectedUrl, kForeignReferer);
  const bool drivesClock = state.thread_index() == 0;
  uint64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(host->Preproc(request));
    if (drivesClock && ++n % kRequestsPerLogSecond == 0)
      platform::SetClock(fixture.clockBase + static_cast<platform::CalendarTime>(++fixture.logTicks), 0);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_RefusedLogged(benchmark::State& state) { RunRefusedLogged(state); }

void BM_OwnSiteThreads(benchmark::State& state) { BM_OwnSite(state); }

void BM_RefusedLoggedThreads(benchmark::State& state) { RunRefusedLogged(state); }

// ------------------------------------------------------------ the limiter

void RunAdmitRelease(benchmark::State& state, const char* addr) {
  SkipOnSetupError(state);
  auto host = std::make_unique<BenchHost>();
  const BenchRequest request = Request(kLimitedUrl, kOwnReferer, addr);
  for (auto _ : state) {
    benchmark::DoNotOptimize(host->Preproc(request));
    host->EndOfRequest();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_LimiterAdmitRelease(benchmark::State& state) { RunAdmitRelease(state, "198.51.100.1"); }

// The same with the server's mapping between: the second decision on the
// file and the move of the slot to its key.
void BM_LimiterAdmitMapRelease(benchmark::State& state) {
  SkipOnSetupError(state);
  auto host = std::make_unique<BenchHost>();
  BenchRequest request = Request(kLimitedUrl, kOwnReferer, "198.51.100.1");
  request.physical = "C:\\inetpub\\wwwroot\\files\\large.bin";
  for (auto _ : state) {
    benchmark::DoNotOptimize(host->Preproc(request));
    benchmark::DoNotOptimize(host->UrlMap());
    host->EndOfRequest();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_LimiterThreads(benchmark::State& state) {
  // Each thread is a client of its own, so none is ever refused.
  char addr[32];
  std::snprintf(addr, sizeof addr, "198.51.%d.%d", 100 + state.thread_index() / 250, 1 + state.thread_index() % 250);
  RunAdmitRelease(state, addr);
}

// What one shared counter costs requests that share nothing else: each
// iteration does a fixed run of local arithmetic, about as long as one
// admitted and released request alone takes, and with the argument 1 one
// relaxed increment of a counter alone on its cache lines, as every
// admission's request id is drawn. No other line is shared: the gap between
// /0 and /1 at 8 threads is what one sequence of ids drawn by every
// admission costs on this machine, whatever else the limiter shares.
constexpr int kLocalSteps = 200;
struct alignas(128) OneCounter {
  std::atomic<int32_t> value{0};
};
OneCounter oneCounter;

void BM_OneCounterThreads(benchmark::State& state) {
  const bool counted = state.range(0) != 0;
  uint32_t x = static_cast<uint32_t>(state.thread_index()) + 1;
  for (auto _ : state) {
    for (int i = 0; i < kLocalSteps; ++i) {
      x = x * 1664525u + 1013904223u;
      benchmark::DoNotOptimize(x);
    }
    if (counted) oneCounter.value.fetch_add(1, std::memory_order_relaxed);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// ------------------------------------------------------------ the digest

// Printable bytes, as a digest input of URL, key, address, salt and date is.
std::string DigestInput(size_t length) {
  std::string text(length, '\0');
  uint32_t x = 2463534242u;
  for (char& c : text) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(' ' + x % 95);
  }
  return text;
}

void BM_DigestHex(benchmark::State& state) {
  const std::string input = DigestInput(static_cast<size_t>(state.range(0)));
  char hex[kDigestHexCapacity];
  DigestHex(input.data(), input.size(), hex);
  unsigned char want[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(input.data()), input.size(), want);
  char wantHex[kDigestHexCapacity];
  for (int i = 0; i < MD5_DIGEST_LENGTH; ++i) std::snprintf(wantHex + 2 * i, 3, "%02x", want[i]);
  if (std::strcmp(hex, wantHex) != 0) state.SkipWithError("DigestHex differs from OpenSSL's MD5");
  for (auto _ : state) {
    benchmark::DoNotOptimize(input.data());
    DigestHex(input.data(), input.size(), hex);
    benchmark::DoNotOptimize(hex);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The raw 16-byte digest, without the hexadecimal form DigestHex also
// writes: the comparison leaves OpenSSL every advantage.
void BM_OpenSslMd5(benchmark::State& state) {
  const std::string input = DigestInput(static_cast<size_t>(state.range(0)));
  unsigned char digest[MD5_DIGEST_LENGTH];
  for (auto _ : state) {
    benchmark::DoNotOptimize(input.data());
    MD5(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// ------------------------------------------------------------ registration

// 1, 2, 4, 8 and the core count.
void ThreadCounts(benchmark::internal::Benchmark* b) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  for (int n : {1, 2, 4, 8}) b->Threads(n);
  if (cores > 0 && cores != 1 && cores != 2 && cores != 4 && cores != 8) b->Threads(cores);
  b->UseRealTime();
}

BENCHMARK(BM_Unprotected)->Setup(SetupPlain)->Teardown(Teardown);
BENCHMARK(BM_OwnSite)->Setup(SetupPlain)->Teardown(Teardown);
BENCHMARK(BM_RefusedLogged)->Setup(SetupRefusedLogged)->Teardown(Teardown);
BENCHMARK(BM_PartnerInLongLists)->Setup(SetupLongLists)->Teardown(Teardown);
BENCHMARK(BM_SignedValid)->Setup(SetupSigned)->Teardown(Teardown);
BENCHMARK(BM_SignedInvalid)->Setup(SetupSigned)->Teardown(Teardown);
BENCHMARK(BM_ExpiringValid)->Setup(SetupExpiring)->Teardown(Teardown);
BENCHMARK(BM_LimiterAdmitRelease)->Arg(0)->Arg(750)->Arg(1499)->Setup(SetupLimiter)->Teardown(Teardown);
BENCHMARK(BM_LimiterAdmitMapRelease)->Setup(SetupLimiterAlone)->Teardown(Teardown);
BENCHMARK(BM_OwnSiteThreads)->Apply(ThreadCounts)->Setup(SetupPlain)->Teardown(Teardown);
BENCHMARK(BM_RefusedLoggedThreads)->Apply(ThreadCounts)->Setup(SetupRefusedLogged)->Teardown(Teardown);
BENCHMARK(BM_LimiterThreads)->Apply(ThreadCounts)->Setup(SetupLimiterAlone)->Teardown(Teardown);
BENCHMARK(BM_OneCounterThreads)->Arg(0)->Arg(1)->Apply(ThreadCounts);
BENCHMARK(BM_DigestHex)->Arg(64)->Arg(1024);
BENCHMARK(BM_OpenSslMd5)->Arg(64)->Arg(1024);

}  // namespace
}  // namespace kestrano::bench
