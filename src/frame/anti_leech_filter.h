// The one filter object of the process, and every notification it handles.
// Each handler hands the request to the layer that owns the rule: the
// configuration (config/), the access log (log/) and the limiter's table and
// the checks (inspect/). Every buffer is a fixed array inside the object; it
// lives in static storage (several megabytes) and is never placed on a stack.
#pragma once

#include "config/filter_config.h"
#include "frame/http_filter_base.h"
#include "inspect/shared_limit.h"
#include "inspect/thread_table.h"
#include "log/access_log.h"

namespace kestrano {

constexpr unsigned kDescriptionId = 101;

class AntiLeechFilter : public HttpFilterBase {
 public:
  // Creates logLock and zeroes the log times (the log), creates tableLock
  // and sets up the table (the table), then finds or adds the log atom.
  AntiLeechFilter();
  // Writes what the log still gathers, stops the shared limit (giving back
  // what the store holds), deletes the atom when this object added it,
  // unloads the token crypto, destroys tableLock, then logLock; the base
  // part then clears currentFilter.
  ~AntiLeechFilter() override;

  // Startup loading: the installation, the registration, then the day's log
  // whatever canlog says; the log's outcome does not change the result. With
  // threadstore set, the store is started last (it never waits for it); a
  // threadstore value that does not parse fails loading.
  BOOL GetFilterVersion(HTTP_FILTER_VERSION* version) override;
  DWORD OnPreprocHeaders(HTTP_FILTER_CONTEXT* context, HTTP_FILTER_PREPROC_HEADERS* headers) override;
  // The server maps a URL to the file it will open: the request is decided
  // again for that file (InspectUrlMap).
  DWORD OnUrlMap(HTTP_FILTER_CONTEXT* context, PVOID urlMap) override;
  DWORD OnEndOfRequest(HTTP_FILTER_CONTEXT* context) override;
  // The host unloads the filter: what the log gathers is written now, and
  // the store's holders still kept are given back within its timeout.
  BOOL Terminate(DWORD flags) override;

  // Fills the version record once startup loading has read its files.
  void RegisterFilter(HTTP_FILTER_VERSION* version);

  FilterConfig config;
  // What startup loading found in the installation (kestrano-try check
  // prints the same); nothing reads it while requests run.
  FindingList startupFindings;
  AccessLog accessLog;
  ThreadTable threadTable;
  SharedLimit sharedLimit;  // the store client inside (threadstore)
};

}  // namespace kestrano
