// Placeholders until the three checks land.
#include "frame/anti_leech_filter.h"
#include "inspect/checks.h"

namespace kestrano {
// Sets only the capacity and the request counter; the slots themselves are left as the caller
// hands them over.
void InitThreadTable(ThreadTable* table) {
  table->capacity = kThreadSlotCount;
  table->lastRequestId = 1;
}
CheckOutcome ConnectionLimitCheck(AntiLeechFilter&, RequestView*, HTTP_FILTER_CONTEXT*, HTTP_FILTER_PREPROC_HEADERS*) {
  return CheckOutcome::kPassOn;
}
void ReleaseRequestSlots(AntiLeechFilter&, HTTP_FILTER_CONTEXT*) {}
CheckOutcome SignedUrlCheck(AntiLeechFilter&, RequestView*, HTTP_FILTER_CONTEXT*, HTTP_FILTER_PREPROC_HEADERS*) {
  return CheckOutcome::kPassOn;
}
// Answers kContinue for every request without reading a Referer, where the two checks above answer
// kPassOn.
CheckOutcome RefererCheck(AntiLeechFilter&, RequestView*, HTTP_FILTER_CONTEXT*, HTTP_FILTER_PREPROC_HEADERS*) {
  return CheckOutcome::kContinue;
}
CheckOutcome SendBlockResponse(HTTP_FILTER_CONTEXT*, const BlockResponse&) { return CheckOutcome::kFinished; }
// Slots are released first, then the status lets the server call the next filter registered for
// this notification.
DWORD AntiLeechFilter::OnEndOfRequest(HTTP_FILTER_CONTEXT* context) {
  ReleaseRequestSlots(*this, context);
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
}  // namespace kestrano
