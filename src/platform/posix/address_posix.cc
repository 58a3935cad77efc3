// Address text on POSIX: inet_pton and inet_ntop. glibc's inet_pton takes
// IPv4 only as a strict dotted quad (no inet_aton short forms, no leading
// zeros), the same grammar the Win32 backend enforces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "base/bounded_text.h"
#include "platform/platform.h"

namespace kestrano::platform {

namespace {
// Longer texts are no address; the longest IPv6 text has 45 characters.
constexpr size_t kParseCapacity = 64;

bool HasColon(const char* text, size_t length) { return std::memchr(text, ':', length) != nullptr; }
}  // namespace

bool ParseIpAddress(const char* text, size_t length, IpAddress* out) {
  *out = IpAddress{};
  if (text == nullptr || length == 0 || length >= kParseCapacity) return false;
  // inet_pton reads up to a NUL: a NUL inside the text must not cut it short.
  if (std::memchr(text, '\0', length) != nullptr) return false;
  char copy[kParseCapacity];
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  if (HasColon(text, length)) {
    in6_addr a6;
    if (inet_pton(AF_INET6, copy, &a6) != 1) return false;
    out->family = AddressFamily::kIpv6;
    std::memcpy(out->bytes, &a6, 16);
  } else {
    in_addr a4;
    if (inet_pton(AF_INET, copy, &a4) != 1) return false;
    out->family = AddressFamily::kIpv4;
    std::memcpy(out->bytes, &a4, 4);
  }
  return true;
}

size_t FormatIpAddress(const IpAddress& address, char* out, size_t capacity) {
  if (capacity > 0) out[0] = '\0';
  char text[INET6_ADDRSTRLEN];
  const char* written = nullptr;
  if (address.family == AddressFamily::kIpv4) {
    in_addr a4;
    std::memcpy(&a4, address.bytes, 4);
    written = inet_ntop(AF_INET, &a4, text, sizeof text);
  } else if (address.family == AddressFamily::kIpv6) {
    in6_addr a6;
    std::memcpy(&a6, address.bytes, 16);
    written = inet_ntop(AF_INET6, &a6, text, sizeof text);
  }
  if (written == nullptr) return 0;
  size_t n = std::strlen(text);
  if (!CopyText(out, capacity, text, n)) {
    if (capacity > 0) out[0] = '\0';
    return 0;
  }
  return n;
}

}  // namespace kestrano::platform
