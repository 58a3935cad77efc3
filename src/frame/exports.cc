// The library's entry points and its one filter object. Only this file
// holds the object: static storage, built when the library is loaded and
// torn down when it is unloaded.
#include "frame/anti_leech_filter.h"

#if defined(_WIN32)
#define KESTRANO_EXPORT
#else
#define KESTRANO_EXPORT __attribute__((visibility("default")))
#endif

namespace {
kestrano::AntiLeechFilter theFilter;
}  // namespace

extern "C" {

KESTRANO_EXPORT BOOL WINAPI GetFilterVersion(HTTP_FILTER_VERSION* pVer) { return kestrano::EntryGetFilterVersion(pVer); }

KESTRANO_EXPORT DWORD WINAPI HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType, LPVOID pvNotification) {
  return kestrano::EntryHttpFilterProc(pfc, notificationType, pvNotification);
}

KESTRANO_EXPORT BOOL WINAPI TerminateFilter(DWORD dwFlags) { return kestrano::EntryTerminateFilter(dwFlags); }

}  // extern "C"
