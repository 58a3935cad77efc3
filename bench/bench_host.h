// A lean host for the benchmarks: it answers the filter's fetches from fixed
// texts and counts what the filter writes, with no allocation per call, so
// that the time measured is the filter's and not the host's. One BenchHost
// per thread; each sits on cache lines of its own so that threads never
// share a written line through the host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/isapi.h"
#include "host_shim.h"

namespace kestrano::bench {

constexpr size_t kMappedUrlCapacity = 2048;

// One request's inputs. nullptr is a value the host cannot supply: its fetch
// fails. The texts must outlive every request sent with them.
struct BenchRequest {
  const char* url = nullptr;
  const char* serverName = nullptr;
  const char* serverPort = nullptr;
  const char* remoteAddr = nullptr;
  const char* referer = nullptr;
  // The file the server maps the URL to, for UrlMap(); nullptr: none.
  const char* physical = nullptr;
};

class alignas(64) BenchHost {
 public:
  using Proc = DWORD (*)(HTTP_FILTER_CONTEXT*, DWORD, PVOID);

  // Notifications go to `proc`; by default the filter's entry point.
  explicit BenchHost(Proc proc = nullptr);
  BenchHost(const BenchHost&) = delete;
  BenchHost& operator=(const BenchHost&) = delete;

  // Sends the preprocessed-headers notification of `request`. The request's
  // texts are used in place, not copied.
  DWORD Preproc(const BenchRequest& request);
  // Sends the URL-mapping notification of the current request: its URL
  // (without the query) mapped to the request's `physical`. Nothing is
  // allocated: the record points into buffers taken once.
  DWORD UrlMap();
  // Sends the end-of-request notification.
  DWORD EndOfRequest();

  HTTP_FILTER_CONTEXT* context() { return &connection_.context; }

  // What the last request made the host do.
  uint64_t bytesSent = 0;
  uint32_t writeCount = 0;
  bool urlMapped() const { return url_.replaced(); }
  // The url SetHeader gave (empty without one), valid until the next request.
  const char* mappedUrl() const { return url_.replaced() ? url_.value().data() : ""; }

 private:
  static BOOL WINAPI GetServerVariableCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size);
  static BOOL WINAPI WriteClientCb(HTTP_FILTER_CONTEXT* pfc, LPVOID buffer, LPDWORD bytes, DWORD reserved);
  static BOOL WINAPI GetHeaderCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size);
  static BOOL WINAPI SetHeaderCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value);
  static BenchHost* HostOf(HTTP_FILTER_CONTEXT* pfc) { return host_shim::FilterConnection::OwnerOf<BenchHost>(pfc); }

  Proc proc_;
  const BenchRequest* request_ = nullptr;
  host_shim::FilterConnection connection_;
  host_shim::RequestUrl url_{kMappedUrlCapacity};  // its storage is taken once, here
  HTTP_FILTER_PREPROC_HEADERS headers_{};
  HTTP_FILTER_URL_MAP urlMap_{};
  char mapUrl_[kMappedUrlCapacity] = {};
  char mapPath_[kMappedUrlCapacity] = {};
};

}  // namespace kestrano::bench
