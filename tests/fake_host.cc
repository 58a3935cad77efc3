#include "fake_host.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "frame/http_filter_base.h"

namespace kestrano::testing {

struct FakeHost::Connection {
  HTTP_FILTER_CONTEXT context{};
  FakeHost* host = nullptr;
};

FakeHost::FakeHost(Proc proc) : proc_(proc ? proc : &EntryHttpFilterProc) {
  headers_.GetHeader = &GetHeaderCb;
  headers_.SetHeader = &SetHeaderCb;
}

FakeHost::~FakeHost() = default;

HTTP_FILTER_CONTEXT* FakeHost::Context(int connection) {
  auto& slot = connections_[connection];
  if (!slot) {
    slot = std::make_unique<Connection>();
    slot->host = this;
    slot->context.cbSize = sizeof(HTTP_FILTER_CONTEXT);
    slot->context.Revision = HTTP_FILTER_REVISION;
    slot->context.ServerContext = slot.get();
    slot->context.pFilterContext = nullptr;
    slot->context.GetServerVariable = &GetServerVariableCb;
    slot->context.WriteClient = &WriteClientCb;
  }
  return &slot->context;
}

DWORD FakeHost::Preproc(const FakeRequest& request, int connection) {
  request_ = request;
  sent.clear();
  writes.clear();
  setHeaders.clear();
  fetches.clear();
  mappedUrl.reset();
  return proc_(Context(connection), SF_NOTIFY_PREPROC_HEADERS, &headers_);
}

DWORD FakeHost::EndOfRequest(int connection) { return proc_(Context(connection), SF_NOTIFY_END_OF_REQUEST, nullptr); }

DWORD FakeHost::Notify(DWORD type, int connection) {
  // A record the filter must never read: any dereference shows up under ASan.
  return proc_(Context(connection), type, nullptr);
}

bool FakeHost::Failing(const std::string& name) const {
  return std::find(failFetches.begin(), failFetches.end(), name) != failFetches.end();
}

DWORD FakeHost::LastFetchSize(const std::string& name) const {
  for (auto it = fetches.rbegin(); it != fetches.rend(); ++it)
    if (it->name == name) return it->size;
  return 0;
}

int FakeHost::FetchCount(const std::string& name) const {
  return static_cast<int>(std::count_if(fetches.begin(), fetches.end(), [&](const Fetch& f) { return f.name == name; }));
}

BOOL FakeHost::Supply(const std::string& name, const std::optional<std::string>& value, LPVOID buffer, LPDWORD size) {
  DWORD offered = *size;
  bool ok = value.has_value() && !Failing(name) && value->size() + 1 <= offered;
  fetches.push_back({name, offered, ok});
  if (!ok) {
    // As the server does: the size needed is reported, the buffer untouched.
    if (value.has_value()) *size = static_cast<DWORD>(value->size() + 1);
    return FALSE;
  }
  std::memcpy(buffer, value->c_str(), value->size() + 1);
  *size = static_cast<DWORD>(value->size() + 1);
  return TRUE;
}

BOOL WINAPI FakeHost::GetServerVariableCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
  FakeHost* self = static_cast<Connection*>(pfc->ServerContext)->host;
  std::string n = name;
  std::optional<std::string> value;
  if (n == "SERVER_NAME") value = self->request_.serverName;
  else if (n == "SERVER_PORT") value = self->request_.serverPort;
  else if (n == "REMOTE_ADDR") value = self->request_.remoteAddr;
  return self->Supply(n, value, buffer, size);
}

BOOL WINAPI FakeHost::GetHeaderCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
  FakeHost* self = static_cast<Connection*>(pfc->ServerContext)->host;
  std::string n = name;
  std::optional<std::string> value;
  if (n == "url") {
    value = self->mappedUrl ? self->mappedUrl : self->request_.url;
  } else if (n == "Referer:") {
    value = self->request_.referer;
  } else {
    // Header names are matched without regard to ASCII case, as the server
    // matches them.
    for (const auto& [headerName, headerValue] : self->request_.otherHeaders) {
      if (headerName.size() == n.size() &&
          std::equal(n.begin(), n.end(), headerName.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        value = headerValue;
      }
    }
  }
  return self->Supply(n, value, buffer, size);
}

BOOL WINAPI FakeHost::SetHeaderCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPSTR value) {
  FakeHost* self = static_cast<Connection*>(pfc->ServerContext)->host;
  self->setHeaders.emplace_back(name, value);
  if (self->failSetHeader) return FALSE;
  if (std::string(name) == "url") self->mappedUrl = std::string(value);
  return TRUE;
}

BOOL WINAPI FakeHost::WriteClientCb(HTTP_FILTER_CONTEXT* pfc, LPVOID buffer, LPDWORD bytes, DWORD) {
  FakeHost* self = static_cast<Connection*>(pfc->ServerContext)->host;
  std::string chunk(static_cast<const char*>(buffer), *bytes);
  self->writes.push_back(chunk);
  if (self->failWriteClient) return FALSE;
  self->sent += chunk;
  return TRUE;
}

}  // namespace kestrano::testing
