// Expiring links: the decision on one link, as pure functions of the URL as
// sent, the binding text, the keys and the time, with fixed buffers only.
//
// For the file /dir/name.ext?query the link is
//   /dir/name_EXPIRES_SIG.ext?query
// EXPIRES: the expiry in UTC seconds since 1970, exactly ten decimal digits.
// SIG: the first 16 bytes of HMAC-SHA256(key, PATH "\n" EXPIRES "\n" BINDING)
//   as 32 lower-case hexadecimal digits, where PATH is the URL without the
//   token (the extension as sent, the query with its "?") and BINDING is the
//   text the link is bound to (an address, a network such as 192.0.2.0/24,
//   or empty).
// The token is read from the right of the file name, so names may hold "_".
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace kestrano {

// The longest URL (as sent, query included) the check looks at, and the
// longest binding text: a network or address with room to spare.
constexpr size_t kExpiringUrlMax = 1022;
constexpr size_t kExpiringBindingMax = 63;
// "_" EXPIRES "_" SIG, the part of the file name the token takes.
constexpr size_t kExpiringTokenLength = 1 + 10 + 1 + 32;
constexpr size_t kExpiringSignatureHexCapacity = 33;
// PATH "\n" EXPIRES "\n" BINDING and a NUL.
constexpr size_t kExpiringMessageCapacity = kExpiringUrlMax + 1 + 10 + 1 + kExpiringBindingMax + 1;

enum class ExpiringTokenResult {
  kNoToken,       // the name carries no token of this form
  kBadSignature,  // the form, but neither key signed it (or it cannot be checked)
  kExpired,       // signed by a key, expired beyond the skew
  kValid,
};

// Where the token of a URL lies. All offsets index the URL as sent.
struct ExpiringTokenParts {
  size_t tokenStart;  // the "_" before EXPIRES
  size_t dot;         // the extension's dot, right after SIG
  size_t pathEnd;     // the query's "?", or the URL's length
  int64_t expires;    // EXPIRES as a number
  const char* signature;  // url + dot - 32: the 32 hexadecimal digits
};

// Finds the token: the query begins at the first "?" after the first byte;
// the extension at the last "." of the path, which must lie in the file
// name and follow the token directly; the token needs the URL's first byte
// before it. False when there is none (upper-case hexadecimal, nine or
// eleven digits and a URL longer than kExpiringUrlMax included).
bool FindExpiringToken(const char* url, size_t length, ExpiringTokenParts* parts);

// Writes PATH "\n" EXPIRES "\n" BINDING for a URL without its token
// (`unsignedUrl`: /dir/name.ext?query). False when it does not fit.
bool BuildExpiringMessage(const char* unsignedUrl, size_t unsignedLength, const char* expires10, const char* binding,
                          size_t bindingLength, char (&out)[kExpiringMessageCapacity], size_t* outLength);

// SIG for `message` under `key`: 32 lower-case hexadecimal digits and a NUL.
// False when the platform's HMAC is not loaded or fails.
bool ExpiringSignatureHex(const char* key, size_t keyLength, const char* message, size_t messageLength,
                          char (&out)[kExpiringSignatureHexCapacity]);
// The same under a key prepared at load.
bool ExpiringSignatureHex(const platform::HmacSha256Key& key, const char* message, size_t messageLength,
                          char (&out)[kExpiringSignatureHexCapacity]);

struct ExpiringTokenInput {
  const char* url = nullptr;  // as sent, query included; need not end in NUL
  size_t urlLength = 0;
  const char* binding = "";  // NUL-terminated; empty when bound to nothing
  const char* key = "";      // tokenkey, NUL-terminated; empty: not set
  const char* oldKey = "";   // tokenkeyold; empty: not set
  // The same keys prepared at load, or nullptr: a ready one is used in
  // place of its text, so the key's pad blocks are not hashed per request.
  const platform::HmacSha256Key* preparedKey = nullptr;
  const platform::HmacSha256Key* preparedOldKey = nullptr;
  platform::CalendarTime now = 0;  // UTC seconds
  int64_t skew = 60;  // an expiry this many seconds past still passes
};

// The decision. The signature is checked before the expiry, with `key`
// first and then `oldKey` (an empty key is never tried), each compared in
// constant time. A link passes while now <= EXPIRES + skew. On kValid,
// `rewritten` holds the URL without the token, its extension lower-cased
// (ASCII letters only), the query put back, and `*rewrittenLength` its
// length; it is left untouched otherwise. A `rewrittenCapacity` below the
// rewritten length plus its NUL makes the link kBadSignature.
ExpiringTokenResult CheckExpiringToken(const ExpiringTokenInput& input, char* rewritten, size_t rewrittenCapacity,
                                       size_t* rewrittenLength);

}  // namespace kestrano
