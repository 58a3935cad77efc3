#include "inspect/shared_limit.h"

#include <cstring>
#include <new>

#include "base/bounded_text.h"
#include "inspect/digest.h"
#include "store/store_url.h"

namespace kestrano {
namespace {

// The store's numbers are read by the option's own readers (config), so
// that what check reports is what the store gets.
static_assert(kDefaultStoreTimeoutMs == store::kStoreDefaultTimeoutMs, "one default timeout");
static_assert(kDefaultStoreLeaseSeconds == store::kStoreDefaultLeaseSeconds, "one default lease");
static_assert(kLowestStoreLeaseSeconds == store::kStoreMinLeaseSeconds, "one shortest lease");

}  // namespace

bool StoreClientConfig(const StoreOptions& options, store::ThreadStoreConfig* out) {
  *out = store::ThreadStoreConfig{};
  if (!options.given || !options.valid) return false;
  out->url = options.url;
  out->timeoutMs = options.timeoutMs;
  out->leaseSeconds = options.leaseSeconds;
  static_assert(sizeof out->prefix == sizeof options.prefix, "one prefix capacity");
  CopyText(out->prefix, options.prefix);
  static_assert(kHighestStorePoolSize == store::kStoreMaxPoolSize && kDefaultStorePoolSize == store::kStoreDefaultPoolSize);
  out->poolSize = options.poolSize;
  return true;
}

SharedLimit::SharedLimit() {
  heldLock_.Create();
  for (Held& held : held_) held = Held{};
}

SharedLimit::~SharedLimit() {
  if (store_ != nullptr) store_->~ThreadStore();
  store_ = nullptr;
  heldLock_.Destroy();
}

bool SharedLimit::Configure(const Settings& s) {
  if (!s.threadStore.given) return true;
  store::ThreadStoreConfig config;
  bool read = StoreClientConfig(s.threadStore, &config);
  // The parsed password lives in `config` and the store client only.
  if (!read) {
    std::memset(config.url.password, 0, sizeof config.url.password);
    platform::DebugOutput("threadstore error\n");
    // The value is not quoted: it may carry the store's password.
    platform::ReportAdminEvent(platform::AdminEvent::kLoadRefused,
                               "threadstore error (the threadstore option is no redis://[[USER]:PASSWORD@]HOST[:PORT][/DB] "
                               "nor redis-sentinel://[[USER]:PASSWORD@]HOST1[:PORT1],.../MASTERNAME[/DB])");
    return false;
  }
  if (store_ != nullptr) store_->~ThreadStore();
  store_ = new (storage_) store::ThreadStore(config);
  std::memset(config.url.password, 0, sizeof config.url.password);
  return true;
}

bool SharedLimit::Start() { return store_ != nullptr && store_->Start(); }

void SharedLimit::Stop() {
  if (store_ == nullptr) return;
  // The store gives back every holder it still has, in one batch.
  store_->Stop();
  // What was decided locally in this process's life, and why: the
  // administrator's (and kestrano-try's) summary at unload.
  char counts[256];
  store::FormatStoreCounts(store_->Counts(), counts, sizeof counts);
  char line[300];
  TextBuilder text(line, sizeof line);
  text.Append("threadstore: decided locally: ");
  text.Append(counts);
  text.Append("\n");
  platform::DebugOutput(line);
  platform::LockHold hold(heldLock_);
  for (Held& held : held_) held = Held{};
  heldEnd_ = 0;
}

store::StoreVerdict SharedLimit::Admit(const char* serverName, const char* clientKey, const char* urlKey,
                                       int32_t threadcount, int32_t requestId) {
  if (store_ == nullptr || requestId == 0) return store::StoreVerdict::kUndecided;
  char input[kStoreKeyInputCapacity];
  size_t at = 0;
  for (const char* part : {serverName, clientKey, urlKey}) {
    size_t n = std::strlen(part);
    if (n > sizeof input - at - 1) return store::StoreVerdict::kUndecided;
    std::memcpy(input + at, part, n);
    at += n;
    input[at++] = '\0';
  }
  char digest[kDigestHexCapacity];
  DigestHex(input, at - 1, digest);  // the last NUL ends the URL key, it is not hashed

  store::StoreHolder holder;
  store::StoreVerdict verdict =
      store_->Admit(digest, threadcount < 1 ? 1u : static_cast<uint32_t>(threadcount), &holder);
  if (!holder.valid()) return verdict;
  {
    platform::LockHold hold(heldLock_);
    for (uint32_t i = 0; i < store::kStoreMaxHolders; ++i) {
      if (held_[i].requestId != 0) continue;
      held_[i].requestId = requestId;
      held_[i].holder = holder;
      if (i + 1 > heldEnd_) heldEnd_ = i + 1;
      return verdict;
    }
  }
  // No room to keep it (the store's own table is as large, so this does not
  // happen): give it back now rather than leave it to its lease.
  store_->Release(&holder);
  return store::StoreVerdict::kUndecided;
}

void SharedLimit::ReleaseRequest(int32_t requestId) {
  if (store_ == nullptr || requestId == 0) return;
  for (;;) {
    store::StoreHolder holder;
    {
      platform::LockHold hold(heldLock_);
      uint32_t i = 0;
      while (i < heldEnd_ && held_[i].requestId != requestId) ++i;
      if (i == heldEnd_) return;
      holder = held_[i].holder;
      held_[i] = Held{};
      while (heldEnd_ > 0 && held_[heldEnd_ - 1].requestId == 0) --heldEnd_;
    }
    store_->Release(&holder);
  }
}

uint32_t SharedLimit::HeldForTesting() {
  platform::LockHold hold(heldLock_);
  uint32_t n = 0;
  for (uint32_t i = 0; i < heldEnd_; ++i) n += held_[i].requestId != 0;
  return n;
}

}  // namespace kestrano
