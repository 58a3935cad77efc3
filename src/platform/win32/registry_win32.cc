// Registry values under HKEY_LOCAL_MACHINE, read-only. A 32-bit filter in a
// 32-bit application pool sees the system's 32-bit view of Software\, so
// its installation key must be imported there.
#include <windows.h>

#include "platform/platform.h"

namespace kestrano::platform {

namespace {
HKEY AsKey(void* handle) { return static_cast<HKEY>(handle); }
}  // namespace

bool RegistryKey::Open(const char* subkey) {
  Close();
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  handle_ = key;
  return true;
}

bool RegistryKey::ReadDword(const char* name, uint32_t* out) {
  if (handle_ == nullptr) return false;
  DWORD type = REG_NONE;
  DWORD value = 0;
  DWORD size = sizeof value;
  // A larger value (binary, a quad word) answers ERROR_MORE_DATA and writes
  // nothing, so `value` can never be overrun.
  if (RegQueryValueExA(AsKey(handle_), name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
      ERROR_SUCCESS) {
    return false;
  }
  if (type != REG_DWORD || size != sizeof value) return false;
  *out = value;
  return true;
}

bool RegistryKey::ReadString(const char* name, char* buffer, size_t capacity) {
  if (handle_ == nullptr || capacity == 0) return false;
  buffer[0] = '\0';
  DWORD type = REG_NONE;
  DWORD size = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
  LONG rc = RegQueryValueExA(AsKey(handle_), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  if (rc != ERROR_SUCCESS || type != REG_SZ || size > capacity) {
    buffer[0] = '\0';
    return false;
  }
  // The system returns the stored bytes as they are: a value written without
  // its NUL comes back unterminated. Terminate it when there is room for the
  // NUL; when the bytes fill the buffer the value needs one byte more than the
  // capacity and does not fit. Nothing past `size` is looked at.
  if (size > 0 && buffer[size - 1] == '\0') return true;
  if (size == capacity) {
    buffer[0] = '\0';
    return false;
  }
  buffer[size] = '\0';
  return true;
}

void RegistryKey::Close() {
  if (handle_ != nullptr) RegCloseKey(AsKey(handle_));
  handle_ = nullptr;
}

}  // namespace kestrano::platform
