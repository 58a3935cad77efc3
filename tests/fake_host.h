// A host that plays the web server exactly as the filter expects it: values
// are fetched with a size that counts the NUL and a value that does not fit
// fails the fetch; pFilterContext persists per connection; WriteClient
// records the bytes in call order; any call can be made to fail.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/isapi.h"
#include "host_shim.h"

namespace kestrano::testing {

// One request's inputs. An absent value is one the host cannot supply: its
// fetch fails.
struct FakeRequest {
  std::optional<std::string> url;
  std::optional<std::string> serverName;
  std::optional<std::string> serverPort;
  std::optional<std::string> remoteAddr;
  std::optional<std::string> referer;
  std::map<std::string, std::string> otherHeaders;  // by name with colon
  std::optional<std::string> instanceId;            // INSTANCE_ID: none unless set
};

class FakeHost {
 public:
  using Proc = DWORD (*)(HTTP_FILTER_CONTEXT*, DWORD, PVOID);

  // Notifications go to `proc` (by default the library's entry point).
  explicit FakeHost(Proc proc = nullptr);
  ~FakeHost();

  // Sends the preprocessed-headers notification of `request` on
  // `connection`. Clears what the previous request recorded.
  DWORD Preproc(const FakeRequest& request, int connection = 0);
  // Sends the URL-mapping notification of the current request on
  // `connection`: `url` (the request's own URL without its query when
  // nullptr) mapped to the file `physical`.
  DWORD UrlMap(const char* physical, int connection = 0, const char* url = nullptr);
  // Sends the end-of-request notification on `connection`.
  DWORD EndOfRequest(int connection = 0);
  // Sends any notification type with a record the filter must not read.
  DWORD Notify(DWORD type, int connection = 0);

  // The connection's context, created on first use.
  HTTP_FILTER_CONTEXT* Context(int connection);
  uintptr_t FilterContextValue(int connection) { return reinterpret_cast<uintptr_t>(Context(connection)->pFilterContext); }

  // What the last request made the host do.
  std::string sent;                       // every byte written, in order
  std::vector<std::string> writes;        // each WriteClient call's bytes
  std::vector<std::pair<std::string, std::string>> setHeaders;  // SetHeader calls
  struct Fetch {
    std::string name;
    DWORD size;
    bool ok;
  };
  std::vector<Fetch> fetches;             // GetHeader and GetServerVariable calls
  std::optional<std::string> mappedUrl;   // the url after SetHeader, if any (a record of it)
  std::vector<std::string> addHeaderCalls;  // each AddResponseHeaders call's text
  std::string responseHeaders;            // the lines the host would add to its response

  // Failure switches, by name ("url", "Referer:", "SERVER_NAME", ...).
  std::vector<std::string> failFetches;
  bool failWriteClient = false;
  bool failSetHeader = false;
  bool failAddResponseHeaders = false;

  // The size the filter passed for `name` in its last fetch, or 0.
  DWORD LastFetchSize(const std::string& name) const;
  int FetchCount(const std::string& name) const;

 private:
  static BOOL WINAPI GetServerVariableCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size);
  static BOOL WINAPI WriteClientCb(HTTP_FILTER_CONTEXT* pfc, LPVOID buffer, LPDWORD bytes, DWORD reserved);
  static BOOL WINAPI GetHeaderCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size);
  static BOOL WINAPI SetHeaderCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value);
  static BOOL WINAPI AddResponseHeadersCb(HTTP_FILTER_CONTEXT* pfc, LPSTR headers, DWORD reserved);
  BOOL Supply(const std::string& name, const std::optional<std::string>& value, LPVOID buffer, LPDWORD size);
  static FakeHost* HostOf(HTTP_FILTER_CONTEXT* pfc) { return host_shim::FilterConnection::OwnerOf<FakeHost>(pfc); }
  bool Failing(const std::string& name) const;

  Proc proc_;
  host_shim::ConnectionTable connections_;
  FakeRequest request_;
  host_shim::RequestUrl url_;
  host_shim::UrlMapRecord urlMap_;
  HTTP_FILTER_PREPROC_HEADERS headers_{};
};

}  // namespace kestrano::testing
