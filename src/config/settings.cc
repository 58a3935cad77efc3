#include "config/settings.h"

#include <cstring>
#include <type_traits>

#include "base/bounded_text.h"
#include "base/numbers.h"
#include "platform/platform.h"

namespace kestrano {

namespace {

// The client header's name and what is fetched for it: the name and ':'.
void SetClientHeader(Settings* s) {
  TextBuilder fetch(s->clientHeaderFetch, sizeof s->clientHeaderFetch);
  fetch.Append(s->clientheader);
  fetch.AppendChar(':');
  s->clientHeaderKind = ClientHeaderKindOf(s->clientheader);
}

}  // namespace

// Cleared as bytes, padding included, so that two settings read from the
// same text are the same bytes. The store URL's own initial values matter
// only once a URL is parsed into it, which sets them.
static_assert(std::is_trivially_copyable_v<Settings>, "Settings is cleared and copied as bytes");

void ApplyDefaults(Settings* s) {
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  s->threadcount = 1;
  s->protecttype.Set(kDefaultProtectType);
  CopyText(s->supersalt, kDefaultSuperSalt);
  CopyText(s->threadstoreprefix, "kestrano:");
  s->tokenskew = 60;
  s->tokenBinding = TokenBind::kAddr;
  CopyText(s->clientheader, kDefaultClientHeader);
  SetClientHeader(s);
  s->threadprefix6 = kDefaultThreadPrefix6;
  s->threadclientmax = kDefaultThreadClientMax;
}

TokenBind TokenBindOf(const char* bind) {
  if (bind[0] == '\0' || std::strcmp(bind, "addr") == 0) return TokenBind::kAddr;
  if (std::strcmp(bind, "net") == 0) return TokenBind::kNet;
  if (std::strcmp(bind, "none") == 0) return TokenBind::kNone;
  return TokenBind::kInvalid;
}

ClientHeaderKind ClientHeaderKindOf(const char* headerName) {
  return std::strcmp(headerName, "x-forwarded-for") == 0 ? ClientHeaderKind::kHopList
                                                         : ClientHeaderKind::kSingleAddress;
}

bool IsCookieName(const char* name) {
  size_t n = BoundedLength(name, kCookieNameCapacity);
  if (n == 0 || n >= kCookieNameCapacity) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c <= 0x20 || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

namespace {

// A decimal of 1 to 9 digits with blanks (spaces) around it, nothing else.
bool ReadCount(const char* text, int32_t* out) {
  constexpr NumberForm kCount{.blanksBefore = true, .blanksAfter = true, .maxDigits = 9};
  int64_t n = 0;
  if (!ReadNumber(text, kCount, &n)) return false;
  *out = static_cast<int32_t>(n);
  return true;
}

// A whole decimal number (blanks before it allowed), held at `highest`;
// false when the text is anything else.
bool ReadWholeNumber(const char* text, uint32_t highest, uint32_t* out) {
  const NumberForm whole{.blanksBefore = true, .highest = highest, .held = true};
  int64_t n = 0;
  if (!ReadNumber(text, whole, &n)) return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

bool ReadThreadPrefix6(const char* text, uint32_t* out) {
  int32_t n = 0;
  bool ok = ReadCount(text, &n) && n >= 1 && n <= 128;
  *out = ok ? static_cast<uint32_t>(n) : kDefaultThreadPrefix6;
  return ok;
}

bool ReadThreadClientMax(const char* text, int32_t* out) {
  int32_t n = 0;
  bool ok = ReadCount(text, &n);
  *out = ok ? n : kDefaultThreadClientMax;
  return ok;
}

uint32_t StoreTimeoutMsOf(const char* text) {
  uint32_t timeout = 0;
  return ReadWholeNumber(text, kHighestStoreTimeoutMs, &timeout) && timeout >= 1 ? timeout : kDefaultStoreTimeoutMs;
}

uint32_t StoreLeaseSecondsOf(const char* text) {
  uint32_t lease = 0;
  if (!ReadWholeNumber(text, kHighestStoreLeaseSeconds, &lease)) lease = kDefaultStoreLeaseSeconds;
  return lease < kLowestStoreLeaseSeconds ? kLowestStoreLeaseSeconds : lease;
}

uint32_t StorePoolSizeOf(const char* text) {
  uint32_t pool = 0;
  return ReadWholeNumber(text, kHighestStorePoolSize, &pool) && pool >= 1 ? pool : kDefaultStorePoolSize;
}

void ReadStoreOptions(const Settings& s, StoreOptions* out) {
  *out = StoreOptions{};
  out->given = s.threadstore[0] != '\0';
  if (!out->given) return;
  out->valid = store::ParseStoreUrl(s.threadstore, &out->url);
  if (!out->valid) {
    // What a refused URL held of its password goes no further.
    std::memset(out->url.password, 0, sizeof out->url.password);
    return;
  }
  out->timeoutMs = StoreTimeoutMsOf(s.threadstoretimeout);
  out->leaseSeconds = StoreLeaseSecondsOf(s.threadstorelease);
  out->poolSize = StorePoolSizeOf(s.threadstorepool);
  CopyText(out->prefix, s.threadstoreprefix);
}

namespace {

void ResolveClientOptions(Settings* s) {
  if (!ParseTrustedProxies(s->trustedproxy, &s->trustedProxies)) {
    s->trustedproxy[0] = '\0';
    platform::DebugOutput("trustedproxy error\n");
  }

  AsciiLowerInPlace(s->clientheader);
  if (s->clientheader[0] == '\0') CopyText(s->clientheader, kDefaultClientHeader);
  SetClientHeader(s);

  s->threadprefix6 = kDefaultThreadPrefix6;
  if (s->threadprefix6Text[0] != '\0' && !ReadThreadPrefix6(s->threadprefix6Text, &s->threadprefix6))
    platform::DebugOutput("threadprefix6 error\n");

  // One client must not fill the whole table: a cap by default.
  s->threadclientmax = kDefaultThreadClientMax;
  if (s->threadclientmaxText[0] != '\0' && !ReadThreadClientMax(s->threadclientmaxText, &s->threadclientmax)) {
    s->threadclientmax = kDefaultThreadClientMax;
    platform::DebugOutput("threadclientmax error\n");
  }
}

void ResolveCorp(Settings* s) {
  s->corpHeader[0] = '\0';
  if (s->corp[0] == '\0') return;
  if (std::strcmp(s->corp, "same-site") != 0 && std::strcmp(s->corp, "same-origin") != 0) {
    platform::DebugOutput("corp error\n");
    return;
  }
  TextBuilder header(s->corpHeader, sizeof s->corpHeader);
  header.Append(kCorpHeaderName);
  header.Append(": ");
  header.Append(s->corp);
  header.Append("\r\n");
}

}  // namespace

void ResolveSettings(Settings* s) {
  ResolveClientOptions(s);
  ResolveCorp(s);
  s->tokenBinding = TokenBindOf(s->tokenbind);
  ReadStoreOptions(*s, &s->threadStore);
}

}  // namespace kestrano
