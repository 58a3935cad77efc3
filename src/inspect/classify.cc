// Request classification: fetches the URL and the server name, cuts the
// query, finds the extension token, and runs the checks whose type lists
// hold it, in their fixed order.
#include <cstring>

#include "base/bounded_text.h"
#include "inspect/checks.h"
#include "inspect/client_address.h"
#include "inspect/request_view.h"
#include "inspect/url_map.h"
#include "platform/platform.h"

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
  view->limitKey[0] = '\0';
  view->limitKeyKnown = false;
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
  if (platform::ParseIpAddress(remote, std::strlen(remote), &peer) && IsTrustedProxy(s->trustedProxies, peer)) {
    bool tooLong = false;
    if (!host.FetchHeader(s->clientHeaderFetch, header, kClientHeaderFetchSize, &tooLong)) header[0] = '\0';
    if (tooLong) {
      // Padding must not turn a client into the proxy: its own hops are past
      // what can be read, so it is no one the checks can count or bind.
      view->clientAddr[0] = '\0';
      return view->clientAddr;
    }
  }
  FindClient(remote, header, s->clientHeaderKind, s->trustedProxies, view->clientAddr);
  return view->clientAddr;
}

void NormaliseServerName(char* name) {
  AsciiLowerInPlace(name);
  size_t length = std::strlen(name);
  if (length >= 2 && name[0] == '[' && name[length - 1] == ']') {
    std::memmove(name, name + 1, length - 2);
    length -= 2;
    name[length] = '\0';
  }
  while (length > 0 && name[length - 1] == '.') name[--length] = '\0';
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

// A check that a request fails without being looked at, as it would for a
// bad token or a foreign referer: the check's host lists may still leave the
// site out (when its server name is known); otherwise it is refused or only
// logged.
CheckOutcome FailCheck(const FilterConfig& config, AccessLog& log, RequestView* view, const HostRequest& host,
                       const char* onlyList, const char* freeList, Verdict refusal) {
  if (ApplyHostLists(onlyList, freeList, view) == CheckOutcome::kContinue) return CheckOutcome::kContinue;
  return RefuseOrLog(config, log, view, host, refusal, CheckOutcome::kPassOn);
}

// The checks in their fixed order, for every request of a protected type. A
// request too long for the view walks the same list: the limiter counts it
// by its whole mapped path and the referer check looks at its Referer as for
// any other; its signed-URL check fails, as does every check when not even
// its server name fit. A disguised spelling has no valid token: no signer
// makes such a link.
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
DWORD Conclude(const FilterConfig& config, RequestView* view, const HostRequest& host, CheckOutcome outcome) {
  const Settings& s = config.settings;
  if (outcome != CheckOutcome::kFinished && s.corpHeader[0] != '\0' && !view->leftOut &&
      (view->isProtected || view->isSuperProtected || view->isLimited) && !RefererIsFreeSite(s, host)) {
    host.AddResponseHeaders(s.corpHeader);
  }
  return ToStatus(outcome);
}

DWORD RunChecks(const FilterConfig& config, AccessLog& log, ThreadTable& table, RequestView* view,
                const HostRequest& host) {
  return Conclude(config, view, host, DecideChecks(config, log, table, view, host));
}

bool InAnyTypeList(const Settings& s, const char* token) {
  if (token[0] == '\0') return false;
  return InList(s.protecttype, token) || (s.superblock && InList(s.superprotecttype, token)) ||
         (s.threadblock && InList(s.threadprotecttype, token));
}

// The extension token of the form the server maps: a short name's token
// stands for the longer type it abbreviates. True when that token is in a
// type list.
bool MappedToken(const Settings& s, const char* path, size_t length, char (&token)[kUrlCapacity]) {
  // Most URLs are spelled as the server maps them: nothing to decode, no
  // backslash, stream, short name, doubled or trailing separator, or
  // trailing dot or space.
  if (length == 0) return false;
  char last = path[length - 1];
  bool plain = last != '.' && last != ' ' && last != '/';
  for (size_t i = 0; plain && i < length; ++i) {
    char c = path[i];
    plain = c != '%' && c != '\\' && c != ':' && c != '~' && !(c == '/' && i + 1 < length && path[i + 1] == '/');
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

struct TypeChecks {
  bool isProtected = false;
  bool isSuperProtected = false;
  bool isLimited = false;
  bool any() const { return isProtected || isSuperProtected || isLimited; }
};

TypeChecks ChecksOfToken(const Settings& s, const char* token) {
  TypeChecks c;
  if (token[0] == '\0') return c;
  c.isProtected = InList(s.protecttype, token);
  c.isSuperProtected = s.superblock && InList(s.superprotecttype, token);
  c.isLimited = s.threadblock && InList(s.threadprotecttype, token);
  return c;
}

// Classifies by the extension token as sent and by the mapped form's: where
// they differ, the checks of both apply, so that no spelling puts a file
// under a weaker list than its own (/a.zip:.bin is a .zip and a .bin). The
// view's ext is the token as sent, or the mapped one when only it is listed.
void Classify(const Settings& s, RequestView* view, const char* path, size_t pathLength) {
  TypeChecks sent = ChecksOfToken(s, view->ext);
  TypeChecks both = sent;
  if (MappedToken(s, path, pathLength, view->mappedExt) && std::strcmp(view->mappedExt, view->ext) != 0) {
    TypeChecks mapped = ChecksOfToken(s, view->mappedExt);
    both.isProtected = sent.isProtected || mapped.isProtected;
    both.isSuperProtected = sent.isSuperProtected || mapped.isSuperProtected;
    both.isLimited = sent.isLimited || mapped.isLimited;
    view->disguised = true;
    if (!sent.any()) view->ext = view->mappedExt;
  }
  view->isProtected = both.isProtected;
  view->isSuperProtected = both.isSuperProtected;
  view->isLimited = both.isLimited;
}

// The limiter's key of the path, once the request is one the limiter covers.
void FindLimitKey(RequestView* view, const char* path, size_t pathLength) {
  if (!view->isLimited) return;
  view->limitKeyKnown = LimiterPathKey(path, pathLength, view->limitKey, sizeof view->limitKey);
}

// Shapes `url` and points `*ext` at its extension token. A URL cut at its
// query or end but without a dot as sent, or ending in a separator, gets an
// empty token: the server may still decode one (/img/a%2Ejpg) or drop the
// separator (/img/a.jpg/). False when the URL is not one to inspect.
bool ShapeForClassify(char* url, size_t capacity, ShapedUrl* shape, const char** ext) {
  if (ShapeUrl(url, capacity, shape)) {
    *ext = url + shape->extPos;
    return true;
  }
  if (url[0] == '\0') return false;
  if (url[shape->cutPos] == '\0') {
    // Ended in '/' before the cut: close it as the cut would have.
    if (static_cast<size_t>(shape->cutPos) + 1 >= capacity) return false;
    url[shape->cutPos] = '|';
    url[shape->cutPos + 1] = '\0';
  }
  if (url[shape->cutPos] != '|') return false;
  *ext = "";
  return true;
}

// SERVER_NAME into the view, normalised, for a request that went past the
// normal fetches; hostKnown says whether it fit.
void FetchServerName(RequestView* view, const HostRequest& host) {
  view->hostKnown = host.FetchVariable("SERVER_NAME", view->host, kHostFetchSize);
  if (!view->hostKnown) view->host[0] = '\0';
  NormaliseServerName(view->host);
}

// A URL too long even for the larger fetch, or one the host did not give:
// its type cannot be known, so it fails the first check that is on and
// covers the site, in the checks' order, with that check's verdict.
DWORD InspectUnreadable(const FilterConfig& config, AccessLog& log, RequestView* view, const HostRequest& host) {
  const Settings& s = config.settings;
  view->longUrl = "";
  view->ext = "";
  FetchServerName(view, host);
  struct Check {
    bool on;
    const char* only;
    const char* free;
    Verdict verdict;
    const BlockResponse* response;
  };
  const Check checks[] = {
      {s.threadblock, s.threadonlyhost, s.threadfreehost, Verdict::kThreadLimit, &config.limitPage},
      {s.superblock, s.superonlyhost, s.superfreehost, Verdict::kSuperblock, &config.blockResponse},
      {s.protecttype[0] != '\0', s.onlyhost, s.freehost, Verdict::kBlock, &config.blockResponse},
  };
  // Let through (blocklink off), it is a protected file like any other.
  view->isProtected = true;
  for (const Check& check : checks) {
    if (!check.on || ApplyHostLists(check.only, check.free, view) == CheckOutcome::kContinue) continue;
    return Conclude(config, view, host,
                    RefuseOrLogWith(config, log, view, host, check.verdict, *check.response, CheckOutcome::kContinue));
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

// A request whose URL or server name does not fit its fetch. Rather than
// wave it through (a long query would then bypass every check), find its
// extension token in a larger fetch and run the checks of its type on what
// is known.
DWORD InspectOversized(const FilterConfig& config, AccessLog& log, ThreadTable& table, RequestView* view,
                       const HostRequest& host) {
  char longUrl[kLongUrlFetchSize + 1];
  if (!host.FetchHeader("url", longUrl, kLongUrlFetchSize)) return InspectUnreadable(config, log, view, host);
  // The view keeps the URL as fetched for the log line.
  char shaped[kLongUrlFetchSize + 1];
  CopyText(shaped, sizeof shaped, longUrl);
  ShapedUrl shape;
  if (!ShapeForClassify(shaped, sizeof shaped, &shape, &view->ext)) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  Classify(config.settings, view, shaped, static_cast<size_t>(shape.cutPos));
  if (!view->isSuperProtected && !view->isProtected && !view->isLimited) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  // Resolved from the whole path before anything is cut.
  FindLimitKey(view, shaped, static_cast<size_t>(shape.cutPos));

  view->longUrl = longUrl;
  // What the view keeps of the URL for the other checks and the log: as
  // much of it as fits.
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
  NormaliseServerName(view.host);
  if (!ShapeForClassify(view.url, sizeof view.url, &view.shape, &view.ext)) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  Classify(config.settings, &view, view.url, static_cast<size_t>(view.shape.cutPos));
  // A type in no list may still carry a scoped link, which is rewritten.
  if (!view.isProtected && !view.isSuperProtected && !view.isLimited && view.ext[0] == '\0' &&
      config.settings.tokenkey[0] == '\0') {
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  FindLimitKey(&view, view.url, static_cast<size_t>(view.shape.cutPos));
  return RunChecks(config, log, table, &view, host);
}

namespace {

// The file the server opens, as the limiter keys it and with its extension
// token: the physical path without a stream suffix or trailing dots, blanks
// and separators, a short name in its long form where the system has one.
// `*known` is false when the path did not fit: its type and key are unknown.
struct PhysicalFile {
  char path[kUrlCapacity];
  size_t length = 0;
  bool known = false;
  char key[kUrlCapacity];
  bool keyKnown = false;
  char token[kUrlCapacity];
};

void ReadPhysicalFile(const Settings& s, const char* physical, PhysicalFile* file) {
  file->token[0] = '\0';
  file->known = PhysicalFilePath(physical, file->path, sizeof file->path, &file->length);
  if (!file->known) return;
  char longForm[kUrlCapacity];
  if (platform::LongPathName(file->path, longForm, sizeof longForm)) {
    file->known = PhysicalFilePath(longForm, file->path, sizeof file->path, &file->length);
    if (!file->known) return;
  }
  file->keyKnown = PhysicalPathKey(file->path, file->length, file->key, sizeof file->key);
  if (!MappedExtensionToken(file->path, file->length, file->token, sizeof file->token)) {
    file->token[0] = '\0';
    return;
  }
  if (InAnyTypeList(s, file->token)) return;
  // A short name the system could not lengthen (no such file yet) still
  // names the longer type it abbreviates.
  const char* lists[] = {s.protecttype, s.superblock ? s.superprotecttype : "",
                         s.threadblock ? s.threadprotecttype : ""};
  for (const char* list : lists) {
    if (ShortNameType(file->path, file->length, list, file->token, sizeof file->token)) return;
  }
}

}  // namespace

DWORD InspectUrlMap(const FilterConfig& config, AccessLog& log, ThreadTable& table, const HostRequest& host,
                    const char* physical) {
  const char* url = host.mappedUrl;
  if (url == nullptr || physical == nullptr) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  const Settings& s = config.settings;
  // Only the request's own URL (the rewritten one where the filter rewrote
  // it) is decided again; a server's lookup of a default document or a
  // script's own file is another URL. A server that does not say which URL
  // is the request's has every mapping looked at.
  {
    char own[kLongUrlFetchSize];
    if (host.FetchVariable("URL", own, sizeof own) && std::strcmp(own, url) != 0) {
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    }
  }

  RequestView view;
  ClearView(&view);
  view.clientSettings = &s;
  FetchServerName(&view, host);

  // What the headers decided: the checks of the URL's classification, made
  // again from the same URL.
  TypeChecks decided;
  {
    char shaped[kLongUrlFetchSize + 1];
    ShapedUrl shape;
    if (CopyText(shaped, sizeof shaped, url) && ShapeForClassify(shaped, sizeof shaped, &shape, &view.ext)) {
      Classify(s, &view, shaped, static_cast<size_t>(shape.cutPos));
      decided.isProtected = view.isProtected;
      decided.isSuperProtected = view.isSuperProtected;
      decided.isLimited = view.isLimited;
    }
  }

  PhysicalFile file;
  ReadPhysicalFile(s, physical, &file);
  TypeChecks opened;
  if (file.known) {
    opened = ChecksOfToken(s, file.token);
  } else {
    // A file whose name cannot be read could be any type.
    opened.isProtected = s.protecttype[0] != '\0';
    opened.isSuperProtected = s.superblock;
    opened.isLimited = s.threadblock;
  }
  view.ext = file.token;
  view.longUrl = url;  // the log line's URL is the one mapped
  CopyText(view.limitKey, sizeof view.limitKey, file.key);
  view.limitKeyKnown = file.keyKnown;

  if (decided.isLimited) {
    CheckOutcome outcome = MoveLimitSlot(config, log, table, &view, host, file.key, file.keyKnown);
    if (outcome != CheckOutcome::kPassOn) return ToStatus(outcome);
  } else if (opened.isLimited) {
    CheckOutcome outcome = ConnectionLimitCheck(config, log, table, &view, host);
    if (outcome != CheckOutcome::kPassOn) return ToStatus(outcome);
  }
  if (opened.isSuperProtected && !decided.isSuperProtected) {
    // The URL was signed, if at all, for another type: no token of it names
    // this file.
    CheckOutcome outcome =
        FailCheck(config, log, &view, host, s.superonlyhost, s.superfreehost, Verdict::kSuperblock);
    if (outcome != CheckOutcome::kPassOn) return ToStatus(outcome);
  }
  CheckOutcome outcome = CheckOutcome::kContinue;
  if (opened.isProtected && !decided.isProtected) {
    outcome = view.hostKnown ? RefererCheck(config, log, &view, host)
                             : FailCheck(config, log, &view, host, s.onlyhost, s.freehost, Verdict::kBlock);
  }
  // A file the headers did not take for protected carries corp's header
  // like one they did, once a check of its own let it through.
  view.isProtected = opened.isProtected && !decided.isProtected;
  view.isSuperProtected = opened.isSuperProtected && !decided.isSuperProtected;
  view.isLimited = opened.isLimited && !decided.isLimited;
  return Conclude(config, &view, host, outcome);
}

}  // namespace kestrano
