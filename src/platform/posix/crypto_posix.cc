// HMAC-SHA256 for the expiring links, from OpenSSL's libcrypto. The MAC
// algorithm is fetched once at load; each call then runs on a context of its
// own, so concurrent requests share nothing but the fetched algorithm.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <atomic>
#include <cstring>

#include "platform/platform.h"

namespace kestrano::platform {
namespace {

// Set once and never released: the algorithm lives as long as the process.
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

bool HmacSha256(const void* key, size_t keyLength, const void* message, size_t messageLength,
                unsigned char (&out)[kHmacSha256Length]) {
  std::memset(out, 0, sizeof out);
  EVP_MAC* mac = loadedMac.load(std::memory_order_acquire);
  if (mac == nullptr) return false;
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  if (context == nullptr) return false;

  char digestName[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end(),
  };
  // A null key would mean "keep the previous one"; an empty key is a key.
  static const unsigned char kNoBytes[1] = {0};
  const unsigned char* keyBytes = keyLength == 0 ? kNoBytes : static_cast<const unsigned char*>(key);
  const unsigned char* messageBytes = messageLength == 0 ? kNoBytes : static_cast<const unsigned char*>(message);
  unsigned char result[kHmacSha256Length];
  size_t resultLength = 0;
  bool ok = EVP_MAC_init(context, keyBytes, keyLength, params) == 1 &&
            EVP_MAC_update(context, messageBytes, messageLength) == 1 &&
            EVP_MAC_final(context, result, &resultLength, sizeof result) == 1 && resultLength == sizeof result;
  EVP_MAC_CTX_free(context);
  if (ok) std::memcpy(out, result, sizeof out);
  return ok;
}

}  // namespace kestrano::platform
