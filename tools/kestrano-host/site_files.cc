#include "site_files.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

#include "base/bounded_text.h"

namespace kestrano::host {
namespace fs = std::filesystem;

namespace {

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

namespace {

void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%' && i + 1 < in.size() && (in[i + 1] == 'u' || in[i + 1] == 'U')) {
      if (i + 5 >= in.size()) return false;
      uint32_t cp = 0;
      for (size_t k = i + 2; k < i + 6; ++k) {
        int digit = HexDigitValue(in[k]);
        if (digit < 0) return false;
        cp = cp * 16 + static_cast<uint32_t>(digit);
      }
      i += 5;
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      if (cp >= 0xFF01 && cp <= 0xFF5E) cp = cp - 0xFF01 + 0x21;
      AppendUtf8(cp, out);
      continue;
    }
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexDigitValue(in[i + 1]);
      int lo = HexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return false;
    out->push_back(c);
  }
  return true;
}

namespace {

bool ShortChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

// The characters of a short name's part: blanks and dots dropped, the rest
// upper-cased, characters the short form cannot hold as "_".
std::string ShortPart(std::string_view part, size_t most) {
  std::string out;
  for (char c : part) {
    if (out.size() == most) break;
    if (c == ' ' || c == '.') continue;
    out.push_back(ShortChar(c) || static_cast<unsigned char>(c) >= 0x80
                      ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                      : '_');
  }
  return out;
}

void SplitExtension(const std::string& name, std::string_view* base, std::string_view* ext) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    *base = name;
    *ext = {};
  } else {
    *base = std::string_view(name).substr(0, dot);
    *ext = std::string_view(name).substr(dot + 1);
  }
}

bool FitsShortForm(const std::string& name) {
  std::string_view base, ext;
  SplitExtension(name, &base, &ext);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  for (char c : base) {
    if (!ShortChar(c)) return false;
  }
  for (char c : ext) {
    if (!ShortChar(c)) return false;
  }
  return true;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string ShortName(const std::string& name, const std::vector<std::string>& sortedNames) {
  if (FitsShortForm(name)) return Upper(name);
  auto stem = [](const std::string& n) {
    std::string_view base, ext;
    SplitExtension(n, &base, &ext);
    return std::make_pair(ShortPart(base, 6), ShortPart(ext, 3));
  };
  auto [prefix, ext] = stem(name);
  // The number counts, in name order, the names that need a generated short
  // name with the same six characters and extension.
  int index = 0;
  for (const std::string& other : sortedNames) {
    if (FitsShortForm(other) || stem(other) != std::make_pair(prefix, ext)) continue;
    ++index;
    if (other == name) break;
  }
  return prefix + "~" + std::to_string(index) + (ext.empty() ? "" : "." + ext);
}

namespace {

// A segment as the file system reads it: a ":stream" suffix ("::$DATA"
// names the file's own data) and trailing dots and blanks do not count.
std::string FileSystemSegment(std::string_view segment) {
  if (segment == "." || segment == "..") return std::string(segment);
  segment = segment.substr(0, segment.find(':'));
  while (!segment.empty() && (segment.back() == '.' || segment.back() == ' ')) segment.remove_suffix(1);
  return std::string(segment);
}

bool LooksShort(const std::string& segment) {
  size_t tilde = segment.find('~');
  return tilde != std::string::npos && tilde + 1 < segment.size() &&
         std::isdigit(static_cast<unsigned char>(segment[tilde + 1]));
}

// The entry of `dir` whose short name is `segment`, if any.
std::optional<std::string> ByShortName(const fs::path& dir, const std::string& segment) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::string wanted = Upper(segment);
  for (const std::string& name : names) {
    if (!FitsShortForm(name) && ShortName(name, names) == wanted) return name;
  }
  return std::nullopt;
}

// The decoded path as the server's file system reads it, below the root:
// segments mapped one by one, short names resolved in the directories they
// name (only inside the root).
std::string FileSystemPath(const fs::path& root, std::string_view decoded) {
  std::string out;
  fs::path dir = root;
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t slash = decoded.find('/', start);
    if (slash == std::string_view::npos) slash = decoded.size();
    std::string segment = FileSystemSegment(decoded.substr(start, slash - start));
    start = slash + 1;
    if (segment.empty()) continue;
    if (segment != "." && segment != ".." && LooksShort(segment)) {
      std::error_code ec;
      fs::path canonicalDir = fs::weakly_canonical(dir, ec);
      if (!ec && Inside(root, canonicalDir) && !fs::exists(canonicalDir / segment, ec)) {
        if (auto name = ByShortName(canonicalDir, segment)) segment = *name;
      }
    }
    dir /= segment;
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

// Whether a separator follows the last name of the decoded path, once the
// segments that name nothing (empty, ".", blanks, a bare ":stream") are
// left out: "/a.jpg/", "/a.jpg/%20", "/a.jpg//." all end in one.
bool SeparatorAfterLastName(std::string_view decoded) {
  bool after = false;
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t slash = decoded.find('/', start);
    bool more = slash != std::string_view::npos;
    if (!more) slash = decoded.size();
    std::string segment = FileSystemSegment(decoded.substr(start, slash - start));
    if (!segment.empty() && segment != ".") after = false;
    if (more) after = true;
    start = slash + 1;
  }
  return after;
}

}  // namespace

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
  std::replace(decoded.begin(), decoded.end(), '\\', '/');
  // Relative below the root, as the file system reads it; the rest is
  // resolved (and confined) by Confine.
  fs::path relative = FileSystemPath(root, decoded);

  fs::path resolved;
  if (!Confine(root, relative, &resolved)) return mapped;
  std::error_code ec;
  fs::file_status status = fs::status(resolved, ec);
  if (ec || !fs::exists(status)) return mapped;
  const bool directory = fs::is_directory(status);
  if (directory) {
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
  // A file's name followed by a separator asks for a folder of that name,
  // which a file is not.
  if (!directory && SeparatorAfterLastName(decoded)) return mapped;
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
