#include "frame/anti_leech_filter.h"

#include <cstring>

#include "base/bounded_text.h"
#include "log/access_log.h"

namespace kestrano {

// The base part has already set currentFilter when this body runs.
AntiLeechFilter::AntiLeechFilter() {
  // Static storage starts zeroed; an object built elsewhere (a test's heap)
  // starts the same way.
  std::memset(&settings, 0, sizeof settings);
  iisMajorVersion = 0;
  logpath[0] = '\0';
  std::memset(&blockResponse, 0, sizeof blockResponse);
  std::memset(&limitPage, 0, sizeof limitPage);
  logFile = platform::File{};
  logBuffer[0] = '\0';
  logLength = 0;
  lastReopenTry = 0;
  logAtom = 0;
  logAtomAdded = false;

  logLock.Create();
  lastWrite = 0;
  dayStart = 0;
  threadTable.tableLock.Create();
  platform::Atom found = platform::FindGlobalAtom(kLogAtomName);
  if (found != 0) {
    logAtom = found;
    logAtomAdded = false;
  } else {
    logAtom = platform::AddGlobalAtom(kLogAtomName);
    logAtomAdded = logAtom != 0;
  }
  InitThreadTable(&threadTable);
}

AntiLeechFilter::~AntiLeechFilter() {
  // Lines still gathered would otherwise be lost with the object.
  FlushLogNow(*this);
  if (logAtomAdded) platform::DeleteGlobalAtom(logAtom);
  logAtomAdded = false;
  threadTable.tableLock.Destroy();
  logLock.Destroy();
}

void AntiLeechFilter::RegisterFilter(HTTP_FILTER_VERSION* version) {
  WriteBaseVersion(version);
  DWORD flags = version->dwFlags;
  flags &= ~static_cast<DWORD>(SF_NOTIFY_ORDER_LOW | SF_NOTIFY_ORDER_MEDIUM);
  flags |= SF_NOTIFY_ORDER_HIGH | SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_END_OF_REQUEST | SF_NOTIFY_NONSECURE_PORT;
  version->dwFlags = flags;
  char description[SF_MAX_FILTER_DESC_LEN];
  if (!platform::LoadDescription(kDescriptionId, description, sizeof description)) description[0] = '\0';
  CopyText(version->lpszFilterDesc, SF_MAX_FILTER_DESC_LEN, description);
}

}  // namespace kestrano
