// The host-binding base class: one virtual handler per notification type,
// each answering "next notification" unless a filter overrides it, and the
// dispatcher that turns a host call into a handler call.
#pragma once

#include "host/isapi.h"

namespace kestrano {

class HttpFilterBase {
 public:
  // The process's one filter object, or none. Written only by the base part
  // of construction and teardown, on the loader's thread; the entry points
  // read it without a lock.
  static HttpFilterBase* currentFilter;

  HttpFilterBase();
  virtual ~HttpFilterBase();
  HttpFilterBase(const HttpFilterBase&) = delete;
  HttpFilterBase& operator=(const HttpFilterBase&) = delete;

  // Selects the handler by comparing the type with each notification value
  // for equality; combined bits and unknown types reach no handler.
  virtual DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* context, DWORD notificationType, PVOID notification);
  // Writes the base version values and returns true.
  virtual BOOL GetFilterVersion(HTTP_FILTER_VERSION* version);

  virtual DWORD OnReadRawData(HTTP_FILTER_CONTEXT* context, PVOID rawData);
  virtual DWORD OnPreprocHeaders(HTTP_FILTER_CONTEXT* context, HTTP_FILTER_PREPROC_HEADERS* headers);
  virtual DWORD OnAuthentication(HTTP_FILTER_CONTEXT* context, PVOID authentication);
  virtual DWORD OnUrlMap(HTTP_FILTER_CONTEXT* context, PVOID urlMap);
  virtual DWORD OnSendRawData(HTTP_FILTER_CONTEXT* context, PVOID rawData);
  virtual DWORD OnLog(HTTP_FILTER_CONTEXT* context, PVOID log);
  virtual DWORD OnEndOfNetSession(HTTP_FILTER_CONTEXT* context);
  virtual DWORD OnEndOfRequest(HTTP_FILTER_CONTEXT* context);
  virtual DWORD OnAuthComplete(HTTP_FILTER_CONTEXT* context, PVOID authComplete);
  virtual DWORD OnSendResponse(HTTP_FILTER_CONTEXT* context, PVOID sendResponse);
  virtual DWORD OnAccessDenied(HTTP_FILTER_CONTEXT* context, PVOID accessDenied);

  // The host's unload notice (TerminateFilter). The base has nothing to do.
  virtual BOOL Terminate(DWORD flags);
};

// Base version values: interface 4.0, empty description, low order.
constexpr DWORD kFilterInterfaceVersion = 0x40000;
void WriteBaseVersion(HTTP_FILTER_VERSION* version);

// What the exported entry points do: forward to currentFilter, or answer
// false / next notification when there is none.
BOOL EntryGetFilterVersion(HTTP_FILTER_VERSION* version);
DWORD EntryHttpFilterProc(HTTP_FILTER_CONTEXT* context, DWORD notificationType, PVOID notification);
BOOL EntryTerminateFilter(DWORD flags);

}  // namespace kestrano
