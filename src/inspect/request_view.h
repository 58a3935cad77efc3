// The per-call record of request classification and the result type of the
// checks. A RequestView lives in the Inspection of one notification and is
// never shared between calls or threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_access.h"

namespace kestrano {

// The url buffer holds the closing bar after a URL of 1022 characters, and
// the digest input that the signed-URL check builds in place: a rewritten
// URL of at most 990 characters, the key, the address, the salt and the date.
constexpr size_t kMaxRewrittenUrl = 990;
constexpr size_t kUrlCapacity = 1280;
constexpr size_t kViewHostCapacity = 100;
constexpr size_t kHostPatternCapacity = 104;
constexpr size_t kRefererCapacity = 2048;

static_assert(kUrlCapacity >= kMaxRewrittenUrl + 63 + 45 + 63 + 10 + 1, "digest input must fit the url buffer");

enum class CheckOutcome {
  kPassOn,    // on to the next applicable check
  kContinue,  // end now: the server serves the request
  kFinished,  // the check answered the client; the server does not serve it
};

// Where ShapeUrl cut the URL and found its extension.
struct ShapedUrl {
  int32_t cutPos = 1;        // index of the '?' or of the end, now the closing bar
  char queryMark = '\0';     // '?' when the URL was cut at one, else NUL
  char queryFirstChar = '\0';  // the character after the '?', else NUL
  int32_t extPos = 0;        // index of the dot that begins the extension
};

struct RequestView {
  // Nothing fetched yet. Only the first byte of each text is written: the
  // buffers are large and every reader stops at the NUL.
  RequestView() {
    url[0] = '\0';
    host[0] = '\0';
    hostPattern[0] = '\0';
    clientAddr[0] = '\0';
    mappedExt[0] = '\0';
    limitKey[0] = '\0';
    referer[0] = '\0';
  }

  char url[kUrlCapacity];  // normalised: cut at the query, closed by a bar
  char host[kViewHostCapacity];  // SERVER_NAME, lower-cased; empty when it did not fit
  ShapedUrl shape;
  const char* ext = nullptr;  // url + shape.extPos: the extension token, ending in '|'
  bool isProtected = false;
  bool isSuperProtected = false;
  bool isLimited = false;  // a type the connection limiter covers, with threadblock on
  char hostPattern[kHostPatternCapacity];  // |host|
  char clientAddr[kAddressTextCapacity];          // the client once found (ClientOf), or empty
  bool clientAddrFetched = false;

  // The form the server maps names another type than the URL as sent (a
  // disguised spelling such as /a.%6Apg or /a.zip:.bin), and the request is
  // under the checks of both: no signer made such a link, so no token in it
  // is valid.
  bool disguised = false;
  char mappedExt[kUrlCapacity];

  // The limiter's key: the whole path as the server maps it, ASCII case
  // folded, closed by a bar (LimiterPathKey). False when it did not fit: the
  // limiter then refuses rather than count a part of it.
  char limitKey[kUrlCapacity];
  bool limitKeyKnown = false;

  // The referer check's own.
  char referer[kRefererCapacity];
  bool refererMissing = false;
  const char* refererDomain = nullptr;
  // What the log shows as the referer when the decision was not the
  // Referer's (nullptr: the Referer as fetched).
  const char* logReferer = nullptr;

  // Set only for a request too long to inspect: its URL as fetched with
  // kLongUrlFetchSize (empty when even that did not fit), for the log line.
  // Its signed-URL check fails; hostKnown tells whether its server name fit,
  // and without it every check fails.
  const char* longUrl = nullptr;
  bool hostKnown = true;

  // A check's host lists left the site out: the request is let through
  // uninspected, and gets no Cross-Origin-Resource-Policy either.
  bool leftOut = false;
};

}  // namespace kestrano
