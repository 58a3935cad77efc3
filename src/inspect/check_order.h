// The order of the checks: the notifications that inspect a request make
// its Inspection on the stack, classify it, and run the checks its type
// brings in their fixed order (the connection limiter, the signed-URL
// check, the referer check), ending in the one place a request is let
// through or not.
#pragma once

#include "config/filter_config.h"
#include "host/host_access.h"
#include "inspect/thread_table.h"
#include "log/access_log.h"

namespace kestrano {

// The preprocessed-headers notification: fetches the URL and the server
// name, cuts the query, finds the extension token, and runs the checks whose
// type lists hold it, in their fixed order. Returns the notification status.
DWORD InspectRequest(const FilterConfig& config, AccessLog& log, ThreadTable& table, const HostRequest& host);

// The URL-mapping notification, for the URL `host.mappedUrl` the server
// maps to the file `physical`: when that is the request's own URL, the
// request is decided again for the type of the file the server opens where
// that type brings a check the headers did not apply, and a slot it holds is
// moved to the file's key. Returns the notification status.
DWORD InspectUrlMap(const FilterConfig& config, AccessLog& log, ThreadTable& table, const HostRequest& host,
                    const char* physical);

}  // namespace kestrano
