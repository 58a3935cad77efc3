// How a request target becomes a file of the site root, the way the web
// server maps it before it opens a file: %XX and %uXXXX decoded, "\" read
// as "/", each segment without its trailing dots and spaces and without a
// ":stream" suffix, a "~N" short name resolved among the directory's
// entries, the query dropped; then confinement to the root (no ".." and no
// symbolic link leads out of it) and index.html for a directory. A file's
// name followed by a separator ("/a.jpg/", "/a.jpg%2f", "/a.jpg\\") names a
// folder, which a file is not: not found. Plus the
// few header values a static server derives from a file (type by
// extension, HTTP dates).
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// Decodes %XX escapes and %uXXXX ones (UTF-8; a fullwidth form of U+FF01 to
// U+FF5E becomes its ASCII character, as the server's best-fit conversion
// maps it). False for a broken escape, a lone surrogate or a decoded NUL.
bool PercentDecode(std::string_view in, std::string* out);

// The short name ("PHOTOG~1.JPE") the file system gives `name` among the
// names of its directory, or `name` itself when it fits the short form.
std::string ShortName(const std::string& name, const std::vector<std::string>& sortedNames);

// The Content-Type for a file name, by its extension (any case).
std::string_view ContentTypeFor(const std::filesystem::path& path);

// An HTTP date (IMF-fixdate) of a calendar time, and its reverse; the parse
// is false for anything else.
std::string HttpDate(std::time_t t);
bool ParseHttpDate(std::string_view text, std::time_t* out);

}  // namespace kestrano::host
