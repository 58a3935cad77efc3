/*
 * Loads a filter, hands it notifications and unloads it, by one of two routes behind the same
 * interface. One driver builds the filter object inside this program and calls the entry functions
 * directly; the other opens a library and calls its exports through function pointers. Both
 * collect the debugger output of a step and add it to the caller's list. Load has to succeed
 * before Notify, which does not check for a filter, and a driver destroyed while it still holds
 * one unloads it without the terminate call.
 */
#include "drivers.h"

#include <new>

#include "frame/anti_leech_filter.h"
#include "frame/http_filter_base.h"
#include "platform/platform.h"
#include "platform/seam.h"

namespace kestrano::tryout {
namespace {

// ------------------------------------------------------------ in process

// The object lives in static storage, as in the filter library, but is built
// only when the dry run loads it: its construction finds or adds the
// machine-wide log atom, which a run that loads a library instead must leave
// to that library's own object.
alignas(AntiLeechFilter) unsigned char filterStorage[sizeof(AntiLeechFilter)];

// `user` is the list that was registered together with this function. The text is copied into a
// string, so it need not outlive the call.
void CollectDebugText(const char* text, void* user) { static_cast<DebugTexts*>(user)->emplace_back(text); }

// All objects of this class share filterStorage, so only one filter may be held at a time, and
// Unload has to come before another Load.
class InProcessDriver : public FilterDriver {
 public:
  ~InProcessDriver() override {
    if (filter_ != nullptr) Unload(false, nullptr);
  }

  // The capture starts before the construction so that its texts are reported too. filter_ stays
  // set after a refusal, because the built object still needs its destructor run by Unload.
  LoadResult Load(HTTP_FILTER_VERSION* version, DebugTexts* debug, std::string*) override {
    Capture capture(debug);
    filter_ = new (filterStorage) AntiLeechFilter();
    return EntryGetFilterVersion(version) ? LoadResult::kLoaded : LoadResult::kRefused;
  }

  DWORD Notify(HTTP_FILTER_CONTEXT* context, DWORD type, void* record, DebugTexts* debug) override {
    Capture capture(debug);
    return EntryHttpFilterProc(context, type, record);
  }

  void Unload(bool loaded, DebugTexts* debug) override {
    if (filter_ == nullptr) return;
    // Declared before the capture and therefore destroyed after it: the sink is cleared while the
    // list it points to still exists.
    DebugTexts ignored;
    Capture capture(debug != nullptr ? debug : &ignored);
    if (loaded) EntryTerminateFilter(0);
    // Placement new needs an explicit destructor call; the storage itself is static and is used
    // again by the next Load.
    filter_->~AntiLeechFilter();
    filter_ = nullptr;
  }

  bool ownsClock() const override { return true; }

 private:
  // Routes the filter's debugger output into `texts` for one call.
  class Capture {
   public:
    // The destructor sets no sink instead of restoring an earlier one, so captures must not be
    // nested. Copying is ruled out because a copy's end would clear the sink too early.
    explicit Capture(DebugTexts* texts) { platform::SetDebugSink(&CollectDebugText, texts); }
    ~Capture() { platform::SetDebugSink(nullptr, nullptr); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
  };

  AntiLeechFilter* filter_ = nullptr;
};

// ------------------------------------------------------------ a library

using GetFilterVersionFn = BOOL(WINAPI*)(HTTP_FILTER_VERSION*);
using HttpFilterProcFn = DWORD(WINAPI*)(HTTP_FILTER_CONTEXT*, DWORD, LPVOID);
using TerminateFilterFn = BOOL(WINAPI*)(DWORD);

class LibraryDriver : public FilterDriver {
 public:
  explicit LibraryDriver(std::string path) : path_(std::move(path)) {}

  ~LibraryDriver() override {
    if (library_.isOpen()) Unload(false, nullptr);
  }

  LoadResult Load(HTTP_FILTER_VERSION* version, DebugTexts* debug, std::string* error) override {
    if (!capture_.Open(error)) return LoadResult::kError;
    capture_.Begin();
    bool opened = library_.Open(path_, error);
    // Added before the result is looked at, so a library that fails to open still reports what it
    // printed on the way.
    Append(debug, capture_.End());
    if (!opened) {
      *error = "cannot load " + path_ + ": " + *error;
      return LoadResult::kError;
    }
    getFilterVersion_ = reinterpret_cast<GetFilterVersionFn>(library_.Symbol("GetFilterVersion"));
    httpFilterProc_ = reinterpret_cast<HttpFilterProcFn>(library_.Symbol("HttpFilterProc"));
    // The server treats TerminateFilter as optional; the other two are not.
    terminateFilter_ = reinterpret_cast<TerminateFilterFn>(library_.Symbol("TerminateFilter"));
    if (getFilterVersion_ == nullptr || httpFilterProc_ == nullptr) {
      *error = path_ + " does not export GetFilterVersion and HttpFilterProc";
      // Closes the library at once, so the destructor finds nothing left to unload.
      Unload(false, debug);
      return LoadResult::kError;
    }
    capture_.Begin();
    BOOL ok = getFilterVersion_(version);
    Append(debug, capture_.End());
    return ok ? LoadResult::kLoaded : LoadResult::kRefused;
  }

  DWORD Notify(HTTP_FILTER_CONTEXT* context, DWORD type, void* record, DebugTexts* debug) override {
    capture_.Begin();
    DWORD status = httpFilterProc_(context, type, record);
    Append(debug, capture_.End());
    return status;
  }

  void Unload(bool loaded, DebugTexts* debug) override {
    if (!library_.isOpen()) return;
    // The capture spans Close as well, to catch texts from the library's own teardown.
    // TerminateFilter has to run first, since its code is gone once the library is closed.
    capture_.Begin();
    if (loaded && terminateFilter_ != nullptr) terminateFilter_(0);
    library_.Close();
    // End is called even when nobody wants the texts, so that each Begin is matched.
    DebugTexts texts = capture_.End();
    if (debug != nullptr) Append(debug, texts);
  }

  bool ownsClock() const override { return false; }

 private:
  static void Append(DebugTexts* into, const DebugTexts& texts) { into->insert(into->end(), texts.begin(), texts.end()); }

  std::string path_;
  FilterLibrary library_;
  DebuggerCapture capture_;
  // These point into the library and are valid only while library_ is open.
  GetFilterVersionFn getFilterVersion_ = nullptr;
  HttpFilterProcFn httpFilterProc_ = nullptr;
  TerminateFilterFn terminateFilter_ = nullptr;
};

}  // namespace

std::unique_ptr<FilterDriver> MakeInProcessDriver() { return std::make_unique<InProcessDriver>(); }

std::unique_ptr<FilterDriver> MakeLibraryDriver(const std::string& path) {
  return std::make_unique<LibraryDriver>(path);
}

}  // namespace kestrano::tryout
