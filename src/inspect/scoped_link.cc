#include "inspect/scoped_link.h"

#include <cstring>

#include "base/bounded_text.h"
#include "base/numbers.h"
#include "inspect/digest.h"
#include "inspect/expiring_token.h"
#include "inspect/url_map.h"

namespace kestrano {
namespace {

constexpr size_t kSignatureDigits = 32;
constexpr size_t kExpiresDigits = 10;
constexpr size_t kBindingMax = 63;
// Cookies of the token's name tried in one header; a page sets one per scope.
constexpr int kMaxCookiesTried = 16;


// EXPIRES "_" SIG at `p`, or EXPIRES "~" SIG: ten digits, the separator,
// 32 lower-case hexadecimal digits.
bool ExpiresAndSignature(const char* p, char separator) {
  for (size_t i = 0; i < kExpiresDigits; ++i)
    if (!IsDigit(p[i])) return false;
  if (p[kExpiresDigits] != separator) return false;
  const char* sig = p + kExpiresDigits + 1;
  for (size_t i = 0; i < kSignatureDigits; ++i)
    if (!IsLowerHex(sig[i])) return false;
  return true;
}

int64_t ExpiresValue(const char* p) {
  int64_t value = 0;
  for (size_t i = 0; i < kExpiresDigits; ++i) value = value * 10 + (p[i] - '0');
  return value;
}

// An empty key never signs, prepared or not.
bool SignedBy(const char* key, const platform::HmacSha256Key* prepared, const char* message, size_t messageLength,
              const char* signature) {
  size_t keyLength = std::strlen(key);
  if (keyLength == 0) return false;
  char hex[kExpiringSignatureHexCapacity];
  const bool made = prepared != nullptr && prepared->ready()
                        ? ExpiringSignatureHex(*prepared, message, messageLength, hex)
                        : ExpiringSignatureHex(key, keyLength, message, messageLength, hex);
  if (!made) return false;
  // Security: constant time, so that a forger learns nothing digit by digit.
  return SameInConstantTime(signature, hex, kSignatureDigits);
}

// The path of a URL: up to the first "?" after the first byte.
size_t PathLength(const char* url, size_t length) {
  const void* mark = length > 1 ? std::memchr(url + 1, '?', length - 1) : nullptr;
  return mark ? static_cast<size_t>(static_cast<const char*>(mark) - url) : length;
}

// Percent-decodes `text` into `out` (every %XX; a malformed escape or %00
// makes the whole text unusable). False when it does not fit.
bool PercentDecode(const char* text, size_t length, char* out, size_t capacity, size_t* outLength) {
  size_t w = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= length) return false;
      int hi = HexDigitValue(text[i + 1]);
      int lo = HexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (w + 1 >= capacity) return false;
    out[w++] = c;
  }
  out[w] = '\0';
  *outLength = w;
  return true;
}

}  // namespace

bool FindScopedToken(const char* path, size_t length, ScopedTokenParts* parts) {
  if (length > kScopedPathMax || length < kScopedSegmentLength + 3) return false;
  // From the right: the segment must have a "/" before it (the scope's last)
  // and one after it (REST follows); the scope needs one segment of its own.
  for (size_t end = length - 1; end >= kScopedSegmentLength + 3; --end) {
    if (path[end] != '/') continue;
    size_t start = end - kScopedSegmentLength;
    if (path[start - 1] != '/' || std::memcmp(path + start, "kt_", 3) != 0) continue;
    if (!ExpiresAndSignature(path + start + 3, '_')) continue;
    parts->segmentStart = start;
    parts->segmentEnd = end;
    parts->expires = path + start + 3;
    parts->signature = path + start + 3 + kExpiresDigits + 1;
    return true;
  }
  return false;
}

bool BuildScopedMessage(const char* scope, size_t scopeLength, const char* expires10, const char* binding,
                        char (&out)[kScopedMessageCapacity], size_t* outLength) {
  size_t bindingLength = BoundedLength(binding, kBindingMax + 1);
  TextBuilder b(out, sizeof out);
  b.Append("scope\n");
  b.Append(scope, scopeLength);
  b.AppendChar('\n');
  b.Append(expires10, kExpiresDigits);
  b.AppendChar('\n');
  b.Append(binding, bindingLength);
  *outLength = b.length();
  return b.ok() && bindingLength <= kBindingMax;
}

bool PathInScope(const char* scope, size_t scopeLength, const char* path, size_t pathLength) {
  char mappedScope[kScopedPathMax + 2];
  char mappedPath[kScopedPathMax + 2];
  size_t scopeMapped = 0;
  size_t pathMapped = 0;
  if (!MapUrlPath(scope, scopeLength, mappedScope, sizeof mappedScope, &scopeMapped) ||
      !MapUrlPath(path, pathLength, mappedPath, sizeof mappedPath, &pathMapped))
    return false;
  // The folder without a trailing separator, however the mapping ends it.
  while (scopeMapped > 0 && mappedScope[scopeMapped - 1] == '/') --scopeMapped;
  // The root is no scope: a scope names at least one folder below it.
  if (scopeMapped == 0 || mappedScope[0] != '/') return false;
  // Strictly below: the folder, its separator and at least one byte more.
  return pathMapped > scopeMapped + 1 && std::memcmp(mappedPath, mappedScope, scopeMapped) == 0 &&
         mappedPath[scopeMapped] == '/';
}

ScopedLinkResult CheckScope(const ScopedLinkInput& input, const char* scope, size_t scopeLength,
                            const char* expires10, const char* signature, const char* path, size_t pathLength) {
  char message[kScopedMessageCapacity];
  size_t messageLength = 0;
  if (!BuildScopedMessage(scope, scopeLength, expires10, input.binding, message, &messageLength))
    return ScopedLinkResult::kInvalid;
  if (!SignedBy(input.key, input.preparedKey, message, messageLength, signature) &&
      !SignedBy(input.oldKey, input.preparedOldKey, message, messageLength, signature))
    return ScopedLinkResult::kInvalid;
  if (!PathInScope(scope, scopeLength, path, pathLength)) return ScopedLinkResult::kInvalid;
  int64_t skew = input.skew < 0 ? 0 : input.skew;
  if (input.now - ExpiresValue(expires10) > skew) return ScopedLinkResult::kExpired;
  return ScopedLinkResult::kValid;
}

ScopedLinkResult CheckScopedPath(const ScopedLinkInput& input, const char* url, size_t urlLength, char* rewritten,
                                 size_t rewrittenCapacity, size_t* rewrittenLength) {
  if (urlLength > kScopedPathMax) return ScopedLinkResult::kNone;
  size_t pathLength = PathLength(url, urlLength);
  ScopedTokenParts parts;
  if (!FindScopedToken(url, pathLength, &parts)) return ScopedLinkResult::kNone;

  // The scope with its "/", then what follows the token segment's "/".
  char out[kScopedPathMax + 1];
  TextBuilder b(out, sizeof out);
  b.Append(url, parts.segmentStart);
  b.Append(url + parts.segmentEnd + 1, urlLength - parts.segmentEnd - 1);
  if (!b.ok()) return ScopedLinkResult::kInvalid;
  size_t rewrittenPath = pathLength - (parts.segmentEnd + 1 - parts.segmentStart);

  ScopedLinkResult result =
      CheckScope(input, url, parts.segmentStart, parts.expires, parts.signature, out, rewrittenPath);
  if (result != ScopedLinkResult::kValid) return result;
  if (!CopyText(rewritten, rewrittenCapacity, out, b.length())) return ScopedLinkResult::kInvalid;
  *rewrittenLength = b.length();
  return ScopedLinkResult::kValid;
}

ScopedLinkResult CheckScopedCookie(const ScopedLinkInput& input, const char* cookieHeader, const char* name,
                                   const char* path, size_t pathLength) {
  const size_t nameLength = std::strlen(name);
  if (nameLength == 0) return ScopedLinkResult::kNone;
  ScopedLinkResult best = ScopedLinkResult::kNone;
  int tried = 0;
  const char* p = cookieHeader;
  while (*p != '\0' && tried < kMaxCookiesTried) {
    while (*p == ' ' || *p == '\t' || *p == ';') ++p;
    const char* pairEnd = std::strchr(p, ';');
    if (pairEnd == nullptr) pairEnd = p + std::strlen(p);
    const char* value = p + nameLength + 1;
    if (static_cast<size_t>(pairEnd - p) > nameLength && std::memcmp(p, name, nameLength) == 0 &&
        p[nameLength] == '=') {
      // The value without blanks at its end; a quoted value is taken as no
      // token, as no signer writes one.
      const char* valueEnd = pairEnd;
      while (valueEnd > value && (valueEnd[-1] == ' ' || valueEnd[-1] == '\t')) --valueEnd;
      size_t valueLength = static_cast<size_t>(valueEnd - value);
      // SCOPE "~" EXPIRES "~" SIG, read from the right.
      constexpr size_t kTail = 1 + kExpiresDigits + 1 + kSignatureDigits;
      if (valueLength > kTail && value[valueLength - kTail] == '~' &&
          ExpiresAndSignature(value + valueLength - kTail + 1, '~')) {
        ++tried;
        const char* tail = value + valueLength - kTail + 1;
        char scope[kScopedPathMax + 1];
        size_t scopeLength = 0;
        ScopedLinkResult result = ScopedLinkResult::kInvalid;
        if (PercentDecode(value, valueLength - kTail, scope, sizeof scope, &scopeLength) && scopeLength >= 3 &&
            scope[0] == '/' && scope[scopeLength - 1] == '/') {
          result = CheckScope(input, scope, scopeLength, tail, tail + kExpiresDigits + 1, path, pathLength);
        }
        if (result == ScopedLinkResult::kValid) return result;
        if (result == ScopedLinkResult::kExpired || best == ScopedLinkResult::kNone) best = result;
      }
    }
    p = pairEnd;
  }
  return best;
}

}  // namespace kestrano
