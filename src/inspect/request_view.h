// The per-call record of request classification, the result type of the
// checks and the host-list rule they share. A RequestView lives on the stack
// of one OnPreprocHeaders call and is never shared between calls or threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrano {

// Fetch sizes, each counting the NUL.
constexpr uint32_t kUrlFetchSize = 1023;
constexpr uint32_t kHostFetchSize = 99;
constexpr uint32_t kRefererFetchSize = 2047;
constexpr uint32_t kPortFetchSize = 19;
// 45 characters and the NUL: the longest textual IPv6 address.
constexpr uint32_t kAddrFetchSize = 46;
// A URL too long for kUrlFetchSize is fetched once more, this large, only to
// find its extension token.
constexpr uint32_t kLongUrlFetchSize = 16384;

// The url buffer holds the closing bar after a URL of 1022 characters, and
// the digest input that the signed-URL check builds in place: a rewritten
// URL of at most 990 characters, the key, the address, the salt and the date.
constexpr size_t kMaxRewrittenUrl = 990;
constexpr size_t kUrlCapacity = 1280;
constexpr size_t kViewHostCapacity = 100;
constexpr size_t kHostPatternCapacity = 104;
constexpr size_t kAddrCapacity = 46;
constexpr size_t kRefererCapacity = 2048;

static_assert(kUrlCapacity >= kMaxRewrittenUrl + 63 + 45 + 63 + 10 + 1, "digest input must fit the url buffer");

enum class CheckOutcome {
  kPassOn,    // on to the next applicable check
  kContinue,  // end now: the server serves the request
  kFinished,  // the check answered the client; the server does not serve it
};

struct RequestView {
  char url[kUrlCapacity];  // normalised: cut at the query, closed by a bar
  char host[kViewHostCapacity];  // SERVER_NAME, lower-cased
  int32_t cutPos;
  char queryMark;       // '?' when the URL was cut at one, else NUL
  char queryFirstChar;  // the character after the '?', else NUL
  int32_t extPos;       // index of the dot that begins the extension
  const char* ext;      // url + extPos: the extension token, ending in '|'
  bool isProtected;
  bool isSuperProtected;
  char hostPattern[kHostPatternCapacity];  // |host|
  char clientAddr[kAddrCapacity];          // REMOTE_ADDR, or empty

  // The referer check's own.
  char referer[kRefererCapacity];
  bool refererMissing;
  const char* refererDomain;

  // Set only for a request too long to inspect: its URL as fetched with
  // kLongUrlFetchSize, for the log line.
  const char* longUrl;
};

// Normalises `url` in place (the cut, the closing bar, the lower-cased
// extension) and fills the cut and extension fields of `view`. False when
// the request is not one to inspect: an empty URL, a URL ending in '/'
// without a query, or no '.' before the cut. `url` must have room for one
// byte more than its text.
bool ShapeUrl(char* url, size_t capacity, int32_t* cutPos, char* queryMark, char* queryFirstChar, int32_t* extPos);

// True when `list` is not empty and holds the view's hostPattern.
bool ListHasHost(const char* list, const RequestView& view);

// The host-list rule of a check: builds hostPattern, then answers Continue
// when the only-list is not empty and lacks the host, or when the free-list
// has it; PassOn otherwise.
CheckOutcome ApplyHostLists(const char* onlyList, const char* freeList, RequestView* view);

}  // namespace kestrano
