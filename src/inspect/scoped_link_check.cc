// The scoped-link step of inspection: a token segment in the path, or the
// token cookie, that opens every file below a folder. It runs before the
// limiter, which still counts the request (by the file it opens), and a
// valid token spares the request the signed-URL and referer checks.
#include <cstring>

#include "inspect/scoped_link_check.h"

#include "base/bounded_text.h"
#include "inspect/classify.h"
#include "inspect/client_lookup.h"
#include "inspect/inspection.h"
#include "inspect/signed_url_check.h"
#include "inspect/url_map.h"
#include "platform/platform.h"

namespace kestrano {
namespace {

// "/kt_" in the path of the view's shaped url (cut at its query): the one
// test every request of a site with tokenkey pays.
bool PathMayCarryToken(const RequestView& view) {
  const char* found = std::strstr(view.url, "/kt_");
  return found != nullptr && found < view.url + view.shape.cutPos;
}

// The limiter counts the file the request opens, whatever token it came
// with: the view is shaped anew from the rewritten URL. A form that does not
// shape leaves the view as it was.
void ReshapeView(RequestView* view, const char* rewritten) {
  char shaped[kUrlCapacity];
  ShapedUrl shape;
  if (!CopyText(shaped, sizeof shaped, rewritten) || !ShapeUrl(shaped, sizeof shaped, &shape)) return;
  std::memcpy(view->url, shaped, sizeof shaped);
  view->shape = shape;
  if (!view->disguised) view->ext = view->url + shape.extPos;
  // And keyed by the whole mapped path of that file.
  if (view->isLimited) {
    view->limitKeyKnown =
        LimiterPathKey(view->url, static_cast<size_t>(shape.cutPos), view->limitKey, sizeof view->limitKey);
  }
}

}  // namespace

ScopedLinkResult FindScopedLink(Inspection& request, char (&rewritten)[kUrlFetchSize], bool* rewrite) {
  const Settings& s = request.settings();
  RequestView* view = &request.view();
  *rewrite = false;
  if (s.tokenkey[0] == '\0') return ScopedLinkResult::kNone;
  const bool pathToken = PathMayCarryToken(*view);
  const bool protectedType = view->isLimited || view->isSuperProtected || view->isProtected;
  const bool cookieOn = s.tokencookie[0] != '\0' && protectedType;
  if (!pathToken && !cookieOn) return ScopedLinkResult::kNone;

  // The token signs the URL as sent, which the shaped view no longer holds.
  const char* sent = request.SentUrl();
  if (sent == nullptr) return ScopedLinkResult::kNone;
  const size_t sentLength = BoundedLength(sent, kUrlFetchSize);

  ScopedLinkInput input;
  char binding[kAddressTextCapacity];
  const bool bindable = ExpiringBinding(s, ClientOf(request), binding);
  input.binding = binding;
  input.key = s.tokenkey;
  input.oldKey = s.tokenkeyold;
  input.preparedKey = &request.config().tokenKeyMac;
  input.preparedOldKey = &request.config().tokenKeyOldMac;
  input.now = platform::CalendarNow();
  input.skew = s.tokenskew;

  // A token in the path decides, whatever cookie comes beside it.
  ScopedTokenParts parts;
  const void* mark = sentLength > 1 ? std::memchr(sent + 1, '?', sentLength - 1) : nullptr;
  const size_t pathLength = mark ? static_cast<size_t>(static_cast<const char*>(mark) - sent) : sentLength;
  if (pathToken && FindScopedToken(sent, pathLength, &parts)) {
    // No binding the client can have: no token of this form is valid for it.
    if (!bindable) return ScopedLinkResult::kInvalid;
    size_t length = 0;
    ScopedLinkResult result = CheckScopedPath(input, sent, sentLength, rewritten, sizeof rewritten, &length);
    if (result == ScopedLinkResult::kValid) {
      *rewrite = true;
      ReshapeView(view, rewritten);
    }
    return result;
  }
  if (!cookieOn || !bindable) return ScopedLinkResult::kNone;
  char cookies[kCookieFetchSize];
  if (!request.host().FetchHeader("Cookie:", cookies, sizeof cookies)) return ScopedLinkResult::kNone;
  // A cookie that does not pass is no token: the request meets its checks
  // as if it had none.
  return CheckScopedCookie(input, cookies, s.tokencookie, sent, pathLength) == ScopedLinkResult::kValid
             ? ScopedLinkResult::kValid
             : ScopedLinkResult::kNone;
}

}  // namespace kestrano
