// The one rule by which a failing check refuses or only logs, the log line
// of a request, and the one way the filter answers a client itself. Every
// check ends through here, so blocklink and canlog mean the same for each.
#pragma once

#include "config/block_response.h"
#include "host/host_access.h"
#include "inspect/request_view.h"
#include "log/access_log.h"

namespace kestrano {

class Inspection;

// How a failing check ends the request. With blocklink on it is refused with
// the block response and logged with `refusal` (canlog on); with blocklink
// off it is only logged, with the plain verdict, and the check answers
// `whenOnlyLogged`.
CheckOutcome RefuseOrLog(Inspection& request, Verdict refusal, CheckOutcome whenOnlyLogged);

// The same rule with another response than the block response: a request
// whose type cannot be known and that fails the limiter's place in the
// order is refused with the limit page.
CheckOutcome RefuseOrLogWith(Inspection& request, Verdict refusal, const BlockResponse& response,
                             CheckOutcome whenOnlyLogged);

// Refuses whatever blocklink says: logs with `verdict` (canlog on), then
// sends `response`.
CheckOutcome Refuse(Inspection& request, Verdict verdict, const BlockResponse& response);

// Records the request in the log: the url as sent (or the view's longUrl
// when it cannot be fetched), SERVER_PORT, the Referer (or the view's
// logReferer), the client and the view's host. Without a url or a port no
// line is written: nothing is recorded that was not fetched.
void LogRequest(Inspection& request, Verdict verdict);

// Writes the head, then the body, to the client. Write failures are ignored:
// the outcome is Finished in every case.
CheckOutcome SendBlockResponse(const HostRequest& host, const BlockResponse& response);

}  // namespace kestrano
