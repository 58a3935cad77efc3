// The trusted-proxy list; see trusted_proxies.h for the rules.
#include "config/trusted_proxies.h"

#include <cstring>

#include "base/numbers.h"

namespace kestrano {
namespace {

// A decimal 0..max without leading zeros.
bool ParseBits(const char* text, size_t length, unsigned max, unsigned* out) {
  const NumberForm bits{.leadingZeros = false, .maxDigits = 3, .highest = max};
  int64_t value = 0;
  if (!ReadNumber(text, length, bits, &value)) return false;
  *out = static_cast<unsigned>(value);
  return true;
}

bool ParseBlock(const char* text, size_t length, AddressBlock* out) {
  const char* slash = static_cast<const char*>(std::memchr(text, '/', length));
  size_t addrLength = slash ? static_cast<size_t>(slash - text) : length;
  IpAddress base;
  if (!platform::ParseIpAddress(text, addrLength, &base)) return false;
  unsigned bits = FamilyBits(base.family);
  if (slash && !ParseBits(slash + 1, length - addrLength - 1, bits, &bits)) return false;
  // ::ffff:0:0/96 and longer name IPv4 addresses, and peers in that range
  // are matched as IPv4: hold such a block as the IPv4 block it is.
  if (IsMapped(base) && bits >= 96) {
    base = Unmapped(base);
    bits -= 96;
  }
  *out = BlockOf(base, bits);
  return true;
}

}  // namespace

bool ParseTrustedProxies(const char* list, TrustedProxies* out) {
  out->count = 0;
  const char* p = list;
  while (*p != '\0') {
    const char* bar = std::strchr(p, '|');
    const char* end = bar ? bar : p + std::strlen(p);
    if (end > p) {
      if (out->count == kTrustedProxyCapacity ||
          !ParseBlock(p, static_cast<size_t>(end - p), &out->blocks[out->count])) {
        out->count = 0;
        return false;
      }
      ++out->count;
    }
    p = bar ? bar + 1 : end;
  }
  return true;
}

bool IsTrustedProxy(const TrustedProxies& proxies, const IpAddress& address) {
  IpAddress a = Unmapped(address);
  for (size_t i = 0; i < proxies.count; ++i) {
    if (InBlock(a, proxies.blocks[i])) return true;
  }
  return false;
}

}  // namespace kestrano
