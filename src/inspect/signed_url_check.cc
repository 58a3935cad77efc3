// The signed-URL check: a super-protected file is served only through a link
// whose file name carries, right before the extension's dot, the digest of
// the file name (extension and query included), the site key, the client's
// address, the signing salt and the local date. A valid link is rewritten to
// the plain file URL; any other request is refused or, with refusal off,
// logged and handed on. With tokenkey set, an expiring link (an HMAC of the
// whole URL, an expiry and a binding) passes as well.
#include <chrono>
#include <cstring>

#include "inspect/signed_url_check.h"

#include "base/bounded_text.h"
#include "base/numbers.h"
#include "inspect/client_address.h"
#include "inspect/client_lookup.h"
#include "inspect/digest.h"
#include "inspect/expiring_token.h"
#include "inspect/host_lists.h"
#include "inspect/inspection.h"
#include "inspect/refusal.h"
#include "platform/platform.h"

namespace kestrano {
namespace {

constexpr int32_t kTokenLength = 32;
// Years of more than four digits get all of them.
constexpr size_t kDateTextCapacity = 32;

// The local date as the signing pages write it: 2024-05-07.
void FormatDate(const platform::LocalTime& now, char (&out)[kDateTextCapacity]) {
  TextBuilder date(out, sizeof out);
  AppendDecimal(date, now.year < 0 ? 0 : now.year, 4);
  date.AppendChar('-');
  AppendDecimal(date, now.month < 0 ? 0 : now.month, 2);
  date.AppendChar('-');
  AppendDecimal(date, now.day < 0 ? 0 : now.day, 2);
}

// The local date before `day`'s, by the calendar alone: the day token of
// the previous day is the one a page signed before midnight.
platform::LocalTime PreviousDate(const platform::LocalTime& day) {
  namespace chrono = std::chrono;
  const chrono::year_month_day date{chrono::year{day.year}, chrono::month{static_cast<unsigned>(day.month)},
                                    chrono::day{static_cast<unsigned>(day.day)}};
  const chrono::year_month_day previous{chrono::sys_days{date} - chrono::days{1}};
  platform::LocalTime before = day;
  before.year = static_cast<int>(previous.year());
  before.month = static_cast<int>(static_cast<unsigned>(previous.month()));
  before.day = static_cast<int>(static_cast<unsigned>(previous.day()));
  return before;
}

}  // namespace

// The digest input is built right behind the rewritten URL, in the same
// buffer; on return the buffer holds the rewritten URL alone.
bool DayTokenIsValid(const Settings& s, RequestView* view, const platform::LocalTime& now) {
  // The token needs its 32 characters and the URL's leading byte before it.
  if (view->shape.extPos < kTokenLength + 1) return false;
  // A link is signed for one client; with no address to check it is none.
  if (view->clientAddr[0] == '\0') return false;

  char* url = view->url;
  const int32_t tokenPos = view->shape.extPos - kTokenLength;
  char token[kTokenLength + 1];
  std::memcpy(token, url + tokenPos, kTokenLength);
  token[kTokenLength] = '\0';

  int32_t fileStart = 0;
  for (int32_t i = tokenPos; i >= 0; --i) {
    if (url[i] == '/') {
      fileStart = i + 1;
      break;
    }
  }

  // The URL as fetched, back from the cut: the query in its place, or no
  // closing bar when there was none.
  if (view->shape.queryMark == '?') {
    url[view->shape.cutPos] = '?';
    url[view->shape.cutPos + 1] = view->shape.queryFirstChar;
  } else {
    url[view->shape.cutPos] = '\0';
  }
  size_t tailLength = BoundedLength(url + view->shape.extPos, sizeof view->url - static_cast<size_t>(view->shape.extPos));
  size_t rewrittenLength = static_cast<size_t>(tokenPos) + tailLength;
  std::memmove(url + tokenPos, url + view->shape.extPos, tailLength);
  url[rewrittenLength] = '\0';
  if (rewrittenLength > kMaxRewrittenUrl) return false;

  // With supergrace, the previous day's token too, for that many seconds
  // of the local clock after midnight.
  const int32_t sinceMidnight = now.hour * 3600 + now.minute * 60 + now.second;
  const bool inGrace = s.supergrace > 0 && sinceMidnight >= 0 && sinceMidnight < s.supergrace;
  bool valid = false;
  for (int attempt = 0; attempt < (inGrace ? 2 : 1) && !valid; ++attempt) {
    char date[kDateTextCapacity];
    FormatDate(attempt == 0 ? now : PreviousDate(now), date);
    TextBuilder rest(url + rewrittenLength, sizeof view->url - rewrittenLength);
    rest.Append(s.superkey, BoundedLength(s.superkey, sizeof s.superkey));
    rest.Append(view->clientAddr, BoundedLength(view->clientAddr, sizeof view->clientAddr));
    rest.Append(s.supersalt, BoundedLength(s.supersalt, sizeof s.supersalt));
    rest.Append(date);
    if (!rest.ok()) break;
    char digest[kDigestHexCapacity];
    DigestHex(url + fileStart, rewrittenLength - static_cast<size_t>(fileStart) + rest.length(), digest);
    valid = SameInConstantTime(token, digest, kTokenLength);
  }
  url[rewrittenLength] = '\0';
  return valid;
}

bool ExpiringBinding(const Settings& s, const char* clientAddr, char (&out)[kAddressTextCapacity]) {
  out[0] = '\0';
  switch (s.tokenBinding) {
    case TokenBind::kNone:
      return true;
    case TokenBind::kAddr:
      // A link bound to the client needs one: an empty binding is the
      // unbound links' and must not stand in for an unknown address.
      return clientAddr[0] != '\0' && CopyText(out, clientAddr);
    case TokenBind::kNet:
      return ClientNetworkText(clientAddr, out);
    case TokenBind::kInvalid:
      break;
  }
  return false;
}

SignedLink DecideSignedLink(const Settings& s, RequestView* view, const char* sentUrl, platform::CalendarTime utcNow,
                            const platform::LocalTime& localNow, const platform::HmacSha256Key* preparedKey,
                            const platform::HmacSha256Key* preparedOldKey) {
  const bool expiringOn = s.tokenkey[0] != '\0';
  bool expired = false;
  char binding[kAddressTextCapacity];
  if (expiringOn && sentUrl != nullptr && ExpiringBinding(s, view->clientAddr, binding)) {
    ExpiringTokenInput input;
    input.url = sentUrl;
    input.urlLength = BoundedLength(sentUrl, kExpiringUrlMax + 1);
    input.binding = binding;
    input.key = s.tokenkey;
    input.oldKey = s.tokenkeyold;
    input.preparedKey = preparedKey;
    input.preparedOldKey = preparedOldKey;
    input.now = utcNow;
    input.skew = s.tokenskew;
    char rewritten[kExpiringUrlMax + 1];
    size_t rewrittenLength = 0;
    switch (CheckExpiringToken(input, rewritten, sizeof rewritten, &rewrittenLength)) {
      case ExpiringTokenResult::kValid:
        CopyText(view->url, sizeof view->url, rewritten, rewrittenLength);
        return SignedLink::kValid;
      case ExpiringTokenResult::kExpired:
        expired = true;
        break;
      case ExpiringTokenResult::kNoToken:
      case ExpiringTokenResult::kBadSignature:
        break;
    }
  }
  // Once expiring links are on, a day token needs a site key of its own: one
  // of the empty key and the published default salt opens every file.
  const bool dayTokenOn = !expiringOn || s.superkey[0] != '\0';
  if (dayTokenOn && DayTokenIsValid(s, view, localNow)) return SignedLink::kValid;
  return expired ? SignedLink::kExpired : SignedLink::kInvalid;
}

// Finds the client and rewrites the view's url; the referer check and the
// log, which may run after it, read the URL as sent.
CheckOutcome SignedUrlCheck(Inspection& request) {
  const Settings& s = request.settings();
  RequestView* view = &request.view();
  CheckOutcome listed = ApplyHostLists(s.superonlyhost, s.superfreehost, request);
  if (listed != CheckOutcome::kPassOn) return listed;

  ClientOf(request);
  // The expiring link signs the URL as sent, its extension's case included,
  // which the view no longer holds.
  const char* sentUrl = s.tokenkey[0] != '\0' ? request.SentUrl() : nullptr;
  switch (DecideSignedLink(s, view, sentUrl, platform::CalendarNow(), platform::LocalNow(),
                           &request.config().tokenKeyMac, &request.config().tokenKeyOldMac)) {
    case SignedLink::kValid:
      request.host().ReplaceHeader("url", view->url);
      return CheckOutcome::kContinue;
    case SignedLink::kExpired:
      return RefuseOrLog(request, Verdict::kExpired, CheckOutcome::kPassOn);
    case SignedLink::kInvalid:
      break;
  }
  return RefuseOrLog(request, Verdict::kSuperblock, CheckOutcome::kPassOn);
}

}  // namespace kestrano
