#include "signer.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "events.h"
#include "inspect/digest.h"
#include "inspect/expiring_token.h"
#include "inspect/request_view.h"
#include "inspect/scoped_link.h"

namespace kestrano::tryout {
namespace {

std::string AsciiLowerCopy(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The URL as the filter cuts it: the path before the first "?" after the
// first character, the query, and the last dot of the path, where the token
// goes. False, with the reason, when there is no place for a token.
struct UrlParts {
  std::string path;
  std::string queryText;
  size_t dot = 0;
  size_t slash = std::string::npos;
};

bool SplitUrl(const std::string& url, UrlParts* parts, std::string* error) {
  size_t query = url.size() > 1 ? url.find('?', 1) : std::string::npos;
  parts->path = url.substr(0, query);
  parts->queryText = query == std::string::npos ? std::string() : url.substr(query);
  parts->dot = parts->path.rfind('.');
  parts->slash = parts->path.rfind('/');
  const size_t dot = parts->dot;
  if (dot == std::string::npos || (parts->slash != std::string::npos && dot < parts->slash) ||
      dot + 1 == parts->path.size()) {
    *error = "\"" + url + "\" has no file extension: the token goes before the extension's dot";
    return false;
  }
  if (dot == 0) {
    *error = "\"" + url + "\" needs at least one character (its leading \"/\") before the token";
    return false;
  }
  return true;
}

// What an expiring link and a scoped link both refuse: a key the filter
// would not try or would cut, an expiry past ten digits, a binding longer
// than any address it reads.
bool CheckTokenInputs(const std::string& key, int64_t expires, const std::string& binding, std::string* error) {
  if (key.empty()) {
    *error = "the token key is empty; the filter never tries an empty key";
    return false;
  }
  if (key.size() >= kKeyCapacity) {
    *error = "the token key has " + std::to_string(key.size()) + " bytes; the filter keeps at most " +
             std::to_string(kKeyCapacity - 1);
    return false;
  }
  if (expires < 0 || expires > 9999999999LL) {
    *error = "the expiry " + std::to_string(expires) + " does not fit ten digits of UTC seconds";
    return false;
  }
  if (binding.size() > kExpiringBindingMax) {
    *error = "the binding \"" + binding + "\" is longer than any address the filter reads";
    return false;
  }
  return true;
}

}  // namespace

bool SignLink(const LinkToSign& request, SignedLink* out, std::string* error) {
  const std::string& url = request.url;
  // The filter stores at most this much of each, so a longer one signs a
  // link that it can never accept.
  if (request.key.size() >= kKeyCapacity) {
    *error = "the key has " + std::to_string(request.key.size()) + " bytes; the filter keeps at most " +
             std::to_string(kKeyCapacity - 1);
    return false;
  }
  if (request.salt.size() >= kKeyCapacity) {
    *error = "the salt has " + std::to_string(request.salt.size()) + " bytes; the filter keeps at most " +
             std::to_string(kKeyCapacity - 1);
    return false;
  }
  // The filter accepts no signed link from a client whose address it
  // cannot read, so a link for no address would never work.
  if (request.addr.empty()) {
    *error = "a link is signed for one client address; the filter refuses every signed link without one";
    return false;
  }
  if (request.addr.size() >= kAddrFetchSize) {
    *error = "the address has " + std::to_string(request.addr.size()) +
             " characters; the filter reads addresses of at most " + std::to_string(kAddrFetchSize - 1);
    return false;
  }

  // The filter cuts the query at the first "?" after the first character,
  // and takes the last dot before the cut as the start of the extension.
  UrlParts parts;
  if (!SplitUrl(url, &parts, error)) return false;
  const std::string& path = parts.path;
  const std::string& queryText = parts.queryText;
  const size_t dot = parts.dot;
  const size_t slash = parts.slash;
  size_t fileStart = slash == std::string::npos ? 0 : slash + 1;
  std::string extension = path.substr(dot);

  char date[32];
  // The year with at least four digits, as the filter writes it.
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", request.date.year, request.date.month, request.date.day);

  out->digestInput = path.substr(fileStart, dot - fileStart) + AsciiLowerCopy(extension) + queryText + request.key +
                     request.addr + request.salt + date;
  char hex[kDigestHexCapacity];
  DigestHex(out->digestInput.data(), out->digestInput.size(), hex);
  out->token = hex;
  out->link = path.substr(0, dot) + out->token + extension + queryText;
  if (out->link.size() >= kUrlFetchSize) {
    *error = "the signed link has " + std::to_string(out->link.size()) + " characters; the filter inspects at most " +
             std::to_string(kUrlFetchSize - 1);
    return false;
  }
  return true;
}

// ------------------------------------------------------------ expiring links

bool ParseUtcDateTime(const std::string& text, platform::CalendarTime* out, std::string* error) {
  platform::LocalTime t;
  if (text.size() != 20 || text[19] != 'Z' || !ReadDateTimeShape(text, &t)) {
    *error = "\"" + text + "\" is not YYYY-MM-DDTHH:MM:SSZ";
    return false;
  }
  if (!IsCalendarTime(t)) {
    *error = "\"" + text + "\" is not a time of the calendar";
    return false;
  }
  // Days since 1970-01-01 of the civil date (the proleptic Gregorian calendar).
  namespace chrono = std::chrono;
  const chrono::sys_days date{chrono::year{t.year} / chrono::month{static_cast<unsigned>(t.month)} /
                              chrono::day{static_cast<unsigned>(t.day)}};
  const int64_t days = date.time_since_epoch().count();
  *out = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  return true;
}

bool SignExpiringLink(const ExpiringLinkToSign& request, SignedExpiringLink* out, std::string* error) {
  if (!CheckTokenInputs(request.key, request.expires, request.binding, error)) return false;
  const std::string& url = request.url;
  UrlParts split;
  if (!SplitUrl(url, &split, error)) return false;
  const std::string& path = split.path;
  const std::string& queryText = split.queryText;
  const size_t dot = split.dot;
  char expires[16];
  std::snprintf(expires, sizeof expires, "%010lld", static_cast<long long>(request.expires));

  out->message = url + "\n" + expires + "\n" + request.binding;
  if (!platform::LoadTokenCrypto()) {
    *error = "this system offers no HMAC-SHA256";
    return false;
  }
  char hex[kExpiringSignatureHexCapacity];
  if (!ExpiringSignatureHex(request.key.data(), request.key.size(), out->message.data(), out->message.size(), hex)) {
    *error = "HMAC-SHA256 failed";
    return false;
  }
  out->signature = hex;
  out->link = path.substr(0, dot) + "_" + expires + "_" + out->signature + path.substr(dot) + queryText;
  if (out->link.size() > kExpiringUrlMax) {
    *error = "the signed link has " + std::to_string(out->link.size()) + " characters; the filter inspects at most " +
             std::to_string(kExpiringUrlMax);
    return false;
  }
  // The filter reads the token where it was put; a URL whose own text makes
  // it read elsewhere would sign a link it never accepts.
  ExpiringTokenParts parts;
  if (!FindExpiringToken(out->link.data(), out->link.size(), &parts) || parts.tokenStart != dot) {
    *error = "\"" + url + "\" cannot carry a token the filter reads back";
    return false;
  }
  return true;
}

// ------------------------------------------------------------ scoped links

std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool SignScope(const ScopeToSign& request, SignedScope* out, std::string* error) {
  const std::string& scope = request.scope;
  if (scope.size() < 3 || scope.front() != '/' || scope.back() != '/' || scope.find('?') != std::string::npos) {
    *error = "the scope \"" + scope + "\" is not a folder path below the root ending in \"/\" (/video/show1/)";
    return false;
  }
  if (!CheckTokenInputs(request.key, request.expires, request.binding, error)) return false;
  char expires[16];
  std::snprintf(expires, sizeof expires, "%010lld", static_cast<long long>(request.expires));
  out->message = "scope\n" + scope + "\n" + expires + "\n" + request.binding;
  if (!platform::LoadTokenCrypto()) {
    *error = "this system offers no HMAC-SHA256";
    return false;
  }
  char hex[kExpiringSignatureHexCapacity];
  if (!ExpiringSignatureHex(request.key.data(), request.key.size(), out->message.data(), out->message.size(), hex)) {
    *error = "HMAC-SHA256 failed";
    return false;
  }
  out->signature = hex;
  out->segment = std::string("kt_") + expires + "_" + out->signature;
  out->link = scope + out->segment + "/";
  out->cookieValue = PercentEncode(scope) + "~" + expires + "~" + out->signature;
  // The filter must read the token back where it was put, and a file of the
  // scope must lie in it once the server maps the path: a scope that climbs
  // out of itself or names the root opens nothing.
  const std::string sample = out->link + "x";
  const std::string file = scope + "x";
  ScopedTokenParts parts;
  if (sample.size() > kScopedPathMax || !FindScopedToken(sample.data(), sample.size(), &parts) ||
      parts.segmentStart != scope.size()) {
    *error = "the scope \"" + scope + "\" cannot carry a token the filter reads back";
    return false;
  }
  if (!PathInScope(scope.data(), scope.size(), file.data(), file.size())) {
    *error = "the scope \"" + scope + "\" names no folder below the root once the server maps it";
    return false;
  }
  return true;
}

}  // namespace kestrano::tryout
