/*
 * Splits a store address into fixed buffers in one pass from left to right, allocating nothing.
 * ParseStoreUrl settles the scheme, cuts off the user part, then reads either one host or a list
 * of sentinels with a master name, and the database number last. The helpers take a [begin, end)
 * range of the caller's text and refuse it whole when a character does not belong. Parts the text
 * leaves out keep the defaults that the reset of the result put there.
 */
#include "store/store_url.h"

#include <cstring>

#include "base/bounded_text.h"
#include "base/numbers.h"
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
      // The escape needs three bytes counting its '%', so "%4" at the end is refused before p[2]
      // is read. "%40" gives 4 * 16 + 0 = 64, an '@'.
      if (end - p < 3) return false;
      int hi = HexDigitValue(p[1]);
      int lo = HexDigitValue(p[2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      if (c == '\0') return false;
      p += 2;
    }
    // The last byte is kept for the NUL, so at most 255 decoded bytes fit.
    if (n + 1 >= kStoreUrlPartCapacity) return false;
    out[n++] = c;
  }
  out[n] = '\0';
  return true;
}

// Leaving out '?', '#', '%' and '/' is what refuses queries, fragments and escapes in host and
// master names.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' ||
         c == '_' || c == '.';
}

// Decimal digits of [begin, end) below `limit`; false when empty or larger.
bool ParseNumber(const char* begin, const char* end, uint64_t limit, uint64_t* out) {
  // `limit` itself is excluded: 65536 allows up to 65535. It must be at least 1, or the
  // subtraction wraps.
  const NumberForm below{.highest = static_cast<int64_t>(limit - 1)};
  int64_t value = 0;
  if (!ReadNumber(begin, static_cast<size_t>(end - begin), below, &value)) return false;
  *out = static_cast<uint64_t>(value);
  return true;
}

// HOST[:PORT] of [begin, end) into `host` and `*port` (left as it is when
// the text names none).
bool ParseHostPort(const char* begin, const char* end, char (&host)[kStoreUrlPartCapacity], uint16_t* port) {
  const char* p = begin;
  const char* hostEnd;
  if (p < end && *p == '[') {
    const char* close = static_cast<const char*>(std::memchr(p, ']', static_cast<size_t>(end - p)));
    if (!close || close == p + 1) return false;
    platform::IpAddress literal;
    // The brackets are needed because an IPv6 address has colons of its own; an IPv4 address
    // inside them is refused.
    if (!platform::ParseIpAddress(p + 1, static_cast<size_t>(close - p - 1), &literal) ||
        literal.family != platform::AddressFamily::kIpv6)
      return false;
    if (!CopyText(host, sizeof host, p + 1, static_cast<size_t>(close - p - 1))) return false;
    hostEnd = close + 1;
  } else {
    hostEnd = p;
    while (hostEnd < end && *hostEnd != ':') {
      if (!IsNameChar(*hostEnd)) return false;
      ++hostEnd;
    }
    if (hostEnd == p) return false;
    if (!CopyText(host, sizeof host, p, static_cast<size_t>(hostEnd - p))) return false;
  }
  if (hostEnd < end) {
    // Matters after a ']', where other text may follow; a plain name's scan stops only at a colon
    // or the end.
    if (*hostEnd != ':') return false;
    uint64_t value = 0;
    if (!ParseNumber(hostEnd + 1, end, 65536, &value) || value == 0) return false;
    *port = static_cast<uint16_t>(value);
  }
  return true;
}

// Matches the scheme case-insensitively; the length of it, or 0.
size_t SchemeLength(const char* text, size_t length, const char* scheme) {
  size_t n = std::strlen(scheme);
  if (length < n) return 0;
  for (size_t i = 0; i < n; ++i) {
    // Only the text is lowered, so `scheme` must be given in lower case.
    if (AsciiLower(text[i]) != scheme[i]) return 0;
  }
  return n;
}

}  // namespace

bool HasSentinelScheme(const char* text) {
  return SchemeLength(text, BoundedLength(text, kStoreUrlPartCapacity), "redis-sentinel://") != 0;
}

bool ParseStoreUrl(const char* text, StoreUrl* out) {
  *out = StoreUrl{};
  size_t length = BoundedLength(text, kStoreUrlPartCapacity);
  if (length >= kStoreUrlPartCapacity) return false;
  size_t schemeLength = SchemeLength(text, length, "redis://");
  if (schemeLength == 0) {
    schemeLength = SchemeLength(text, length, "redis-sentinel://");
    if (schemeLength == 0) return false;
    out->sentinel = true;
  }
  const char* p = text + schemeLength;
  const char* end = text + length;

  // The authority runs to the first '/'; its user part to its last '@'.
  const char* slash = static_cast<const char*>(std::memchr(p, '/', static_cast<size_t>(end - p)));
  const char* authorityEnd = slash ? slash : end;
  const char* at = nullptr;
  // The last '@' counts, so in "u:p@q@h" the password is "p@q" and the host "h". A '/' in a
  // password must be written %2F, or the authority ends there.
  for (const char* q = p; q < authorityEnd; ++q) {
    if (*q == '@') at = q;
  }
  if (at) {
    // The first colon divides, so a password may hold colons, while one in the user must be
    // written %3A.
    const char* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(at - p)));
    if (!colon || colon + 1 == at) return false;
    if (!Decode(p, colon, out->user) || !Decode(colon + 1, at, out->password)) return false;
    out->hasPassword = true;
    p = at + 1;
  }

  const char* dbText = slash;
  if (!out->sentinel) {
    if (!ParseHostPort(p, authorityEnd, out->host, &out->port)) return false;
  } else {
    // HOST1[:PORT1],HOST2[:PORT2],... then /MASTERNAME.
    while (p <= authorityEnd) {
      // After a trailing comma p equals authorityEnd; the loop still runs once more, and
      // ParseHostPort refuses the empty item.
      const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(authorityEnd - p)));
      const char* itemEnd = comma ? comma : authorityEnd;
      if (out->sentinelCount == kStoreMaxSentinels) return false;
      StoreEndpoint& sentinel = out->sentinels[out->sentinelCount++];
      if (!ParseHostPort(p, itemEnd, sentinel.host, &sentinel.port)) return false;
      if (!comma) break;
      p = comma + 1;
    }
    if (!slash) return false;
    const char* nameEnd = slash + 1;
    while (nameEnd < end && *nameEnd != '/') {
      if (!IsNameChar(*nameEnd)) return false;
      ++nameEnd;
    }
    if (nameEnd == slash + 1) return false;
    if (!CopyText(out->masterName, sizeof out->masterName, slash + 1, static_cast<size_t>(nameEnd - slash - 1)))
      return false;
    // Here the first slash leads the master name, so the database follows the second: "/main/2"
    // gives "main" and 2.
    dbText = nameEnd < end ? nameEnd : nullptr;
  }

  // No slash, or a bare one at the end, leaves db at 0.
  if (dbText && dbText + 1 < end) {
    uint64_t db = 0;
    if (!ParseNumber(dbText + 1, end, uint64_t{1} << 31, &db)) return false;
    out->db = static_cast<uint32_t>(db);
  }
  return true;
}

}  // namespace kestrano::store
