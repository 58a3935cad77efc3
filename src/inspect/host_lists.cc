// The host lists of the checks, matched by whole names between bars.
#include "inspect/host_lists.h"

#include "base/bounded_text.h"

namespace kestrano {

bool ListHasHost(const HostList& list, const RequestView& view) { return list.HasPattern(view.hostPattern); }

CheckOutcome ApplyHostLists(const HostList& onlyList, const HostList& freeList, RequestView* view) {
  // A server name too long to fetch cannot be looked up in the lists, so
  // they cannot leave it out either.
  if (!view->hostKnown) return CheckOutcome::kPassOn;
  TextBuilder pattern(view->hostPattern, sizeof view->hostPattern);
  pattern.AppendChar('|');
  pattern.Append(view->host);
  pattern.AppendChar('|');
  view->leftOut = (!onlyList.empty() && !ListHasHost(onlyList, *view)) || ListHasHost(freeList, *view);
  return view->leftOut ? CheckOutcome::kContinue : CheckOutcome::kPassOn;
}

}  // namespace kestrano
