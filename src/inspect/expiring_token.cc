#include "inspect/expiring_token.h"

#include <cstring>

#include "base/bounded_text.h"
#include "base/numbers.h"
#include "inspect/digest.h"

namespace kestrano {
namespace {

constexpr size_t kSignatureDigits = 32;
constexpr size_t kSignatureBytes = kSignatureDigits / 2;
constexpr size_t kExpiresDigits = 10;


// The URL without its token, as the message needs it (the extension as
// sent): the part before the token, then the extension and the query.
bool UnsignedUrl(const char* url, size_t length, const ExpiringTokenParts& parts, char (&out)[kExpiringUrlMax + 1],
                 size_t* outLength) {
  TextBuilder b(out, sizeof out);
  b.Append(url, parts.tokenStart);
  b.Append(url + parts.dot, length - parts.dot);
  *outLength = b.length();
  return b.ok();
}

int HexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// An empty key never signs, prepared or not. `signature` is SIG as bytes;
// the comparison is in constant time.
bool SignedBy(const char* key, const platform::HmacSha256Key* prepared, const char* message, size_t messageLength,
              const unsigned char (&signature)[kSignatureBytes]) {
  if (key[0] == '\0') return false;
  unsigned char mac[platform::kHmacSha256Length];
  bool made = prepared != nullptr && prepared->ready()
                  ? prepared->Mac(message, messageLength, mac)
                  : platform::HmacSha256(key, std::strlen(key), message, messageLength, mac);
  if (!made) return false;
  return SameInConstantTime(reinterpret_cast<const char*>(signature), reinterpret_cast<const char*>(mac),
                            kSignatureBytes);
}

}  // namespace

bool FindExpiringToken(const char* url, size_t length, ExpiringTokenParts* parts) {
  if (length == 0 || length > kExpiringUrlMax) return false;
  // The query begins at the first "?" after the first byte, as the filter
  // cuts every URL.
  const void* mark = length > 1 ? std::memchr(url + 1, '?', length - 1) : nullptr;
  size_t pathEnd = mark ? static_cast<size_t>(static_cast<const char*>(mark) - url) : length;
  size_t dot = pathEnd;
  while (dot > 0 && url[dot - 1] != '.' && url[dot - 1] != '/') --dot;
  if (dot == 0 || url[dot - 1] != '.') return false;
  --dot;
  // The token and the URL's first byte before it.
  if (dot < kExpiringTokenLength + 1) return false;
  const char* sig = url + dot - kSignatureDigits;
  for (size_t i = 0; i < kSignatureDigits; ++i) {
    if (!IsLowerHex(sig[i])) return false;
  }
  const char* expires = sig - 1 - kExpiresDigits;
  if (sig[-1] != '_' || expires[-1] != '_') return false;
  int64_t value = 0;
  for (size_t i = 0; i < kExpiresDigits; ++i) {
    if (!IsDigit(expires[i])) return false;
    value = value * 10 + (expires[i] - '0');
  }
  parts->tokenStart = dot - kExpiringTokenLength;
  parts->dot = dot;
  parts->pathEnd = pathEnd;
  parts->expires = value;
  parts->signature = sig;
  return true;
}

bool BuildExpiringMessage(const char* unsignedUrl, size_t unsignedLength, const char* expires10, const char* binding,
                          size_t bindingLength, char (&out)[kExpiringMessageCapacity], size_t* outLength) {
  TextBuilder b(out, sizeof out);
  b.Append(unsignedUrl, unsignedLength);
  b.AppendChar('\n');
  b.Append(expires10, kExpiresDigits);
  b.AppendChar('\n');
  b.Append(binding, bindingLength);
  *outLength = b.length();
  return b.ok() && bindingLength <= kExpiringBindingMax;
}

bool ExpiringSignatureHex(const char* key, size_t keyLength, const char* message, size_t messageLength,
                          char (&out)[kExpiringSignatureHexCapacity]) {
  unsigned char mac[platform::kHmacSha256Length];
  bool ok = platform::HmacSha256(key, keyLength, message, messageLength, mac);
  HexDigits(mac, kSignatureBytes, out);
  out[kSignatureDigits] = '\0';
  return ok;
}

bool ExpiringSignatureHex(const platform::HmacSha256Key& key, const char* message, size_t messageLength,
                          char (&out)[kExpiringSignatureHexCapacity]) {
  unsigned char mac[platform::kHmacSha256Length];
  bool ok = key.Mac(message, messageLength, mac);
  HexDigits(mac, kSignatureBytes, out);
  out[kSignatureDigits] = '\0';
  return ok;
}

ExpiringTokenResult CheckExpiringToken(const ExpiringTokenInput& input, char* rewritten, size_t rewrittenCapacity,
                                       size_t* rewrittenLength) {
  ExpiringTokenParts parts;
  if (!FindExpiringToken(input.url, input.urlLength, &parts)) return ExpiringTokenResult::kNoToken;

  char unsignedUrl[kExpiringUrlMax + 1];
  size_t unsignedLength = 0;
  char message[kExpiringMessageCapacity];
  size_t messageLength = 0;
  size_t bindingLength = BoundedLength(input.binding, kExpiringBindingMax + 1);
  if (!UnsignedUrl(input.url, input.urlLength, parts, unsignedUrl, &unsignedLength) ||
      !BuildExpiringMessage(unsignedUrl, unsignedLength, input.url + parts.tokenStart + 1, input.binding,
                            bindingLength, message, &messageLength))
    return ExpiringTokenResult::kBadSignature;

  // SIG's digits, already checked to be lower-case hexadecimal, as bytes:
  // read once for both keys.
  unsigned char signature[kSignatureBytes];
  for (size_t i = 0; i < kSignatureBytes; ++i)
    signature[i] = static_cast<unsigned char>(HexValue(parts.signature[2 * i]) << 4 | HexValue(parts.signature[2 * i + 1]));
  bool signedByKey = SignedBy(input.key, input.preparedKey, message, messageLength, signature) ||
                     SignedBy(input.oldKey, input.preparedOldKey, message, messageLength, signature);
  if (!signedByKey) return ExpiringTokenResult::kBadSignature;
  int64_t skew = input.skew < 0 ? 0 : input.skew;
  if (input.now - parts.expires > skew) return ExpiringTokenResult::kExpired;

  // The unsigned URL with its extension lower-cased, as a day token's link
  // is rewritten.
  if (unsignedLength + 1 > rewrittenCapacity) return ExpiringTokenResult::kBadSignature;
  std::memcpy(rewritten, unsignedUrl, unsignedLength);
  rewritten[unsignedLength] = '\0';
  size_t extensionEnd = parts.tokenStart + (parts.pathEnd - parts.dot);
  for (size_t i = parts.tokenStart; i < extensionEnd; ++i) rewritten[i] = AsciiLower(rewritten[i]);
  *rewrittenLength = unsignedLength;
  return ExpiringTokenResult::kValid;
}

}  // namespace kestrano
