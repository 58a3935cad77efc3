// Scoped links: one expiring token that opens every file below a folder, so
// that a playlist and the segments it names relative to itself, or a
// gallery, need one signature. The token rides in a path segment, which
// relative URLs inherit, or in a cookie.
//
//   path form:   /SCOPE/kt_EXPIRES_SIG/REST   (SCOPE ends in "/")
//   cookie form: NAME=SCOPE~EXPIRES~SIG       (SCOPE percent-encoded)
// EXPIRES: ten decimal digits of UTC seconds, as an expiring link's.
// SIG: the first 16 bytes of HMAC-SHA256(key, "scope" LF SCOPE LF EXPIRES LF
//   BINDING) as 32 lower-case hexadecimal digits. The leading word keeps a
//   scope's message from ever being a file's, whose message begins with "/".
// The decisions are pure functions of the texts, the keys and the time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace kestrano {

constexpr size_t kScopedPathMax = 1022;
// "kt_" EXPIRES "_" SIG: the token segment without its separators.
constexpr size_t kScopedSegmentLength = 3 + 10 + 1 + 32;
// "scope\n" SCOPE "\n" EXPIRES "\n" BINDING and a NUL.
constexpr size_t kScopedMessageCapacity = 6 + kScopedPathMax + 1 + 10 + 1 + 63 + 1;
// The Cookie: header is read with this limit; a longer one counts as none.
constexpr size_t kCookieFetchSize = 4096;

enum class ScopedLinkResult {
  kNone,     // no token of this form (path), or no cookie of that name
  kInvalid,  // the form, but not signed by a key, or not for this path
  kExpired,  // signed right and for this path, expired beyond the skew
  kValid,
};

// Where the token segment of a path lies: the rightmost segment of the form,
// with a "/" on each side.
struct ScopedTokenParts {
  size_t segmentStart;  // the "k" of kt_; the scope is path[0, segmentStart)
  size_t segmentEnd;    // the "/" after SIG
  const char* expires;  // the ten digits
  const char* signature;  // the 32 hexadecimal digits
};

// False when the path (without its query) has no segment of the form
// (upper-case hexadecimal, nine or eleven digits, a token as the last
// segment and a path longer than kScopedPathMax included).
bool FindScopedToken(const char* path, size_t length, ScopedTokenParts* parts);

// "scope" LF SCOPE LF EXPIRES LF BINDING. False when it does not fit.
bool BuildScopedMessage(const char* scope, size_t scopeLength, const char* expires10, const char* binding,
                        char (&out)[kScopedMessageCapacity], size_t* outLength);

// Whether the form the server maps of `path` lies strictly below the mapped
// form of `scope`, which must keep at least one segment below the root. The
// mapped forms decide, never the texts as sent, so that "..", encoded
// separators and backslashes cannot climb out.
bool PathInScope(const char* scope, size_t scopeLength, const char* path, size_t pathLength);

struct ScopedLinkInput {
  const char* binding = "";  // as for expiring links; NUL-terminated
  const char* key = "";      // tokenkey; empty: scoped links are off
  const char* oldKey = "";   // tokenkeyold; empty: not tried
  // The same keys prepared at load, or nullptr: a ready one is used in
  // place of its text, so the key's pad blocks are not hashed per request.
  const platform::HmacSha256Key* preparedKey = nullptr;
  const platform::HmacSha256Key* preparedOldKey = nullptr;
  platform::CalendarTime now = 0;  // UTC seconds
  int64_t skew = 60;
};

// The decision on one scope, its expiry and signature for the request path
// `path` (the file the request opens, without its query): the signature
// under key then oldKey (constant-time compare), then the scope against the
// path, then the expiry (now <= EXPIRES + skew).
ScopedLinkResult CheckScope(const ScopedLinkInput& input, const char* scope, size_t scopeLength,
                            const char* expires10, const char* signature, const char* path, size_t pathLength);

// The path form for `url` as sent (its query, from the first "?" after the
// first byte, is kept but never signed). On kValid, `rewritten` holds the
// URL without the token segment (/video/show1/seg001.ts?q) and its length.
ScopedLinkResult CheckScopedPath(const ScopedLinkInput& input, const char* url, size_t urlLength, char* rewritten,
                                 size_t rewrittenCapacity, size_t* rewrittenLength);

// The cookie form: every cookie called `name` in the Cookie: header's value
// is tried against the request path `path` (without its query); one that
// passes makes kValid. kNone when no cookie of that name parses as a token.
ScopedLinkResult CheckScopedCookie(const ScopedLinkInput& input, const char* cookieHeader, const char* name,
                                   const char* path, size_t pathLength);

}  // namespace kestrano
