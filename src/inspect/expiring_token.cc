#include "inspect/expiring_token.h"

#include <cstring>

#include "base/bounded_text.h"
#include "inspect/digest.h"

namespace kestrano {
namespace {

constexpr size_t kSignatureDigits = 32;
constexpr size_t kSignatureBytes = kSignatureDigits / 2;
constexpr size_t kExpiresDigits = 10;

// The value of each lower-case hexadecimal digit, and kNotHex for every
// other byte: the token's 32 digits are checked and read with one look-up
// each, and no branch a digit.
constexpr uint8_t kNotHex = 0xff;
struct HexTable {
  uint8_t value[256];
  constexpr HexTable() : value() {
    for (uint8_t& v : value) v = kNotHex;
    for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<uint8_t>(c - 'a' + 10);
  }
};
constexpr HexTable kHex;

uint8_t HexOf(char c) { return kHex.value[static_cast<unsigned char>(c)]; }

// PATH "\n" EXPIRES "\n" BINDING, PATH given in two pieces (the URL before
// the token, and from the extension on), so that a link's message is built
// from the URL in place. `*pathLength` is PATH's length.
bool ComposeMessage(const char* head, size_t headLength, const char* tail, size_t tailLength, const char* expires10,
                    const char* binding, size_t bindingLength, char (&out)[kExpiringMessageCapacity],
                    size_t* outLength, size_t* pathLength) {
  // Measured once: the pieces are then copied with no check between.
  const size_t length = headLength + tailLength + 1 + kExpiresDigits + 1 + bindingLength;
  out[0] = '\0';
  if (length >= sizeof out || bindingLength > kExpiringBindingMax) return false;
  char* at = out;
  std::memcpy(at, head, headLength);
  at += headLength;
  std::memcpy(at, tail, tailLength);
  at += tailLength;
  *pathLength = static_cast<size_t>(at - out);
  *at++ = '\n';
  std::memcpy(at, expires10, kExpiresDigits);
  at += kExpiresDigits;
  *at++ = '\n';
  std::memcpy(at, binding, bindingLength);
  at += bindingLength;
  *at = '\0';
  *outLength = length;
  return true;
}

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
  uint8_t notHex = 0;
  for (size_t i = 0; i < kSignatureDigits; ++i) notHex |= HexOf(sig[i]);
  if ((notHex & 0xf0) != 0) return false;  // kNotHex somewhere
  const char* expires = sig - 1 - kExpiresDigits;
  if (sig[-1] != '_' || expires[-1] != '_') return false;
  uint64_t value = 0;  // unsigned: a wrong byte's wrapped value must not overflow
  unsigned notDigit = 0;
  for (size_t i = 0; i < kExpiresDigits; ++i) {
    const unsigned digit = static_cast<unsigned char>(expires[i]) - static_cast<unsigned>('0');
    notDigit |= digit > 9;
    value = value * 10 + digit;
  }
  if (notDigit != 0) return false;
  parts->tokenStart = dot - kExpiringTokenLength;
  parts->dot = dot;
  parts->pathEnd = pathEnd;
  parts->expires = static_cast<int64_t>(value);
  parts->signature = sig;
  return true;
}

bool BuildExpiringMessage(const char* unsignedUrl, size_t unsignedLength, const char* expires10, const char* binding,
                          size_t bindingLength, char (&out)[kExpiringMessageCapacity], size_t* outLength) {
  size_t pathLength = 0;
  return ComposeMessage(unsignedUrl, unsignedLength, "", 0, expires10, binding, bindingLength, out, outLength,
                        &pathLength);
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

  // The message holds the URL without its token first: the rewritten URL
  // is taken from it.
  char message[kExpiringMessageCapacity];
  size_t messageLength = 0;
  size_t unsignedLength = 0;
  size_t bindingLength = BoundedLength(input.binding, kExpiringBindingMax + 1);
  if (!ComposeMessage(input.url, parts.tokenStart, input.url + parts.dot, input.urlLength - parts.dot,
                      input.url + parts.tokenStart + 1, input.binding, bindingLength, message, &messageLength,
                      &unsignedLength))
    return ExpiringTokenResult::kBadSignature;

  // SIG's digits, already checked to be lower-case hexadecimal, as bytes:
  // read once for both keys.
  unsigned char signature[kSignatureBytes];
  for (size_t i = 0; i < kSignatureBytes; ++i)
    signature[i] = static_cast<unsigned char>(HexOf(parts.signature[2 * i]) << 4 | HexOf(parts.signature[2 * i + 1]));
  bool signedByKey = SignedBy(input.key, input.preparedKey, message, messageLength, signature) ||
                     SignedBy(input.oldKey, input.preparedOldKey, message, messageLength, signature);
  if (!signedByKey) return ExpiringTokenResult::kBadSignature;
  int64_t skew = input.skew < 0 ? 0 : input.skew;
  if (input.now - parts.expires > skew) return ExpiringTokenResult::kExpired;

  // The unsigned URL with its extension lower-cased, as a day token's link
  // is rewritten.
  if (unsignedLength + 1 > rewrittenCapacity) return ExpiringTokenResult::kBadSignature;
  std::memcpy(rewritten, message, unsignedLength);
  rewritten[unsignedLength] = '\0';
  size_t extensionEnd = parts.tokenStart + (parts.pathEnd - parts.dot);
  for (size_t i = parts.tokenStart; i < extensionEnd; ++i) rewritten[i] = AsciiLower(rewritten[i]);
  *rewrittenLength = unsignedLength;
  return ExpiringTokenResult::kValid;
}

}  // namespace kestrano
