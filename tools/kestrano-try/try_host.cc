#include "try_host.h"

#include <cstring>

namespace kestrano::tryout {

struct TryHost::Connection {
  HTTP_FILTER_CONTEXT context;
  TryHost* host;
};

namespace {

// Variable and header names are matched as the server matches them,
// without regard to ASCII case.
bool SameName(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    char ca = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
    char cb = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (ca != cb) return false;
  }
  return *a == *b;
}

}  // namespace

TryHost::TryHost() {
  std::memset(&headers_, 0, sizeof headers_);
  headers_.GetHeader = &GetHeaderCb;
  headers_.SetHeader = &SetHeaderCb;
}

TryHost::~TryHost() = default;

void TryHost::StartRequest(int64_t connection, const RequestInput& request) {
  Context(connection);
  request_ = request;
  mappedUrl_ = request.url;
  sent_.clear();
}

HTTP_FILTER_CONTEXT* TryHost::Context(int64_t connection) {
  std::unique_ptr<Connection>& slot = connections_[connection];
  if (!slot) {
    slot = std::make_unique<Connection>();
    std::memset(&slot->context, 0, sizeof slot->context);
    slot->host = this;
    slot->context.cbSize = sizeof(HTTP_FILTER_CONTEXT);
    slot->context.Revision = HTTP_FILTER_REVISION;
    slot->context.ServerContext = slot.get();
    slot->context.fIsSecurePort = FALSE;
    slot->context.pFilterContext = nullptr;
    slot->context.GetServerVariable = &GetServerVariableCb;
    slot->context.WriteClient = &WriteClientCb;
  }
  return &slot->context;
}

TryHost* TryHost::HostOf(HTTP_FILTER_CONTEXT* pfc) { return static_cast<Connection*>(pfc->ServerContext)->host; }

BOOL TryHost::Supply(const std::optional<std::string>& value, LPVOID buffer, LPDWORD size) {
  if (!value.has_value()) return FALSE;
  DWORD needed = static_cast<DWORD>(value->size() + 1);
  if (needed > *size) {
    *size = needed;
    return FALSE;
  }
  std::memcpy(buffer, value->c_str(), needed);
  *size = needed;
  return TRUE;
}

BOOL WINAPI TryHost::GetServerVariableCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
  TryHost* self = HostOf(pfc);
  if (SameName(name, "SERVER_NAME")) return Supply(self->request_.serverName, buffer, size);
  if (SameName(name, "SERVER_PORT")) return Supply(self->request_.serverPort, buffer, size);
  if (SameName(name, "REMOTE_ADDR")) return Supply(self->request_.remoteAddr, buffer, size);
  return FALSE;
}

BOOL WINAPI TryHost::GetHeaderCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
  TryHost* self = HostOf(pfc);
  // The server answers "url" with the URL it would map now, so a filter
  // that reads it after SetHeader sees its own rewrite.
  if (std::strcmp(name, "url") == 0) return Supply(self->mappedUrl_, buffer, size);
  if (SameName(name, "Referer:")) return Supply(self->request_.referer, buffer, size);
  for (const auto& [headerName, value] : self->request_.headers) {
    if (SameName(name, (headerName + ":").c_str())) return Supply(value, buffer, size);
  }
  return FALSE;
}

BOOL WINAPI TryHost::SetHeaderCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
  TryHost* self = HostOf(pfc);
  if (std::strcmp(name, "url") == 0) self->mappedUrl_ = std::string(value);
  return TRUE;
}

BOOL WINAPI TryHost::WriteClientCb(HTTP_FILTER_CONTEXT* pfc, LPVOID buffer, LPDWORD bytes, DWORD) {
  TryHost* self = HostOf(pfc);
  self->sent_.append(static_cast<const char*>(buffer), *bytes);
  return TRUE;
}

}  // namespace kestrano::tryout
