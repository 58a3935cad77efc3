// HMAC-SHA256 for the expiring links, from OpenSSL's libcrypto. The MAC
// algorithm is fetched once at load. Each thread keeps one context of its
// own, made at its first call and keyed anew at every call, so requests
// share nothing but the fetched algorithm and allocate nothing once a
// thread has its context (a fresh context per call costs more than twice
// the MAC itself).
//
// A prepared key (HmacSha256Key) keeps the two SHA-256 states of RFC 2104,
// after the key's inner and outer pad blocks, as libcrypto's plain
// SHA256_CTX structs: a MAC copies them onto its stack and continues them.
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

bool HmacSha256Key::Mac(const void* message, size_t messageLength, unsigned char (&out)[kHmacSha256Length]) const {
  std::memset(out, 0, sizeof out);
  if (!ready_) return false;
  PreparedStates states;
  std::memcpy(&states, state_, sizeof states);
  unsigned char innerDigest[SHA256_DIGEST_LENGTH];
  unsigned char result[SHA256_DIGEST_LENGTH];
  bool ok = SHA256_Update(&states.inner, message, messageLength) == 1 &&
            SHA256_Final(innerDigest, &states.inner) == 1 &&
            SHA256_Update(&states.outer, innerDigest, sizeof innerDigest) == 1 &&
            SHA256_Final(result, &states.outer) == 1;
  // Past the finals the copies hold the digests' own values, not the
  // key's states, and the finals wipe their blocks: nothing to cleanse.
  if (ok) std::memcpy(out, result, sizeof out);
  return ok;
}

}  // namespace kestrano::platform
