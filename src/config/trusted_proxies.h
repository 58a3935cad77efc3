// The trusted-proxy list as startup parses it, and the address arithmetic
// the client's decisions share with it. Addresses are compared as numbers
// (platform::ParseIpAddress), never as text; an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) is matched as the IPv4 address a.b.c.d.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/ip_address.h"
#include "platform/platform.h"

namespace kestrano {

// The most entries a trustedproxy list may hold.
constexpr size_t kTrustedProxyCapacity = 32;

// Each block is an address block (base/ip_address.h); IPv4-mapped blocks
// of 96 bits or more are held as IPv4 blocks.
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
bool IsTrustedProxy(const TrustedProxies& proxies, const IpAddress& address);

}  // namespace kestrano
