// Request classification: fetches the URL and the server name, cuts the
// query, finds the extension token, and runs the checks whose type lists
// hold it, in their fixed order.
#include <cstring>

#include "base/bounded_text.h"
#include "inspect/checks.h"
#include "inspect/client_address.h"
#include "inspect/request_view.h"
#include "inspect/url_map.h"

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
  view->isLimited = false;
  view->hostPattern[0] = '\0';
  view->clientAddr[0] = '\0';
  view->clientAddrFetched = false;
  view->clientSettings = nullptr;
  view->disguised = false;
  view->mappedExt[0] = '\0';
  view->referer[0] = '\0';
  view->refererMissing = false;
  view->refererDomain = nullptr;
  view->logReferer = nullptr;
  view->longUrl = nullptr;
  view->hostKnown = true;
  view->leftOut = false;
}

const char* EnsureClientAddr(RequestView* view, const HostRequest& host) {
  if (view->clientAddrFetched) return view->clientAddr;
  view->clientAddrFetched = true;
  const Settings* s = view->clientSettings;
  if (s == nullptr || s->trustedProxies.count == 0) {
    host.FetchClientAddr(view->clientAddr);
    return view->clientAddr;
  }
  char remote[kAddrCapacity];
  host.FetchClientAddr(remote);
  // Anyone can send the header: it is fetched only from a trusted peer.
  platform::IpAddress peer;
  char header[kClientHeaderFetchSize];
  header[0] = '\0';
  if (platform::ParseIpAddress(remote, std::strlen(remote), &peer) && IsTrustedProxy(s->trustedProxies, peer) &&
      !host.FetchHeader(s->clientHeaderFetch, header, kClientHeaderFetchSize)) {
    header[0] = '\0';
  }
  FindClient(remote, header, ClientHeaderKindOf(s->clientheader), s->trustedProxies, view->clientAddr);
  return view->clientAddr;
}

bool ListHasHost(const char* list, const RequestView& view) {
  return list[0] != '\0' && std::strstr(list, view.hostPattern) != nullptr;
}

CheckOutcome ApplyHostLists(const char* onlyList, const char* freeList, RequestView* view) {
  // A server name too long to fetch cannot be looked up in the lists, so
  // they cannot leave it out either.
  if (!view->hostKnown) return CheckOutcome::kPassOn;
  TextBuilder pattern(view->hostPattern, sizeof view->hostPattern);
  pattern.AppendChar('|');
  pattern.Append(view->host);
  pattern.AppendChar('|');
  view->leftOut = (onlyList[0] != '\0' && !ListHasHost(onlyList, *view)) || ListHasHost(freeList, *view);
  return view->leftOut ? CheckOutcome::kContinue : CheckOutcome::kPassOn;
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
  if (ApplyHostLists(onlyList, freeList, view) == CheckOutcome::kContinue) return CheckOutcome::kContinue;
  return RefuseOrLog(config, log, view, host, refusal, CheckOutcome::kPassOn);
}

// The checks in their fixed order, for every request of a protected type. A
// request too long to inspect walks the same list: the limiter counts it as
// any other (by its URL without the query) and the referer check looks at
// its Referer as for any other; its signed-URL check fails, as does every
// check when not even its server name fit. A disguised spelling has no
// valid token: no signer makes such a link.
CheckOutcome DecideChecks(const FilterConfig& config, AccessLog& log, ThreadTable& table, RequestView* view,
                          const HostRequest& host) {
  const Settings& s = config.settings;
  const bool oversized = view->longUrl != nullptr;
  char scopedUrl[kUrlFetchSize];
  bool rewrite = false;
  const ScopedLinkResult scoped =
      oversized ? ScopedLinkResult::kNone : FindScopedLink(config, view, host, scopedUrl, &rewrite);
  if (view->isLimited) {
    CheckOutcome outcome = ConnectionLimitCheck(config, log, table, view, host);
    if (outcome != CheckOutcome::kPassOn) return outcome;
  }
  if (scoped == ScopedLinkResult::kValid) {
    if (rewrite) host.ReplaceHeader("url", scopedUrl);
    return CheckOutcome::kContinue;
  }
  // A path token that does not pass refuses a type under the signed-URL
  // check as a bad expiring link does; for other types it is a folder name.
  const bool scopedRefused = scoped == ScopedLinkResult::kInvalid || scoped == ScopedLinkResult::kExpired;
  if (view->isSuperProtected) {
    CheckOutcome outcome = oversized || view->disguised || scopedRefused
                               ? FailCheck(config, log, view, host, s.superonlyhost, s.superfreehost,
                                           scoped == ScopedLinkResult::kExpired ? Verdict::kExpired
                                                                                : Verdict::kSuperblock)
                               : SignedUrlCheck(config, log, view, host);
    if (outcome != CheckOutcome::kPassOn) return outcome;
  }
  if (view->isProtected) {
    return view->hostKnown ? RefererCheck(config, log, view, host)
                           : FailCheck(config, log, view, host, s.onlyhost, s.freehost, Verdict::kBlock);
  }
  return CheckOutcome::kContinue;
}

// The one place a request is let through or not. A protected file the
// filter lets through carries corp's header, so that a browser refuses to
// show it in another site's page even where no Referer and no Fetch
// Metadata reached the filter; a refusal the filter wrote carries none. A
// site the host lists leave out is not inspected, and a free site's page is
// cross-site by definition: neither gets it. A header the host cannot add
// changes nothing: the request is let through either way.
DWORD RunChecks(const FilterConfig& config, AccessLog& log, ThreadTable& table, RequestView* view,
                const HostRequest& host) {
  CheckOutcome outcome = DecideChecks(config, log, table, view, host);
  const Settings& s = config.settings;
  if (outcome != CheckOutcome::kFinished && s.corpHeader[0] != '\0' && !view->leftOut &&
      (view->isProtected || view->isSuperProtected || view->isLimited) && !RefererIsFreeSite(s, host)) {
    host.AddResponseHeaders(s.corpHeader);
  }
  return ToStatus(outcome);
}

bool InAnyTypeList(const Settings& s, const char* token) {
  if (token[0] == '\0') return false;
  return InList(s.protecttype, token) || (s.superblock && InList(s.superprotecttype, token)) ||
         (s.threadblock && InList(s.threadprotecttype, token));
}

// The extension token of the form the server maps, for a path whose token as
// sent is in no type list: a short name's token stands for the longer type
// it abbreviates. True when that token is in a type list.
bool MappedToken(const Settings& s, const char* path, size_t length, char (&token)[kUrlCapacity]) {
  // Most URLs are spelled as the server maps them: nothing to decode, no
  // backslash, stream, short name or trailing dot or space.
  if (length == 0) return false;
  bool plain = path[length - 1] != '.' && path[length - 1] != ' ';
  for (size_t i = 0; plain && i < length; ++i) {
    char c = path[i];
    plain = c != '%' && c != '\\' && c != ':' && c != '~';
  }
  if (plain) return false;
  char mapped[kUrlCapacity];
  size_t mappedLength = 0;
  if (!MapUrlPath(path, length, mapped, sizeof mapped, &mappedLength)) return false;
  if (!MappedExtensionToken(mapped, mappedLength, token, sizeof token)) return false;
  if (InAnyTypeList(s, token)) return true;
  const char* lists[] = {s.protecttype, s.superblock ? s.superprotecttype : "",
                         s.threadblock ? s.threadprotecttype : ""};
  for (const char* list : lists) {
    if (ShortNameType(mapped, mappedLength, list, token, sizeof token)) return true;
  }
  return false;
}

// Classifies by the extension token as sent; a path whose token is in no
// type list but whose mapped form's is (a disguised spelling of a protected
// file) is classified by the mapped form.
void ClassifyToken(const Settings& s, RequestView* view) {
  const bool any = view->ext[0] != '\0';
  view->isProtected = any && InList(s.protecttype, view->ext);
  view->isSuperProtected = any && s.superblock && InList(s.superprotecttype, view->ext);
  view->isLimited = any && s.threadblock && InList(s.threadprotecttype, view->ext);
}

void Classify(const Settings& s, RequestView* view, const char* path, size_t pathLength) {
  ClassifyToken(s, view);
  if (view->isProtected || view->isSuperProtected || view->isLimited) return;
  // The token as sent is in no list, so one of the mapped form's that is
  // differs from it.
  if (MappedToken(s, path, pathLength, view->mappedExt)) {
    view->ext = view->mappedExt;
    view->disguised = true;
    ClassifyToken(s, view);
  }
}

// Shapes `url` and points `*ext` at its extension token. A URL cut at its
// query or end but without a dot as sent gets an empty token: the server may
// still decode one (/img/a%2Ejpg). False when the URL is not one to inspect.
bool ShapeForClassify(char* url, size_t capacity, ShapedUrl* shape, const char** ext) {
  if (ShapeUrl(url, capacity, shape)) {
    *ext = url + shape->extPos;
    return true;
  }
  if (url[0] == '\0' || url[shape->cutPos] != '|') return false;
  *ext = "";
  return true;
}

// SERVER_NAME into the view, lower-cased, for a request that went past the
// normal fetches; hostKnown says whether it fit.
void FetchServerName(RequestView* view, const HostRequest& host) {
  view->hostKnown = host.FetchVariable("SERVER_NAME", view->host, kHostFetchSize);
  if (!view->hostKnown) view->host[0] = '\0';
  AsciiLowerInPlace(view->host);
}

// A URL too long even for the larger fetch: its type cannot be known, and it
// is no longer waved through for that. It is taken as a protected type whose
// URL cannot be shown, so its Referer decides as for any other request.
DWORD InspectUnreadable(const FilterConfig& config, AccessLog& log, ThreadTable& table, RequestView* view,
                        const HostRequest& host) {
  // No type: the limiter, which counts by the URL, cannot take it.
  view->longUrl = "";
  view->ext = "";
  view->isProtected = true;
  FetchServerName(view, host);
  return RunChecks(config, log, table, view, host);
}

// A request whose URL or server name does not fit its fetch cannot be
// inspected. Rather than wave it through (a long query would then bypass
// every check), find its extension token in a larger fetch and run the
// checks of its type on what is known.
DWORD InspectOversized(const FilterConfig& config, AccessLog& log, ThreadTable& table, RequestView* view,
                       const HostRequest& host) {
  char longUrl[kLongUrlFetchSize + 1];
  if (!host.FetchHeader("url", longUrl, kLongUrlFetchSize)) return InspectUnreadable(config, log, table, view, host);
  // The view keeps the URL as fetched for the log line.
  char shaped[kLongUrlFetchSize + 1];
  CopyText(shaped, sizeof shaped, longUrl);
  ShapedUrl shape;
  if (!ShapeForClassify(shaped, sizeof shaped, &shape, &view->ext)) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  Classify(config.settings, view, shaped, static_cast<size_t>(shape.cutPos));
  if (!view->isSuperProtected && !view->isProtected && !view->isLimited) return SF_STATUS_REQ_NEXT_NOTIFICATION;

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
  FetchServerName(view, host);
  return RunChecks(config, log, table, view, host);
}

}  // namespace

DWORD InspectRequest(const FilterConfig& config, AccessLog& log, ThreadTable& table, const HostRequest& host) {
  RequestView view;
  ClearView(&view);
  view.clientSettings = &config.settings;
  if (!host.FetchHeader("url", view.url, kUrlFetchSize) ||
      !host.FetchVariable("SERVER_NAME", view.host, kHostFetchSize)) {
    view.host[0] = '\0';
    return InspectOversized(config, log, table, &view, host);
  }
  AsciiLowerInPlace(view.host);
  if (!ShapeForClassify(view.url, sizeof view.url, &view.shape, &view.ext)) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  Classify(config.settings, &view, view.url, static_cast<size_t>(view.shape.cutPos));
  // A type in no list may still carry a scoped link, which is rewritten.
  if (view.ext[0] == '\0' && config.settings.tokenkey[0] == '\0') return SF_STATUS_REQ_NEXT_NOTIFICATION;
  return RunChecks(config, log, table, &view, host);
}

}  // namespace kestrano
