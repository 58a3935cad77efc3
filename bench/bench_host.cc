#include "bench_host.h"

#include <cstring>

#include "frame/http_filter_base.h"

namespace kestrano::bench {

static_assert(sizeof(BenchHost) % 64 == 0, "a host must not share a cache line with its neighbour");

BenchHost::BenchHost(Proc proc) : proc_(proc ? proc : &EntryHttpFilterProc) {
  mappedUrl[0] = '\0';
  context_.cbSize = sizeof(HTTP_FILTER_CONTEXT);
  context_.Revision = HTTP_FILTER_REVISION;
  context_.ServerContext = this;
  context_.pFilterContext = nullptr;
  context_.GetServerVariable = &GetServerVariableCb;
  context_.WriteClient = &WriteClientCb;
  headers_.GetHeader = &GetHeaderCb;
  headers_.SetHeader = &SetHeaderCb;
}

DWORD BenchHost::Preproc(const BenchRequest& request) {
  request_ = &request;
  bytesSent = 0;
  writeCount = 0;
  urlMapped = false;
  return proc_(&context_, SF_NOTIFY_PREPROC_HEADERS, &headers_);
}

DWORD BenchHost::EndOfRequest() { return proc_(&context_, SF_NOTIFY_END_OF_REQUEST, nullptr); }

// As the server does: a value that does not fit fails the fetch and reports
// the size it needs, leaving the buffer untouched.
BOOL BenchHost::Supply(const char* value, LPVOID buffer, LPDWORD size) {
  if (value == nullptr) return FALSE;
  size_t need = std::strlen(value) + 1;
  if (need > *size) {
    *size = static_cast<DWORD>(need);
    return FALSE;
  }
  std::memcpy(buffer, value, need);
  *size = static_cast<DWORD>(need);
  return TRUE;
}

BOOL WINAPI BenchHost::GetServerVariableCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
  auto* self = static_cast<BenchHost*>(pfc->ServerContext);
  const BenchRequest& r = *self->request_;
  if (std::strcmp(name, "SERVER_NAME") == 0) return Supply(r.serverName, buffer, size);
  if (std::strcmp(name, "REMOTE_ADDR") == 0) return Supply(r.remoteAddr, buffer, size);
  if (std::strcmp(name, "SERVER_PORT") == 0) return Supply(r.serverPort, buffer, size);
  return FALSE;
}

BOOL WINAPI BenchHost::GetHeaderCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
  auto* self = static_cast<BenchHost*>(pfc->ServerContext);
  const BenchRequest& r = *self->request_;
  if (std::strcmp(name, "url") == 0) return Supply(self->urlMapped ? self->mappedUrl : r.url, buffer, size);
  if (std::strcmp(name, "Referer:") == 0) return Supply(r.referer, buffer, size);
  return FALSE;
}

BOOL WINAPI BenchHost::SetHeaderCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
  auto* self = static_cast<BenchHost*>(pfc->ServerContext);
  if (std::strcmp(name, "url") != 0) return TRUE;
  size_t n = std::strlen(value);
  if (n >= sizeof self->mappedUrl) return FALSE;
  std::memcpy(self->mappedUrl, value, n + 1);
  self->urlMapped = true;
  return TRUE;
}

BOOL WINAPI BenchHost::WriteClientCb(HTTP_FILTER_CONTEXT* pfc, LPVOID, LPDWORD bytes, DWORD) {
  auto* self = static_cast<BenchHost*>(pfc->ServerContext);
  self->bytesSent += *bytes;
  ++self->writeCount;
  return TRUE;
}

}  // namespace kestrano::bench
