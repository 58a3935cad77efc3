// The two ways the dry run holds a filter: the filter object of this program
// itself (in-process, on a clock the tool may set), or a built filter
// library loaded by path and reached only through its exports (on the real
// clock). Both are driven as the web server drives a filter: load once,
// then notifications, then unload; and both report the debugger texts that
// each step caused.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/isapi.h"
#include "library.h"

namespace kestrano::tryout {

using DebugTexts = std::vector<std::string>;

class FilterDriver {
 public:
  virtual ~FilterDriver() = default;

  enum class LoadResult { kLoaded, kRefused, kError };

  // Builds the filter (the library's static construction) and calls
  // GetFilterVersion once. kRefused: GetFilterVersion answered false.
  // kError: the filter could not even be reached (reason in `error`).
  virtual LoadResult Load(HTTP_FILTER_VERSION* version, DebugTexts* debug, std::string* error) = 0;
  // Calls HttpFilterProc with one notification.
  virtual DWORD Notify(HTTP_FILTER_CONTEXT* context, DWORD type, void* record, DebugTexts* debug) = 0;
  // Unloads as the server does: TerminateFilter when the filter was loaded,
  // then the teardown of the filter object.
  virtual void Unload(bool loaded, DebugTexts* debug) = 0;
  // Whether the tool's settable clock reaches the filter.
  virtual bool ownsClock() const = 0;
};

// The filter object of this program, in static storage.
std::unique_ptr<FilterDriver> MakeInProcessDriver();

// The filter library at `path`, loaded through its exports.
std::unique_ptr<FilterDriver> MakeLibraryDriver(const std::string& path);

}  // namespace kestrano::tryout
