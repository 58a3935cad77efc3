// In-process locks on Windows: a critical section in the Lock's own storage.
#include <windows.h>

#include <new>

#include "platform/platform.h"

namespace kestrano::platform {

static_assert(sizeof(CRITICAL_SECTION) <= 64, "Lock storage too small for CRITICAL_SECTION");
static_assert(alignof(CRITICAL_SECTION) <= 16, "Lock storage not aligned for CRITICAL_SECTION");

namespace {
CRITICAL_SECTION* Section(unsigned char* storage) { return std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage)); }
}  // namespace

void Lock::Create() {
  if (created_) return;
  InitializeCriticalSection(new (storage_) CRITICAL_SECTION);
  created_ = true;
}

void Lock::Destroy() {
  if (!created_) return;
  DeleteCriticalSection(Section(storage_));
  created_ = false;
}

void Lock::Enter() { EnterCriticalSection(Section(storage_)); }

bool Lock::TryEnter() { return TryEnterCriticalSection(Section(storage_)) != FALSE; }

void Lock::Leave() { LeaveCriticalSection(Section(storage_)); }

}  // namespace kestrano::platform
