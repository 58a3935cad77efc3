// The order of the checks, and the one place a request is let through or
// not. Each notification makes the request's Inspection here and hands it to
// the checks its type brings.
#include "inspect/check_order.h"

#include <cstring>

#include "base/bounded_text.h"
#include "inspect/classify.h"
#include "inspect/connection_limiter.h"
#include "inspect/host_lists.h"
#include "inspect/inspection.h"
#include "inspect/referer_check.h"
#include "inspect/refusal.h"
#include "inspect/scoped_link_check.h"
#include "inspect/signed_url_check.h"

namespace kestrano {
namespace {

DWORD ToStatus(CheckOutcome outcome) {
  return outcome == CheckOutcome::kFinished ? SF_STATUS_REQ_FINISHED : SF_STATUS_REQ_NEXT_NOTIFICATION;
}

// A check that a request fails without being looked at, as it would for a
// bad token or a foreign referer: the check's host lists may still leave the
// site out (when its server name is known); otherwise it is refused or only
// logged.
CheckOutcome FailCheck(Inspection& request, const HostList& onlyList, const HostList& freeList, Verdict refusal) {
  if (ApplyHostLists(onlyList, freeList, request) == CheckOutcome::kContinue) return CheckOutcome::kContinue;
  return RefuseOrLog(request, refusal, CheckOutcome::kPassOn);
}

// The checks in their fixed order, for every request of a protected type. A
// request too long for the view walks the same list: the limiter counts it
// by its whole mapped path and the referer check looks at its Referer as for
// any other; its signed-URL check fails, as does every check when not even
// its server name fit. A disguised spelling has no valid token: no signer
// makes such a link.
CheckOutcome DecideChecks(Inspection& request) {
  const Settings& s = request.settings();
  RequestView* view = &request.view();
  const bool oversized = view->longUrl != nullptr;
  char scopedUrl[kUrlFetchSize];
  bool rewrite = false;
  const ScopedLinkResult scoped =
      oversized ? ScopedLinkResult::kNone : FindScopedLink(request, scopedUrl, &rewrite);
  if (view->isLimited) {
    CheckOutcome outcome = ConnectionLimitCheck(request);
    if (outcome != CheckOutcome::kPassOn) return outcome;
  }
  if (scoped == ScopedLinkResult::kValid) {
    if (rewrite) request.host().ReplaceHeader("url", scopedUrl);
    return CheckOutcome::kContinue;
  }
  // A path token that does not pass refuses a type under the signed-URL
  // check as a bad expiring link does; for other types it is a folder name.
  const bool scopedRefused = scoped == ScopedLinkResult::kInvalid || scoped == ScopedLinkResult::kExpired;
  if (view->isSuperProtected) {
    CheckOutcome outcome = oversized || view->disguised || scopedRefused
                               ? FailCheck(request, s.superonlyhost, s.superfreehost,
                                           scoped == ScopedLinkResult::kExpired ? Verdict::kExpired
                                                                                : Verdict::kSuperblock)
                               : SignedUrlCheck(request);
    if (outcome != CheckOutcome::kPassOn) return outcome;
  }
  if (view->isProtected) {
    return view->hostKnown ? RefererCheck(request) : FailCheck(request, s.onlyhost, s.freehost, Verdict::kBlock);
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
DWORD Conclude(Inspection& request, CheckOutcome outcome) {
  const Settings& s = request.settings();
  const RequestView& view = request.view();
  if (outcome != CheckOutcome::kFinished && s.corpHeader[0] != '\0' && !view.leftOut &&
      (view.isProtected || view.isSuperProtected || view.isLimited) && !RefererIsFreeSite(request)) {
    request.host().AddResponseHeaders(s.corpHeader);
  }
  return ToStatus(outcome);
}

DWORD RunChecks(Inspection& request) { return Conclude(request, DecideChecks(request)); }

// A URL too long even for the larger fetch, or one the host did not give:
// its type cannot be known, so it fails the first check that is on and
// covers the site, in the checks' order, with that check's verdict.
DWORD InspectUnreadable(Inspection& request) {
  const Settings& s = request.settings();
  const FilterConfig& config = request.config();
  RequestView* view = &request.view();
  view->longUrl = "";
  view->ext = "";
  request.FetchServerName();
  struct Check {
    bool on;
    const HostList* only;
    const HostList* free;
    Verdict verdict;
    const BlockResponse* response;
  };
  const Check checks[] = {
      {s.threadblock, &s.threadonlyhost, &s.threadfreehost, Verdict::kThreadLimit, &config.limitPage},
      {s.superblock, &s.superonlyhost, &s.superfreehost, Verdict::kSuperblock, &config.blockResponse},
      {!s.protecttype.empty(), &s.onlyhost, &s.freehost, Verdict::kBlock, &config.blockResponse},
  };
  // Let through (blocklink off), it is a protected file like any other.
  view->isProtected = true;
  for (const Check& check : checks) {
    if (!check.on || ApplyHostLists(*check.only, *check.free, request) == CheckOutcome::kContinue) continue;
    return Conclude(request, RefuseOrLogWith(request, check.verdict, *check.response, CheckOutcome::kContinue));
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

// A request whose URL or server name does not fit its fetch. Rather than
// wave it through (a long query would then bypass every check), find its
// extension token in a larger fetch and run the checks of its type on what
// is known.
DWORD InspectOversized(Inspection& request) {
  RequestView* view = &request.view();
  char longUrl[kLongUrlFetchSize + 1];
  // The URL as sent when it fit: the server name is then what did not.
  if (const char* sent = request.SentUrl(); sent != nullptr) {
    CopyText(longUrl, sent);
  } else if (!request.host().FetchHeader("url", longUrl, kLongUrlFetchSize)) {
    return InspectUnreadable(request);
  }
  // The view keeps the URL as fetched for the log line.
  char shaped[kLongUrlFetchSize + 1];
  CopyText(shaped, sizeof shaped, longUrl);
  ShapedUrl shape;
  if (!ShapeForClassify(shaped, sizeof shaped, &shape, &view->ext)) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  Classify(request.settings(), view, shaped, static_cast<size_t>(shape.cutPos));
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
  request.FetchServerName();
  return RunChecks(request);
}

}  // namespace

DWORD InspectRequest(const FilterConfig& config, AccessLog& log, ThreadTable& table, const HostRequest& host) {
  Inspection request(config, log, table, host);
  RequestView& view = request.view();
  const char* sent = request.SentUrl();
  if (sent == nullptr || !request.FetchServerName()) return InspectOversized(request);
  CopyText(view.url, sent);
  if (!ShapeForClassify(view.url, sizeof view.url, &view.shape, &view.ext)) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  Classify(config.settings, &view, view.url, static_cast<size_t>(view.shape.cutPos));
  // A type in no list may still carry a scoped link, which is rewritten.
  if (!view.isProtected && !view.isSuperProtected && !view.isLimited && view.ext[0] == '\0' &&
      config.settings.tokenkey[0] == '\0') {
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  FindLimitKey(&view, view.url, static_cast<size_t>(view.shape.cutPos));
  return RunChecks(request);
}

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

  Inspection request(config, log, table, host);
  RequestView& view = request.view();
  request.FetchServerName();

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
    opened.isProtected = !s.protecttype.empty();
    opened.isSuperProtected = s.superblock;
    opened.isLimited = s.threadblock;
  }
  view.ext = file.token;
  view.longUrl = url;  // the log line's URL is the one mapped
  CopyText(view.limitKey, sizeof view.limitKey, file.key);
  view.limitKeyKnown = file.keyKnown;

  if (decided.isLimited) {
    CheckOutcome outcome = MoveLimitSlot(request, file.key, file.keyKnown);
    if (outcome != CheckOutcome::kPassOn) return ToStatus(outcome);
  } else if (opened.isLimited) {
    CheckOutcome outcome = ConnectionLimitCheck(request);
    if (outcome != CheckOutcome::kPassOn) return ToStatus(outcome);
  }
  if (opened.isSuperProtected && !decided.isSuperProtected) {
    // The URL was signed, if at all, for another type: no token of it names
    // this file.
    CheckOutcome outcome = FailCheck(request, s.superonlyhost, s.superfreehost, Verdict::kSuperblock);
    if (outcome != CheckOutcome::kPassOn) return ToStatus(outcome);
  }
  CheckOutcome outcome = CheckOutcome::kContinue;
  if (opened.isProtected && !decided.isProtected) {
    outcome = view.hostKnown ? RefererCheck(request) : FailCheck(request, s.onlyhost, s.freehost, Verdict::kBlock);
  }
  // A file the headers did not take for protected carries corp's header
  // like one they did, once a check of its own let it through.
  view.isProtected = opened.isProtected && !decided.isProtected;
  view.isSuperProtected = opened.isSuperProtected && !decided.isSuperProtected;
  view.isLimited = opened.isLimited && !decided.isLimited;
  return Conclude(request, outcome);
}

}  // namespace kestrano
