#include "signer.h"

#include <cstdio>

#include "config/settings.h"
#include "inspect/digest.h"
#include "inspect/request_view.h"

namespace kestrano::tryout {
namespace {

std::string AsciiLowerCopy(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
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
  size_t query = url.size() > 1 ? url.find('?', 1) : std::string::npos;
  std::string path = url.substr(0, query);
  std::string queryText = query == std::string::npos ? std::string() : url.substr(query);
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size()) {
    *error = "\"" + url + "\" has no file extension: the token goes before the extension's dot";
    return false;
  }
  if (dot == 0) {
    *error = "\"" + url + "\" needs at least one character (its leading \"/\") before the token";
    return false;
  }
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

}  // namespace kestrano::tryout
