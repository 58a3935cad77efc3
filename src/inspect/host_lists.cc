// The host lists of the checks, matched by whole names between bars.
#include "inspect/host_lists.h"

#include <cstring>

#include "base/bounded_text.h"

namespace kestrano {

bool ListHasHost(const char* list, const RequestView& view) {
  return list[0] != '\0' && std::strstr(list, view.hostPattern) != nullptr;
}

CheckOutcome ApplyHostLists(const char* onlyList, const char* freeList, RequestView* view) {
  // A server name too long to fetch cannot be looked up in the lists, so
  // they cannot leave it out either.
  if (!view->hostKnown) return CheckOutcome::kPassOn;
  TextBuilder pattern(view->hostPattern, sizeof view->hostPattern);
  pattern.AppendChar('|');
  pattern.Append(view->host);
  pattern.AppendChar('|');
  view->leftOut = (onlyList[0] != '\0' && !ListHasHost(onlyList, *view)) || ListHasHost(freeList, *view);
  return view->leftOut ? CheckOutcome::kContinue : CheckOutcome::kPassOn;
}

}  // namespace kestrano
