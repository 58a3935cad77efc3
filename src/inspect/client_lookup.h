// Who the client of a request is, asked of the host once per request: the
// limiter, the signed links and the log line all use the address found
// here.
#pragma once

#include <cstdint>

#include "host/host_access.h"

namespace kestrano {

class Inspection;

// Holds the client header's value: its rightmost hops are what count, and
// a header this long is read whole. A longer one makes the client unknown
// (an empty address), which fails every check that needs a client.
constexpr uint32_t kClientHeaderFetchSize = kLongUrlFetchSize;

// The client as found, into the view's clientAddr, on first use:
// REMOTE_ADDR, or, when REMOTE_ADDR is one of the trusted proxies, the
// client that ClientBehindProxy takes from the client header (fetched only
// then). REMOTE_ADDR is fetched and checked against the proxies once.
const char* ClientOf(Inspection& request);

}  // namespace kestrano
