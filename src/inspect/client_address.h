// Who the client is: the address the limiter, the signed links and the log
// use, found from REMOTE_ADDR and, behind trusted proxies, a forwarding
// header; the limiter's key for it; and its network for signed links bound
// to one. Pure functions over fixed buffers: nothing here allocates, locks
// or reaches the host, so each decision is tested as a table.
//
// Addresses are compared as numbers (platform::ParseIpAddress), never as
// text. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is the IPv4 address
// a.b.c.d wherever this file compares or groups addresses: trusted-proxy
// matching, the limiter key below 128 bits and the network text. Where an
// address is only reported (the client text), it keeps its own form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/settings.h"
#include "config/trusted_proxies.h"
#include "platform/platform.h"

namespace kestrano {

// The trusted proxies (TrustedProxies, ParseTrustedProxies, IsTrustedProxy)
// are config/trusted_proxies.h's: startup parses the list once.

// ---------------------------------------------------------------- the client

// A client text, a limiter key and a network text are each held in
// kAddressTextCapacity bytes (base/ip_address.h), as REMOTE_ADDR is.

// How the client header is read (ClientHeaderKind) is startup's reading
// of its name, config/settings.h.

enum class ClientSource {
  kRemoteAddr,  // REMOTE_ADDR, copied as the server reported it
  kHeader,      // an address of the header, in its canonical text
};

// Finds the client of a request that REMOTE_ADDR `remoteAddr` sent with the
// client header's value `header` (nullptr or empty: no header).
//  - REMOTE_ADDR not a trusted proxy (or unparsable, or the list empty):
//    REMOTE_ADDR; the header is ignored, anyone can send it.
//  - kHopList: the hops from the right; the first that is not a trusted
//    proxy is the client. A hop that does not parse ends the walk, and the
//    last hop that parsed is taken; every hop trusted: the leftmost. Empty
//    hops are skipped, as empty list elements are.
//  - kSingleAddress: the one address of the header.
//  - No address at the header's right end: REMOTE_ADDR.
// A hop is an address with blanks (space, tab) around it, optionally with a
// port (`192.0.2.7:5678`) or in brackets with or without one
// (`[2001:db8::1]:443`, `[2001:db8::1]`). An address from the header is
// written in its canonical text (platform::FormatIpAddress), the form the
// server reports addresses in, so that a page signs the same text the
// filter checks. `out` always receives a terminated text.
ClientSource FindClient(const char* remoteAddr, const char* header, ClientHeaderKind kind,
                        const TrustedProxies& proxies, char (&out)[kAddressTextCapacity]);

// Whether REMOTE_ADDR `remoteAddr` parses and is one of the trusted
// proxies: only then is the client header read at all.
bool IsTrustedPeer(const char* remoteAddr, const TrustedProxies& proxies);

// FindClient for a REMOTE_ADDR already found to be a trusted proxy: the
// request's client lookup checks the peer once, then reads the header.
ClientSource ClientBehindProxy(const char* remoteAddr, const char* header, ClientHeaderKind kind,
                               const TrustedProxies& proxies, char (&out)[kAddressTextCapacity]);

// ---------------------------------------------------------------- limiter key

// The default of threadprefix6: every IPv6 address counts on its own.
constexpr unsigned kFullPrefix6 = 128;

// The key the limiter counts `client` (a client text as FindClient gives it)
// under, with threadprefix6 `prefix6` (1..128):
//  - 128: the client text itself, byte for byte, as the limiter keyed before
//    the option existed (an IPv4-mapped address stays as it is).
//  - below 128: IPv4 addresses and IPv4-mapped ones by their whole IPv4
//    address in canonical text; other IPv6 addresses by the canonical text
//    of their first `prefix6` bits, the rest cleared (`2001:db8:1:2::` for
//    64). The prefix length itself is left out: it is one setting for the
//    whole process, and IPv6 texts (with colons) never equal IPv4 ones.
//  - a text that does not parse: the text itself, as before.
// False only when `client` does not fit `out`.
bool LimiterClientKey(const char* client, unsigned prefix6, char (&out)[kAddressTextCapacity]);

// ---------------------------------------------------------------- network

// The network a signed link bound to the client's network names: IPv4 (and
// IPv4-mapped) `192.0.2.0/24`, IPv6 `2001:db8:1:2::/64`. False when
// `client` does not parse; `out` is then empty.
bool ClientNetworkText(const char* client, char (&out)[kAddressTextCapacity]);

}  // namespace kestrano
