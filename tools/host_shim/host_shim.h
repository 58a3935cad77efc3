// The host side of the filter interface that every host of the filter keeps
// alike: how a value is handed over on a fetch, the connection record whose
// pFilterContext the filter keeps from one request to the next, and what
// the URL becomes when the filter sets it. The hosts (the tests' fake host,
// kestrano-try, kestrano-host, the bench host) use these instead of writing
// the rules again. Nothing here allocates per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "host/isapi.h"

namespace kestrano::host_shim {

// The size a fetch reports for a value of `length` characters: its NUL counts.
inline DWORD NeededSize(size_t length) { return static_cast<DWORD>(length + 1); }

// A fetch (GetHeader, GetServerVariable) answered with `value`: when the
// value and its NUL fit the caller's `*size`, it is copied with the NUL and
// TRUE returned; otherwise the buffer is left alone and FALSE returned. In
// both cases `*size` becomes the size the value needs. A missing size
// argument, or a missing buffer, fails the fetch.
BOOL SupplyValue(std::string_view value, LPVOID buffer, LPDWORD size);
// The same for a NUL-terminated text; nullptr is a value the host cannot
// supply: the fetch fails and `*size` is left as it was.
BOOL SupplyText(const char* value, LPVOID buffer, LPDWORD size);

// Whether a filter whose version record carries `flags` is told of requests
// that came in on a port of this kind (secure or not): a filter names the
// ports it wants, and a record that names neither means both.
inline bool NotifiesPort(DWORD flags, bool secure) {
  const DWORD ports = flags & (SF_NOTIFY_SECURE_PORT | SF_NOTIFY_NONSECURE_PORT);
  return ports == 0 || (ports & (secure ? SF_NOTIFY_SECURE_PORT : SF_NOTIFY_NONSECURE_PORT)) != 0;
}

// "url" as the host's headers record names the request's URL: exactly so,
// in lower case (header names end in a colon and are never "url").
bool IsUrlName(const char* name);

// The URL the server maps for the current request: the one sent until the
// filter's SetHeader("url", ...) replaces it; from then on GetHeader("url")
// answers the replacement, and it is what the server maps.
class RequestUrl {
 public:
  // `capacity` bounds a replacement's length (0: no bound); its storage is
  // taken once here, so a replacement within it never allocates.
  explicit RequestUrl(size_t capacity = 0);

  // A new request whose URL is `sent` (not copied: it must outlive the
  // request). nullptr is a URL the host cannot supply.
  void Start(const char* sent, size_t length);
  void Start(const char* sent) { Start(sent, sent == nullptr ? 0 : std::char_traits<char>::length(sent)); }
  void Start(std::string_view sent) { Start(sent.data(), sent.size()); }

  // SetHeader("url", value): false (and the URL unchanged) for a missing
  // value or one over the capacity.
  bool Set(const char* value);

  bool present() const { return replaced_ || sent_ != nullptr; }
  bool replaced() const { return replaced_; }
  std::string_view value() const {
    return replaced_ ? std::string_view(replacement_) : std::string_view(sent_ == nullptr ? "" : sent_, sentLength_);
  }
  // GetHeader("url") by the fetch rule; fails when there is no URL.
  BOOL Supply(LPVOID buffer, LPDWORD size) const;

 private:
  size_t capacity_;
  const char* sent_ = nullptr;
  size_t sentLength_ = 0;
  bool replaced_ = false;
  std::string replacement_;
};

// The URL-mapping notification's record: the URL the server maps (without
// its query) and the file it will open, in a path buffer of the host's own
// that the filter may rewrite in place. Filled once per mapping.
class UrlMapRecord {
 public:
  void Fill(std::string_view url, std::string_view physical);
  HTTP_FILTER_URL_MAP* record() { return &record_; }
  std::string_view physical() const { return std::string_view(path_.data()); }

 private:
  std::string url_;
  std::string path_;
  HTTP_FILTER_URL_MAP record_{};
};

// The path of a URL as the server maps it: everything before the query.
inline std::string_view UrlPath(std::string_view url) { return url.substr(0, url.find('?')); }

// Whether `text` is what AddResponseHeaders takes: one or more lines, each
// "Name: value" ended by CR LF, the name a header token, no other CR or LF.
// A host sends such lines as they stand, so anything else is refused
// rather than let split a response.
bool IsHeaderLines(std::string_view text);

// The host's AddResponseHeaders: lines that IsHeaderLines takes are kept,
// after those of earlier calls, in the connection's responseHeaders, for
// the response of the current request; anything else fails the call.
BOOL WINAPI AddResponseHeaders(HTTP_FILTER_CONTEXT* pfc, LPSTR headers, DWORD reserved);

// One connection as the filter sees it. The record is made once, when the
// connection opens, and never reset between its requests: pFilterContext is
// the filter's own, kept for it from one notification to the next.
struct FilterConnection {
  HTTP_FILTER_CONTEXT context;
  void* owner = nullptr;
  // What the filter added for the response of the current request (each
  // line "Name: value" and CR LF); the host clears it when a request starts.
  std::string responseHeaders;

  FilterConnection();
  FilterConnection(const FilterConnection&) = delete;
  FilterConnection& operator=(const FilterConnection&) = delete;

  // Fills the record: the revision, the host's context calls (the shared
  // AddResponseHeaders unless the host gives its own), whether the
  // connection came in on a secure port, and a null pFilterContext.
  void Open(void* ownerOf, decltype(HTTP_FILTER_CONTEXT::GetServerVariable) getServerVariable,
            decltype(HTTP_FILTER_CONTEXT::WriteClient) writeClient, bool secure = false,
            decltype(HTTP_FILTER_CONTEXT::AddResponseHeaders) addResponseHeaders = &AddResponseHeaders);

  static FilterConnection* Of(HTTP_FILTER_CONTEXT* pfc) {
    return pfc == nullptr ? nullptr : static_cast<FilterConnection*>(pfc->ServerContext);
  }
  template <class Owner>
  static Owner* OwnerOf(HTTP_FILTER_CONTEXT* pfc) {
    FilterConnection* connection = Of(pfc);
    return connection == nullptr ? nullptr : static_cast<Owner*>(connection->owner);
  }
};

// Connections named by number, for hosts that replay requests of several
// connections (a request line names its connection). A connection's record
// is made on its first use and stays, at the same address, until the table
// goes.
class ConnectionTable {
 public:
  ConnectionTable(void* owner, decltype(HTTP_FILTER_CONTEXT::GetServerVariable) getServerVariable,
                  decltype(HTTP_FILTER_CONTEXT::WriteClient) writeClient,
                  decltype(HTTP_FILTER_CONTEXT::AddResponseHeaders) addResponseHeaders = &AddResponseHeaders)
      : owner_(owner),
        getServerVariable_(getServerVariable),
        writeClient_(writeClient),
        addResponseHeaders_(addResponseHeaders) {}

  HTTP_FILTER_CONTEXT* Context(int64_t id);

 private:
  void* owner_;
  decltype(HTTP_FILTER_CONTEXT::GetServerVariable) getServerVariable_;
  decltype(HTTP_FILTER_CONTEXT::WriteClient) writeClient_;
  decltype(HTTP_FILTER_CONTEXT::AddResponseHeaders) addResponseHeaders_;
  std::map<int64_t, std::unique_ptr<FilterConnection>> connections_;
};

}  // namespace kestrano::host_shim
