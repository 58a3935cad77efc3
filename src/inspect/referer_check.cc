// The referer check: a protected file may be linked from the site's own
// pages and, while refusal is on, from the free sites; every other referring
// page is refused with the block response or, with refusal off, only logged.
#include <cstring>

#include "inspect/referer_check.h"

#include "base/bounded_text.h"
#include "inspect/host_lists.h"
#include "inspect/inspection.h"
#include "inspect/refusal.h"
#include "log/log_format.h"

namespace kestrano {
namespace {

constexpr const char kRefererMissingText[] = "http://Referer(C_NULL)";
constexpr const char kRefererShortText[] = "http://Referer(S_NULL)";
// A fetched value shorter than this cannot hold a scheme and a host.
constexpr size_t kShortestReferer = 8;

// Sec-Fetch-Site, which a browser sends and a page cannot set: its four
// values are short, so a longer one does not fit the fetch and counts as
// none.
constexpr uint32_t kFetchSiteFetchSize = 32;

enum class FetchSite { kUnknown, kCrossSite, kOwn };

// Asked only for a request without a Referer, once: the one step that
// reads it.
FetchSite ReadFetchSite(const HostRequest& host) {
  char value[kFetchSiteFetchSize];
  if (!host.FetchHeader("Sec-Fetch-Site:", value, kFetchSiteFetchSize)) return FetchSite::kUnknown;
  AsciiLowerInPlace(value);
  if (std::strcmp(value, "cross-site") == 0) return FetchSite::kCrossSite;
  // A page of this site, of a sibling under the same site, or the visitor
  // typing the address or following a bookmark.
  if (std::strcmp(value, "same-origin") == 0 || std::strcmp(value, "same-site") == 0 ||
      std::strcmp(value, "none") == 0)
    return FetchSite::kOwn;
  return FetchSite::kUnknown;
}

// The Referer as sent into `out`, lower-cased on the way, as the host and
// free-site rules compare it; the length copied. One pass: the request path
// pays for no second scan of a text it already copies.
size_t CopyLowered(char (&out)[kRefererCapacity], const char* sent) {
  size_t n = 0;
  for (; n + 1 < sizeof out && sent[n] != '\0'; ++n) out[n] = AsciiLower(sent[n]);
  out[n] = '\0';
  return n;
}

}  // namespace

// Both schemes are inspected alike: a page served over TLS hotlinks just as
// well. The host is read as a browser reads a URL's: a user name and
// password before an '@' are not the host (http://site.test:pw@evil.test/
// names evil.test), a bracketed IPv6 literal keeps its colons, and a
// trailing dot names the same host.
char* CutRefererHost(char* referer) {
  char* http = std::strstr(referer, "http://");
  char* https = std::strstr(referer, "https://");
  char* host = nullptr;
  if (http != nullptr && (https == nullptr || http < https)) host = http + 7;
  else if (https != nullptr) host = https + 8;
  if (host == nullptr) return nullptr;
  host[std::strcspn(host, "/?#")] = '\0';
  char* at = std::strrchr(host, '@');
  if (at != nullptr) host = at + 1;
  if (host[0] == '[') {
    ++host;
    char* close = std::strchr(host, ']');
    if (close != nullptr) *close = '\0';
  } else {
    host[std::strcspn(host, ":")] = '\0';
  }
  size_t n = std::strlen(host);
  if (n > 0 && host[n - 1] == '.') host[n - 1] = '\0';
  return host;
}

bool SameHost(const char* refererHost, const char* serverName) {
  size_t n = std::strlen(serverName);
  if (n >= 2 && serverName[0] == '[' && serverName[n - 1] == ']') {
    ++serverName;
    n -= 2;
  }
  if (n > 0 && serverName[n - 1] == '.') --n;
  return std::strlen(refererHost) == n && std::memcmp(refererHost, serverName, n) == 0;
}

bool RefererIsFreeSite(Inspection& request) {
  const Settings& s = request.settings();
  if (s.freesite.empty()) return false;
  const char* sent = request.Referer();
  if (sent == nullptr) return false;
  char referer[kRefererCapacity];
  if (CopyLowered(referer, sent) < kShortestReferer) return false;
  const char* refererHost = CutRefererHost(referer);
  return refererHost != nullptr && s.freesite.Admits(refererHost);
}

// Reads the host lists and the Referer; writes only the view's referer
// fields, on a copy of the Referer as sent, which the log line still shows.
CheckOutcome RefererCheck(Inspection& request) {
  const Settings& s = request.settings();
  RequestView* view = &request.view();
  CheckOutcome listed = ApplyHostLists(s.onlyhost, s.freehost, request);
  if (listed != CheckOutcome::kPassOn) return listed;

  view->refererMissing = false;
  view->refererDomain = nullptr;
  size_t length = 0;
  if (const char* sent = request.Referer(); sent != nullptr) {
    length = CopyLowered(view->referer, sent);
  } else {
    CopyText(view->referer, kRefererMissingText);
    view->refererMissing = true;
  }
  if (view->refererMissing && s.fetchmetadata) {
    switch (ReadFetchSite(request.host())) {
      case FetchSite::kCrossSite:
        // A page of another site asked for the file and withheld its
        // address: a hotlink, whatever breferer and the free sites say of
        // requests without a Referer.
        view->logReferer = kRefererCrossSite;
        return RefuseOrLog(request, Verdict::kBlock, CheckOutcome::kContinue);
      case FetchSite::kOwn:
        return CheckOutcome::kContinue;
      case FetchSite::kUnknown:
        break;
    }
  }
  if (view->refererMissing && !s.breferer) return CheckOutcome::kContinue;
  // The texts that stand for a missing or a short Referer are compared
  // lower-cased too, as one sent is.
  if (view->refererMissing || length < kShortestReferer) {
    if (!view->refererMissing) CopyText(view->referer, kRefererShortText);
    AsciiLowerInPlace(view->referer);
  }

  char* refererHost = CutRefererHost(view->referer);
  if (refererHost == nullptr) return CheckOutcome::kContinue;
  view->refererDomain = refererHost;

  if (SameHost(refererHost, view->host)) return CheckOutcome::kContinue;
  // Free sites are let through only while refusal is on; with it off their
  // links are logged like any other site's.
  if (s.blocklink && s.freesite.Admits(refererHost)) return CheckOutcome::kContinue;
  return RefuseOrLog(request, Verdict::kBlock, CheckOutcome::kContinue);
}

}  // namespace kestrano
