// The path as the server maps it before it opens a file. The server decodes
// the URL, reads '\' as '/', drops a ":stream" suffix and trailing dots and
// spaces, resolves "." and ".." and collapses doubled separators, dropping
// one at the end; the type of the file it opens is the extension of that
// form. Classification and the limiter look at this form too, so that a
// spelling of a protected file is protected like the file.
#pragma once

#include <cstddef>

#include "config/bar_list.h"

namespace kestrano {

// Maps the first `length` bytes of `path` (a path without its query) into
// `out`: %XX and %uXXXX decoded once (a %u escape of a fullwidth form,
// U+FF01 to U+FF5E, is its ASCII character, as the server's best-fit
// conversion maps it; other %u escapes become their UTF-8 bytes; %00 and
// malformed escapes stay as written), '\' read as '/', and then each
// segment cut at its first ':' and stripped of trailing dots and spaces,
// empty and "." segments dropped and ".." taking the segment before it
// away; a separator left at the end goes too (/a.jpg/ and /a.jpg%2f/%20
// name /a.jpg), unless it is all there is. The case stays as sent. False
// when the result does not fit `capacity` with its NUL; `out` is then empty.
bool MapUrlPath(const char* path, size_t length, char* out, size_t capacity, size_t* outLength);

// The extension token of a mapped path: from the last '.' of its last
// segment, lower-cased and closed by '|' (".jpg|"). False when the last
// segment has no dot or the token does not fit.
bool MappedExtensionToken(const char* mapped, size_t length, char* out, size_t capacity);

// A short (8.3) name such as "PHOTOG~1.JPE" stands for a longer one whose
// extension begins with the three letters shown. When the last segment of
// `mapped` has '~' and digits right before a three-letter extension, and
// `list` holds a longer type that begins with that token (".jpeg" for
// ".jpe"), writes that type's token into `out` and answers true.
bool ShortNameType(const char* mapped, size_t length, const TypeList& list, char* out, size_t capacity);

// The limiter's key of a URL path (without its query): its mapped form with
// every ASCII letter lower-cased, as the file system compares names, and a
// closing bar. False when the whole of it does not fit `capacity`: a part
// of a path is never a key, two paths that share a start would share it.
bool LimiterPathKey(const char* path, size_t length, char* out, size_t capacity);

// A physical path as the server hands it over before it opens the file,
// reduced to the file it opens: the root (a drive, or the separators of a
// rooted or UNC path) kept; in every name after it a ":stream" suffix
// ("::$DATA", ":x.bin") cut off and trailing dots and blanks dropped;
// repeated separators, "." and names left empty dropped, and ".." taking
// the name before it away. Writes that into `out` with '/' between the
// names; false when it does not fit.
bool PhysicalFilePath(const char* physical, char* out, size_t capacity, size_t* outLength);

// The limiter's key of a physical path as PhysicalFilePath gives it: ASCII
// lower case, closed by a bar. False when it does not fit.
bool PhysicalPathKey(const char* file, size_t length, char* out, size_t capacity);

}  // namespace kestrano
