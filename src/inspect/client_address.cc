// Who the client is; see client_address.h for the rules.
#include "inspect/client_address.h"

#include <cstring>

#include "base/bounded_text.h"
#include "base/numbers.h"

namespace kestrano {

namespace {

using platform::AddressFamily;
using platform::IpAddress;


bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A port: one to five decimal digits (its value is of no interest here).
bool IsPort(const char* text, size_t length) {
  constexpr NumberForm kPort{.maxDigits = 5};
  int64_t ignored = 0;
  return ReadNumber(text, length, kPort, &ignored);
}

// One hop of a forwarding header, blanks around it already cut off:
// ADDRESS, IPV4:PORT, [IPV6] or [IPV6]:PORT. `*addrLength` is the length
// of the IPv4 address in front of a port (its text is its canonical text).
bool ParseHop(const char* text, size_t length, IpAddress* out, size_t* addrLength) {
  *addrLength = length;
  if (length > 0 && text[0] == '[') {
    const char* close = static_cast<const char*>(std::memchr(text, ']', length));
    if (close == nullptr) return false;
    size_t inner = static_cast<size_t>(close - text) - 1;
    size_t rest = length - inner - 2;
    if (rest > 0 && (close[1] != ':' || !IsPort(close + 2, rest - 1))) return false;
    return platform::ParseIpAddress(text + 1, inner, out) && out->family == AddressFamily::kIpv6;
  }
  const char* colon = static_cast<const char*>(std::memchr(text, ':', length));
  size_t host = colon ? static_cast<size_t>(colon - text) : length;
  if (colon != nullptr && std::memchr(colon + 1, ':', length - host - 1) == nullptr) {
    // A single colon: an IPv4 address with its port.
    if (!IsPort(colon + 1, length - host - 1)) return false;
    *addrLength = host;
    return platform::ParseIpAddress(text, host, out) && out->family == AddressFamily::kIpv4;
  }
  return platform::ParseIpAddress(text, length, out);
}

void Trim(const char** begin, const char** end) {
  while (*begin < *end && IsBlank(**begin)) ++*begin;
  while (*end > *begin && IsBlank((*end)[-1])) --*end;
}

// The client text of a header address; false when it cannot be written.
// A strict dotted quad has one spelling, so an IPv4 hop's own text is the
// one the formatter would write, without its cost.
bool WriteClient(const IpAddress& a, const char* text, size_t length, char (&out)[kAddressTextCapacity]) {
  if (a.family == AddressFamily::kIpv4) return CopyText(out, sizeof out, text, length);
  return platform::FormatIpAddress(a, out, sizeof out) > 0;
}

ClientSource UseRemoteAddr(const char* remoteAddr, char (&out)[kAddressTextCapacity]) {
  CopyText(out, sizeof out, remoteAddr, BoundedLength(remoteAddr, sizeof out));
  return ClientSource::kRemoteAddr;
}

}  // namespace

ClientSource FindClient(const char* remoteAddr, const char* header, ClientHeaderKind kind,
                        const TrustedProxies& proxies, char (&out)[kAddressTextCapacity]) {
  if (proxies.count == 0 || header == nullptr || header[0] == '\0') return UseRemoteAddr(remoteAddr, out);
  if (!IsTrustedPeer(remoteAddr, proxies)) return UseRemoteAddr(remoteAddr, out);
  return ClientBehindProxy(remoteAddr, header, kind, proxies, out);
}

bool IsTrustedPeer(const char* remoteAddr, const TrustedProxies& proxies) {
  IpAddress peer;
  return platform::ParseIpAddress(remoteAddr, BoundedLength(remoteAddr, kAddressTextCapacity), &peer) &&
         IsTrustedProxy(proxies, peer);
}

ClientSource ClientBehindProxy(const char* remoteAddr, const char* header, ClientHeaderKind kind,
                               const TrustedProxies& proxies, char (&out)[kAddressTextCapacity]) {
  if (header == nullptr || header[0] == '\0') return UseRemoteAddr(remoteAddr, out);
  const char* begin = header;
  const char* end = header + std::strlen(header);
  if (kind == ClientHeaderKind::kSingleAddress) {
    Trim(&begin, &end);
    IpAddress client;
    size_t addrLength = 0;
    if (begin == end || !ParseHop(begin, static_cast<size_t>(end - begin), &client, &addrLength) ||
        !WriteClient(client, begin, addrLength, out)) {
      return UseRemoteAddr(remoteAddr, out);
    }
    return ClientSource::kHeader;
  }

  bool haveGood = false;
  IpAddress good;
  const char* goodText = nullptr;
  size_t goodLength = 0;
  while (end > header) {
    const char* hopEnd = end;
    const char* hopBegin = hopEnd;
    while (hopBegin > header && hopBegin[-1] != ',') --hopBegin;
    end = hopBegin > header ? hopBegin - 1 : header;  // before the comma
    const char* b = hopBegin;
    const char* e = hopEnd;
    Trim(&b, &e);
    if (b == e) continue;  // an empty list element
    IpAddress hop;
    size_t addrLength = 0;
    if (!ParseHop(b, static_cast<size_t>(e - b), &hop, &addrLength)) break;
    good = hop;
    goodText = b;
    goodLength = addrLength;
    haveGood = true;
    if (!IsTrustedProxy(proxies, hop)) break;
  }
  if (!haveGood || !WriteClient(good, goodText, goodLength, out)) return UseRemoteAddr(remoteAddr, out);
  return ClientSource::kHeader;
}

bool LimiterClientKey(const char* client, unsigned prefix6, char (&out)[kAddressTextCapacity]) {
  size_t n = BoundedLength(client, kAddressTextCapacity);
  IpAddress a;
  if (prefix6 >= kFullPrefix6 || !platform::ParseIpAddress(client, n, &a)) {
    return CopyText(out, sizeof out, client, n);
  }
  a = Unmapped(a);
  if (a.family == AddressFamily::kIpv6) KeepPrefix(&a, prefix6);
  return platform::FormatIpAddress(a, out, sizeof out) > 0;
}

bool ClientNetworkText(const char* client, char (&out)[kAddressTextCapacity]) {
  out[0] = '\0';
  IpAddress a;
  if (!platform::ParseIpAddress(client, BoundedLength(client, kAddressTextCapacity), &a)) return false;
  a = Unmapped(a);
  bool v4 = a.family == AddressFamily::kIpv4;
  KeepPrefix(&a, v4 ? 24 : 64);
  char addr[kAddressTextCapacity];
  size_t n = platform::FormatIpAddress(a, addr, sizeof addr);
  TextBuilder text(out, sizeof out);
  if (n == 0 || !text.Append(addr, n) || !text.Append(v4 ? "/24" : "/64")) {
    out[0] = '\0';
    return false;
  }
  return true;
}

}  // namespace kestrano
