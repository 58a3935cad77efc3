// The filter library as the host sees it: loaded by path, reached only
// through its exported entry points, and called only for the notifications
// it asked for in its version record.
#pragma once

#include <string>

#include "host/posix/isapi_records.h"

namespace kestrano::host {

class FilterModule {
 public:
  FilterModule() = default;
  ~FilterModule();
  FilterModule(const FilterModule&) = delete;
  FilterModule& operator=(const FilterModule&) = delete;

  // Loads the library, finds GetFilterVersion and HttpFilterProc (and
  // TerminateFilter when present) and calls GetFilterVersion once. False,
  // with the reason in `error`, when any step fails or the filter refuses to
  // load; the library is then closed again.
  bool Load(const std::string& path, std::string* error);

  // Calls TerminateFilter (when exported) and closes the library. The caller
  // guarantees that no notification is in progress or will follow.
  void Unload();

  bool loaded() const { return handle_ != nullptr; }
  DWORD flags() const { return flags_; }
  const std::string& description() const { return description_; }

  // True when the filter registered `notification` and requests of the
  // port's kind (secure or not) reach it: a filter names the ports it wants
  // in its version record, and a record that names neither means both.
  bool Wants(DWORD notification, bool securePort = false) const;

  // Passes one notification to the filter's HttpFilterProc.
  DWORD Notify(HTTP_FILTER_CONTEXT* context, DWORD notification, void* record) const;

 private:
  using GetFilterVersionFn = BOOL(WINAPI*)(HTTP_FILTER_VERSION*);
  using HttpFilterProcFn = DWORD(WINAPI*)(HTTP_FILTER_CONTEXT*, DWORD, LPVOID);
  using TerminateFilterFn = BOOL(WINAPI*)(DWORD);

  void* handle_ = nullptr;
  HttpFilterProcFn proc_ = nullptr;
  TerminateFilterFn terminate_ = nullptr;
  DWORD flags_ = 0;
  std::string description_;
};

}  // namespace kestrano::host
