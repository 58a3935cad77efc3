/*
 * Plays the web server for a filter: each notification method fills a record and calls the filter
 * procedure directly, and the filter calls back into static functions that recover the host from
 * its context. Preproc must come first, because the callbacks read the request it stores. A URL
 * the filter sets replaces the one in url_, so UrlMap and later fetches see the new one.
 */
#include "bench_host.h"

#include <cstring>

#include "frame/http_filter_base.h"

namespace kestrano::bench {

static_assert(sizeof(BenchHost) % 64 == 0, "a host must not share a cache line with its neighbour");

BenchHost::BenchHost(Proc proc) : proc_(proc ? proc : &EntryHttpFilterProc) {
  connection_.Open(this, &GetServerVariableCb, &WriteClientCb);
  headers_.GetHeader = &GetHeaderCb;
  headers_.SetHeader = &SetHeaderCb;
}

DWORD BenchHost::Preproc(const BenchRequest& request) {
  // Only the pointer is kept, so the BenchRequest itself must live until the last notification
  // sent for it.
  request_ = &request;
  url_.Start(request.url);
  bytesSent = 0;
  writeCount = 0;
  // clear() keeps the storage: a request that adds a header costs no
  // allocation after the first.
  connection_.responseHeaders.clear();
  return proc_(&connection_.context, SF_NOTIFY_PREPROC_HEADERS, &headers_);
}

DWORD BenchHost::UrlMap() {
  std::string_view path = host_shim::UrlPath(url_.value());
  // The terminator needs a byte too: a path of 2047 characters fits, one of 2048 does not. In
  // these cases the filter is not called.
  if (request_ == nullptr || request_->physical == nullptr || path.size() >= sizeof mapUrl_) {
    return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
  std::memcpy(mapUrl_, path.data(), path.size());
  mapUrl_[path.size()] = '\0';
  size_t n = std::strlen(request_->physical);
  if (n >= sizeof mapPath_) return SF_STATUS_REQ_NEXT_NOTIFICATION;
  // Copied afresh on each call, so an edit the filter makes in place reaches neither the request's
  // texts nor the next mapping.
  std::memcpy(mapPath_, request_->physical, n + 1);
  urlMap_.pszURL = mapUrl_;
  urlMap_.pszPhysicalPath = mapPath_;
  urlMap_.cbPathBuff = sizeof mapPath_;
  return proc_(&connection_.context, SF_NOTIFY_URL_MAP, &urlMap_);
}

DWORD BenchHost::EndOfRequest() { return proc_(&connection_.context, SF_NOTIFY_END_OF_REQUEST, nullptr); }

BOOL WINAPI BenchHost::GetServerVariableCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
  const BenchRequest& r = *HostOf(pfc)->request_;
  if (std::strcmp(name, "SERVER_NAME") == 0) return host_shim::SupplyText(r.serverName, buffer, size);
  if (std::strcmp(name, "REMOTE_ADDR") == 0) return host_shim::SupplyText(r.remoteAddr, buffer, size);
  if (std::strcmp(name, "SERVER_PORT") == 0) return host_shim::SupplyText(r.serverPort, buffer, size);
  if (std::strcmp(name, "URL") == 0) {
    return host_shim::SupplyValue(host_shim::UrlPath(HostOf(pfc)->url_.value()), buffer, size);
  }
  if (std::strcmp(name, "HTTP_REFERER") == 0) return host_shim::SupplyText(r.referer, buffer, size);
  return FALSE;
}

BOOL WINAPI BenchHost::GetHeaderCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
  BenchHost* self = HostOf(pfc);
  if (host_shim::IsUrlName(name)) return self->url_.Supply(buffer, size);
  if (std::strcmp(name, "Referer:") == 0) return host_shim::SupplyText(self->request_->referer, buffer, size);
  return FALSE;
}

BOOL WINAPI BenchHost::SetHeaderCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
  BenchHost* self = HostOf(pfc);
  // Other headers are reported as set but dropped.
  if (!host_shim::IsUrlName(name)) return TRUE;
  return self->url_.Set(value) ? TRUE : FALSE;
}

BOOL WINAPI BenchHost::WriteClientCb(HTTP_FILTER_CONTEXT* pfc, LPVOID, LPDWORD bytes, DWORD) {
  BenchHost* self = HostOf(pfc);
  // Counts the length without reading the data; *bytes stays as given, which reports a complete
  // write.
  self->bytesSent += *bytes;
  ++self->writeCount;
  return TRUE;
}

}  // namespace kestrano::bench
