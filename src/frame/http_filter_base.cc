/*
 * Passes the host's calls to the one registered filter object. An entry function reads
 * currentFilter and calls a virtual method on it; for notifications that is HttpFilterProc, which
 * picks a second virtual method by type. A derived filter therefore overrides just the handlers it
 * needs. An object must be constructed before the entry functions can reach a filter, and once it
 * is destroyed they fall back to fixed answers.
 */
#include "frame/http_filter_base.h"

#include <cstring>

namespace kestrano {

// A constant initializer takes effect before constructors of static objects run, so it cannot wipe
// out the pointer a filter in another source file has stored.
HttpFilterBase* HttpFilterBase::currentFilter = nullptr;

HttpFilterBase::HttpFilterBase() { currentFilter = this; }

HttpFilterBase::~HttpFilterBase() {
  // With filters A then B built, destroying A leaves B registered; destroying B leaves none, even
  // if A still lives.
  if (currentFilter == this) currentFilter = nullptr;
}

DWORD HttpFilterBase::HttpFilterProc(HTTP_FILTER_CONTEXT* context, DWORD notificationType, PVOID notification) {
  switch (notificationType) {
    case SF_NOTIFY_SEND_RESPONSE:
      return OnSendResponse(context, notification);
    case SF_NOTIFY_END_OF_REQUEST:
      return OnEndOfRequest(context);
    case SF_NOTIFY_END_OF_NET_SESSION:
      return OnEndOfNetSession(context);
    case SF_NOTIFY_LOG:
      return OnLog(context, notification);
    case SF_NOTIFY_SEND_RAW_DATA:
      return OnSendRawData(context, notification);
    case SF_NOTIFY_ACCESS_DENIED:
      return OnAccessDenied(context, notification);
    case SF_NOTIFY_URL_MAP:
      return OnUrlMap(context, notification);
    case SF_NOTIFY_AUTHENTICATION:
      return OnAuthentication(context, notification);
    case SF_NOTIFY_PREPROC_HEADERS:
      // The record is cast unchecked, so this type must arrive with a preprocessed-headers record;
      // the other payloads stay untyped for their handlers to cast.
      return OnPreprocHeaders(context, static_cast<HTTP_FILTER_PREPROC_HEADERS*>(notification));
    case SF_NOTIFY_READ_RAW_DATA:
      return OnReadRawData(context, notification);
    case SF_NOTIFY_AUTH_COMPLETE:
      return OnAuthComplete(context, notification);
    default:
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
}

void WriteBaseVersion(HTTP_FILTER_VERSION* version) {
  version->dwFilterVersion = kFilterInterfaceVersion;
  version->lpszFilterDesc[0] = '\0';
  // Assigns rather than adds, dropping flags set earlier; a derived filter calls this first, then
  // swaps the order bit and adds its notifications.
  version->dwFlags = SF_NOTIFY_ORDER_LOW;
}

BOOL HttpFilterBase::GetFilterVersion(HTTP_FILTER_VERSION* version) {
  WriteBaseVersion(version);
  return TRUE;
}

DWORD HttpFilterBase::OnReadRawData(HTTP_FILTER_CONTEXT*, PVOID) { return SF_STATUS_REQ_NEXT_NOTIFICATION; }
DWORD HttpFilterBase::OnPreprocHeaders(HTTP_FILTER_CONTEXT*, HTTP_FILTER_PREPROC_HEADERS*) {
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
DWORD HttpFilterBase::OnAuthentication(HTTP_FILTER_CONTEXT*, PVOID) { return SF_STATUS_REQ_NEXT_NOTIFICATION; }
DWORD HttpFilterBase::OnUrlMap(HTTP_FILTER_CONTEXT*, PVOID) { return SF_STATUS_REQ_NEXT_NOTIFICATION; }
DWORD HttpFilterBase::OnSendRawData(HTTP_FILTER_CONTEXT*, PVOID) { return SF_STATUS_REQ_NEXT_NOTIFICATION; }
DWORD HttpFilterBase::OnLog(HTTP_FILTER_CONTEXT*, PVOID) { return SF_STATUS_REQ_NEXT_NOTIFICATION; }
DWORD HttpFilterBase::OnEndOfNetSession(HTTP_FILTER_CONTEXT*) { return SF_STATUS_REQ_NEXT_NOTIFICATION; }
DWORD HttpFilterBase::OnEndOfRequest(HTTP_FILTER_CONTEXT*) { return SF_STATUS_REQ_NEXT_NOTIFICATION; }
DWORD HttpFilterBase::OnAuthComplete(HTTP_FILTER_CONTEXT*, PVOID) { return SF_STATUS_REQ_NEXT_NOTIFICATION; }
DWORD HttpFilterBase::OnSendResponse(HTTP_FILTER_CONTEXT*, PVOID) { return SF_STATUS_REQ_NEXT_NOTIFICATION; }
DWORD HttpFilterBase::OnAccessDenied(HTTP_FILTER_CONTEXT*, PVOID) { return SF_STATUS_REQ_NEXT_NOTIFICATION; }
BOOL HttpFilterBase::Terminate(DWORD) { return TRUE; }

BOOL EntryGetFilterVersion(HTTP_FILTER_VERSION* version) {
  HttpFilterBase* filter = HttpFilterBase::currentFilter;
  // FALSE makes the host reject the filter.
  if (filter == nullptr) return FALSE;
  return filter->GetFilterVersion(version);
}

DWORD EntryHttpFilterProc(HTTP_FILTER_CONTEXT* context, DWORD notificationType, PVOID notification) {
  HttpFilterBase* filter = HttpFilterBase::currentFilter;
  // Without a filter, requests continue unfiltered instead of failing.
  if (filter == nullptr) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  return filter->HttpFilterProc(context, notificationType, notification);
}

BOOL EntryTerminateFilter(DWORD flags) {
  HttpFilterBase* filter = HttpFilterBase::currentFilter;
  if (filter == nullptr) return TRUE;
  return filter->Terminate(flags);
}

}  // namespace kestrano
