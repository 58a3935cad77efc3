// HMAC-SHA256 for the expiring links, from OpenSSL's libcrypto. The MAC
// algorithm is fetched once at load. Each thread keeps one context of its
// own, made at its first call and keyed anew at every call, so requests
// share nothing but the fetched algorithm and allocate nothing once a
// thread has its context (a fresh context per call costs more than twice
// the MAC itself).
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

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

}  // namespace kestrano::platform
