// The referer check: a protected file may be linked from the site's own
// pages and, while refusal is on, from the free sites. Its decision cores
// (the referer's host, the same-site and free-site rules) take texts alone;
// the check itself is a step of the request's Inspection.
#pragma once

#include "inspect/request_view.h"

namespace kestrano {

class Inspection;

// The host of a lower-cased referer, cut in place: it begins after the "://"
// of whichever of "http://" and "https://" occurs first (and after a user
// name and password ending in '@'), and ends at the port's colon or where the
// path, query or fragment begins; an IPv6 literal loses its brackets, and a
// trailing dot is dropped. nullptr when neither scheme occurs.
char* CutRefererHost(char* referer);

// Whether a referer host cut as above names the server: the brackets of an
// IPv6 literal and a trailing dot of the server name do not count.
bool SameHost(const char* refererHost, const char* serverName);

// Whether the request's Referer, as sent, names a free site (freesite, see
// FreeSiteList::Admits): a
// Referer that cannot be fetched, or is too short to name a host, names
// none, so the entry that frees requests without one does not count here.
bool RefererIsFreeSite(Inspection& request);

// Lets the site's own pages and free sites through; refuses or logs others.
// Never answers PassOn.
CheckOutcome RefererCheck(Inspection& request);

}  // namespace kestrano
