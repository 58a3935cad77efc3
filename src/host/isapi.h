// The host's filter records: the Windows SDK's on Windows, ours on Linux.
// Also the few calls the logic makes through them, wrapped once here so that
// the interface's non-const name parameters are cast in one place.
#pragma once

#include <cstddef>

#if defined(_WIN32)
#include <windows.h>
// windows.h comes first: the SDK's filter header builds on its types.
#include <httpfilt.h>
#else
#include "host/posix/isapi_records.h"
#endif

namespace kestrano::host {

// Fetches a server variable into `buffer` with the size `size` (which counts
// the NUL). True when the host supplied a value that fits.
inline bool FetchServerVariable(HTTP_FILTER_CONTEXT* context, const char* name, char* buffer, DWORD size) {
  DWORD inOut = size;
  return context->GetServerVariable(context, const_cast<LPSTR>(name), buffer, &inOut) != FALSE;
}

// Fetches a request header ("url", "Referer:", ...) the same way.
inline bool FetchHeader(HTTP_FILTER_PREPROC_HEADERS* headers, HTTP_FILTER_CONTEXT* context, const char* name,
                        char* buffer, DWORD size) {
  DWORD inOut = size;
  return headers->GetHeader(context, const_cast<LPSTR>(name), buffer, &inOut) != FALSE;
}

// The same, leaving in `*inOut` the size the host reported: after a failed
// fetch, more than was offered when the value did not fit.
inline bool FetchHeaderSized(HTTP_FILTER_PREPROC_HEADERS* headers, HTTP_FILTER_CONTEXT* context, const char* name,
                             char* buffer, DWORD* inOut) {
  return headers->GetHeader(context, const_cast<LPSTR>(name), buffer, inOut) != FALSE;
}

// A request header where no headers record is at hand (the URL-mapping
// notification): "url" is `mappedUrl`, any other header ("Referer:",
// "x-forwarded-for:") the server variable HTTP_REFERER, HTTP_X_FORWARDED_FOR.
inline bool FetchHeaderAsVariable(HTTP_FILTER_CONTEXT* context, const char* mappedUrl, const char* name, char* buffer,
                                  DWORD size, bool* tooLong) {
  if (tooLong != nullptr) *tooLong = false;
  if (name[0] == 'u' && name[1] == 'r' && name[2] == 'l' && name[3] == '\0') {
    if (mappedUrl == nullptr) return false;
    size_t n = 0;
    while (mappedUrl[n] != '\0') ++n;
    if (n + 1 > size) {
      if (tooLong != nullptr) *tooLong = true;
      return false;
    }
    for (size_t i = 0; i <= n; ++i) buffer[i] = mappedUrl[i];
    return true;
  }
  char variable[80] = "HTTP_";
  size_t at = 5;
  for (const char* p = name; *p != '\0' && *p != ':'; ++p) {
    if (at + 1 >= sizeof variable) return false;
    char c = *p;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '-') c = '_';
    variable[at++] = c;
  }
  variable[at] = '\0';
  DWORD inOut = size;
  if (context->GetServerVariable(context, variable, buffer, &inOut) != FALSE) return true;
  if (tooLong != nullptr) *tooLong = inOut > size;
  return false;
}

// Replaces a request header; the result is the host's.
inline bool ReplaceHeader(HTTP_FILTER_PREPROC_HEADERS* headers, HTTP_FILTER_CONTEXT* context, const char* name,
                          char* value) {
  return headers->SetHeader(context, const_cast<LPSTR>(name), value) != FALSE;
}

// Adds header lines ("Name: value" and CR LF each) to the response the
// server sends for the request; the result is the host's.
inline bool AddResponseHeaders(HTTP_FILTER_CONTEXT* context, const char* headerLines) {
  return context->AddResponseHeaders(context, const_cast<LPSTR>(headerLines), 0) != FALSE;
}

// Writes raw bytes to the client; the result is the host's.
inline bool WriteToClient(HTTP_FILTER_CONTEXT* context, const void* data, DWORD length) {
  DWORD inOut = length;
  return context->WriteClient(context, const_cast<void*>(data), &inOut, 0) != FALSE;
}

}  // namespace kestrano::host
