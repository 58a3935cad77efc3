// The referer check: a protected file may be linked from the site's own
// pages and, while refusal is on, from the free sites; every other referring
// page is refused with the block response or, with refusal off, only logged.
#include <cstring>

#include "base/bounded_text.h"
#include "inspect/checks.h"
#include "inspect/decisions.h"

namespace kestrano {
namespace {

constexpr const char kRefererMissingText[] = "http://Referer(C_NULL)";
constexpr const char kRefererShortText[] = "http://Referer(S_NULL)";
// A fetched value shorter than this cannot hold a scheme and a host.
constexpr size_t kShortestReferer = 8;

}  // namespace

// Both schemes are inspected alike: a page served over TLS hotlinks just as
// well.
char* CutRefererHost(char* referer) {
  char* http = std::strstr(referer, "http://");
  char* https = std::strstr(referer, "https://");
  char* host = nullptr;
  if (http != nullptr && (https == nullptr || http < https)) host = http + 7;
  else if (https != nullptr) host = https + 8;
  if (host != nullptr) host[std::strcspn(host, "/:")] = '\0';
  return host;
}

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

// Reads the host lists and the Referer header; writes only the view's
// referer fields. The log line (when canlog is on) fetches its own copies.
CheckOutcome RefererCheck(const FilterConfig& config, AccessLog& log, RequestView* view, const HostRequest& host) {
  const Settings& s = config.settings;
  CheckOutcome listed = ApplyHostLists(s.onlyhost, s.freehost, view);
  if (listed != CheckOutcome::kPassOn) return listed;

  view->refererMissing = false;
  view->refererDomain = nullptr;
  if (!host.FetchHeader("Referer:", view->referer, kRefererFetchSize)) {
    CopyText(view->referer, kRefererMissingText);
    view->refererMissing = true;
  }
  if (view->refererMissing && !s.breferer) return CheckOutcome::kContinue;
  if (BoundedLength(view->referer, sizeof view->referer) < kShortestReferer) CopyText(view->referer, kRefererShortText);
  AsciiLowerInPlace(view->referer);

  char* refererHost = CutRefererHost(view->referer);
  if (refererHost == nullptr) return CheckOutcome::kContinue;
  view->refererDomain = refererHost;

  if (std::strcmp(refererHost, view->host) == 0) return CheckOutcome::kContinue;
  // Free sites are let through only while refusal is on; with it off their
  // links are logged like any other site's.
  if (s.blocklink && IsFreeSite(s.freesite, refererHost)) return CheckOutcome::kContinue;
  return RefuseOrLog(config, log, view, host, Verdict::kBlock, CheckOutcome::kContinue);
}

}  // namespace kestrano
