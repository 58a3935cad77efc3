/*
 * Answers a filter's fetches by one size-then-copy rule, tracks the URL and file path of a
 * request, and builds the context records a filter is handed. Open stores the connection's own
 * address in ServerContext, and AddResponseHeaders follows it back to the connection whose header
 * text it extends. RequestUrl borrows the sent URL until Set copies in a replacement, which the
 * next Start drops. Nothing here takes a lock.
 */
#include "host_shim.h"

#include <cstring>

namespace kestrano::host_shim {

BOOL SupplyValue(std::string_view value, LPVOID buffer, LPDWORD size) {
  if (size == nullptr) return FALSE;
  DWORD needed = NeededSize(value.size());
  // Read before the size is overwritten below. For "abc" needed is 4: an offer of 3 fails but
  // leaves 4 in *size, so the caller can retry with enough room.
  DWORD offered = *size;
  *size = needed;
  if (offered < needed || buffer == nullptr) return FALSE;
  std::memcpy(buffer, value.data(), value.size());
  static_cast<char*>(buffer)[value.size()] = '\0';
  return TRUE;
}

BOOL SupplyText(const char* value, LPVOID buffer, LPDWORD size) {
  if (value == nullptr) return FALSE;
  return SupplyValue(std::string_view(value), buffer, size);
}

bool IsUrlName(const char* name) { return name != nullptr && std::strcmp(name, "url") == 0; }

RequestUrl::RequestUrl(size_t capacity) : capacity_(capacity) {
  if (capacity_ != 0) replacement_.reserve(capacity_);
}

void RequestUrl::Start(const char* sent, size_t length) {
  sent_ = sent;
  sentLength_ = sent == nullptr ? 0 : length;
  replaced_ = false;
}

bool RequestUrl::Set(const char* value) {
  if (value == nullptr) return false;
  size_t length = std::strlen(value);
  // A length equal to the capacity is refused too: with a capacity of 8, the longest replacement
  // is 7 characters.
  if (capacity_ != 0 && length >= capacity_) return false;
  replacement_.assign(value, length);
  replaced_ = true;
  return true;
}

BOOL RequestUrl::Supply(LPVOID buffer, LPDWORD size) const {
  if (!present()) return FALSE;
  return SupplyValue(value(), buffer, size);
}

void UrlMapRecord::Fill(std::string_view url, std::string_view physical) {
  url_.assign(url);
  // Room for a longer path, as a server's buffer has.
  path_.assign(physical);
  path_.resize(physical.size() + 260, '\0');
  // Both pointers are taken only after the strings have their final size, since assign and resize
  // may move the storage. The next Fill can invalidate them.
  record_.pszURL = url_.c_str();
  record_.pszPhysicalPath = path_.data();
  record_.cbPathBuff = static_cast<DWORD>(path_.size());
}

namespace {

bool IsTokenChar(char c) {
  // strchr also finds the terminating NUL of its list, so NUL has to be ruled out first.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

}  // namespace

bool IsHeaderLines(std::string_view text) {
  if (text.empty()) return false;
  while (!text.empty()) {
    size_t end = text.find("\r\n");
    if (end == std::string_view::npos) return false;
    std::string_view line = text.substr(0, end);
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (size_t i = 0; i < colon; ++i)
      if (!IsTokenChar(line[i])) return false;
    // The line ends at the first CR LF pair, so a CR or LF found here is a stray one.
    for (char c : line.substr(colon + 1))
      if (c == '\r' || c == '\n' || c == '\0') return false;
    text.remove_prefix(end + 2);
  }
  return true;
}

BOOL WINAPI AddResponseHeaders(HTTP_FILTER_CONTEXT* pfc, LPSTR headers, DWORD) {
  FilterConnection* connection = FilterConnection::Of(pfc);
  if (connection == nullptr || headers == nullptr || !IsHeaderLines(headers)) return FALSE;
  connection->responseHeaders += headers;
  return TRUE;
}

FilterConnection::FilterConnection() { std::memset(&context, 0, sizeof context); }

void FilterConnection::Open(void* ownerOf, decltype(HTTP_FILTER_CONTEXT::GetServerVariable) getServerVariable,
                            decltype(HTTP_FILTER_CONTEXT::WriteClient) writeClient, bool secure,
                            decltype(HTTP_FILTER_CONTEXT::AddResponseHeaders) addResponseHeaders) {
  std::memset(&context, 0, sizeof context);
  owner = ownerOf;
  responseHeaders.clear();
  context.cbSize = sizeof(HTTP_FILTER_CONTEXT);
  context.Revision = HTTP_FILTER_REVISION;
  context.ServerContext = this;
  context.fIsSecurePort = secure ? TRUE : FALSE;
  context.pFilterContext = nullptr;
  context.GetServerVariable = getServerVariable;
  context.WriteClient = writeClient;
  context.AddResponseHeaders = addResponseHeaders;
}

HTTP_FILTER_CONTEXT* ConnectionTable::Context(int64_t id) {
  // A new id gets an empty slot. The map owns the record through a pointer, so later insertions
  // don't move it.
  std::unique_ptr<FilterConnection>& slot = connections_[id];
  if (!slot) {
    slot = std::make_unique<FilterConnection>();
    slot->Open(owner_, getServerVariable_, writeClient_, false, addResponseHeaders_);
  }
  return &slot->context;
}

}  // namespace kestrano::host_shim
