#include "store/store_url.h"

#include <cstring>

#include "base/bounded_text.h"
#include "platform/platform.h"

namespace kestrano::store {
namespace {

// Percent-decodes [begin, end) into `out`; false on a bad escape, a decoded
// NUL or an overflow.
bool Decode(const char* begin, const char* end, char (&out)[kStoreUrlPartCapacity]) {
  size_t n = 0;
  for (const char* p = begin; p < end; ++p) {
    char c = *p;
    if (c == '%') {
      if (end - p < 3) return false;
      int hi = HexDigitValue(p[1]);
      int lo = HexDigitValue(p[2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      if (c == '\0') return false;
      p += 2;
    }
    if (n + 1 >= kStoreUrlPartCapacity) return false;
    out[n++] = c;
  }
  out[n] = '\0';
  return true;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// Decimal digits of [begin, end) below `limit`; false when empty or larger.
bool ParseNumber(const char* begin, const char* end, uint64_t limit, uint64_t* out) {
  if (begin == end) return false;
  uint64_t value = 0;
  for (const char* p = begin; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value >= limit) return false;
  }
  *out = value;
  return true;
}

}  // namespace

bool ParseStoreUrl(const char* text, StoreUrl* out) {
  static constexpr char kScheme[] = "redis://";
  constexpr size_t kSchemeLength = sizeof(kScheme) - 1;
  *out = StoreUrl{};
  size_t length = BoundedLength(text, kStoreUrlPartCapacity);
  if (length >= kStoreUrlPartCapacity || length < kSchemeLength) return false;
  for (size_t i = 0; i < kSchemeLength; ++i) {
    if (AsciiLower(text[i]) != kScheme[i]) return false;
  }
  const char* p = text + kSchemeLength;
  const char* end = text + length;

  // The authority runs to the first '/'; its user part to its last '@'.
  const char* slash = static_cast<const char*>(std::memchr(p, '/', static_cast<size_t>(end - p)));
  const char* authorityEnd = slash ? slash : end;
  const char* at = nullptr;
  for (const char* q = p; q < authorityEnd; ++q) {
    if (*q == '@') at = q;
  }
  if (at) {
    const char* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(at - p)));
    if (!colon || colon + 1 == at) return false;
    if (!Decode(p, colon, out->user) || !Decode(colon + 1, at, out->password)) return false;
    out->hasPassword = true;
    p = at + 1;
  }

  // HOST: a bracketed IPv6 literal, or a name or IPv4 address.
  const char* hostEnd;
  if (p < authorityEnd && *p == '[') {
    const char* close = static_cast<const char*>(std::memchr(p, ']', static_cast<size_t>(authorityEnd - p)));
    if (!close || close == p + 1) return false;
    platform::IpAddress literal;
    if (!platform::ParseIpAddress(p + 1, static_cast<size_t>(close - p - 1), &literal) ||
        literal.family != platform::AddressFamily::kIpv6)
      return false;
    if (!CopyText(out->host, sizeof out->host, p + 1, static_cast<size_t>(close - p - 1))) return false;
    hostEnd = close + 1;
  } else {
    hostEnd = p;
    while (hostEnd < authorityEnd && *hostEnd != ':') {
      if (!IsNameChar(*hostEnd)) return false;
      ++hostEnd;
    }
    if (hostEnd == p) return false;
    if (!CopyText(out->host, sizeof out->host, p, static_cast<size_t>(hostEnd - p))) return false;
  }

  if (hostEnd < authorityEnd) {
    if (*hostEnd != ':') return false;
    uint64_t port = 0;
    if (!ParseNumber(hostEnd + 1, authorityEnd, 65536, &port) || port == 0) return false;
    out->port = static_cast<uint16_t>(port);
  }

  if (slash && slash + 1 < end) {
    uint64_t db = 0;
    if (!ParseNumber(slash + 1, end, uint64_t{1} << 31, &db)) return false;
    out->db = static_cast<uint32_t>(db);
  }
  return true;
}

}  // namespace kestrano::store
