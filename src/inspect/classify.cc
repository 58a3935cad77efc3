// Request classification: the body of OnPreprocHeaders. Fetches the URL and
// the server name, cuts the query, finds the extension token, and runs the
// checks whose type lists hold it, in their fixed order.
#include <cstring>

#include "base/bounded_text.h"
#include "frame/anti_leech_filter.h"
#include "inspect/checks.h"
#include "inspect/request_view.h"
#include "log/access_log.h"

namespace kestrano {

bool ShapeUrl(char* url, size_t capacity, int32_t* cutPos, char* queryMark, char* queryFirstChar, int32_t* extPos) {
  *queryMark = '\0';
  *queryFirstChar = '\0';
  *cutPos = 1;
  if (url[0] == '\0') return false;
  // Index 0 is never tested: a URL always begins with its own first byte.
  size_t i = 1;
  for (;; ++i) {
    char c = url[i];
    if (c == '?') {
      *cutPos = static_cast<int32_t>(i);
      *queryMark = '?';
      *queryFirstChar = url[i + 1];
      url[i] = '|';
      url[i + 1] = '\0';
      break;
    }
    if (c == '\0') {
      *cutPos = static_cast<int32_t>(i);
      if (url[i - 1] == '/') return false;
      if (i + 1 >= capacity) return false;
      url[i] = '|';
      url[i + 1] = '\0';
      break;
    }
  }
  int32_t dot = -1;
  for (int32_t j = *cutPos; j >= 0; --j) {
    if (url[j] == '.') {
      dot = j;
      break;
    }
  }
  if (dot < 0) return false;
  *extPos = dot;
  for (char* p = url + dot; *p != '\0' && *p != '?'; ++p) *p = AsciiLower(*p);
  return true;
}

void FetchClientAddr(HTTP_FILTER_CONTEXT* context, char (&addr)[kAddrCapacity]) {
  if (!frame::FetchServerVariable(context, "REMOTE_ADDR", addr, kAddrFetchSize)) addr[0] = '\0';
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

// A check that a request too long to inspect fails: the check's host lists
// may still leave the site out (Continue, when the server name is known);
// otherwise it is refused with `refusal` in the log (Finished), or, with
// blocklink off, only logged (PassOn).
CheckOutcome FailCheck(AntiLeechFilter& filter, RequestView* view, HTTP_FILTER_CONTEXT* context,
                       HTTP_FILTER_PREPROC_HEADERS* headers, bool hostKnown, const char* onlyList,
                       const char* freeList, Verdict refusal) {
  const Settings& s = filter.settings;
  if (hostKnown && ApplyHostLists(onlyList, freeList, view) == CheckOutcome::kContinue) return CheckOutcome::kContinue;
  if (s.blocklink) {
    if (s.canlog) WriteLogLine(filter, *view, context, headers, refusal, false);
    return SendBlockResponse(context, filter.blockResponse);
  }
  if (s.canlog) WriteLogLine(filter, *view, context, headers, Verdict::kPlain, false);
  return CheckOutcome::kPassOn;
}

// A request whose URL or server name does not fit its fetch cannot be
// inspected. Rather than wave it through (a long query would then bypass
// every check), find its extension token in a larger fetch and treat a
// protected or super-protected type as failing those checks.
DWORD ClassifyOversized(AntiLeechFilter& filter, RequestView* view, HTTP_FILTER_CONTEXT* context,
                        HTTP_FILTER_PREPROC_HEADERS* headers) {
  char longUrl[kLongUrlFetchSize + 1];
  if (!frame::FetchHeader(headers, context, "url", longUrl, kLongUrlFetchSize)) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  // The view keeps the URL as fetched for the log line.
  char shaped[kLongUrlFetchSize + 1];
  CopyText(shaped, sizeof shaped, longUrl);
  int32_t cutPos;
  int32_t extPos;
  char queryMark;
  char queryFirstChar;
  if (!ShapeUrl(shaped, sizeof shaped, &cutPos, &queryMark, &queryFirstChar, &extPos))
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  const char* token = shaped + extPos;
  const Settings& s = filter.settings;
  bool super = s.superblock && InList(s.superprotecttype, token);
  bool plain = InList(s.protecttype, token);
  if (!super && !plain) return SF_STATUS_REQ_NEXT_NOTIFICATION;

  view->longUrl = longUrl;
  // The server name may be what did not fit; the log then shows none, and
  // the host lists, which need it, cannot exempt the site.
  bool hostKnown = frame::FetchServerVariable(context, "SERVER_NAME", view->host, kHostFetchSize);
  if (!hostKnown) view->host[0] = '\0';
  AsciiLowerInPlace(view->host);
  FetchClientAddr(context, view->clientAddr);

  // The checks in their order, each failing as it would for a bad token or
  // a foreign referer, each after its host lists.
  if (super) {
    CheckOutcome outcome = FailCheck(filter, view, context, headers, hostKnown, s.superonlyhost, s.superfreehost,
                                     Verdict::kSuperblock);
    if (outcome != CheckOutcome::kPassOn) return ToStatus(outcome);
  }
  if (plain) return ToStatus(FailCheck(filter, view, context, headers, hostKnown, s.onlyhost, s.freehost, Verdict::kBlock));
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

}  // namespace

DWORD AntiLeechFilter::OnPreprocHeaders(HTTP_FILTER_CONTEXT* context, HTTP_FILTER_PREPROC_HEADERS* headers) {
  RequestView view;
  view.longUrl = nullptr;
  view.clientAddr[0] = '\0';
  view.host[0] = '\0';
  if (!frame::FetchHeader(headers, context, "url", view.url, kUrlFetchSize) ||
      !frame::FetchServerVariable(context, "SERVER_NAME", view.host, kHostFetchSize)) {
    return ClassifyOversized(*this, &view, context, headers);
  }
  AsciiLowerInPlace(view.host);
  if (!ShapeUrl(view.url, sizeof view.url, &view.cutPos, &view.queryMark, &view.queryFirstChar, &view.extPos))
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  view.ext = view.url + view.extPos;
  view.isProtected = InList(settings.protecttype, view.ext);
  view.isSuperProtected = settings.superblock && InList(settings.superprotecttype, view.ext);

  if (settings.threadblock && InList(settings.threadprotecttype, view.ext)) {
    CheckOutcome outcome = ConnectionLimitCheck(*this, &view, context, headers);
    if (outcome != CheckOutcome::kPassOn) return ToStatus(outcome);
  }
  if (view.isSuperProtected) {
    CheckOutcome outcome = SignedUrlCheck(*this, &view, context, headers);
    if (outcome != CheckOutcome::kPassOn) return ToStatus(outcome);
  }
  if (view.isProtected) return ToStatus(RefererCheck(*this, &view, context, headers));
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

}  // namespace kestrano
