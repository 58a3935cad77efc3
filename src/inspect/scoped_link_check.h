// The scoped-link step of a request's Inspection: a token segment in the
// path, or the token cookie, that opens every file below a folder.
#pragma once

#include "host/host_access.h"
#include "inspect/scoped_link.h"

namespace kestrano {

class Inspection;

// The scoped link of a request, when tokenkey is set: a token segment in the
// path (tried for any type), or else the tokencookie cookie (for protected
// types). kValid from the path: `rewritten` is the URL as sent without the
// token segment, for the host, `*rewrite` is set, and the view is shaped
// from it for the limiter. A path token that does not pass is kInvalid or
// kExpired; a cookie that does not pass counts as none (kNone).
ScopedLinkResult FindScopedLink(Inspection& request, char (&rewritten)[kUrlFetchSize], bool* rewrite);

}  // namespace kestrano
