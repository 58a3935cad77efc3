/*
 * Opens a filter library with dlopen, finds its entry points by name and lets GetFilterVersion
 * fill a zeroed record, from which the flags and the description are kept. Wants answers from
 * those flags, and Notify calls straight into the library. Notify checks nothing, so it needs a
 * Load that succeeded and no Unload since.
 */
#include "filter_module.h"

#include <dlfcn.h>

#include <cstring>

#include "host_shim.h"

namespace kestrano::host {

FilterModule::~FilterModule() { Unload(); }

bool FilterModule::Load(const std::string& path, std::string* error) {
  // RTLD_LOCAL: the library's own symbols stay its own, as in a process that
  // loads several filters.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    *error = why != nullptr ? why : "cannot load " + path;
    return false;
  }
  auto version = reinterpret_cast<GetFilterVersionFn>(dlsym(handle_, "GetFilterVersion"));
  proc_ = reinterpret_cast<HttpFilterProcFn>(dlsym(handle_, "HttpFilterProc"));
  terminate_ = reinterpret_cast<TerminateFilterFn>(dlsym(handle_, "TerminateFilter"));
  if (version == nullptr || proc_ == nullptr) {
    *error = path + " does not export GetFilterVersion and HttpFilterProc";
    dlclose(handle_);
    handle_ = nullptr;
    return false;
  }
  HTTP_FILTER_VERSION record;
  std::memset(&record, 0, sizeof record);
  record.dwServerFilterVersion = HTTP_FILTER_REVISION;
  if (version(&record) == FALSE) {
    *error = "GetFilterVersion of " + path + " returned false: the filter refused to load";
    dlclose(handle_);
    handle_ = nullptr;
    return false;
  }
  // The library filled this array; the forced zero keeps the read below inside it even when the
  // text has no end.
  record.lpszFilterDesc[SF_MAX_FILTER_DESC_LEN - 1] = '\0';
  flags_ = record.dwFlags;
  description_ = record.lpszFilterDesc;
  return true;
}

void FilterModule::Unload() {
  if (handle_ == nullptr) return;
  if (terminate_ != nullptr) terminate_(0);
  dlclose(handle_);
  // The null handle makes a second call return at once, so Unload in main followed by the
  // destructor ends the filter once.
  handle_ = nullptr;
  proc_ = nullptr;
  terminate_ = nullptr;
}

bool FilterModule::Wants(DWORD notification, bool securePort) const {
  if (handle_ == nullptr) return false;
  return host_shim::NotifiesPort(flags_, securePort) && (flags_ & notification) != 0;
}

DWORD FilterModule::Notify(HTTP_FILTER_CONTEXT* context, DWORD notification, void* record) const {
  return proc_(context, notification, record);
}

}  // namespace kestrano::host
