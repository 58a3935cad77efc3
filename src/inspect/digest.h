// MD5 (RFC 1321), written out here so that the filter needs nothing beyond
// the standard library, and its 32-digit lower-case hexadecimal form.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrano {

constexpr size_t kDigestHexCapacity = 33;

// The 16 digest bytes of `length` bytes at `data`.
void Md5(const void* data, size_t length, uint8_t (&digest)[16]);

// The digest of the text as 32 lower-case hexadecimal digits and a NUL.
void DigestHex(const char* text, size_t length, char (&out)[kDigestHexCapacity]);

// `length` bytes as 2 * `length` lower-case hexadecimal digits at `out`,
// without a NUL.
void HexDigits(const uint8_t* bytes, size_t length, char* out);

// Security-sensitive: whether the `length` bytes at `a` and `b` agree,
// compared in constant time. Every byte is looked at whatever the earlier
// ones were, so the time of a refusal tells a forger nothing about how many
// leading digits of a token were right.
bool SameInConstantTime(const char* a, const char* b, size_t length);

}  // namespace kestrano
