// The trusted-proxy list as startup parses it, and the address arithmetic
// the client's decisions share with it. Addresses are compared as numbers
// (platform::ParseIpAddress), never as text; an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) is matched as the IPv4 address a.b.c.d.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace kestrano {

// The most entries a trustedproxy list may hold.
constexpr size_t kTrustedProxyCapacity = 32;

// An address block: the addresses whose first bits, those set in `mask`,
// are those of `base` (whose later bits are zero). A single address is a block of 32 or
// 128 bits. IPv4-mapped blocks of 96 bits or more are held as IPv4 blocks.
// Plain data without initializers: the list lives in Settings, which
// startup clears as a whole; a TrustedProxies of its own starts as `{}`.
struct AddressBlock {
  struct {
    platform::AddressFamily family;
    uint8_t bytes[16];
  } base;
  uint8_t mask[16];  // the block's prefix: its first bits set
};

struct TrustedProxies {
  AddressBlock blocks[kTrustedProxyCapacity];
  size_t count;
};

// Parses a list as the option file hands it over: bar-separated and closed
// by bars, lower-cased, blanks removed (`|10.0.0.0/8|192.0.2.5|2001:db8::/32|`).
// Leading and trailing bars and empty entries are tolerated; an empty list
// is no proxies. Each entry is an address or ADDRESS/BITS (0..32 for IPv4,
// 0..128 for IPv6, decimal without leading zeros). Bits set past the prefix
// are cleared (`10.1.2.3/8` is 10.0.0.0/8). False when an entry does not
// parse or the list has more than kTrustedProxyCapacity entries; `out` is
// then empty.
bool ParseTrustedProxies(const char* list, TrustedProxies* out);

// True when `address` lies in one of the blocks. An IPv4-mapped address is
// matched as its IPv4 address, against IPv4 blocks only; so ::/0 covers no
// IPv4 peer.
bool IsTrustedProxy(const TrustedProxies& proxies, const platform::IpAddress& address);

// An IPv4-mapped address as the IPv4 address it carries; any other as it is.
platform::IpAddress UnmappedAddress(const platform::IpAddress& address);

// Clears every bit of `address` after the first `bits`.
void KeepPrefixBits(platform::IpAddress* address, unsigned bits);

}  // namespace kestrano
