// The signed-URL check: a super-protected file is served only through a
// signed link, the day token of the file name or, with tokenkey set, an
// expiring link. The decision cores take the settings, the request's texts
// and the time, and are tested with known answers; the check itself is a
// step of the request's Inspection.
#pragma once

#include "config/settings.h"
#include "inspect/client_address.h"
#include "inspect/request_view.h"
#include "platform/platform.h"

namespace kestrano {

class Inspection;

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
bool ExpiringBinding(const Settings& s, const char* clientAddr, char (&out)[kAddressTextCapacity]);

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

// Valid token: rewrites the URL and answers Continue. Otherwise refuses with
// the block response (blocklink on) or logs and passes on.
CheckOutcome SignedUrlCheck(Inspection& request);

}  // namespace kestrano
