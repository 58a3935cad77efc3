// The referer check: a protected file may be linked from the site's own
// pages and, while refusal is on, from the free sites; every other referring
// page is refused with the block response or, with refusal off, only logged.
#include <cstring>

#include "base/bounded_text.h"
#include "frame/anti_leech_filter.h"
#include "inspect/checks.h"
#include "log/access_log.h"

namespace kestrano {
namespace {

constexpr const char kRefererMissingText[] = "http://Referer(C_NULL)";
constexpr const char kRefererShortText[] = "http://Referer(S_NULL)";
// A fetched value shorter than this cannot hold a scheme and a host.
constexpr size_t kShortestReferer = 8;

// The referer host begins after the "://" of whichever of "http://" and
// "https://" occurs first; nullptr when neither does. Both schemes are
// inspected alike: a page served over TLS hotlinks just as well.
char* FindRefererHost(char* referer) {
  char* http = std::strstr(referer, "http://");
  char* https = std::strstr(referer, "https://");
  if (http != nullptr && (https == nullptr || http < https)) return http + 7;
  if (https != nullptr) return https + 8;
  return nullptr;
}

// Whether the whole host name `host` is a free site. An entry frees exactly
// the host it names; an entry that begins with a dot (.partner.test) frees
// that domain itself and every host below it. No entry frees a host that
// only contains it (evilpartner.test, artner.test).
bool IsFreeSite(const char* freesite, const char* host) {
  size_t hostLength = std::strlen(host);
  const char* p = freesite;
  while (*p != '\0') {
    if (*p == '|') {
      ++p;
      continue;
    }
    const char* end = std::strchr(p, '|');
    size_t entryLength = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (entryLength == hostLength && std::memcmp(p, host, hostLength) == 0) return true;
    if (p[0] == '.') {
      if (entryLength - 1 == hostLength && std::memcmp(p + 1, host, hostLength) == 0) return true;
      if (entryLength < hostLength && std::memcmp(host + hostLength - entryLength, p, entryLength) == 0) return true;
    }
    p += entryLength;
  }
  return false;
}

}  // namespace

// Reads the host lists and the Referer header; writes only the view's
// referer fields. The log line (when canlog is on) fetches its own copies.
CheckOutcome RefererCheck(AntiLeechFilter& filter, RequestView* view, HTTP_FILTER_CONTEXT* context,
                          HTTP_FILTER_PREPROC_HEADERS* headers) {
  const Settings& s = filter.settings;
  CheckOutcome listed = ApplyHostLists(s.onlyhost, s.freehost, view);
  if (listed != CheckOutcome::kPassOn) return listed;

  view->refererMissing = false;
  view->refererDomain = nullptr;
  if (!frame::FetchHeader(headers, context, "Referer:", view->referer, kRefererFetchSize)) {
    CopyText(view->referer, kRefererMissingText);
    view->refererMissing = true;
  }
  if (view->refererMissing && !s.breferer) return CheckOutcome::kContinue;
  if (BoundedLength(view->referer, sizeof view->referer) < kShortestReferer) CopyText(view->referer, kRefererShortText);
  AsciiLowerInPlace(view->referer);

  char* refererHost = FindRefererHost(view->referer);
  if (refererHost == nullptr) return CheckOutcome::kContinue;
  // The host ends at the port's colon or the path's slash.
  refererHost[std::strcspn(refererHost, "/:")] = '\0';
  view->refererDomain = refererHost;

  if (std::strcmp(refererHost, view->host) == 0) return CheckOutcome::kContinue;

  if (s.blocklink) {
    if (IsFreeSite(s.freesite, refererHost)) return CheckOutcome::kContinue;
    if (s.canlog) WriteLogLine(filter, *view, context, headers, Verdict::kBlock, true);
    return SendBlockResponse(context, filter.blockResponse);
  }
  if (s.canlog) WriteLogLine(filter, *view, context, headers, Verdict::kPlain, true);
  return CheckOutcome::kContinue;
}

}  // namespace kestrano
