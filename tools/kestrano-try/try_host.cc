/*
 * Answers a filter's server callbacks from one stored request, so the filter can run without a web
 * server. StartRequest must come first: it stores the inputs that the callbacks later read. Each
 * static callback finds its TryHost through the filter context, then reads or changes that
 * object's state. The request, the current URL and the sent bytes are shared by all connections,
 * so only one request is current at a time; response headers are kept per connection.
 */
#include "try_host.h"

#include <cstring>

namespace kestrano::tryout {

namespace {

// Variable and header names are matched as the server matches them,
// without regard to ASCII case.
bool SameName(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    char ca = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
    char cb = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (ca != cb) return false;
  }
  // The loop stops at the first NUL of either name, so this is true only when both ended together:
  // "URL" against "URLS" compares NUL with "S" and fails.
  return *a == *b;
}

}  // namespace

TryHost::TryHost() : connections_(this, &GetServerVariableCb, &WriteClientCb) {
  std::memset(&headers_, 0, sizeof headers_);
  headers_.GetHeader = &GetHeaderCb;
  headers_.SetHeader = &SetHeaderCb;
}

TryHost::~TryHost() = default;

// The request is copied before url_.Start, so the pointer passed on is into request_, which stays
// until the next StartRequest, and not into the caller's object.
void TryHost::StartRequest(int64_t connection, const RequestInput& request) {
  HTTP_FILTER_CONTEXT* context = Context(connection);
  context->fIsSecurePort = request.secure ? TRUE : FALSE;
  host_shim::FilterConnection::Of(context)->responseHeaders.clear();
  request_ = request;
  url_.Start(request_.url ? request_.url->c_str() : nullptr);
  sent_.clear();
}

HTTP_FILTER_CONTEXT* TryHost::Context(int64_t connection) { return connections_.Context(connection); }

const std::string& TryHost::ResponseHeaders(int64_t connection) {
  return host_shim::FilterConnection::Of(Context(connection))->responseHeaders;
}

std::optional<std::string> TryHost::MappedUrl() const {
  if (!url_.present()) return std::nullopt;
  return std::string(url_.value());
}

TryHost* TryHost::HostOf(HTTP_FILTER_CONTEXT* pfc) { return host_shim::FilterConnection::OwnerOf<TryHost>(pfc); }

// An absent value fails the fetch, while a present but empty one still goes to SupplyValue.
BOOL TryHost::Supply(const std::optional<std::string>& value, LPVOID buffer, LPDWORD size) {
  return value.has_value() ? host_shim::SupplyValue(*value, buffer, size) : FALSE;
}

BOOL WINAPI TryHost::GetServerVariableCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
  TryHost* self = HostOf(pfc);
  if (SameName(name, "SERVER_NAME")) return Supply(self->request_.serverName, buffer, size);
  if (SameName(name, "SERVER_PORT")) return Supply(self->request_.serverPort, buffer, size);
  if (SameName(name, "REMOTE_ADDR")) return Supply(self->request_.remoteAddr, buffer, size);
  if (SameName(name, "INSTANCE_ID")) return Supply(self->request_.instance, buffer, size);
  if (SameName(name, "URL")) {
    if (!self->url_.present()) return FALSE;
    return host_shim::SupplyValue(host_shim::UrlPath(self->url_.value()), buffer, size);
  }
  // A request header by its variable name (HTTP_REFERER, HTTP_SEC_FETCH_SITE).
  if (std::strncmp(name, "HTTP_", 5) == 0) {
    // HTTP_SEC_FETCH_SITE becomes SEC-FETCH-SITE, which matches a Sec-Fetch-Site header without
    // regard to case. When a name occurs twice, the first entry answers.
    std::string wanted(name + 5);
    for (char& c : wanted) c = c == '_' ? '-' : c;
    if (SameName(wanted.c_str(), "REFERER")) return Supply(self->request_.referer, buffer, size);
    for (const auto& [header, value] : self->request_.headers) {
      if (SameName(wanted.c_str(), header.c_str())) return host_shim::SupplyValue(value, buffer, size);
    }
  }
  return FALSE;
}

// Filled anew on each call, so call it after the header notification for the record to carry a URL
// the filter rewrote there.
HTTP_FILTER_URL_MAP* TryHost::UrlMap() {
  if (!request_.physical) return nullptr;
  urlMap_.Fill(host_shim::UrlPath(url_.value()), *request_.physical);
  return urlMap_.record();
}

BOOL WINAPI TryHost::GetHeaderCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
  TryHost* self = HostOf(pfc);
  // The server answers "url" with the URL it would map now, so a filter
  // that reads it after SetHeader sees its own rewrite.
  if (host_shim::IsUrlName(name)) return self->url_.Supply(buffer, size);
  if (SameName(name, "Referer:")) return Supply(self->request_.referer, buffer, size);
  // The filter asks for a header by its name and a colon.
  size_t n = std::strlen(name);
  // The test for an empty name must come first, since n - 1 would wrap around at zero.
  if (n == 0 || name[n - 1] != ':') return FALSE;
  for (const auto& [header, value] : self->request_.headers) {
    // For "Range:" n is 6, so only five-character names are compared, without the colon.
    if (header.size() == n - 1 && SameName(std::string(name, n - 1).c_str(), header.c_str()))
      return host_shim::SupplyValue(value, buffer, size);
  }
  return FALSE;
}

BOOL WINAPI TryHost::SetHeaderCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
  TryHost* self = HostOf(pfc);
  if (host_shim::IsUrlName(name)) self->url_.Set(value);
  return TRUE;
}

BOOL WINAPI TryHost::WriteClientCb(HTTP_FILTER_CONTEXT* pfc, LPVOID buffer, LPDWORD bytes, DWORD) {
  TryHost* self = HostOf(pfc);
  // Appending by count keeps NUL bytes in the body, and successive writes join up until the next
  // StartRequest.
  self->sent_.append(static_cast<const char*>(buffer), *bytes);
  return TRUE;
}

}  // namespace kestrano::tryout
