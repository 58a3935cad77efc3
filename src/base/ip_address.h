// An IP address as a number, and the arithmetic every decision on addresses
// shares: an IPv4-mapped address taken as its IPv4 address, a prefix kept,
// a block matched. The system parses and writes the texts
// (platform::ParseIpAddress, platform::FormatIpAddress); nothing here reads
// or writes text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrano {

// An IPv4 address fills bytes[0..3] and leaves the rest zero; an IPv4-mapped
// IPv6 address (::ffff:a.b.c.d) stays IPv6: what it means to a caller is the
// caller's to decide (Unmapped).
enum class AddressFamily : uint8_t { kNone = 0, kIpv4 = 4, kIpv6 = 6 };
struct IpAddress {
  AddressFamily family = AddressFamily::kNone;
  uint8_t bytes[16] = {};
};

// Any address as text with its NUL: the longest, an IPv6 address ending in
// a dotted quad, has 45 characters. Every buffer that holds an address, a
// client, a limiter key or a network text is this large.
constexpr size_t kAddressTextCapacity = 46;

constexpr unsigned FamilyBits(AddressFamily family) { return family == AddressFamily::kIpv4 ? 32 : 128; }

inline bool IsMapped(const IpAddress& a) {
  constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return a.family == AddressFamily::kIpv6 && std::memcmp(a.bytes, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

// The address as it is compared and grouped: a mapped address as IPv4.
inline IpAddress Unmapped(const IpAddress& a) {
  if (!IsMapped(a)) return a;
  IpAddress v4;
  v4.family = AddressFamily::kIpv4;
  std::memcpy(v4.bytes, a.bytes + 12, 4);
  return v4;
}

// Clears every bit after the first `bits`.
inline void KeepPrefix(IpAddress* a, unsigned bits) {
  for (unsigned i = 0; i < 16; ++i) {
    unsigned first = i * 8;
    if (first >= bits) {
      a->bytes[i] = 0;
    } else if (bits - first < 8) {
      a->bytes[i] = static_cast<uint8_t>(a->bytes[i] & (0xff00u >> (bits - first)));
    }
  }
}

// An address block: the addresses of `family` whose first bits, those set
// in `mask`, are those of `base` (whose later bits are zero). A single
// address is a block of 32 or 128 bits. Plain data without initializers, so
// that a list of blocks can live in settings cleared as bytes.
struct AddressBlock {
  AddressFamily family;
  uint8_t base[16];
  uint8_t mask[16];
};

// The block of the first `bits` of `address` (bits past them cleared).
inline AddressBlock BlockOf(const IpAddress& address, unsigned bits) {
  IpAddress base = address;
  KeepPrefix(&base, bits);
  IpAddress mask;
  std::memset(mask.bytes, 0xff, sizeof mask.bytes);
  KeepPrefix(&mask, bits);
  AddressBlock block;
  block.family = base.family;
  std::memcpy(block.base, base.bytes, sizeof block.base);
  std::memcpy(block.mask, mask.bytes, sizeof block.mask);
  return block;
}

// Compared a byte at a time under the block's mask: IPv4 blocks look at
// four bytes, and a mismatch in the first byte ends most comparisons. The
// address is taken as it is (Unmapped first to match a mapped one as IPv4).
inline bool InBlock(const IpAddress& a, const AddressBlock& block) {
  if (a.family != block.family) return false;
  size_t n = a.family == AddressFamily::kIpv4 ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    if ((a.bytes[i] & block.mask[i]) != block.base[i]) return false;
  }
  return true;
}

}  // namespace kestrano
