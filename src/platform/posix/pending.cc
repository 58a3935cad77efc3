// Placeholder until the registry file reader lands.
#include "platform/platform.h"

namespace kestrano::platform {
bool RegistryKey::Open(const char*) { return false; }
bool RegistryKey::ReadDword(const char*, uint32_t*) { return false; }
bool RegistryKey::ReadString(const char*, char*, size_t) { return false; }
void RegistryKey::Close() { handle_ = nullptr; }
}  // namespace kestrano::platform
