// HMAC-SHA256 for the expiring links, from OpenSSL's libcrypto. The MAC
// algorithm is fetched once at load. Each thread keeps one context of its
// own, made at its first call and keyed anew at every call, so requests
// share nothing but the fetched algorithm and allocate nothing once a
// thread has its context (a fresh context per call costs more than twice
// the MAC itself).
//
// A prepared key (HmacSha256Key) keeps the two SHA-256 states of RFC 2104,
// after the key's inner and outer pad blocks, as libcrypto's plain
// SHA256_CTX structs: a MAC copies them onto its stack and continues them
// with the block compression itself (SHA256_Transform).
// These SHA-256 functions are deprecated in OpenSSL 3 in favour of EVP, but
// an EVP digest context cannot be copied there without the provider
// allocating a new one (and an EVP_MAC_CTX duplicate allocates several), so
// a request would allocate for every MAC; the plain state allocates nothing.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace kestrano::platform {
namespace {

// Set at load and released at teardown. A thread's context holds a
// reference of its own, so a context outlives the release safely.
std::atomic<EVP_MAC*> loadedMac{nullptr};

}  // namespace

bool LoadTokenCrypto() {
  if (loadedMac.load(std::memory_order_acquire) != nullptr) return true;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (mac == nullptr) return false;
  EVP_MAC* expected = nullptr;
  if (!loadedMac.compare_exchange_strong(expected, mac, std::memory_order_acq_rel)) EVP_MAC_free(mac);
  return true;
}

void UnloadTokenCrypto() { EVP_MAC_free(loadedMac.exchange(nullptr, std::memory_order_acq_rel)); }

namespace {

// The digest is set once, when the context is made; later inits only key it.
struct ThreadContext {
  EVP_MAC_CTX* context = nullptr;
  ~ThreadContext() { EVP_MAC_CTX_free(context); }

  EVP_MAC_CTX* Get(EVP_MAC* mac) {
    if (context != nullptr) return context;
    EVP_MAC_CTX* made = EVP_MAC_CTX_new(mac);
    if (made == nullptr) return nullptr;
    char digestName[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_CTX_set_params(made, params) != 1) {
      EVP_MAC_CTX_free(made);
      return nullptr;
    }
    context = made;
    return context;
  }
};

thread_local ThreadContext threadContext;

}  // namespace

bool HmacSha256(const void* key, size_t keyLength, const void* message, size_t messageLength,
                unsigned char (&out)[kHmacSha256Length]) {
  std::memset(out, 0, sizeof out);
  EVP_MAC* mac = loadedMac.load(std::memory_order_acquire);
  if (mac == nullptr) return false;
  EVP_MAC_CTX* context = threadContext.Get(mac);
  if (context == nullptr) return false;
  // A null key would mean "keep the previous one"; an empty key is a key.
  static const unsigned char kNoBytes[1] = {0};
  const unsigned char* keyBytes = keyLength == 0 ? kNoBytes : static_cast<const unsigned char*>(key);
  const unsigned char* messageBytes = messageLength == 0 ? kNoBytes : static_cast<const unsigned char*>(message);
  unsigned char result[kHmacSha256Length];
  size_t resultLength = 0;
  bool ok = EVP_MAC_init(context, keyBytes, keyLength, nullptr) == 1 &&
            EVP_MAC_update(context, messageBytes, messageLength) == 1 &&
            EVP_MAC_final(context, result, &resultLength, sizeof result) == 1 && resultLength == sizeof result;
  if (ok) std::memcpy(out, result, sizeof out);
  return ok;
}

namespace {

constexpr size_t kBlock = SHA256_CBLOCK;

struct PreparedStates {
  SHA256_CTX inner;  // after the key XOR ipad block
  SHA256_CTX outer;  // after the key XOR opad block
};
static_assert(sizeof(PreparedStates) <= kHmacKeyStateCapacity, "the prepared states fit the key's storage");

}  // namespace

bool HmacSha256Key::Prepare(const void* key, size_t keyLength) {
  Clear();
  if (loadedMac.load(std::memory_order_acquire) == nullptr) return false;
  // A key longer than a block is hashed first (RFC 2104).
  unsigned char block[kBlock] = {};
  if (keyLength > kBlock) {
    SHA256(static_cast<const unsigned char*>(key), keyLength, block);
  } else if (keyLength > 0) {
    std::memcpy(block, key, keyLength);
  }
  unsigned char pad[kBlock];
  PreparedStates states;
  for (size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<unsigned char>(block[i] ^ 0x36);
  bool ok = SHA256_Init(&states.inner) == 1 && SHA256_Update(&states.inner, pad, kBlock) == 1;
  for (size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<unsigned char>(block[i] ^ 0x5c);
  ok = ok && SHA256_Init(&states.outer) == 1 && SHA256_Update(&states.outer, pad, kBlock) == 1;
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
  if (ok) std::memcpy(state_, &states, sizeof states);
  OPENSSL_cleanse(&states, sizeof states);
  ready_ = ok;
  return ok;
}

void HmacSha256Key::Clear() {
  OPENSSL_cleanse(state_, sizeof state_);
  ready_ = false;
}

namespace {

// Big-endian words as SHA-256 writes them, through whole-word stores (byte
// by byte, the compiler's reassembly makes the next block's loads wait).
inline uint32_t BigEndian32(uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(v);
  return v;
}
inline uint64_t BigEndian64(uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
  return v;
}

void PutDigest(const SHA256_CTX& state, unsigned char* out) {
  uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = BigEndian32(state.h[i]);
  std::memcpy(out, words, sizeof words);
}

// The last blocks of a SHA-256 message: its remaining `restLength` bytes
// (under a block), the 0x80 byte, zeros and the length of the whole message
// in bits, big-endian, in one block or two. SHA256_Final does the same, but
// also wipes its buffer and keeps its counts; the states here are copies on
// the stack that never hold the key's pads.
void CompressLast(SHA256_CTX* state, const unsigned char* rest, size_t restLength, uint64_t totalBytes) {
  alignas(16) unsigned char tail[2 * kBlock];
  const size_t tailLength = restLength + 1 + 8 <= kBlock ? kBlock : 2 * kBlock;
  if (restLength > 0) std::memcpy(tail, rest, restLength);
  tail[restLength] = 0x80;
  std::memset(tail + restLength + 1, 0, tailLength - restLength - 1 - 8);
  const uint64_t bits = BigEndian64(totalBytes * 8);
  std::memcpy(tail + tailLength - 8, &bits, sizeof bits);
  for (size_t at = 0; at < tailLength; at += kBlock) SHA256_Transform(state, tail + at);
}

// The outer block: the inner digest, the 0x80 byte, zeros and the length
// of the pad block and the digest in bits.
void CompressOuter(SHA256_CTX* outer, const SHA256_CTX& inner) {
  alignas(16) unsigned char block[kBlock] = {};
  PutDigest(inner, block);
  block[SHA256_DIGEST_LENGTH] = 0x80;
  const uint64_t bits = BigEndian64((kBlock + SHA256_DIGEST_LENGTH) * 8);
  std::memcpy(block + kBlock - 8, &bits, sizeof bits);
  SHA256_Transform(outer, block);
}

}  // namespace

// The message's whole blocks go straight to the compression, then its last
// block or two, then the outer block: as many compressions as the MAC needs
// and nothing else.
bool HmacSha256Key::Mac(const void* message, size_t messageLength, unsigned char (&out)[kHmacSha256Length]) const {
  std::memset(out, 0, sizeof out);
  if (!ready_) return false;
  // The compression reads and writes the chaining words alone.
  PreparedStates states;
  std::memcpy(states.inner.h, state_ + offsetof(PreparedStates, inner) + offsetof(SHA256_CTX, h), sizeof states.inner.h);
  std::memcpy(states.outer.h, state_ + offsetof(PreparedStates, outer) + offsetof(SHA256_CTX, h), sizeof states.outer.h);
  const unsigned char* bytes = static_cast<const unsigned char*>(message);
  const size_t whole = messageLength - messageLength % kBlock;
  for (size_t at = 0; at < whole; at += kBlock) SHA256_Transform(&states.inner, bytes + at);
  CompressLast(&states.inner, bytes + whole, messageLength - whole, kBlock + uint64_t{messageLength});
  CompressOuter(&states.outer, states.inner);
  PutDigest(states.outer, out);
  // The copies now hold digests, not the key's states; the inner digest is
  // part of the MAC's input and no secret of the key's.
  return true;
}

}  // namespace kestrano::platform
