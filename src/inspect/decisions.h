// The decisions of the checks, apart from the host: each takes the settings,
// the request's texts and the time, and returns what the check does with
// them. The checks call these; tests call them directly with known answers.
#pragma once

#include <cstdint>

#include "config/settings.h"
#include "inspect/client_address.h"
#include "inspect/request_view.h"
#include "inspect/thread_table.h"
#include "platform/platform.h"

namespace kestrano {

// The host of a lower-cased referer, cut in place: it begins after the "://"
// of whichever of "http://" and "https://" occurs first (and after a user
// name and password ending in '@'), and ends at the port's colon or where the
// path, query or fragment begins; an IPv6 literal loses its brackets, and a
// trailing dot is dropped. nullptr when neither scheme occurs.
char* CutRefererHost(char* referer);

// Whether a referer host cut as above names the server: the brackets of an
// IPv6 literal and a trailing dot of the server name do not count.
bool SameHost(const char* refererHost, const char* serverName);

// Whether the whole host name `host` is a free site. An entry frees exactly
// the host it names; an entry that begins with a dot (.partner.test) frees
// that domain itself and every host below it. No entry frees a host that
// only contains it (evilpartner.test, artner.test). A trailing dot of an
// entry does not count.
bool IsFreeSite(const char* freesite, const char* host);

// Whether the token before the extension of the view's shaped url is the
// digest of the file name (extension and query included), superkey, the
// view's client address, supersalt and the local date of `now`. Once there
// is room for a token and a client address to check, rewrites the view's
// url in place to the URL without the token, its extension lower-cased and
// its query put back, whatever the answer. A URL too long to rewrite (more
// than 990 characters once the token is out), a digest input that does not
// fit the buffer, or an unknown client address is never valid.
// With supergrace N, a token of the previous local date is valid too while
// `now` is less than N seconds past local midnight (00:00:00 + N-1 passes).
bool DayTokenIsValid(const Settings& s, RequestView* view, const platform::LocalTime& now);

// What an expiring link of the client `clientAddr` is bound to under
// tokenbind: the address (addr), its network (net: 192.0.2.0/24,
// 2001:db8:1:2::/64), or empty (none). False when no link can be valid for
// it: an unknown address, one that does not parse for net, or an unknown
// tokenbind.
bool ExpiringBinding(const Settings& s, const char* clientAddr, char (&out)[kNetworkTextCapacity]);

enum class SignedLink {
  kValid,    // the view's url is the rewritten URL
  kExpired,  // an expiring link signed right, past its expiry and the skew
  kInvalid,  // neither form passes
};

// Both forms of signed link for a super-protected request whose client
// address is in the view: the expiring link (tokenkey set; `sentUrl` is the
// URL as sent, nullptr when unknown) at `utcNow`, then the day token at
// `localNow`, which once tokenkey is set is tried only when superkey is set
// too. Either passes. Expired only when no form passes and the expiring
// link's signature was right.
// `preparedKey` and `preparedOldKey`, when given and ready, are tokenkey and
// tokenkeyold made ready at load, used in place of the texts.
SignedLink DecideSignedLink(const Settings& s, RequestView* view, const char* sentUrl, platform::CalendarTime utcNow,
                            const platform::LocalTime& localNow,
                            const platform::HmacSha256Key* preparedKey = nullptr,
                            const platform::HmacSha256Key* preparedOldKey = nullptr);

enum class Admission { kAdmitted, kSweptThrough, kRefused };

// The limiter's decision for one request of `clientAddr` (the client's
// limiter key) for `url` of site `host` at `now` (seconds of the local day).
// With threadclientmax above 0, a client already holding that many slots,
// of any site and URL, is refused. Matching slots older than 1800 seconds
// are freed on the way. Admitted: a free slot now carries the
// connection's id (`*connectionId`, drawn when it is 0). Table full: every
// slot held more than 600 seconds is freed and the request passes without a
// slot (SweptThrough), or is refused when none was. Takes the lock of the
// client's shard for the scan, the draw and the claim, and for a sweep the
// sweep lock and then each shard's lock in turn, never two shards at once.
Admission Admit(const Settings& s, ThreadTable* table, const char* clientAddr, const char* host, const char* url,
                int32_t* connectionId, int32_t now);

enum class SlotMove { kMoved, kNoSlot, kRefused };

// Moves the slot that request `id` of client `clientAddr` holds in site
// `host` to the URL key `url`, in one hold of tableLock: the server opens
// another spelling of the file the headers named, and the slot must count
// where that file's other downloads count. Refused (the slot left as it
// is) when the client already holds threadcount live slots of `url` there;
// with threadsuperblock every URL of the site counts alike and the move is
// never refused. NoSlot when the request holds none (it was swept, or the
// limiter left it out).
SlotMove MoveSlot(const Settings& s, ThreadTable* table, int32_t id, const char* clientAddr, const char* host,
                  const char* url, int32_t now);

}  // namespace kestrano
