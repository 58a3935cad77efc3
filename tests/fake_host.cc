/*
 * Turns a test's calls into filter notifications and answers the filter's callbacks from the
 * stored request. Preproc comes first for a request: it stores the values and the URL that UrlMap
 * and the callbacks read later. A callback gets back to its FakeHost through the context, and
 * calls are recorded even when a failure switch refuses them, so tests can see attempts as well as
 * effects. Both kinds of fetch end in Supply, which applies the size rules.
 */
#include "fake_host.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "frame/http_filter_base.h"

namespace kestrano::testing {

// The connection table receives this object's address, which HostOf later recovers from a context.
// Without a proc, notifications go to the library's entry point and so to whichever filter is
// current.
FakeHost::FakeHost(Proc proc)
    : proc_(proc ? proc : &EntryHttpFilterProc), connections_(this, &GetServerVariableCb, &WriteClientCb, &AddResponseHeadersCb) {
  headers_.GetHeader = &GetHeaderCb;
  headers_.SetHeader = &SetHeaderCb;
}

FakeHost::~FakeHost() = default;

HTTP_FILTER_CONTEXT* FakeHost::Context(int connection) { return connections_.Context(connection); }

DWORD FakeHost::Preproc(const FakeRequest& request, int connection) {
  request_ = request;
  // Points into the stored copy, not the caller's request. An absent URL is passed as nullptr,
  // which keeps it distinct from an empty one.
  url_.Start(request_.url ? request_.url->c_str() : nullptr);
  // Records are cleared before the filter runs, so they describe one request. The failure switches
  // are left alone and stay in force until the test changes them.
  sent.clear();
  writes.clear();
  setHeaders.clear();
  fetches.clear();
  mappedUrl.reset();
  addHeaderCalls.clear();
  HTTP_FILTER_CONTEXT* context = Context(connection);
  // These lines are kept per connection, so leftovers of an earlier request on it have to go
  // before the filter adds new ones. They are copied out after the call.
  host_shim::FilterConnection::Of(context)->responseHeaders.clear();
  DWORD status = proc_(context, SF_NOTIFY_PREPROC_HEADERS, &headers_);
  responseHeaders = host_shim::FilterConnection::Of(context)->responseHeaders;
  return status;
}
DWORD FakeHost::UrlMap(const char* physical, int connection, const char* url) {
  sent.clear();
  writes.clear();
  // A named string, because the view given to Fill must not outlive its text. It starts from the
  // current URL, so a rewrite made through SetHeader is what gets mapped.
  std::string own(host_shim::UrlPath(url_.value()));
  urlMap_.Fill(url != nullptr ? std::string_view(url) : std::string_view(own), physical);
  return proc_(Context(connection), SF_NOTIFY_URL_MAP, urlMap_.record());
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
  // Searches from the newest fetch back, so a repeated fetch reports its latest size.
  for (auto it = fetches.rbegin(); it != fetches.rend(); ++it)
    if (it->name == name) return it->size;
  return 0;
}

int FakeHost::FetchCount(const std::string& name) const {
  return static_cast<int>(std::count_if(fetches.begin(), fetches.end(), [&](const Fetch& f) { return f.name == name; }));
}

BOOL FakeHost::Supply(const std::string& name, const std::optional<std::string>& value, LPVOID buffer, LPDWORD size) {
  // Saved first, because *size is overwritten with the needed or supplied size below, while the
  // record has to show what the filter passed.
  DWORD offered = *size;
  // An absent value takes neither branch: the fetch fails and *size stays as it was.
  BOOL ok = FALSE;
  if (value.has_value() && Failing(name)) {
    // A fetch made to fail reports the size as a too-small buffer does.
    *size = host_shim::NeededSize(value->size());
  } else if (value.has_value()) {
    ok = host_shim::SupplyValue(*value, buffer, size);
  }
  fetches.push_back({name, offered, ok != FALSE});
  return ok;
}

BOOL WINAPI FakeHost::GetServerVariableCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
  FakeHost* self = HostOf(pfc);
  std::string n = name;
  std::optional<std::string> value;
  if (n == "SERVER_NAME") value = self->request_.serverName;
  else if (n == "SERVER_PORT") value = self->request_.serverPort;
  else if (n == "REMOTE_ADDR") value = self->request_.remoteAddr;
  else if (n == "INSTANCE_ID") value = self->request_.instanceId;
  else if (n == "URL" && self->url_.present()) value = std::string(host_shim::UrlPath(self->url_.value()));
  else if (n == "HTTP_REFERER") value = self->request_.referer;
  else if (n.rfind("HTTP_", 0) == 0) {
    // HTTP_SEC_FETCH_SITE is the header Sec-Fetch-Site:, in any case.
    for (const auto& [headerName, headerValue] : self->request_.otherHeaders) {
      std::string asVariable = "HTTP_";
      for (char c : headerName.substr(0, headerName.size() - 1))
        asVariable += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // A name that matches nothing leaves value empty, and Supply then fails the fetch.
      if (asVariable == n) value = headerValue;
    }
  }
  return self->Supply(n, value, buffer, size);
}

BOOL WINAPI FakeHost::GetHeaderCb(HTTP_FILTER_CONTEXT* pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
  FakeHost* self = HostOf(pfc);
  std::string n = name;
  std::optional<std::string> value;
  if (host_shim::IsUrlName(name)) {
    // The full URL with its query, whereas the URL server variable gives the path alone. Both show
    // a successful SetHeader.
    if (self->url_.present()) value = std::string(self->url_.value());
  } else if (n == "Referer:") {
    value = self->request_.referer;
  } else {
    // Header names are matched without regard to ASCII case, as the server
    // matches them.
    for (const auto& [headerName, headerValue] : self->request_.otherHeaders) {
      // Equal sizes are required first, since std::equal is given no end for the second range and
      // would read past a shorter name.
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
  FakeHost* self = HostOf(pfc);
  self->setHeaders.emplace_back(name, value);
  if (self->failSetHeader) return FALSE;
  if (host_shim::IsUrlName(name)) {
    // A URL that is refused leaves mappedUrl unset, though the attempt is already in setHeaders.
    if (!self->url_.Set(value)) return FALSE;
    self->mappedUrl = std::string(self->url_.value());
  }
  return TRUE;
}

BOOL WINAPI FakeHost::AddResponseHeadersCb(HTTP_FILTER_CONTEXT* pfc, LPSTR headers, DWORD reserved) {
  FakeHost* self = HostOf(pfc);
  // A null pointer is recorded as an empty string, because constructing a std::string from null is
  // undefined.
  self->addHeaderCalls.emplace_back(headers == nullptr ? "" : headers);
  if (self->failAddResponseHeaders) return FALSE;
  return host_shim::AddResponseHeaders(pfc, headers, reserved);
}

BOOL WINAPI FakeHost::WriteClientCb(HTTP_FILTER_CONTEXT* pfc, LPVOID buffer, LPDWORD bytes, DWORD) {
  FakeHost* self = HostOf(pfc);
  std::string chunk(static_cast<const char*>(buffer), *bytes);
  self->writes.push_back(chunk);
  // A failed write stays in writes but does not reach sent, which holds what the client would have
  // received.
  if (self->failWriteClient) return FALSE;
  self->sent += chunk;
  return TRUE;
}

}  // namespace kestrano::testing
