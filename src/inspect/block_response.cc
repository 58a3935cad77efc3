// The one way the filter answers a client itself: the prepared head, then
// the prepared body, written as they were read at startup.
#include "base/bounded_text.h"
#include "inspect/checks.h"

namespace kestrano {

// The head carries its own status line and headers; nothing is set through
// the host. A failed write changes nothing: the request is answered either
// way, and the server must not serve the file after a refusal.
CheckOutcome SendBlockResponse(HTTP_FILTER_CONTEXT* context, const BlockResponse& response) {
  size_t headLength = BoundedLength(response.headerText, sizeof response.headerText);
  frame::WriteToClient(context, response.headerText, static_cast<DWORD>(headLength));
  // Startup never stores more than the body holds; the bound keeps a bad
  // length from reading past it.
  uint32_t bodyLength = response.bodyLength <= sizeof response.body ? response.bodyLength
                                                                    : static_cast<uint32_t>(sizeof response.body);
  frame::WriteToClient(context, response.body, bodyLength);
  return CheckOutcome::kFinished;
}

}  // namespace kestrano
