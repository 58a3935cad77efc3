#include "frame/anti_leech_filter.h"

#include <cstring>

#include "base/bounded_text.h"
#include "host/host_access.h"
#include "inspect/check_order.h"
#include "inspect/connection_limiter.h"
#include "platform/platform.h"

namespace kestrano {

// The base part has already set currentFilter when this body runs.
AntiLeechFilter::AntiLeechFilter() {
  // Static storage starts zeroed; an object built elsewhere (a test's heap)
  // starts the same way.
  config = FilterConfig{};
  // The log and the table made their locks and emptied themselves before
  // this body.
  accessLog.FindOrAddAtom();
}

AntiLeechFilter::~AntiLeechFilter() {
  // Lines still gathered would otherwise be lost with the object.
  accessLog.FlushNow();
  threadTable.SetShared(nullptr);
  sharedLimit.Stop();
  accessLog.DeleteAtomIfAdded();
  ClearTokenKeys(&config);
  platform::UnloadTokenCrypto();
  // tableLock, then the log's locks, go with the table and the log after
  // this body.
}

BOOL AntiLeechFilter::GetFilterVersion(HTTP_FILTER_VERSION* version) {
  PrepareDefaults(&config);
  startupFindings.Clear();
  accessLog.StartClock(platform::CalendarNow());
  char logpath[kLogPathCapacity] = "";
  const bool loaded = LoadInstallation(&config, logpath, &startupFindings);
  // Both hold the same longest path: the directory is never cut here.
  static_assert(kLogPathCapacity == kLogDirCapacity);
  accessLog.SetDirectory(logpath);
  if (!loaded) return FALSE;
  if (!sharedLimit.Configure(config.settings)) return FALSE;
  accessLog.SetShared(LogIsShared(config));
  RegisterFilter(version);
  accessLog.OpenDayFile(false);
  // Last, so that nothing above waits for the store or fails after its
  // thread runs.
  if (sharedLimit.configured() && sharedLimit.Start()) threadTable.SetShared(&sharedLimit);
  return TRUE;
}

DWORD AntiLeechFilter::OnPreprocHeaders(HTTP_FILTER_CONTEXT* context, HTTP_FILTER_PREPROC_HEADERS* headers) {
  return InspectRequest(config, accessLog, threadTable, HostRequest{context, headers});
}

DWORD AntiLeechFilter::OnUrlMap(HTTP_FILTER_CONTEXT* context, PVOID urlMap) {
  if (urlMap == nullptr) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  const auto* map = static_cast<const HTTP_FILTER_URL_MAP*>(urlMap);
  if (map->pszURL == nullptr || map->pszPhysicalPath == nullptr) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  HostRequest host{context, nullptr};
  host.mappedUrl = map->pszURL;
  return InspectUrlMap(config, accessLog, threadTable, host, map->pszPhysicalPath);
}

DWORD AntiLeechFilter::OnEndOfRequest(HTTP_FILTER_CONTEXT* context) {
  ReleaseRequestSlots(threadTable, HostRequest{context, nullptr});
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

BOOL AntiLeechFilter::Terminate(DWORD) {
  accessLog.FlushNow();
  sharedLimit.Stop();
  return TRUE;
}

void AntiLeechFilter::RegisterFilter(HTTP_FILTER_VERSION* version) {
  WriteBaseVersion(version);
  DWORD flags = version->dwFlags;
  flags &= ~static_cast<DWORD>(SF_NOTIFY_ORDER_LOW | SF_NOTIFY_ORDER_MEDIUM);
  flags |= SF_NOTIFY_ORDER_HIGH | SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_END_OF_REQUEST | SF_NOTIFY_NONSECURE_PORT;
  // The file the server opens is decided on too, not only the URL's guess.
  flags |= SF_NOTIFY_URL_MAP;
  // Without it the server never shows the filter a request of an https site.
  if (config.settings.secureport) flags |= SF_NOTIFY_SECURE_PORT;
  version->dwFlags = flags;
  char description[SF_MAX_FILTER_DESC_LEN];
  if (!platform::LoadDescription(kDescriptionId, description, sizeof description)) description[0] = '\0';
  CopyText(version->lpszFilterDesc, SF_MAX_FILTER_DESC_LEN, description);
}

}  // namespace kestrano
