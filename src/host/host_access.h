// One request as the host presents it to the filter's logic: the connection's
// context and the preprocessed-headers record, with the few calls the logic
// makes through them. The checks and the log's fetches all go through here,
// so the size rules of the fetches are written once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/ip_address.h"
#include "host/isapi.h"

namespace kestrano {

// Fetch sizes, each counting the NUL.
constexpr uint32_t kUrlFetchSize = 1023;
constexpr uint32_t kHostFetchSize = 99;
constexpr uint32_t kRefererFetchSize = 2047;
constexpr uint32_t kPortFetchSize = 19;
// The longest textual address and the NUL.
constexpr uint32_t kAddrFetchSize = kAddressTextCapacity;
// A URL too long for kUrlFetchSize is fetched once more, this large, to find
// its extension token and its path.
constexpr uint32_t kLongUrlFetchSize = 16384;

struct HostRequest {
  HTTP_FILTER_CONTEXT* context;
  HTTP_FILTER_PREPROC_HEADERS* headers;  // nullptr outside the headers notification
  // In the URL-mapping notification: the URL the server maps, which stands
  // for "url" there; the other headers are then read as the server's
  // HTTP_ variables.
  const char* mappedUrl = nullptr;

  // A request header ("url", "Referer:", ...) into `buffer` of `size` bytes.
  // `*tooLong` (when given) tells a value that exists but did not fit from
  // one that is not there: the host then asks for more than `size`.
  bool FetchHeader(const char* name, char* buffer, DWORD size, bool* tooLong = nullptr) const {
    if (tooLong != nullptr) *tooLong = false;
    if (headers != nullptr) {
      DWORD inOut = size;
      if (host::FetchHeaderSized(headers, context, name, buffer, &inOut)) return true;
      if (tooLong != nullptr) *tooLong = inOut > size;
      return false;
    }
    return host::FetchHeaderAsVariable(context, mappedUrl, name, buffer, size, tooLong);
  }
  bool FetchVariable(const char* name, char* buffer, DWORD size) const {
    return host::FetchServerVariable(context, name, buffer, size);
  }
  bool ReplaceHeader(const char* name, char* value) const { return host::ReplaceHeader(headers, context, name, value); }
  bool Write(const void* data, DWORD length) const { return host::WriteToClient(context, data, length); }
  bool AddResponseHeaders(const char* headerLines) const { return host::AddResponseHeaders(context, headerLines); }
  // Whether the request came in on a secure (https) port.
  bool OnSecurePort() const { return context->fIsSecurePort != FALSE; }

  // REMOTE_ADDR into `addr`; an address the host cannot supply (or one of
  // more than 45 characters) leaves it empty.
  void FetchClientAddr(char (&addr)[kAddressTextCapacity]) const {
    if (!FetchVariable("REMOTE_ADDR", addr, kAddrFetchSize)) addr[0] = '\0';
  }

  // The request id the connection carries between its notifications (0:
  // none). The host keeps pFilterContext per connection.
  int32_t ConnectionId() const { return static_cast<int32_t>(reinterpret_cast<uintptr_t>(context->pFilterContext)); }
  void SetConnectionId(int32_t id) const {
    context->pFilterContext = reinterpret_cast<PVOID>(static_cast<uintptr_t>(static_cast<uint32_t>(id)));
  }
};

}  // namespace kestrano
