// The backend-independent part of the platform layer: the settable clock,
// the debugger sink, the event log's limit and injected faults, with the
// operations that take them, in front of whichever backend is built.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/internal.h"

namespace kestrano::platform {
namespace {

// The clock is set as one packed word so that readers on other threads never
// see a calendar time from one SetClock and milliseconds from another.
// Bit 0: set; bits 1..10: milliseconds; the rest: the calendar time.
std::atomic<int64_t> fixedClock{0};

std::atomic<DebugSink> debugSink{nullptr};
std::atomic<void*> debugSinkUser{nullptr};

std::atomic<AdminEventSink> eventSink{nullptr};
std::atomic<void*> eventSinkUser{nullptr};
// When each event was last reported; kNever before the first.
constexpr int64_t kNever = INT64_MIN;
constexpr int64_t kEventIntervalSeconds = 60;
static_assert(kAdminEventKinds == 6, "one kNever for each event below");
std::atomic<int64_t> eventLast[kAdminEventKinds] = {kNever, kNever, kNever, kNever, kNever, kNever};

std::atomic<int> faults[static_cast<int>(Fault::kCount)];
std::atomic<int> faultsAfter[static_cast<int>(Fault::kCount)];  // calls that pass before `faults` counts

}  // namespace

void SetClock(CalendarTime t, int millisecond) {
  if (millisecond < 0) millisecond = 0;
  if (millisecond > 999) millisecond = 999;
  // Multiplying rather than shifting keeps negative times well defined.
  fixedClock.store(t * 2048 + static_cast<int64_t>(millisecond) * 2 + 1, std::memory_order_release);
}

void UseSystemClock() { fixedClock.store(0, std::memory_order_release); }

namespace {
bool ReadFixedClock(CalendarTime* t, int* ms) {
  int64_t word = fixedClock.load(std::memory_order_acquire);
  if ((word & 1) == 0) return false;
  int64_t low = ((word % 2048) + 2048) % 2048;
  *t = (word - low) / 2048;
  *ms = static_cast<int>(low >> 1);
  return true;
}
}  // namespace

CalendarTime CalendarNow() {
  CalendarTime t;
  int ms;
  if (ReadFixedClock(&t, &ms)) return t;
  return internal::SystemCalendarNow();
}

LocalTime LocalNow() {
  CalendarTime t;
  int ms;
  if (ReadFixedClock(&t, &ms)) {
    LocalTime local;
    if (!ToLocalTime(t, &local)) return LocalTime{};
    local.millisecond = ms;
    return local;
  }
  return internal::SystemLocalNow();
}

// The library's steady clock on every backend: the same clock the
// condition's waits measure their deadlines by.
int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SetDebugSink(DebugSink sink, void* user) {
  debugSinkUser.store(user, std::memory_order_relaxed);
  debugSink.store(sink, std::memory_order_release);
}

void DebugOutput(const char* text) {
  DebugSink sink = debugSink.load(std::memory_order_acquire);
  if (sink != nullptr) {
    sink(text, debugSinkUser.load(std::memory_order_relaxed));
    return;
  }
  internal::SystemDebugOutput(text);
}

void ResetAdminEventLimit() {
  for (auto& last : eventLast) last.store(kNever);
}

void SetAdminEventSink(AdminEventSink sink, void* user) {
  eventSinkUser.store(user, std::memory_order_relaxed);
  eventSink.store(sink, std::memory_order_release);
}

void ReportAdminEvent(AdminEvent event, const char* text) {
  unsigned kind = static_cast<unsigned>(event);
  if (kind == 0 || kind >= kAdminEventKinds) return;
  CalendarTime now = CalendarNow();
  std::atomic<int64_t>& last = eventLast[kind];
  int64_t was = last.load(std::memory_order_acquire);
  for (;;) {
    // Within the minute since the last one: dropped. A clock set back
    // starts the minute anew rather than silence the event until it
    // catches up.
    if (was != kNever && now >= was && now - was < kEventIntervalSeconds) return;
    if (last.compare_exchange_weak(was, now, std::memory_order_acq_rel)) break;
  }
  AdminEventSink sink = eventSink.load(std::memory_order_acquire);
  if (sink != nullptr) {
    sink(event, text, eventSinkUser.load(std::memory_order_relaxed));
    return;
  }
  internal::SystemReportEvent(event, text);
}

void InjectFault(Fault fault, int count, int after) {
  faultsAfter[static_cast<int>(fault)].store(after > 0 ? after : 0);
  faults[static_cast<int>(fault)].store(count);
}

void ClearFaults() {
  for (auto& f : faults) f.store(0);
  for (auto& f : faultsAfter) f.store(0);
}

// ---- the operations that take injected faults, in front of the backends

bool OpenForRead(const char* path, File* out) {
  out->handle = -1;
  if (internal::ShouldFail(Fault::kOpenForRead)) return false;
  return internal::SystemOpenForRead(path, out);
}

bool ReadFile(File file, void* buffer, size_t capacity, size_t* got) {
  *got = 0;
  if (internal::ShouldFail(Fault::kRead)) return false;
  return internal::SystemReadFile(file, buffer, capacity, got);
}

bool OpenForAppend(const char* path, bool writeThrough, File* out, const char** refusal) {
  out->handle = -1;
  if (refusal != nullptr) *refusal = nullptr;
  if (internal::ShouldFail(Fault::kOpenForAppend)) return false;
  return internal::SystemOpenForAppend(path, writeThrough, out, refusal);
}

bool WriteFile(File file, const void* data, size_t length, size_t* written) {
  size_t done = 0;
  if (written != nullptr) *written = 0;
  if (internal::ShouldFail(Fault::kWrite)) return false;
  // An injected short write puts the first half in the file and then fails.
  bool shortWrite = internal::ShouldFail(Fault::kShortWrite);
  bool ok = internal::SystemWriteFile(file, data, shortWrite ? length / 2 : length, &done);
  if (written != nullptr) *written = done;
  return ok && !shortWrite;
}

bool NamedMutex::Create(const char* name) {
  Close();
  if (internal::ShouldFail(Fault::kMutexCreate)) return false;
  return internal::SystemCreateMutex(name, &handle_);
}

NamedMutex::WaitResult NamedMutex::Wait(uint32_t milliseconds) {
  if (handle_ == -1) return WaitResult::kFailed;
  if (internal::ShouldFail(Fault::kMutexWait)) return WaitResult::kTimeout;
  WaitResult result = internal::SystemWaitMutex(handle_, milliseconds);
  if (result != WaitResult::kAcquired && result != WaitResult::kAbandoned) return result;
  held_ = true;
  // An injected hand-over from a holder that died: owned all the same.
  if (result == WaitResult::kAcquired && internal::ShouldFail(Fault::kMutexAbandoned)) return WaitResult::kAbandoned;
  return result;
}

namespace internal {
LocalTime FromTm(const struct tm& tmv) {
  LocalTime local;
  local.year = tmv.tm_year + 1900;
  local.month = tmv.tm_mon + 1;
  local.day = tmv.tm_mday;
  local.hour = tmv.tm_hour;
  local.minute = tmv.tm_min;
  local.second = tmv.tm_sec;
  local.millisecond = 0;
  return local;
}

struct tm ToTm(const LocalTime& local) {
  struct tm tmv = {};
  tmv.tm_year = local.year - 1900;
  tmv.tm_mon = local.month - 1;
  tmv.tm_mday = local.day;
  tmv.tm_hour = local.hour;
  tmv.tm_min = local.minute;
  tmv.tm_sec = local.second;
  tmv.tm_isdst = -1;
  return tmv;
}

bool ShouldFail(Fault fault) {
  std::atomic<int>& counter = faults[static_cast<int>(fault)];
  int n = counter.load(std::memory_order_relaxed);
  if (n == 0) return false;
  std::atomic<int>& pass = faultsAfter[static_cast<int>(fault)];
  int p = pass.load(std::memory_order_relaxed);
  while (p > 0) {
    if (pass.compare_exchange_weak(p, p - 1)) return false;
  }
  while (n != 0) {
    if (n < 0) return true;
    if (counter.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}
}  // namespace internal

}  // namespace kestrano::platform
