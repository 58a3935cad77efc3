#include "site_files.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace kestrano::host {
namespace fs = std::filesystem;

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when `candidate` (canonical) is the root or lies below it. Compared by
// path elements, so a sibling named like the root plus a suffix is outside.
bool Inside(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

// Resolves `relative` below `root` and checks that it stays there once
// every ".." and every symbolic link of the existing part is resolved.
bool Confine(const fs::path& root, const fs::path& relative, fs::path* out) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(root / relative, ec);
  if (ec) return false;
  if (!Inside(root, resolved)) return false;
  *out = resolved;
  return true;
}

}  // namespace

bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return false;
    out->push_back(c);
  }
  return true;
}

bool CanonicalRoot(const std::string& dir, fs::path* out) {
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  if (ec || !fs::is_directory(canonical, ec)) return false;
  *out = canonical;
  return true;
}

MappedTarget MapTarget(const fs::path& root, std::string_view target) {
  MappedTarget mapped;
  // Absolute form (as a proxy would send it): the path starts after the
  // authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && strncasecmp(target.data(), scheme.data(), scheme.size()) == 0) {
      size_t slash = target.find('/', scheme.size());
      size_t query = target.find('?', scheme.size());
      if (slash == std::string_view::npos || (query != std::string_view::npos && query < slash)) {
        target = "/";
      } else {
        target.remove_prefix(slash);
      }
      break;
    }
  }
  if (target.empty() || target.front() != '/') {
    mapped.kind = MappedTarget::kBadRequest;
    return mapped;
  }
  size_t queryAt = target.find('?');
  std::string_view rawPath = target.substr(0, queryAt);
  std::string_view query = queryAt == std::string_view::npos ? std::string_view() : target.substr(queryAt);

  std::string decoded;
  if (!PercentDecode(rawPath, &decoded)) {
    mapped.kind = MappedTarget::kBadRequest;
    return mapped;
  }
  // Relative below the root: leading slashes go, the rest is resolved (and
  // confined) by Confine.
  size_t first = decoded.find_first_not_of('/');
  fs::path relative = first == std::string::npos ? fs::path() : fs::path(decoded.substr(first));

  fs::path resolved;
  if (!Confine(root, relative, &resolved)) return mapped;
  std::error_code ec;
  fs::file_status status = fs::status(resolved, ec);
  if (ec || !fs::exists(status)) return mapped;
  if (fs::is_directory(status)) {
    if (decoded.back() != '/') {
      mapped.kind = MappedTarget::kRedirect;
      mapped.location = std::string(rawPath) + "/" + std::string(query);
      return mapped;
    }
    // index.html may itself be a link, so it is confined on its own.
    if (!Confine(root, relative / "index.html", &resolved)) return mapped;
    status = fs::status(resolved, ec);
  }
  if (ec || !fs::is_regular_file(status)) return mapped;
  mapped.kind = MappedTarget::kFile;
  mapped.path = resolved;
  return mapped;
}

std::string_view ContentTypeFor(const fs::path& path) {
  struct Entry {
    const char* ext;
    const char* type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},
      {".gif", "image/gif"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".bmp", "image/bmp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".mp4", "video/mp4"},
      {".mp3", "audio/mpeg"},
  };
  std::string ext = path.extension().string();
  for (const Entry& e : kTypes) {
    if (strcasecmp(ext.c_str(), e.ext) == 0) return e.type;
  }
  return "application/octet-stream";
}

namespace {
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

bool ParseHttpDate(std::string_view text, std::time_t* out) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters, fixed positions.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return false;
  std::string s(text);
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char month[4] = {};
  if (std::sscanf(s.c_str() + 5, "%2d %3c %4d %2d:%2d:%2d", &day, month, &year, &hour, &minute, &second) != 6) {
    return false;
  }
  int m = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::strcmp(month, kMonths[i]) == 0) m = i;
  }
  if (m < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  std::tm tm{};
  tm.tm_mday = day;
  tm.tm_mon = m;
  tm.tm_year = year - 1900;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  *out = timegm(&tm);
  return true;
}

}  // namespace kestrano::host
