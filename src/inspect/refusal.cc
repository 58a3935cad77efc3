// The one rule by which a failing check refuses or only logs, and the log
// line. Every check ends through here, so blocklink and canlog mean the same
// for each of them.
#include "inspect/refusal.h"

#include "base/bounded_text.h"
#include "inspect/client_lookup.h"
#include "inspect/inspection.h"
#include "log/log_format.h"

namespace kestrano {

void LogRequest(Inspection& request, Verdict verdict) {
  RequestView& view = request.view();
  const char* referer = view.logReferer;
  if (referer == nullptr) referer = request.Referer();
  if (referer == nullptr) referer = kRefererNotFetched;

  std::string_view url;
  if (const char* sent = request.SentUrl(); sent != nullptr) {
    url = std::string_view(sent, BoundedLength(sent, kUrlFetchSize - 1));
  } else if (view.longUrl != nullptr) {
    url = std::string_view(view.longUrl, BoundedLength(view.longUrl, kLogUrlLongest));
  } else {
    return;
  }

  const char* port = request.ServerPort();
  if (port == nullptr) return;

  const char* addr = ClientOf(request);
  LogRecord record{};
  record.addr = std::string_view(addr, BoundedLength(addr, kAddressTextCapacity - 1));
  record.host = std::string_view(view.host, BoundedLength(view.host, sizeof view.host - 1));
  record.port = std::string_view(port, BoundedLength(port, kPortFetchSize - 1));
  record.url = url;
  record.referer = std::string_view(referer, BoundedLength(referer, kRefererCapacity - 1));
  record.verdict = verdict;
  record.secure = request.host().OnSecurePort();
  request.log().Record(record);
}

CheckOutcome Refuse(Inspection& request, Verdict verdict, const BlockResponse& response) {
  if (request.settings().canlog) LogRequest(request, verdict);
  return SendBlockResponse(request.host(), response);
}

CheckOutcome RefuseOrLog(Inspection& request, Verdict refusal, CheckOutcome whenOnlyLogged) {
  return RefuseOrLogWith(request, refusal, request.config().blockResponse, whenOnlyLogged);
}

CheckOutcome RefuseOrLogWith(Inspection& request, Verdict refusal, const BlockResponse& response,
                             CheckOutcome whenOnlyLogged) {
  if (request.settings().blocklink) return Refuse(request, refusal, response);
  if (request.settings().canlog) LogRequest(request, Verdict::kPlain);
  return whenOnlyLogged;
}

// The head carries its own status line and headers; nothing is set through
// the host. A failed write changes nothing: the request is answered either
// way, and the server must not serve the file after a refusal.
CheckOutcome SendBlockResponse(const HostRequest& host, const BlockResponse& response) {
  size_t headLength = BoundedLength(response.headerText, sizeof response.headerText);
  host.Write(response.headerText, static_cast<DWORD>(headLength));
  // Startup never stores more than the body holds; the bound keeps a bad
  // length from reading past it.
  uint32_t bodyLength = response.bodyLength <= sizeof response.body ? response.bodyLength
                                                                    : static_cast<uint32_t>(sizeof response.body);
  host.Write(response.body, bodyLength);
  return CheckOutcome::kFinished;
}

}  // namespace kestrano
