// The web server's side of the dry run: the records the server hands a
// filter, filled from one request of the input. It keeps the server's rules
// that the filter relies on: a value is fetched with a size that counts its
// NUL and a value that does not fit fails the fetch (as does one the input
// left out), SetHeader of "url" changes the URL the server would map,
// WriteClient bytes reach the client unchanged and in call order, and
// pFilterContext stays with its connection from one notification to the next.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/isapi.h"
#include "host_shim.h"

namespace kestrano::tryout {

// One request's inputs; an empty optional is a value the server cannot supply.
struct RequestInput {
  std::optional<std::string> url;
  std::optional<std::string> serverName;
  std::optional<std::string> serverPort;
  std::optional<std::string> remoteAddr;
  std::optional<std::string> referer;
  // INSTANCE_ID: the site's number, as the server reports it.
  std::optional<std::string> instance;
  // The file the server maps the URL to: given, the filter is told of it
  // (the URL-mapping notification) after the headers, unless they ended the
  // request.
  std::optional<std::string> physical;
  // Further request headers by name (without the colon), as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The request arrived on a secure (https) port.
  bool secure = false;
};

class TryHost {
 public:
  TryHost();
  ~TryHost();
  TryHost(const TryHost&) = delete;
  TryHost& operator=(const TryHost&) = delete;

  // Makes `request` the current request of `connection` and clears what the
  // previous request left: the mapped URL and the bytes sent.
  void StartRequest(int64_t connection, const RequestInput& request);

  // The records to hand the filter for the current request.
  HTTP_FILTER_CONTEXT* Context(int64_t connection);
  HTTP_FILTER_PREPROC_HEADERS* Headers() { return &headers_; }
  // The URL-mapping record of the current request: the URL the server maps
  // now (without its query) and the input's physical path. nullptr when
  // the input gave none.
  HTTP_FILTER_URL_MAP* UrlMap();

  // The URL the server would map: the one SetHeader gave, or the one sent.
  std::optional<std::string> MappedUrl() const;
  // Every byte the filter wrote to the client for the current request.
  const std::string& Sent() const { return sent_; }
  // The header lines the filter added to the server's response of the
  // current request of `connection` (empty: none).
  const std::string& ResponseHeaders(int64_t connection);

 private:
  static BOOL WINAPI GetServerVariableCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size);
  static BOOL WINAPI GetHeaderCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size);
  static BOOL WINAPI SetHeaderCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value);
  static BOOL WINAPI WriteClientCb(HTTP_FILTER_CONTEXT* pfc, LPVOID buffer, LPDWORD bytes, DWORD reserved);
  static TryHost* HostOf(HTTP_FILTER_CONTEXT* pfc);
  static BOOL Supply(const std::optional<std::string>& value, LPVOID buffer, LPDWORD size);

  host_shim::ConnectionTable connections_;
  RequestInput request_;
  host_shim::RequestUrl url_;
  host_shim::UrlMapRecord urlMap_;
  std::string sent_;
  HTTP_FILTER_PREPROC_HEADERS headers_;
};

}  // namespace kestrano::tryout
