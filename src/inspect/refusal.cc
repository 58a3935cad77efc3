// The one rule by which a failing check refuses or only logs, and the log
// line's fetches. Every check ends through here, so blocklink and canlog
// mean the same for each of them.
#include "base/bounded_text.h"
#include "inspect/checks.h"
#include "log/log_format.h"

namespace kestrano {

void LogRequest(AccessLog& log, RequestView* view, const HostRequest& host, Verdict verdict) {
  // The texts are this call's own: no lock until the line is built.
  char referer[kRefererCapacity];
  if (view->logReferer != nullptr) CopyText(referer, view->logReferer);
  else if (!host.FetchHeader("Referer:", referer, kRefererFetchSize)) CopyText(referer, kRefererNotFetched);

  char fetchedUrl[kUrlFetchSize];
  std::string_view url;
  if (host.FetchHeader("url", fetchedUrl, kUrlFetchSize)) {
    url = std::string_view(fetchedUrl, BoundedLength(fetchedUrl, sizeof fetchedUrl - 1));
  } else if (view->longUrl != nullptr) {
    url = std::string_view(view->longUrl, BoundedLength(view->longUrl, kLogUrlLongest));
  } else {
    return;
  }

  char port[kPortFetchSize];
  if (!host.FetchVariable("SERVER_PORT", port, kPortFetchSize)) return;

  const char* addr = EnsureClientAddr(view, host);
  LogRecord record{};
  record.addr = std::string_view(addr, BoundedLength(addr, kAddrCapacity - 1));
  record.host = std::string_view(view->host, BoundedLength(view->host, sizeof view->host - 1));
  record.port = std::string_view(port, BoundedLength(port, sizeof port - 1));
  record.url = url;
  record.referer = std::string_view(referer, BoundedLength(referer, sizeof referer - 1));
  record.verdict = verdict;
  record.secure = host.OnSecurePort();
  log.Record(record);
}

CheckOutcome Refuse(const FilterConfig& config, AccessLog& log, RequestView* view, const HostRequest& host,
                    Verdict verdict, const BlockResponse& response) {
  if (config.settings.canlog) LogRequest(log, view, host, verdict);
  return SendBlockResponse(host, response);
}

CheckOutcome RefuseOrLog(const FilterConfig& config, AccessLog& log, RequestView* view, const HostRequest& host,
                         Verdict refusal, CheckOutcome whenOnlyLogged) {
  return RefuseOrLogWith(config, log, view, host, refusal, config.blockResponse, whenOnlyLogged);
}

CheckOutcome RefuseOrLogWith(const FilterConfig& config, AccessLog& log, RequestView* view, const HostRequest& host,
                             Verdict refusal, const BlockResponse& response, CheckOutcome whenOnlyLogged) {
  if (config.settings.blocklink) return Refuse(config, log, view, host, refusal, response);
  if (config.settings.canlog) LogRequest(log, view, host, Verdict::kPlain);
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
