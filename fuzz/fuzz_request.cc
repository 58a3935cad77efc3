// The request path on arbitrary requests and settings, through the entry
// point, with a host that plays the web server. The input is text:
//
//   line 1     switches: t threadblock, s threadsuperblock, S superblock,
//              l canlog (with a real day file), r breferer, h blockback,
//              b blocklink, v IIS 6 (shared log), cN threadcount N,
//              C corp same-site, K scoped links (tokenkey "fuzz token key",
//              tokenbind none, tokencookie "kt"),
//              @N the clock N seconds after the start of 7 May 2024
//   then       name=value lines (the lists, superkey, supersalt) up to "--"
//   then       one request per line, fields separated by TAB: url, server
//              name, referer, address, port, seconds the clock moves on
//              first, "h" to hold the request open until the input
//              ends, and the Cookie: header. A field of the single byte 0x01 is one the host cannot
//              supply; a missing field takes a plain default.
//
// Every request gets its end-of-request notification. What must hold:
// the status is continue or finished; finished means exactly one prepared
// response was written, continue means nothing was; the URL is rewritten
// only to the URL less a token that is the digest of what the signing
// pages digest, or less a scoped link's token segment signed for the folder
// before it, whose mapped form the rewritten path stays below; a refusal adds no response header, and a request let
// through adds none but corp's; the end of a request clears its id; and once every request
// has ended, no slot is held.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/bounded_text.h"
#include "config/option_file.h"
#include "config/settings.h"
#include "fake_host.h"
#include "frame/anti_leech_filter.h"
#include "host/host_access.h"
#include "fuzz_support.h"
#include "inspect/digest.h"
#include "inspect/url_map.h"
#include "log/access_log.h"
#include "platform/platform.h"
#include "platform/seam.h"
#include "support/access_log_peer.h"
#include "support/thread_table_peer.h"
#include "test_support.h"

namespace kestrano::fuzz {
namespace {

using testing::AccessLogPeer;
using testing::FakeHost;
using testing::FakeRequest;
using testing::ThreadTablePeer;

constexpr size_t kMaxRequests = 64;
constexpr const char kAbsent[] = "\x01";

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

long ReadNumber(const std::string& s, size_t* i) {
  long n = 0;
  while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9' && n < 100000000) n = n * 10 + (s[(*i)++] - '0');
  return n;
}

constexpr const char kFuzzTokenKey[] = "fuzz token key";

void ApplySwitches(AntiLeechFilter& f, const std::string& line, long* clockOffset) {
  Settings& s = f.config.settings;
  for (size_t i = 0; i < line.size();) {
    char c = line[i++];
    switch (c) {
      case 't': s.threadblock = true; break;
      case 's': s.threadsuperblock = true; break;
      case 'S': s.superblock = true; break;
      case 'l': s.canlog = true; break;
      case 'r': s.breferer = true; break;
      case 'h': s.blockback = true; break;
      case 'b': s.blocklink = true; break;
      case 'K':
        CopyText(s.tokenkey, kFuzzTokenKey);
        CopyText(s.tokenbind, "none");
        s.tokenBinding = TokenBind::kNone;
        CopyText(s.tokencookie, "kt");
        // As startup does once tokenkey is set.
        if (!platform::LoadTokenCrypto()) Broken("no HMAC-SHA256 for scoped links");
        break;
      case 'C':
        CopyText(s.corp, "same-site");
        ResolveSettings(&s);
        break;
      case 'v':
        f.config.iisMajorVersion = 6;
        f.accessLog.SetShared(true);
        break;
      case 'c': {
        long n = ReadNumber(line, &i);
        s.threadcount = static_cast<int32_t>(n < 1 ? 1 : n);
        break;
      }
      case '@': *clockOffset = ReadNumber(line, &i) % (3 * 86400); break;
      default: break;
    }
  }
}

// A list as the option file would store it: normalised, or empty when it
// does not fit.
template <class List>
void SetList(List& list, const std::string& value) {
  constexpr size_t capacity = List::kCapacity;
  list.Clear();
  if (value.size() + 3 > capacity) return;
  std::vector<char> buf(capacity);
  std::memcpy(buf.data(), value.c_str(), value.size() + 1);
  if (NormaliseBarList(buf.data(), capacity)) list.Set(buf.data());
}

void ApplySetting(Settings& s, const std::string& line) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) return;
  std::string name = line.substr(0, eq);
  std::string value = line.substr(eq + 1);
#define KESTRANO_LIST(field) \
  if (name == #field) return SetList(s.field, value);
  KESTRANO_LIST(protecttype)
  KESTRANO_LIST(superprotecttype)
  KESTRANO_LIST(threadprotecttype)
  KESTRANO_LIST(onlyhost)
  KESTRANO_LIST(freehost)
  KESTRANO_LIST(superonlyhost)
  KESTRANO_LIST(superfreehost)
  KESTRANO_LIST(threadonlyhost)
  KESTRANO_LIST(threadfreehost)
  KESTRANO_LIST(freesite)
#undef KESTRANO_LIST
  if (name == "superkey") CopyText(s.superkey, sizeof s.superkey, value.c_str());
  if (name == "supersalt") CopyText(s.supersalt, sizeof s.supersalt, value.c_str());
}

std::optional<std::string> Field(const std::vector<std::string>& f, size_t i, const char* fallback) {
  if (i >= f.size()) return fallback ? std::optional<std::string>(fallback) : std::nullopt;
  if (f[i] == kAbsent) return std::nullopt;
  // The host's values are C strings.
  return f[i].substr(0, f[i].find('\0'));
}

std::string Lower(std::string s) {
  for (char& c : s) c = AsciiLower(c);
  return s;
}

// The value the filter gets for `value` with a fetch of `size` bytes.
std::string Fetched(const std::optional<std::string>& value, size_t size) {
  return value && value->size() + 1 <= size ? *value : std::string();
}

bool Hex32(const std::string& text, size_t at) {
  if (at + 32 > text.size()) return false;
  for (size_t i = at; i < at + 32; ++i)
    if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
  return true;
}

// The mapped form of a path, or nothing when it does not map.
std::optional<std::string> Mapped(const std::string& path) {
  std::vector<char> out(path.size() * 3 + 8);
  size_t n = 0;
  if (!MapUrlPath(path.data(), path.size(), out.data(), out.size(), &n)) return std::nullopt;
  return std::string(out.data(), n);
}

// A scoped link's rewrite: true when `rewritten` is `url` less one segment
// kt_EXPIRES_SIG/ after a "/", signed with the fuzz key for the folder
// before it (bound to nothing), not expired, and the rewritten path maps
// strictly below the folder's mapped form. False when the rewrite is of no
// such segment; a rewrite that is of one but breaks a rule fails the run.
bool CheckScopedRewrite(const FakeRequest& r, const std::string& rewritten) {
  const std::string url = *r.url;
  constexpr size_t kSegment = 3 + 10 + 1 + 32 + 1;
  if (rewritten.size() + kSegment != url.size()) return false;
  size_t p = 0;
  while (p < rewritten.size() && rewritten[p] == url[p]) ++p;
  // The first difference may lie inside the segment; step back to its start.
  while (p > 0 && url.compare(p, 3, "kt_") != 0) --p;
  if (p == 0 || url[p - 1] != '/' || url.compare(p, 3, "kt_") != 0 || !Hex32(url, p + 14) ||
      url[p + kSegment - 1] != '/' || url.compare(p + kSegment, std::string::npos, rewritten, p, std::string::npos) != 0 ||
      rewritten.compare(0, p, url, 0, p) != 0)
    return false;
  const std::string scope = url.substr(0, p);
  const std::string expires = url.substr(p + 3, 10);
  const std::string message = "scope\n" + scope + "\n" + expires + "\n";
  unsigned char mac[platform::kHmacSha256Length];
  Require(platform::HmacSha256(kFuzzTokenKey, std::strlen(kFuzzTokenKey), message.data(), message.size(), mac),
          "no HMAC for a scoped link");
  char hex[33];
  HexDigits(mac, 16, hex);
  hex[32] = '\0';
  Require(url.compare(p + 14, 32, hex) == 0, "a scoped link was rewritten without its folder's signature");
  Require(platform::CalendarNow() - std::stoll(expires) <= 60, "an expired scoped link was rewritten");
  size_t q = rewritten.find('?', 1);
  std::optional<std::string> folder = Mapped(scope);
  std::optional<std::string> file = Mapped(rewritten.substr(0, q));
  Require(folder && file, "a scoped link was rewritten for a path that does not map");
  std::string base = *folder;
  while (!base.empty() && base.back() == '/') base.pop_back();
  Require(!base.empty() && file->size() > base.size() + 1 && file->compare(0, base.size(), base) == 0 &&
              (*file)[base.size()] == '/',
          "a scoped link was rewritten for a file outside its folder");
  return true;
}

// A rewrite must take out exactly the 32 characters before the extension's
// dot, and they must be the digest of the file name (from the rewritten
// URL), the key, the address, the salt and today's date.
void CheckRewrite(const AntiLeechFilter& f, const FakeRequest& r, const std::string& rewritten) {
  const std::string url = *r.url;
  size_t cut = url.find('?', 1);
  if (cut == std::string::npos) cut = url.size();
  size_t dot = url.rfind('.', cut == 0 ? 0 : cut - 1);
  Require(dot != std::string::npos && dot >= 33, "a URL without room for a token was rewritten");
  size_t p = dot - 32;
  std::string token = url.substr(p, 32);
  Require(rewritten.size() + 32 == url.size(), "the rewritten URL is not the URL less 32 characters");
  Require(rewritten.compare(0, p, url, 0, p) == 0, "the rewrite changed the URL before the token");
  Require(Lower(rewritten.substr(p)) == Lower(url.substr(p + 32)), "the rewrite changed the URL after the token");
  size_t slash = url.rfind('/', p);
  size_t fileStart = slash == std::string::npos ? 0 : slash + 1;
  platform::LocalTime now = platform::LocalNow();
  char date[32];
  std::snprintf(date, sizeof date, "%02d-%02d-%02d", now.year, now.month, now.day);
  std::string input = rewritten.substr(fileStart) + f.config.settings.superkey + Fetched(r.remoteAddr, kAddrFetchSize) +
                      f.config.settings.supersalt + date;
  char digest[kDigestHexCapacity];
  DigestHex(input.data(), input.size(), digest);
  Require(token == digest, "a URL was rewritten without a valid token");
}

bool Sent(const FakeHost& host, const BlockResponse& response) {
  return host.writes.size() == 2 && host.writes[0] == response.headerText &&
         host.writes[1] == std::string(reinterpret_cast<const char*>(response.body), response.bodyLength);
}

const std::string& LogDir() {
  static const std::string dir = [] {
    std::string d = ProcessScratchDir() + "/log";
    if (mkdir(d.c_str(), 0700) != 0) Broken("cannot create the log directory");
    return d;
  }();
  return dir;
}

void EmptyLogDir() {
  DIR* d = opendir(LogDir().c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    unlink((LogDir() + "/" + e->d_name).c_str());
  }
  closedir(d);
}

// One filter object for the whole run, made by the first input and reset
// by each later one to the state a new one would have: making its 9 MB
// afresh for every input cost most of the time an input took.
AntiLeechFilter& FilterForThisInput() {
  static AntiLeechFilter* filter = nullptr;
  if (filter == nullptr) filter = testing::MakeTestFilter().release();
  else testing::ResetTestFilter(filter);
  return *filter;
}

}  // namespace
}  // namespace kestrano::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestrano::fuzz::ProcessScratchDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrano;
  using namespace kestrano::fuzz;
  ProcessScratchDir();
  std::vector<std::string> lines = Split(std::string(reinterpret_cast<const char*>(data), size), '\n');

  long clockOffset = 0;
  platform::SetClock(testing::LocalToCalendar(2024, 5, 7, 0, 0, 0), 0);
  AntiLeechFilter& f = FilterForThisInput();
  ApplySwitches(f, lines[0], &clockOffset);
  platform::CalendarTime now = testing::LocalToCalendar(2024, 5, 7, 0, 0, 0) + clockOffset;
  platform::SetClock(now, 0);

  size_t i = 1;
  for (; i < lines.size() && lines[i] != "--"; ++i) ApplySetting(f.config.settings, lines[i]);
  ++i;

  f.accessLog.StartClock(now);
  if (f.config.settings.canlog) {
    if (!f.accessLog.SetDirectory((LogDir() + "/").c_str())) Broken("the log directory does not fit");
    f.accessLog.OpenDayFile(false);
  }

  FakeHost host;
  std::vector<int> held;
  for (size_t n = 0; i < lines.size() && n < kMaxRequests; ++i, ++n) {
    std::vector<std::string> fields = Split(lines[i], '\t');
    FakeRequest r;
    r.url = Field(fields, 0, "/img/a.jpg");
    r.serverName = Field(fields, 1, "site.test");
    r.referer = Field(fields, 2, nullptr);
    r.remoteAddr = Field(fields, 3, "192.0.2.7");
    r.serverPort = Field(fields, 4, "80");
    if (fields.size() > 5) {
      size_t at = 0;
      now += ReadNumber(fields[5], &at);
      platform::SetClock(now, 0);
    }
    const bool hold = fields.size() > 6 && fields[6] == "h";
    if (std::optional<std::string> cookie = Field(fields, 7, nullptr)) r.otherHeaders["Cookie:"] = *cookie;
    const int connection = hold ? static_cast<int>(held.size()) + 1 : 0;

    DWORD status = host.Preproc(r, connection);
    Require(status == SF_STATUS_REQ_NEXT_NOTIFICATION || status == SF_STATUS_REQ_FINISHED,
            "a status other than continue or finished");
    if (status == SF_STATUS_REQ_FINISHED) {
      Require(Sent(host, f.config.blockResponse) || Sent(host, f.config.limitPage), "finished without one prepared response");
      Require(host.setHeaders.empty(), "a refused request had its URL rewritten");
      Require(host.addHeaderCalls.empty(), "a refused request had a response header added");
    } else {
      Require(host.writes.empty(), "continue after writing to the client");
      Require(host.responseHeaders.empty() || host.responseHeaders == f.config.settings.corpHeader,
              "a response header other than corp's once");
      Require(host.setHeaders.size() <= 1, "more than one header set");
      if (!host.setHeaders.empty()) {
        Require(host.setHeaders[0].first == "url", "a header other than url set");
        Require(r.url.has_value(), "a rewrite without a URL");
        if (f.config.settings.tokenkey[0] == '\0' || !CheckScopedRewrite(r, host.setHeaders[0].second))
          CheckRewrite(f, r, host.setHeaders[0].second);
      }
    }
    if (hold) {
      held.push_back(connection);
    } else {
      Require(host.EndOfRequest(connection) == SF_STATUS_REQ_NEXT_NOTIFICATION, "end of request not continue");
      Require(host.FilterContextValue(connection) == 0, "the end of a request left its id");
    }
  }
  for (int connection : held) {
    Require(host.EndOfRequest(connection) == SF_STATUS_REQ_NEXT_NOTIFICATION, "end of request not continue");
    Require(host.FilterContextValue(connection) == 0, "the end of a request left its id");
  }
  for (int32_t id : ThreadTablePeer::RequestIds(f.threadTable)) Require(id == 0, "a slot is held after every request ended");

  const bool logged = f.config.settings.canlog;
  AccessLogPeer::CloseFile(f.accessLog);
  if (logged) EmptyLogDir();
  platform::UseSystemClock();
  return 0;
}
