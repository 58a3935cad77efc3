// Address text on Windows: the conversions of ntdll (RtlIpv4StringToAddressA
// and its kin), which the system's own socket library is built on. They are
// found at run time in the ntdll every process already has, so the DLL's
// import table stays as it is, and a system without them (Windows 2000)
// still loads the filter: there no text parses and every address is taken
// as the server reports it.
//
// The system's IPv4 parser in strict mode still differs from inet_pton at
// the edges, so the text is first held to the one grammar both backends
// accept: a strict dotted quad, and for IPv6 nothing but hexadecimal digits,
// colons and dots (no brackets, ports or zones, which the system's parser
// would otherwise read).
#include <windows.h>

#include <cstring>

#include "base/bounded_text.h"
#include "base/numbers.h"
#include "platform/platform.h"

namespace kestrano::platform {

namespace {

constexpr size_t kParseCapacity = 64;

using Ipv4Parse = LONG(NTAPI*)(const char* text, BOOLEAN strict, const char** terminator, unsigned char* addr);
using Ipv6Parse = LONG(NTAPI*)(const char* text, const char** terminator, unsigned char* addr);
using Ipv4Format = char*(NTAPI*)(const unsigned char* addr, char* text);
using Ipv6Format = char*(NTAPI*)(const unsigned char* addr, char* text);

struct AddressFunctions {
  Ipv4Parse ipv4Parse = nullptr;
  Ipv6Parse ipv6Parse = nullptr;
  Ipv4Format ipv4Format = nullptr;
  Ipv6Format ipv6Format = nullptr;
};

template <typename T>
T Resolve(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Looked up once per process; ntdll is never unloaded.
const AddressFunctions& Functions() {
  static const AddressFunctions functions = [] {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    AddressFunctions f;
    f.ipv4Parse = Resolve<Ipv4Parse>(ntdll, "RtlIpv4StringToAddressA");
    f.ipv6Parse = Resolve<Ipv6Parse>(ntdll, "RtlIpv6StringToAddressA");
    f.ipv4Format = Resolve<Ipv4Format>(ntdll, "RtlIpv4AddressToStringA");
    f.ipv6Format = Resolve<Ipv6Format>(ntdll, "RtlIpv6AddressToStringA");
    return f;
  }();
  return functions;
}

// Four decimal parts of 0..255, without leading zeros.
bool IsStrictDottedQuad(const char* text, size_t length) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= length || text[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    unsigned value = 0;
    while (i < length && IsDigit(text[i]) && i - start < 3) value = value * 10 + static_cast<unsigned>(text[i++] - '0');
    size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
  }
  return i == length;
}

bool IsIpv6Text(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (HexDigitValue(c) < 0 && c != ':' && c != '.') return false;
  }
  return true;
}

// The dotted quad that may end an IPv6 text is held to the same grammar.
bool HasStrictTail(const char* text, size_t length) {
  if (std::memchr(text, '.', length) == nullptr) return true;
  size_t start = length;
  while (start > 0 && text[start - 1] != ':') --start;
  return IsStrictDottedQuad(text + start, length - start);
}

}  // namespace

bool ParseIpAddress(const char* text, size_t length, IpAddress* out) {
  *out = IpAddress{};
  if (text == nullptr || length == 0 || length >= kParseCapacity) return false;
  const AddressFunctions& f = Functions();
  char copy[kParseCapacity];
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  const char* terminator = nullptr;
  if (std::memchr(text, ':', length) != nullptr) {
    if (f.ipv6Parse == nullptr || !IsIpv6Text(text, length) || !HasStrictTail(text, length)) return false;
    unsigned char bytes[16];
    if (f.ipv6Parse(copy, &terminator, bytes) != 0 || terminator != copy + length) return false;
    out->family = AddressFamily::kIpv6;
    std::memcpy(out->bytes, bytes, 16);
  } else {
    if (f.ipv4Parse == nullptr || !IsStrictDottedQuad(text, length)) return false;
    unsigned char bytes[4];
    if (f.ipv4Parse(copy, TRUE, &terminator, bytes) != 0 || terminator != copy + length) return false;
    out->family = AddressFamily::kIpv4;
    std::memcpy(out->bytes, bytes, 4);
  }
  return true;
}

size_t FormatIpAddress(const IpAddress& address, char* out, size_t capacity) {
  if (capacity > 0) out[0] = '\0';
  const AddressFunctions& f = Functions();
  // The system's formatters write at most 16 and 46 bytes with the NUL.
  char text[kParseCapacity] = {};
  if (address.family == AddressFamily::kIpv4 && f.ipv4Format != nullptr) {
    f.ipv4Format(address.bytes, text);
  } else if (address.family == AddressFamily::kIpv6 && f.ipv6Format != nullptr) {
    f.ipv6Format(address.bytes, text);
  } else {
    return 0;
  }
  size_t n = BoundedLength(text, sizeof text);
  if (n == 0 || n >= sizeof text || !CopyText(out, capacity, text, n)) {
    if (capacity > 0) out[0] = '\0';
    return 0;
  }
  return n;
}

}  // namespace kestrano::platform
