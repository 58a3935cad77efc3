#include "host_shim.h"

#include <cstring>

namespace kestrano::host_shim {

BOOL SupplyValue(std::string_view value, LPVOID buffer, LPDWORD size) {
  if (size == nullptr) return FALSE;
  DWORD needed = NeededSize(value.size());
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
  record_.pszURL = url_.c_str();
  record_.pszPhysicalPath = path_.data();
  record_.cbPathBuff = static_cast<DWORD>(path_.size());
}

FilterConnection::FilterConnection() { std::memset(&context, 0, sizeof context); }

void FilterConnection::Open(void* ownerOf, decltype(HTTP_FILTER_CONTEXT::GetServerVariable) getServerVariable,
                            decltype(HTTP_FILTER_CONTEXT::WriteClient) writeClient, bool secure) {
  std::memset(&context, 0, sizeof context);
  owner = ownerOf;
  context.cbSize = sizeof(HTTP_FILTER_CONTEXT);
  context.Revision = HTTP_FILTER_REVISION;
  context.ServerContext = this;
  context.fIsSecurePort = secure ? TRUE : FALSE;
  context.pFilterContext = nullptr;
  context.GetServerVariable = getServerVariable;
  context.WriteClient = writeClient;
}

HTTP_FILTER_CONTEXT* ConnectionTable::Context(int64_t id) {
  std::unique_ptr<FilterConnection>& slot = connections_[id];
  if (!slot) {
    slot = std::make_unique<FilterConnection>();
    slot->Open(owner_, getServerVariable_, writeClient_);
  }
  return &slot->context;
}

}  // namespace kestrano::host_shim
