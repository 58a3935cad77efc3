// The signed-URL check: a super-protected file is served only through a link
// whose file name carries, right before the extension's dot, the digest of
// the file name (extension and query included), the site key, the client's
// address, the signing salt and the local date. A valid link is rewritten to
// the plain file URL; any other request is refused or, with refusal off,
// logged and handed on.
#include <cstring>

#include "base/bounded_text.h"
#include "inspect/checks.h"
#include "inspect/decisions.h"
#include "inspect/digest.h"
#include "platform/platform.h"

namespace kestrano {
namespace {

constexpr int32_t kTokenLength = 32;
// Years of more than four digits get all of them.
constexpr size_t kDateTextCapacity = 32;

// Writes `value` with at least `width` digits.
void AppendNumber(TextBuilder& out, unsigned value, int width) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < static_cast<int>(sizeof digits));
  while (n < width && n < static_cast<int>(sizeof digits)) digits[n++] = '0';
  while (n > 0) out.AppendChar(digits[--n]);
}

// The local date as the signing pages write it: 2024-05-07.
void FormatDate(const platform::LocalTime& now, char (&out)[kDateTextCapacity]) {
  TextBuilder date(out, sizeof out);
  AppendNumber(date, static_cast<unsigned>(now.year < 0 ? 0 : now.year), 4);
  date.AppendChar('-');
  AppendNumber(date, static_cast<unsigned>(now.month < 0 ? 0 : now.month), 2);
  date.AppendChar('-');
  AppendNumber(date, static_cast<unsigned>(now.day < 0 ? 0 : now.day), 2);
}

// Security-sensitive: the token is compared with the digest in constant
// time. Every byte is looked at whatever the earlier ones were, so the time
// of a refusal tells a forger nothing about how many leading digits were
// right.
bool SameToken(const char* token, const char* digest) {
  unsigned diff = 0;
  for (int32_t i = 0; i < kTokenLength; ++i)
    diff |= static_cast<unsigned char>(token[i]) ^ static_cast<unsigned char>(digest[i]);
  return diff == 0;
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

  char date[kDateTextCapacity];
  FormatDate(now, date);
  TextBuilder rest(url + rewrittenLength, sizeof view->url - rewrittenLength);
  rest.Append(s.superkey, BoundedLength(s.superkey, sizeof s.superkey));
  rest.Append(view->clientAddr, BoundedLength(view->clientAddr, sizeof view->clientAddr));
  rest.Append(s.supersalt, BoundedLength(s.supersalt, sizeof s.supersalt));
  rest.Append(date);
  bool fits = rest.ok();
  char digest[kDigestHexCapacity];
  if (fits) DigestHex(url + fileStart, rewrittenLength - static_cast<size_t>(fileStart) + rest.length(), digest);
  url[rewrittenLength] = '\0';
  return fits && SameToken(token, digest);
}

// Fetches REMOTE_ADDR into the view and rewrites the view's url; the
// referer check and the log, which may run after it, fetch the URL anew.
CheckOutcome SignedUrlCheck(const FilterConfig& config, AccessLog& log, RequestView* view, const HostRequest& host) {
  const Settings& s = config.settings;
  CheckOutcome listed = ApplyHostLists(s.superonlyhost, s.superfreehost, view);
  if (listed != CheckOutcome::kPassOn) return listed;

  EnsureClientAddr(view, host);
  if (DayTokenIsValid(s, view, platform::LocalNow())) {
    host.ReplaceHeader("url", view->url);
    return CheckOutcome::kContinue;
  }
  return RefuseOrLog(config, log, view, host, Verdict::kSuperblock, CheckOutcome::kPassOn);
}

}  // namespace kestrano
