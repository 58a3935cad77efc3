// The host-list rule every check shares: a check's only-list and free-list
// of sites decide whether it looks at a request of the view's site at all.
#pragma once

#include "config/bar_list.h"
#include "inspect/inspection.h"
#include "inspect/request_view.h"

namespace kestrano {

// True when `list` is not empty and holds the view's hostPattern.
bool ListHasHost(const HostList& list, const RequestView& view);

// The host-list rule of a check: builds hostPattern, then answers Continue
// when the only-list is not empty and lacks the host, or when the free-list
// has it; PassOn otherwise, and always when the server name was too long to
// fetch (hostKnown false). An item #N names the site the server numbers N
// (INSTANCE_ID), whatever name the request gave. Continue marks the view
// leftOut.
CheckOutcome ApplyHostLists(const HostList& onlyList, const HostList& freeList, Inspection& request);

}  // namespace kestrano
