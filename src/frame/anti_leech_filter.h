// The one filter object of the process. Every buffer it holds is a fixed
// array inside it; it lives in static storage (several megabytes) and is
// never placed on a stack. Its handlers are defined where their logic lives:
// startup loading in config/, inspection in inspect/, the log in log/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/block_response.h"
#include "config/settings.h"
#include "frame/http_filter_base.h"
#include "inspect/thread_table.h"
#include "platform/platform.h"

namespace kestrano {

constexpr size_t kLogPathCapacity = 512;
constexpr size_t kLogBufferCapacity = 128000;
constexpr unsigned kDescriptionId = 101;
constexpr const char kLogAtomName[] = "kestrano8e51logfile";
constexpr const char kLogMutexName[] = "Kestrano8e51";

class AntiLeechFilter : public HttpFilterBase {
 public:
  // Creates logLock, zeroes the log times, creates tableLock, finds or adds
  // the log atom and sets up the table, in that order.
  AntiLeechFilter();
  // Deletes the atom when this object added it, destroys tableLock, then
  // logLock; the base part then clears currentFilter.
  ~AntiLeechFilter() override;

  BOOL GetFilterVersion(HTTP_FILTER_VERSION* version) override;  // config/startup.cc
  DWORD OnPreprocHeaders(HTTP_FILTER_CONTEXT* context, HTTP_FILTER_PREPROC_HEADERS* headers) override;  // inspect/
  DWORD OnEndOfRequest(HTTP_FILTER_CONTEXT* context) override;  // inspect/connection_limiter.cc
  BOOL Terminate(DWORD flags) override;                         // log/log_records.cc

  // Fills the version record once startup loading has read its files.
  void RegisterFilter(HTTP_FILTER_VERSION* version);

  // Written by startup loading only; read without a lock afterwards.
  Settings settings;
  int32_t iisMajorVersion;
  char logpath[kLogPathCapacity];
  BlockResponse blockResponse;
  BlockResponse limitPage;

  // The log state. After startup loading, guarded by logLock.
  platform::File logFile;
  platform::CalendarTime lastWrite;
  platform::CalendarTime dayStart;
  char logBuffer[kLogBufferCapacity];
  size_t logLength;  // bytes of logBuffer before its NUL
  platform::CalendarTime lastReopenTry;  // the last flush that tried to reopen a lost file
  // The last flush kept its lines (no mutex, no file, a failed write): the
  // next attempt waits for the write interval, not for the buffer's size.
  bool lastFlushFailed = false;
  platform::Lock logLock;

  // Set during construction only.
  platform::Atom logAtom;
  bool logAtomAdded;

  ThreadTable threadTable;
};

}  // namespace kestrano
