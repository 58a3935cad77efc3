// Signed links, made the way the signed-URL check verifies them, for the
// administrator to try a link before the site's pages issue it.
#pragma once

#include <string>

#include "platform/platform.h"

namespace kestrano::tryout {

struct LinkToSign {
  std::string url;   // /dir/name.ext, optionally with ?query
  std::string key;   // the site's superkey, as the option file holds it
  std::string addr;  // the client address the server reports
  std::string salt;  // the signing salt
  platform::LocalTime date;  // year, month and day of the local day of use
};

// The text whose digest is the token: the file name with its lower-cased
// extension and the query, then key, address, salt and date.
struct SignedLink {
  std::string digestInput;
  std::string token;
  std::string link;  // the URL with the token before the extension's dot
};

// False, with the reason in `error`, for a URL without a file extension,
// for an empty address, or for a key, salt, address or link the filter
// could never match.
bool SignLink(const LinkToSign& request, SignedLink* out, std::string* error);

// ------------------------------------------------------------ expiring links

struct ExpiringLinkToSign {
  std::string url;      // /dir/name.ext, optionally with ?query
  std::string key;      // tokenkey, as the option file holds it
  platform::CalendarTime expires = 0;  // UTC seconds
  std::string binding;  // the address, its network text, or empty
};

struct SignedExpiringLink {
  std::string message;    // PATH "\n" EXPIRES "\n" BINDING, as signed
  std::string signature;  // 32 lower-case hexadecimal digits
  std::string link;       // name_EXPIRES_SIG.ext?query
};

// False, with the reason in `error`, for a URL without a file extension, an
// empty or too long key, an expiry outside ten digits, or a link or binding
// the filter could never match. Loads the platform's HMAC when needed.
bool SignExpiringLink(const ExpiringLinkToSign& request, SignedExpiringLink* out, std::string* error);

// ------------------------------------------------------------ scoped links

struct ScopeToSign {
  std::string scope;    // a folder path ending in "/": /video/show1/
  std::string key;      // tokenkey
  platform::CalendarTime expires = 0;  // UTC seconds
  std::string binding;  // as for expiring links
};

struct SignedScope {
  std::string message;        // "scope\n" SCOPE "\n" EXPIRES "\n" BINDING
  std::string signature;      // 32 lower-case hexadecimal digits
  std::string segment;        // kt_EXPIRES_SIG
  std::string link;           // SCOPE kt_EXPIRES_SIG "/": the files' names follow
  std::string cookieValue;    // SCOPE percent-encoded "~" EXPIRES "~" SIG
};

// False, with the reason, for a scope the filter never accepts (not a
// folder path below the root, ending in "/"), or a key, expiry or binding
// as SignExpiringLink refuses them.
bool SignScope(const ScopeToSign& request, SignedScope* out, std::string* error);

// `text` percent-encoded: every byte but A-Z a-z 0-9 - . _ as %XX.
std::string PercentEncode(const std::string& text);

// "YYYY-MM-DDTHH:MM:SSZ" as UTC seconds.
bool ParseUtcDateTime(const std::string& text, platform::CalendarTime* out, std::string* error);

}  // namespace kestrano::tryout
