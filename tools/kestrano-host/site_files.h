// How a request target becomes a file of the site root: percent-decoding,
// the query dropped, confinement to the root (no ".." and no symbolic link
// leads out of it), index.html for a directory; plus the few header values a
// static server derives from a file (type by extension, HTTP dates).
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrano::host {

struct MappedTarget {
  enum Kind {
    kFile,        // `path` is a regular file inside the root, symbolic links resolved
    kRedirect,    // a directory named without its closing slash; `location` adds it
    kNotFound,    // missing, not a regular file, or outside the root
    kBadRequest,  // not an origin-form path, a broken escape, or a NUL
  };
  Kind kind = kNotFound;
  std::filesystem::path path;
  std::string location;
};

// `root` must already be canonical (see CanonicalRoot). The target is the
// request target as sent, origin form ("/a/b?q") or absolute form.
MappedTarget MapTarget(const std::filesystem::path& root, std::string_view target);

// The canonical form of a site root; false when it is not a directory.
bool CanonicalRoot(const std::string& dir, std::filesystem::path* out);

// Decodes %XX escapes. False for a broken escape or a decoded NUL.
bool PercentDecode(std::string_view in, std::string* out);

// The Content-Type for a file name, by its extension (any case).
std::string_view ContentTypeFor(const std::filesystem::path& path);

// An HTTP date (IMF-fixdate) of a calendar time, and its reverse; the parse
// is false for anything else.
std::string HttpDate(std::time_t t);
bool ParseHttpDate(std::string_view text, std::time_t* out);

}  // namespace kestrano::host
