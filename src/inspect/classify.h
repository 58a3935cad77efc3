// Request classification: which checks a request's type brings, from its
// URL as sent, from the form the server maps and from the file the server
// opens. Functions of the settings and the request's texts alone, with no
// host: the check order (check_order.h) fetches the texts and calls these,
// and tests call them with known answers.
#pragma once

#include <cstddef>

#include "config/settings.h"
#include "inspect/request_view.h"

namespace kestrano {

// Normalises `url` in place (the cut, the closing bar, the lower-cased
// extension) and says where it cut it in `shape`. False when the request is
// not one to inspect: an empty URL, a URL ending in '/' without a query, or
// no '.' before the cut. `url` must have room for one byte more than its
// text.
bool ShapeUrl(char* url, size_t capacity, ShapedUrl* shape);

// The server name as the filter compares it, in place: ASCII lower case,
// the brackets of an IPv6 literal and trailing dots dropped, so that
// "Site.Test.", "site.test" and "[::1]"/"::1" are one site each.
void NormaliseServerName(char* name);

// Shapes `url` as ShapeUrl does and points `*ext` at its extension token. A
// URL cut at its query or end but without a dot as sent, or ending in a
// separator, gets an empty token: the server may still decode one
// (/img/a%2Ejpg) or drop the separator (/img/a.jpg/). False when the URL is
// not one to inspect.
bool ShapeForClassify(char* url, size_t capacity, ShapedUrl* shape, const char** ext);

// The checks a type brings.
struct TypeChecks {
  bool isProtected = false;
  bool isSuperProtected = false;
  bool isLimited = false;
  bool any() const { return isProtected || isSuperProtected || isLimited; }
};

// The checks of the extension token `token` (".jpg|"; empty: none).
TypeChecks ChecksOfToken(const Settings& s, const char* token);

// Classifies the view by its extension token as sent and by the token of
// the form the server maps `path` (the first `pathLength` bytes of the URL,
// before the cut) to: where they differ, the checks of both apply, so that
// no spelling puts a file under a weaker list than its own (/a.zip:.bin is a
// .zip and a .bin), and the view is marked disguised. The view's ext is the
// token as sent, or the mapped one when only it is listed.
void Classify(const Settings& s, RequestView* view, const char* path, size_t pathLength);

// The limiter's key of `path` into the view, once the request is one the
// limiter covers (isLimited).
void FindLimitKey(RequestView* view, const char* path, size_t pathLength);

// The file the server opens, as the limiter keys it and with its extension
// token: the physical path without a stream suffix or trailing dots, blanks
// and separators, a short name in its long form where the system has one.
// `known` is false when the path did not fit: its type and key are unknown.
struct PhysicalFile {
  char path[kUrlCapacity];
  size_t length = 0;
  bool known = false;
  char key[kUrlCapacity];
  bool keyKnown = false;
  char token[kUrlCapacity];
};

// Reads the physical path the server maps a URL to into `file`. A short
// name the system cannot lengthen (no such file yet) still names the longer
// type it abbreviates.
void ReadPhysicalFile(const Settings& s, const char* physical, PhysicalFile* file);

}  // namespace kestrano
