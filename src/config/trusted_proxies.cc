// The trusted-proxy list; see trusted_proxies.h for the rules.
#include "config/trusted_proxies.h"

#include <cstring>

#include "base/numbers.h"

namespace kestrano {
namespace {

using platform::AddressFamily;
using platform::IpAddress;

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(const IpAddress& a) {
  return a.family == AddressFamily::kIpv6 && std::memcmp(a.bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

// The address as it is compared and grouped: a mapped address as IPv4.
IpAddress Unmapped(const IpAddress& a) {
  if (!IsMapped(a)) return a;
  IpAddress v4;
  v4.family = AddressFamily::kIpv4;
  std::memcpy(v4.bytes, a.bytes + 12, 4);
  return v4;
}

unsigned FamilyBits(AddressFamily family) { return family == AddressFamily::kIpv4 ? 32 : 128; }

// Clears every bit after the first `bits`.
void KeepPrefix(IpAddress* a, unsigned bits) {
  for (unsigned i = 0; i < 16; ++i) {
    unsigned first = i * 8;
    if (first >= bits) {
      a->bytes[i] = 0;
    } else if (bits - first < 8) {
      a->bytes[i] = static_cast<uint8_t>(a->bytes[i] & (0xff00u >> (bits - first)));
    }
  }
}

// Compared a byte at a time under the block's mask: IPv4 blocks look at
// four bytes, and a mismatch in the first byte ends most comparisons.
bool InBlock(const IpAddress& a, const AddressBlock& block) {
  if (a.family != block.base.family) return false;
  size_t n = a.family == AddressFamily::kIpv4 ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    if ((a.bytes[i] & block.mask[i]) != block.base.bytes[i]) return false;
  }
  return true;
}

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
  KeepPrefix(&base, bits);
  out->base.family = base.family;
  std::memcpy(out->base.bytes, base.bytes, sizeof out->base.bytes);
  IpAddress mask;
  std::memset(mask.bytes, 0xff, sizeof mask.bytes);
  KeepPrefix(&mask, bits);
  std::memcpy(out->mask, mask.bytes, sizeof out->mask);
  return true;
}

}  // namespace

IpAddress UnmappedAddress(const IpAddress& a) { return Unmapped(a); }
void KeepPrefixBits(IpAddress* a, unsigned bits) { KeepPrefix(a, bits); }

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
