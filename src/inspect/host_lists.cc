// The host lists of the checks, matched by whole names between bars.
#include "inspect/host_lists.h"

#include "base/bounded_text.h"
#include "inspect/thread_table.h"

namespace kestrano {

bool ListHasHost(const HostList& list, const RequestView& view) { return list.HasPattern(view.hostPattern); }

CheckOutcome ApplyHostLists(const HostList& onlyList, const HostList& freeList, Inspection& request) {
  RequestView* view = &request.view();
  // A server name too long to fetch cannot be looked up in the lists, so
  // they cannot leave it out either.
  if (!view->hostKnown) return CheckOutcome::kPassOn;
  TextBuilder pattern(view->hostPattern, sizeof view->hostPattern);
  pattern.AppendChar('|');
  pattern.Append(view->host);
  pattern.AppendChar('|');
  bool only = ListHasHost(onlyList, *view);
  bool free = ListHasHost(freeList, *view);
  // The client's Host header picks the name, never the site: a site that
  // answers every name is named in a list by the server's number for it.
  // Where that number is unknown, an only-list that names sites keeps the
  // request under the check, and a free-list frees nothing by number.
  if (onlyList.NamesSites() || freeList.NamesSites()) {
    const char* number = request.SiteNumber();
    char site[kSlotHostCapacity + 2];
    TextBuilder sitePattern(site, sizeof site);
    sitePattern.Append("|#");
    if (number != nullptr) sitePattern.Append(number);
    sitePattern.AppendChar('|');
    const bool known = number != nullptr && sitePattern.ok();
    if (onlyList.NamesSites()) only = only || !known || onlyList.HasPattern(site);
    if (freeList.NamesSites()) free = free || (known && freeList.HasPattern(site));
  }
  view->leftOut = (!onlyList.empty() && !only) || free;
  return view->leftOut ? CheckOutcome::kContinue : CheckOutcome::kPassOn;
}

}  // namespace kestrano
