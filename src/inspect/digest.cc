// MD5 as RFC 1321 defines it. Every signed request is digested afresh, so
// the block function is written for speed: the 64 steps are spelt out, the
// sixteen words of a block are loaded once with memcpy (little-endian), and
// whole blocks of the input are processed where they lie; only the tail and
// the padding are copied, into a buffer on the stack.
#include "inspect/digest.h"

#include <bit>
#include <cstring>

namespace kestrano {
namespace {

// The shift must lie between 1 and 31: with 0 the right shift would be by 32, which is undefined
// for a 32-bit value. The steps below pass constants from 4 to 23.
inline uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// The copy through memcpy lets `p` have any alignment, which matters because whole blocks are read
// straight from the caller's buffer. The bytes 01 02 00 00 load as 0x00000201 on either byte
// order.
inline uint32_t LoadLe32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void StoreLe32(unsigned char* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// The four auxiliary functions in the forms that need the fewest operations:
// F and G as selections, I with its not folded into the or.
#define KESTRANO_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Each bit of z chooses: where it is 1 the inner xor cancels y and leaves x, where it is 0 the
// result is y.
#define KESTRANO_MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define KESTRANO_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define KESTRANO_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// The additions wrap modulo 2^32, as unsigned arithmetic does, and b is added only after the
// rotation. `a` is evaluated more than once, so pass a plain variable. The do/while makes the
// macro one statement.
#define KESTRANO_MD5_STEP(f, a, b, c, d, x, t, s) \
  do {                                            \
    (a) += f((b), (c), (d)) + (x) + (t);          \
    (a) = Rotl((a), (s)) + (b);                   \
  } while (0)

// Runs `blocks` consecutive 64-byte blocks through the state.
void ProcessBlocks(uint32_t (&state)[4], const unsigned char* p, size_t blocks) {
  // The state is worked on in locals and written back after the last block. With `blocks` 0, as
  // for an input shorter than 64 bytes, it comes back unchanged and `p` is not read.
  uint32_t a = state[0];
  uint32_t b = state[1];
  uint32_t c = state[2];
  uint32_t d = state[3];
  for (; blocks > 0; --blocks, p += 64) {
    const uint32_t x0 = LoadLe32(p + 0), x1 = LoadLe32(p + 4), x2 = LoadLe32(p + 8), x3 = LoadLe32(p + 12);
    const uint32_t x4 = LoadLe32(p + 16), x5 = LoadLe32(p + 20), x6 = LoadLe32(p + 24), x7 = LoadLe32(p + 28);
    const uint32_t x8 = LoadLe32(p + 32), x9 = LoadLe32(p + 36), x10 = LoadLe32(p + 40), x11 = LoadLe32(p + 44);
    const uint32_t x12 = LoadLe32(p + 48), x13 = LoadLe32(p + 52), x14 = LoadLe32(p + 56), x15 = LoadLe32(p + 60);
    // The values from before this block, kept because the 64 steps overwrite a to d and the sums
    // at the end of the loop need them.
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    // First round: the words in order. Instead of moving values between variables, each step names
    // them in rotated roles (a, then d, c, b), so after four steps the names are back in place.
    // Each step reads results of the ones before, so their order is fixed.
    KESTRANO_MD5_STEP(KESTRANO_MD5_F, a, b, c, d, x0, 0xd76aa478, 7);
    KESTRANO_MD5_STEP(KESTRANO_MD5_F, d, a, b, c, x1, 0xe8c7b756, 12);
    KESTRANO_MD5_STEP(KESTRANO_MD5_F, c, d, a, b, x2, 0x242070db, 17);
    KESTRANO_MD5_STEP(KESTRANO_MD5_F, b, c, d, a, x3, 0xc1bdceee, 22);
    KESTRANO_MD5_STEP(KESTRANO_MD5_F, a, b, c, d, x4, 0xf57c0faf, 7);
    KESTRANO_MD5_STEP(KESTRANO_MD5_F, d, a, b, c, x5, 0x4787c62a, 12);
    KESTRANO_MD5_STEP(KESTRANO_MD5_F, c, d, a, b, x6, 0xa8304613, 17);
    KESTRANO_MD5_STEP(KESTRANO_MD5_F, b, c, d, a, x7, 0xfd469501, 22);
    KESTRANO_MD5_STEP(KESTRANO_MD5_F, a, b, c, d, x8, 0x698098d8, 7);
    KESTRANO_MD5_STEP(KESTRANO_MD5_F, d, a, b, c, x9, 0x8b44f7af, 12);
    KESTRANO_MD5_STEP(KESTRANO_MD5_F, c, d, a, b, x10, 0xffff5bb1, 17);
    KESTRANO_MD5_STEP(KESTRANO_MD5_F, b, c, d, a, x11, 0x895cd7be, 22);
    KESTRANO_MD5_STEP(KESTRANO_MD5_F, a, b, c, d, x12, 0x6b901122, 7);
    KESTRANO_MD5_STEP(KESTRANO_MD5_F, d, a, b, c, x13, 0xfd987193, 12);
    KESTRANO_MD5_STEP(KESTRANO_MD5_F, c, d, a, b, x14, 0xa679438e, 17);
    KESTRANO_MD5_STEP(KESTRANO_MD5_F, b, c, d, a, x15, 0x49b40821, 22);

    // Second round: the word index starts at 1 and grows by 5 modulo 16, giving 1, 6, 11, 0, 5 and
    // so on, so each word is used once.
    KESTRANO_MD5_STEP(KESTRANO_MD5_G, a, b, c, d, x1, 0xf61e2562, 5);
    KESTRANO_MD5_STEP(KESTRANO_MD5_G, d, a, b, c, x6, 0xc040b340, 9);
    KESTRANO_MD5_STEP(KESTRANO_MD5_G, c, d, a, b, x11, 0x265e5a51, 14);
    KESTRANO_MD5_STEP(KESTRANO_MD5_G, b, c, d, a, x0, 0xe9b6c7aa, 20);
    KESTRANO_MD5_STEP(KESTRANO_MD5_G, a, b, c, d, x5, 0xd62f105d, 5);
    KESTRANO_MD5_STEP(KESTRANO_MD5_G, d, a, b, c, x10, 0x02441453, 9);
    KESTRANO_MD5_STEP(KESTRANO_MD5_G, c, d, a, b, x15, 0xd8a1e681, 14);
    KESTRANO_MD5_STEP(KESTRANO_MD5_G, b, c, d, a, x4, 0xe7d3fbc8, 20);
    KESTRANO_MD5_STEP(KESTRANO_MD5_G, a, b, c, d, x9, 0x21e1cde6, 5);
    KESTRANO_MD5_STEP(KESTRANO_MD5_G, d, a, b, c, x14, 0xc33707d6, 9);
    KESTRANO_MD5_STEP(KESTRANO_MD5_G, c, d, a, b, x3, 0xf4d50d87, 14);
    KESTRANO_MD5_STEP(KESTRANO_MD5_G, b, c, d, a, x8, 0x455a14ed, 20);
    KESTRANO_MD5_STEP(KESTRANO_MD5_G, a, b, c, d, x13, 0xa9e3e905, 5);
    KESTRANO_MD5_STEP(KESTRANO_MD5_G, d, a, b, c, x2, 0xfcefa3f8, 9);
    KESTRANO_MD5_STEP(KESTRANO_MD5_G, c, d, a, b, x7, 0x676f02d9, 14);
    KESTRANO_MD5_STEP(KESTRANO_MD5_G, b, c, d, a, x12, 0x8d2a4c8a, 20);

    // Third round: the index starts at 5 and grows by 3 modulo 16: 5, 8, 11, 14, 1.
    KESTRANO_MD5_STEP(KESTRANO_MD5_H, a, b, c, d, x5, 0xfffa3942, 4);
    KESTRANO_MD5_STEP(KESTRANO_MD5_H, d, a, b, c, x8, 0x8771f681, 11);
    KESTRANO_MD5_STEP(KESTRANO_MD5_H, c, d, a, b, x11, 0x6d9d6122, 16);
    KESTRANO_MD5_STEP(KESTRANO_MD5_H, b, c, d, a, x14, 0xfde5380c, 23);
    KESTRANO_MD5_STEP(KESTRANO_MD5_H, a, b, c, d, x1, 0xa4beea44, 4);
    KESTRANO_MD5_STEP(KESTRANO_MD5_H, d, a, b, c, x4, 0x4bdecfa9, 11);
    KESTRANO_MD5_STEP(KESTRANO_MD5_H, c, d, a, b, x7, 0xf6bb4b60, 16);
    KESTRANO_MD5_STEP(KESTRANO_MD5_H, b, c, d, a, x10, 0xbebfbc70, 23);
    KESTRANO_MD5_STEP(KESTRANO_MD5_H, a, b, c, d, x13, 0x289b7ec6, 4);
    KESTRANO_MD5_STEP(KESTRANO_MD5_H, d, a, b, c, x0, 0xeaa127fa, 11);
    KESTRANO_MD5_STEP(KESTRANO_MD5_H, c, d, a, b, x3, 0xd4ef3085, 16);
    KESTRANO_MD5_STEP(KESTRANO_MD5_H, b, c, d, a, x6, 0x04881d05, 23);
    KESTRANO_MD5_STEP(KESTRANO_MD5_H, a, b, c, d, x9, 0xd9d4d039, 4);
    KESTRANO_MD5_STEP(KESTRANO_MD5_H, d, a, b, c, x12, 0xe6db99e5, 11);
    KESTRANO_MD5_STEP(KESTRANO_MD5_H, c, d, a, b, x15, 0x1fa27cf8, 16);
    KESTRANO_MD5_STEP(KESTRANO_MD5_H, b, c, d, a, x2, 0xc4ac5665, 23);

    // Fourth round: the index starts at 0 and grows by 7 modulo 16: 0, 7, 14, 5, 12.
    KESTRANO_MD5_STEP(KESTRANO_MD5_I, a, b, c, d, x0, 0xf4292244, 6);
    KESTRANO_MD5_STEP(KESTRANO_MD5_I, d, a, b, c, x7, 0x432aff97, 10);
    KESTRANO_MD5_STEP(KESTRANO_MD5_I, c, d, a, b, x14, 0xab9423a7, 15);
    KESTRANO_MD5_STEP(KESTRANO_MD5_I, b, c, d, a, x5, 0xfc93a039, 21);
    KESTRANO_MD5_STEP(KESTRANO_MD5_I, a, b, c, d, x12, 0x655b59c3, 6);
    KESTRANO_MD5_STEP(KESTRANO_MD5_I, d, a, b, c, x3, 0x8f0ccc92, 10);
    KESTRANO_MD5_STEP(KESTRANO_MD5_I, c, d, a, b, x10, 0xffeff47d, 15);
    KESTRANO_MD5_STEP(KESTRANO_MD5_I, b, c, d, a, x1, 0x85845dd1, 21);
    KESTRANO_MD5_STEP(KESTRANO_MD5_I, a, b, c, d, x8, 0x6fa87e4f, 6);
    KESTRANO_MD5_STEP(KESTRANO_MD5_I, d, a, b, c, x15, 0xfe2ce6e0, 10);
    KESTRANO_MD5_STEP(KESTRANO_MD5_I, c, d, a, b, x6, 0xa3014314, 15);
    KESTRANO_MD5_STEP(KESTRANO_MD5_I, b, c, d, a, x13, 0x4e0811a1, 21);
    KESTRANO_MD5_STEP(KESTRANO_MD5_I, a, b, c, d, x4, 0xf7537e82, 6);
    KESTRANO_MD5_STEP(KESTRANO_MD5_I, d, a, b, c, x11, 0xbd3af235, 10);
    KESTRANO_MD5_STEP(KESTRANO_MD5_I, c, d, a, b, x2, 0x2ad7d2bb, 15);
    KESTRANO_MD5_STEP(KESTRANO_MD5_I, b, c, d, a, x9, 0xeb86d391, 21);

    // Adding the earlier values chains the blocks: the sums are the starting state of the next
    // one.
    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef KESTRANO_MD5_STEP
#undef KESTRANO_MD5_F
#undef KESTRANO_MD5_G
#undef KESTRANO_MD5_H
#undef KESTRANO_MD5_I

}  // namespace

// Whole blocks are digested in place first, then the padded rest continues from the same state.
// With length 0 nothing is read through `data`, and the padding block alone is digested.
void Md5(const void* data, size_t length, uint8_t (&digest)[16]) {
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const auto* p = static_cast<const unsigned char*>(data);
  size_t whole = length / 64;
  ProcessBlocks(state, p, whole);

  // The tail, the 0x80 byte, zeros and the bit length: one block when the
  // tail leaves room for the nine bytes of padding, two otherwise.
  unsigned char last[128];
  size_t tail = length % 64;
  if (tail > 0) std::memcpy(last, p + whole * 64, tail);
  last[tail] = 0x80;
  // A tail of 55 bytes just fits: 55 + 1 + 8 = 64. A tail of 56 needs the second block.
  size_t padded = tail < 56 ? 64 : 128;
  // Zeros run from after the 0x80 byte up to the length field. For a tail of 3 that is 64 - 8 - 4
  // = 52 bytes; for 55 it is none, so the count never goes below zero.
  std::memset(last + tail + 1, 0, padded - 8 - (tail + 1));
  // Widened before the shift, so that a 32-bit size_t loses no high bits. The low half is stored
  // first: 3 bytes give 24, then 0.
  uint64_t bits = static_cast<uint64_t>(length) << 3;
  StoreLe32(last + padded - 8, static_cast<uint32_t>(bits));
  StoreLe32(last + padded - 4, static_cast<uint32_t>(bits >> 32));
  ProcessBlocks(state, last, padded / 64);

  for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, state[i]);
}

namespace {
// Every byte's two lower-case digits, so the text is written a pair at a
// time: at the lengths of signed URLs the hex form is a sizeable part of the
// whole digest's cost.
struct HexPairs {
  char pairs[256][2];
  constexpr HexPairs() : pairs() {
    const char digits[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
      // The high digit comes first: 0xa7 gives 'a' from 10 and '7' from 7.
      pairs[b][0] = digits[b >> 4];
      pairs[b][1] = digits[b & 15];
    }
  }
};
// Built at compile time, so the table is ready before any code runs.
constexpr HexPairs kHexPairs;
}  // namespace

// `out` needs room for 2 * `length` characters and must not overlap `bytes`. A caller wanting a
// string adds the NUL itself, as DigestHex does.
void HexDigits(const uint8_t* bytes, size_t length, char* out) {
  for (size_t i = 0; i < length; ++i) std::memcpy(out + 2 * i, kHexPairs.pairs[bytes[i]], 2);
}

void DigestHex(const char* text, size_t length, char (&out)[kDigestHexCapacity]) {
  uint8_t digest[16];
  Md5(text, length, digest);
  HexDigits(digest, sizeof digest, out);
  out[32] = '\0';
}

// Differences gather in `diff` through or, so a later equal byte cannot clear an earlier mismatch;
// leaving the loop early would make the time depend on the data. A NUL does not stop it, so both
// sides need `length` readable bytes and raw digests can be compared. Length 0 counts as equal.
bool SameInConstantTime(const char* a, const char* b, size_t length) {
  unsigned diff = 0;
  for (size_t i = 0; i < length; ++i) diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

}  // namespace kestrano
