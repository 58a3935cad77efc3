// The named mutex on Windows. Every process that asks for the name gets a
// handle on the same kernel object; the system hands a mutex whose holder
// died to the next waiter as abandoned, and that waiter then owns it.
//
// The name lives in the Global\ namespace: IIS's workers run in session 0,
// and a tool run by an administrator from another session must meet the
// same object, not one of its session's own. The object's security lets in
// only the workers' group, IIS_IUSRS (every application pool's identity is
// put in it), the IIS 6 group IIS_WPG where the machine has one, SYSTEM and
// the Administrators; any other local user can neither open nor take it.
#include <windows.h>
#include <sddl.h>

#include "base/bounded_text.h"
#include "platform/internal.h"

namespace kestrano::platform {

namespace {
HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

constexpr char kNamespace[] = "Global\\";
constexpr size_t kNameCapacity = 256;

// The security descriptor every named object of the filter is made with,
// built once for the process (and kept: handles made with it live on).
// nullptr when the system cannot build it: nothing is then made with a
// weaker one.
SECURITY_ATTRIBUTES* WorkersOnly() {
  static SECURITY_ATTRIBUTES* const attributes = [] () -> SECURITY_ATTRIBUTES* {
    // Protected (P): nothing is inherited from the namespace's own ACL.
    char sddl[512];
    TextBuilder text(sddl, sizeof sddl);
    text.Append("D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;S-1-5-32-568)");
    unsigned char sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    char domain[256];
    DWORD domainSize = sizeof domain;
    SID_NAME_USE use;
    char* sidText = nullptr;
    if (LookupAccountNameA(nullptr, "IIS_WPG", sid, &sidSize, domain, &domainSize, &use) &&
        ConvertSidToStringSidA(sid, &sidText)) {
      text.Append("(A;;GA;;;");
      text.Append(sidText);
      text.Append(")");
      LocalFree(sidText);
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!text.ok() || !ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor,
                                                                              nullptr)) {
      return nullptr;
    }
    static SECURITY_ATTRIBUTES kept;
    kept.nLength = sizeof kept;
    kept.lpSecurityDescriptor = descriptor;
    kept.bInheritHandle = FALSE;
    return &kept;
  }();
  return attributes;
}
}  // namespace

bool internal::SystemCreateMutex(const char* name, intptr_t* handle) {
  char full[kNameCapacity];
  TextBuilder fullName(full, sizeof full);
  fullName.Append(kNamespace);
  fullName.Append(name);
  SECURITY_ATTRIBUTES* security = WorkersOnly();
  if (!fullName.ok() || security == nullptr) return false;
  // Not initially owned: the first process creates it, later ones open it
  // (an existing object keeps the security it was made with).
  HANDLE h = CreateMutexA(security, FALSE, full);
  if (h == nullptr) return false;
  *handle = reinterpret_cast<intptr_t>(h);
  return true;
}

NamedMutex::WaitResult internal::SystemWaitMutex(intptr_t handle, uint32_t milliseconds) {
  using WaitResult = NamedMutex::WaitResult;
  switch (WaitForSingleObject(AsHandle(handle), milliseconds)) {
    case WAIT_OBJECT_0:
      return WaitResult::kAcquired;
    case WAIT_ABANDONED:
      // Ownership passes with an abandoned mutex: it must be released too.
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
