// The named mutex on Windows. Every process that asks for the name gets a
// handle on the same kernel object; the system hands a mutex whose holder
// died to the next waiter as abandoned, and that waiter then owns it.
#include <windows.h>

#include "platform/internal.h"

namespace kestrano::platform {

namespace {
HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

bool NamedMutex::Create(const char* name) {
  Close();
  if (internal::ShouldFail(Fault::kMutexCreate)) return false;
  // Not initially owned: the first process creates it, later ones open it.
  HANDLE h = CreateMutexA(nullptr, FALSE, name);
  if (h == nullptr) return false;
  handle_ = reinterpret_cast<intptr_t>(h);
  return true;
}

NamedMutex::WaitResult NamedMutex::Wait(uint32_t milliseconds) {
  if (handle_ == -1) return WaitResult::kFailed;
  if (internal::ShouldFail(Fault::kMutexWait)) return WaitResult::kTimeout;
  switch (WaitForSingleObject(AsHandle(handle_), milliseconds)) {
    case WAIT_OBJECT_0:
      held_ = true;
      return internal::ShouldFail(Fault::kMutexAbandoned) ? WaitResult::kAbandoned : WaitResult::kAcquired;
    case WAIT_ABANDONED:
      // Ownership passes with an abandoned mutex: it must be released too.
      held_ = true;
      return WaitResult::kAbandoned;
    case WAIT_TIMEOUT:
      return WaitResult::kTimeout;
    default:
      return WaitResult::kFailed;
  }
}

void NamedMutex::Release() {
  // Only a held mutex is released: the object counts recursive ownership, and
  // ReleaseMutex by a thread that does not own it fails without effect anyway.
  if (handle_ != -1 && held_) ReleaseMutex(AsHandle(handle_));
  held_ = false;
}

void NamedMutex::Close() {
  Release();
  if (handle_ != -1) CloseHandle(AsHandle(handle_));
  handle_ = -1;
}

}  // namespace kestrano::platform
