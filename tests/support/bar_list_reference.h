// The lists' rules as scans of their text, the way requests once read them:
// the answers the indexed lists (config/bar_list.h) must give, for the tests
// and the option file's fuzz target to hold them against.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace kestrano::testing {

// A type list holds a token, and a host list a "|host|" pattern, when the
// list is not empty and its text holds it anywhere.
inline bool TextHolds(const char* list, const char* token) {
  return list[0] != '\0' && std::strstr(list, token) != nullptr;
}

// The free sites, entry by entry.
inline bool ScanFreeSite(const char* freesite, const char* host) {
  size_t hostLength = std::strlen(host);
  const char* p = freesite;
  while (*p != '\0') {
    if (*p == '|') {
      ++p;
      continue;
    }
    const char* end = std::strchr(p, '|');
    size_t fullLength = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    size_t entryLength = fullLength > 1 && p[fullLength - 1] == '.' ? fullLength - 1 : fullLength;
    if (entryLength == hostLength && std::memcmp(p, host, hostLength) == 0) return true;
    if (p[0] == '.') {
      if (entryLength - 1 == hostLength && std::memcmp(p + 1, host, hostLength) == 0) return true;
      if (entryLength < hostLength && std::memcmp(host + hostLength - entryLength, p, entryLength) == 0) return true;
    }
    p += fullLength;
  }
  return false;
}

// The first item after a bar that begins with the four bytes of
// `shortType`, is longer and has a bar after it; empty when there is none.
inline std::string ScanLongerType(const char* list, const char* shortType) {
  for (const char* item = std::strstr(list, "|."); item != nullptr; item = std::strstr(item + 1, "|.")) {
    const char* start = item + 1;
    const char* end = std::strchr(start, '|');
    if (end == nullptr) break;
    size_t n = static_cast<size_t>(end - start);
    if (n > 4 && std::memcmp(start, shortType, 4) == 0) return std::string(start, n);
  }
  return "";
}

}  // namespace kestrano::testing
