// The three checks that classification runs, in this order: the connection
// limiter, the signed-URL check and the referer check; and the one way the
// filter answers a client itself.
#pragma once

#include "config/block_response.h"
#include "frame/isapi.h"
#include "inspect/request_view.h"

namespace kestrano {

class AntiLeechFilter;

// Admits the request with a slot, refuses it with the limit page, or lets
// the host lists leave it out. Takes tableLock; never logs while holding it.
CheckOutcome ConnectionLimitCheck(AntiLeechFilter& filter, RequestView* view, HTTP_FILTER_CONTEXT* context,
                                  HTTP_FILTER_PREPROC_HEADERS* headers);

// Frees every slot that carries the connection's request id, then clears it.
void ReleaseRequestSlots(AntiLeechFilter& filter, HTTP_FILTER_CONTEXT* context);

// Valid token: rewrites the URL and answers Continue. Otherwise refuses with
// the block response (blocklink on) or logs and passes on.
CheckOutcome SignedUrlCheck(AntiLeechFilter& filter, RequestView* view, HTTP_FILTER_CONTEXT* context,
                            HTTP_FILTER_PREPROC_HEADERS* headers);

// Lets the site's own pages and free sites through; refuses or logs others.
// Never answers PassOn.
CheckOutcome RefererCheck(AntiLeechFilter& filter, RequestView* view, HTTP_FILTER_CONTEXT* context,
                          HTTP_FILTER_PREPROC_HEADERS* headers);

// Fetches REMOTE_ADDR into `addr`; an address the host cannot supply (or
// one of more than 45 characters) leaves it empty.
void FetchClientAddr(HTTP_FILTER_CONTEXT* context, char (&addr)[kAddrCapacity]);

// Writes the head, then the body, to the client. Write failures are ignored:
// the outcome is Finished in every case.
CheckOutcome SendBlockResponse(HTTP_FILTER_CONTEXT* context, const BlockResponse& response);

}  // namespace kestrano
