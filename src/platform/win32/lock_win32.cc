// In-process locks on Windows: a critical section in the Lock's own storage,
// and condition variables that sleep on it.

// Condition variables came with Vista.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600
#endif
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

// The condition: the system's condition variable, which sleeps on the
// Lock's critical section itself.
static_assert(sizeof(CONDITION_VARIABLE) <= 96, "Condition storage too small for CONDITION_VARIABLE");

namespace {
CONDITION_VARIABLE* Variable(unsigned char* storage) {
  return std::launder(reinterpret_cast<CONDITION_VARIABLE*>(storage));
}
}  // namespace

void Condition::Create() {
  if (created_) return;
  InitializeConditionVariable(new (storage_) CONDITION_VARIABLE);
  created_ = true;
}

// A condition variable holds nothing of the system's to give back.
void Condition::Destroy() { created_ = false; }

bool Condition::WaitUntil(Lock& lock, int64_t deadlineMs) {
  int64_t left = deadlineMs - SteadyMilliseconds();
  if (left <= 0) return false;
  // INFINITE is 0xFFFFFFFF; a longer wait ends early and the caller looks again.
  DWORD wait = left >= static_cast<int64_t>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(left);
  SleepConditionVariableCS(Variable(storage_), Section(lock.storage_), wait);
  return SteadyMilliseconds() < deadlineMs;
}

void Condition::NotifyOne() { WakeConditionVariable(Variable(storage_)); }

void Condition::NotifyAll() { WakeAllConditionVariable(Variable(storage_)); }

}  // namespace kestrano::platform
