// Request inspection: classification and the three checks it runs, in this
// order: the connection limiter, the signed-URL check and the referer check;
// the one rule by which a failing check refuses or only logs; and the one way
// the filter answers a client itself. Each takes the parts of the filter it
// needs: the configuration, the log, the limiter's table.
#pragma once

#include "config/filter_config.h"
#include "host/host_access.h"
#include "inspect/request_view.h"
#include "inspect/scoped_link.h"
#include "inspect/thread_table.h"
#include "log/access_log.h"

namespace kestrano {

// The preprocessed-headers notification: fetches the URL and the server
// name, cuts the query, finds the extension token, and runs the checks whose
// type lists hold it, in their fixed order. Returns the notification status.
DWORD InspectRequest(const FilterConfig& config, AccessLog& log, ThreadTable& table, const HostRequest& host);

// Admits the request with a slot, refuses it with the limit page, or lets
// the host lists leave it out. Takes the client's shard lock (and, for a
// full table's sweep, every shard's in turn); never logs while holding one.
CheckOutcome ConnectionLimitCheck(const FilterConfig& config, AccessLog& log, ThreadTable& table, RequestView* view,
                                  const HostRequest& host);

// The URL-mapping notification, for the URL `mappedUrl` the server maps to
// the file `physical`: when that is the request's own URL, the request is
// decided again for the type of the file the server opens where that type
// brings a check the headers did not apply, and a slot it holds is moved to
// the file's key. Returns the notification status.
DWORD InspectUrlMap(const FilterConfig& config, AccessLog& log, ThreadTable& table, const HostRequest& host,
                    const char* physical);

// The URL-mapping notification's limiter step for a request that holds a
// slot: the slot moves to `fileKey`, the key of the file the server opens;
// refused with the limit page when that key is full or did not fit.
CheckOutcome MoveLimitSlot(const FilterConfig& config, AccessLog& log, ThreadTable& table, RequestView* view,
                           const HostRequest& host, const char* fileKey, bool fileKeyKnown);

// The end-of-request notification: frees every slot that carries the
// connection's request id, then clears it.
void ReleaseRequestSlots(ThreadTable& table, const HostRequest& host);

// The scoped link of a request, when tokenkey is set: a token segment in the
// path (tried for any type), or else the tokencookie cookie (for protected
// types). kValid from the path: `rewritten` is the URL as sent without the
// token segment, for the host, `*rewrite` is set, and the view is shaped
// from it for the limiter. A path token that does not pass is kInvalid or
// kExpired; a cookie that does not pass counts as none (kNone).
ScopedLinkResult FindScopedLink(const FilterConfig& config, RequestView* view, const HostRequest& host,
                                char (&rewritten)[kUrlFetchSize], bool* rewrite);

// Valid token: rewrites the URL and answers Continue. Otherwise refuses with
// the block response (blocklink on) or logs and passes on.
CheckOutcome SignedUrlCheck(const FilterConfig& config, AccessLog& log, RequestView* view, const HostRequest& host);

// Lets the site's own pages and free sites through; refuses or logs others.
// Never answers PassOn.
CheckOutcome RefererCheck(const FilterConfig& config, AccessLog& log, RequestView* view, const HostRequest& host);

// Whether the request's Referer, as sent, names a free site (freesite): a
// Referer that cannot be fetched, or is too short to name a host, names
// none, so the entry that frees requests without one does not count here.
bool RefererIsFreeSite(const Settings& settings, const HostRequest& host);

// How a failing check ends the request. With blocklink on it is refused with
// the block response and logged with `refusal` (canlog on); with blocklink
// off it is only logged, with the plain verdict, and the check answers
// `whenOnlyLogged`.
CheckOutcome RefuseOrLog(const FilterConfig& config, AccessLog& log, RequestView* view, const HostRequest& host,
                         Verdict refusal, CheckOutcome whenOnlyLogged);

// The same rule with another response than the block response: a request
// whose type cannot be known and that fails the limiter's place in the
// order is refused with the limit page.
CheckOutcome RefuseOrLogWith(const FilterConfig& config, AccessLog& log, RequestView* view, const HostRequest& host,
                             Verdict refusal, const BlockResponse& response, CheckOutcome whenOnlyLogged);

// Refuses whatever blocklink says: logs with `verdict` (canlog on), then
// sends `response`.
CheckOutcome Refuse(const FilterConfig& config, AccessLog& log, RequestView* view, const HostRequest& host,
                    Verdict verdict, const BlockResponse& response);

// Records the request in the log. Fetches its own copies of the url (or
// takes the view's longUrl when the url cannot be fetched), SERVER_PORT and
// the Referer; the client address is the view's. Without a url or a port no
// line is written: nothing is recorded that was not fetched.
void LogRequest(AccessLog& log, RequestView* view, const HostRequest& host, Verdict verdict);

// Writes the head, then the body, to the client. Write failures are ignored:
// the outcome is Finished in every case.
CheckOutcome SendBlockResponse(const HostRequest& host, const BlockResponse& response);

}  // namespace kestrano
