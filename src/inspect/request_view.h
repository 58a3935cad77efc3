// The per-call record of request classification, the result type of the
// checks and the host-list rule they share. A RequestView lives on the stack
// of one preprocessed-headers notification and is never shared between calls
// or threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/settings.h"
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
  char url[kUrlCapacity];  // normalised: cut at the query, closed by a bar
  char host[kViewHostCapacity];  // SERVER_NAME, lower-cased; empty when it did not fit
  ShapedUrl shape;
  const char* ext;      // url + shape.extPos: the extension token, ending in '|'
  bool isProtected;
  bool isSuperProtected;
  bool isLimited;  // a type the connection limiter covers, with threadblock on
  char hostPattern[kHostPatternCapacity];  // |host|
  char clientAddr[kAddrCapacity];          // the client once found (EnsureClientAddr), or empty
  bool clientAddrFetched;
  // Where EnsureClientAddr finds the trusted proxies and the client header;
  // nullptr (or no proxies): the client is REMOTE_ADDR.
  const Settings* clientSettings;

  // The form the server maps names another type than the URL as sent (a
  // disguised spelling such as /a.%6Apg or /a.zip:.bin), and the request is
  // under the checks of both: no signer made such a link, so no token in it
  // is valid.
  bool disguised;
  char mappedExt[kUrlCapacity];

  // The limiter's key: the whole path as the server maps it, ASCII case
  // folded, closed by a bar (LimiterPathKey). False when it did not fit: the
  // limiter then refuses rather than count a part of it.
  char limitKey[kUrlCapacity];
  bool limitKeyKnown;

  // The referer check's own.
  char referer[kRefererCapacity];
  bool refererMissing;
  const char* refererDomain;
  // What the log shows as the referer when the decision was not the
  // Referer's (nullptr: the Referer as fetched).
  const char* logReferer;

  // Set only for a request too long to inspect: its URL as fetched with
  // kLongUrlFetchSize (empty when even that did not fit), for the log line.
  // Its signed-URL check fails; hostKnown tells whether its server name fit,
  // and without it every check fails.
  const char* longUrl;
  bool hostKnown;

  // A check's host lists left the site out: the request is let through
  // uninspected, and gets no Cross-Origin-Resource-Policy either.
  bool leftOut;
};

// A view with nothing fetched yet.
void ClearView(RequestView* view);

// Holds the client header's value: its rightmost hops are what count, and
// a header this long is read whole. A longer one makes the client unknown
// (an empty address), which fails every check that needs a client.
constexpr uint32_t kClientHeaderFetchSize = kLongUrlFetchSize;

// The client as found, into the view, once per request: REMOTE_ADDR, or,
// when REMOTE_ADDR is a trusted proxy of clientSettings, the client that
// FindClient takes from the client header (fetched only then). The
// limiter, the signed links and the log line all use this address.
const char* EnsureClientAddr(RequestView* view, const HostRequest& host);

// Normalises `url` in place (the cut, the closing bar, the lower-cased
// extension) and says where it cut it in `shape`. False when the request is
// not one to inspect: an empty URL, a URL ending in '/' without a query, or
// no '.' before the cut. `url` must have room for one byte more than its
// text.
bool ShapeUrl(char* url, size_t capacity, ShapedUrl* shape);

// The server name as the filter compares it, in place: ASCII lower case,
// the brackets of an IPv6 literal and trailing dots dropped, so that
// "Site.Test.", "site.test" and "[::1]"/"::1" are one site each.
void NormaliseServerName(char* name);

// True when `list` is not empty and holds the view's hostPattern.
bool ListHasHost(const char* list, const RequestView& view);

// The host-list rule of a check: builds hostPattern, then answers Continue
// when the only-list is not empty and lacks the host, or when the free-list
// has it; PassOn otherwise, and always when the server name was too long to
// fetch (hostKnown false). Continue marks the view leftOut.
CheckOutcome ApplyHostLists(const char* onlyList, const char* freeList, RequestView* view);

}  // namespace kestrano
