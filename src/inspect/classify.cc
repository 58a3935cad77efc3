// Request classification: fetches the URL and the server name, cuts the
// query, finds the extension token, and runs the checks whose type lists
// hold it, in their fixed order.
#include <cstring>

#include "base/bounded_text.h"
#include "inspect/checks.h"
#include "inspect/request_view.h"

namespace kestrano {

bool ShapeUrl(char* url, size_t capacity, ShapedUrl* shape) {
  *shape = ShapedUrl{};
  if (url[0] == '\0') return false;
  // Index 0 is never tested: a URL always begins with its own first byte.
  size_t i = 1;
  for (;; ++i) {
    char c = url[i];
    if (c == '?') {
      shape->cutPos = static_cast<int32_t>(i);
      shape->queryMark = '?';
      shape->queryFirstChar = url[i + 1];
      url[i] = '|';
      url[i + 1] = '\0';
      break;
    }
    if (c == '\0') {
      shape->cutPos = static_cast<int32_t>(i);
      if (url[i - 1] == '/') return false;
      if (i + 1 >= capacity) return false;
      url[i] = '|';
      url[i + 1] = '\0';
      break;
    }
  }
  int32_t dot = -1;
  for (int32_t j = shape->cutPos; j >= 0; --j) {
    if (url[j] == '.') {
      dot = j;
      break;
    }
  }
  if (dot < 0) return false;
  shape->extPos = dot;
  for (char* p = url + dot; *p != '\0' && *p != '?'; ++p) *p = AsciiLower(*p);
  return true;
}

void ClearView(RequestView* view) {
  view->url[0] = '\0';
  view->host[0] = '\0';
  view->ext = nullptr;
  view->isProtected = false;
  view->isSuperProtected = false;
  view->hostPattern[0] = '\0';
  view->clientAddr[0] = '\0';
  view->clientAddrFetched = false;
  view->referer[0] = '\0';
  view->refererMissing = false;
  view->refererDomain = nullptr;
  view->longUrl = nullptr;
  view->hostKnown = true;
}

const char* EnsureClientAddr(RequestView* view, const HostRequest& host) {
  if (!view->clientAddrFetched) {
    host.FetchClientAddr(view->clientAddr);
    view->clientAddrFetched = true;
  }
  return view->clientAddr;
}

bool ListHasHost(const char* list, const RequestView& view) {
  return list[0] != '\0' && std::strstr(list, view.hostPattern) != nullptr;
}

CheckOutcome ApplyHostLists(const char* onlyList, const char* freeList, RequestView* view) {
  TextBuilder pattern(view->hostPattern, sizeof view->hostPattern);
  pattern.AppendChar('|');
  pattern.Append(view->host);
  pattern.AppendChar('|');
  if (onlyList[0] != '\0' && !ListHasHost(onlyList, *view)) return CheckOutcome::kContinue;
  if (ListHasHost(freeList, *view)) return CheckOutcome::kContinue;
  return CheckOutcome::kPassOn;
}

namespace {

DWORD ToStatus(CheckOutcome outcome) {
  return outcome == CheckOutcome::kFinished ? SF_STATUS_REQ_FINISHED : SF_STATUS_REQ_NEXT_NOTIFICATION;
}

bool InList(const char* list, const char* token) { return list[0] != '\0' && std::strstr(list, token) != nullptr; }

// A check that a request too long to inspect fails, as it would for a bad
// token or a foreign referer: the check's host lists may still leave the
// site out (when its server name is known); otherwise it is refused or only
// logged.
CheckOutcome FailCheck(const FilterConfig& config, AccessLog& log, RequestView* view, const HostRequest& host,
                       const char* onlyList, const char* freeList, Verdict refusal) {
  if (view->hostKnown && ApplyHostLists(onlyList, freeList, view) == CheckOutcome::kContinue)
    return CheckOutcome::kContinue;
  return RefuseOrLog(config, log, view, host, refusal, CheckOutcome::kPassOn);
}

// The checks in their fixed order, for every request of a protected type. A
// request too long to inspect walks the same list: the limiter counts it as
// any other (by its URL without the query), and the signed-URL and referer
// checks fail.
DWORD RunChecks(const FilterConfig& config, AccessLog& log, ThreadTable& table, RequestView* view,
                const HostRequest& host) {
  const Settings& s = config.settings;
  const bool oversized = view->longUrl != nullptr;
  if (s.threadblock && InList(s.threadprotecttype, view->ext)) {
    CheckOutcome outcome = ConnectionLimitCheck(config, log, table, view, host);
    if (outcome != CheckOutcome::kPassOn) return ToStatus(outcome);
  }
  if (view->isSuperProtected) {
    CheckOutcome outcome = oversized ? FailCheck(config, log, view, host, s.superonlyhost, s.superfreehost,
                                                 Verdict::kSuperblock)
                                     : SignedUrlCheck(config, log, view, host);
    if (outcome != CheckOutcome::kPassOn) return ToStatus(outcome);
  }
  if (view->isProtected) {
    return ToStatus(oversized ? FailCheck(config, log, view, host, s.onlyhost, s.freehost, Verdict::kBlock)
                              : RefererCheck(config, log, view, host));
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

void Classify(const Settings& s, RequestView* view) {
  view->isProtected = InList(s.protecttype, view->ext);
  view->isSuperProtected = s.superblock && InList(s.superprotecttype, view->ext);
}

// A request whose URL or server name does not fit its fetch cannot be
// inspected. Rather than wave it through (a long query would then bypass
// every check), find its extension token in a larger fetch and run the
// checks of its type on what is known.
DWORD InspectOversized(const FilterConfig& config, AccessLog& log, ThreadTable& table, RequestView* view,
                       const HostRequest& host) {
  char longUrl[kLongUrlFetchSize + 1];
  if (!host.FetchHeader("url", longUrl, kLongUrlFetchSize)) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  // The view keeps the URL as fetched for the log line.
  char shaped[kLongUrlFetchSize + 1];
  CopyText(shaped, sizeof shaped, longUrl);
  ShapedUrl shape;
  if (!ShapeUrl(shaped, sizeof shaped, &shape)) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  view->ext = shaped + shape.extPos;
  Classify(config.settings, view);
  const Settings& s = config.settings;
  bool limited = s.threadblock && InList(s.threadprotecttype, view->ext);
  if (!view->isSuperProtected && !view->isProtected && !limited) return SF_STATUS_REQ_NEXT_NOTIFICATION;

  view->longUrl = longUrl;
  // The limiter's key: the URL without its query, closed by its bar. A path
  // too long for the view is counted by as much of it as fits.
  size_t keyLength = static_cast<size_t>(shape.cutPos) + 1;
  if (keyLength < sizeof view->url) {
    CopyText(view->url, sizeof view->url, shaped, keyLength);
  } else {
    CopyText(view->url, sizeof view->url, shaped, sizeof view->url - 2);
    AppendText(view->url, sizeof view->url, "|");
  }
  view->shape = shape;
  // The server name may be what did not fit; the log then shows none, and
  // the host lists, which need it, cannot leave the site out.
  view->hostKnown = host.FetchVariable("SERVER_NAME", view->host, kHostFetchSize);
  if (!view->hostKnown) view->host[0] = '\0';
  AsciiLowerInPlace(view->host);
  return RunChecks(config, log, table, view, host);
}

}  // namespace

DWORD InspectRequest(const FilterConfig& config, AccessLog& log, ThreadTable& table, const HostRequest& host) {
  RequestView view;
  ClearView(&view);
  if (!host.FetchHeader("url", view.url, kUrlFetchSize) ||
      !host.FetchVariable("SERVER_NAME", view.host, kHostFetchSize)) {
    view.host[0] = '\0';
    return InspectOversized(config, log, table, &view, host);
  }
  AsciiLowerInPlace(view.host);
  if (!ShapeUrl(view.url, sizeof view.url, &view.shape)) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  view.ext = view.url + view.shape.extPos;
  Classify(config.settings, &view);
  return RunChecks(config, log, table, &view, host);
}

}  // namespace kestrano
