// What the host hands over bounds every buffer that keeps a part of it: the
// request view, the log's record and the store's key input. These are the
// one place that says so, where all three and the fetch sizes are in sight;
// a fetch size made larger fails the build here rather than cutting a text
// somewhere downstream.
#include "host/host_access.h"
#include "inspect/client_address.h"
#include "inspect/request_view.h"
#include "inspect/shared_limit.h"
#include "inspect/thread_table.h"
#include "log/access_log.h"

namespace kestrano {

// The view: the URL and its closing bar, the server name, the Referer.
static_assert(kUrlCapacity >= kUrlFetchSize + 1, "the view's url holds a fetched URL and its closing bar");
static_assert(kViewHostCapacity >= kHostFetchSize, "the view holds a fetched server name");
static_assert(kHostPatternCapacity >= kHostFetchSize + 2, "the host pattern holds a fetched server name in bars");
static_assert(kRefererCapacity >= kRefererFetchSize, "the view holds a fetched Referer");
static_assert(kAddressTextCapacity >= kAddrFetchSize, "an address holds what REMOTE_ADDR fetches");

// The log's record takes each fetched text whole.
static_assert(kLogAddrLongest + 1 >= kAddrFetchSize, "the log shows a whole fetched address");
static_assert(kLogHostLongest + 1 >= kHostFetchSize, "the log shows a whole fetched server name");
static_assert(kLogPortLongest + 1 >= kPortFetchSize, "the log shows a whole fetched port");
static_assert(kLogUrlLongest + 1 >= kUrlFetchSize, "the log shows a whole fetched URL");
static_assert(kLogRefererLongest + 1 >= kRefererFetchSize, "the log shows a whole fetched Referer");

// The limiter's slot and the store's key input take the view's texts.
static_assert(kSlotUrlCapacity >= kUrlCapacity, "a slot holds the view's URL key");
static_assert(kSlotHostCapacity >= kViewHostCapacity, "a slot holds the view's server name");
static_assert(kStoreKeyInputCapacity >= kViewHostCapacity + kAddressTextCapacity + kUrlCapacity + 2,
              "the store's key input holds the server name, the client key and the URL key");

}  // namespace kestrano
