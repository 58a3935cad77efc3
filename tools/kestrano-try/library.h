// The few things the dry-run tool needs from the operating system, kept
// behind this header so that one small file per system provides them
// (library_posix.cc here; a Windows file beside it for kestrano-try.exe):
// loading a built filter library by path and finding its exports, capturing
// what the library sends to its debugger output during one call, and the
// process environment and standard streams.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kestrano::tryout {

// A filter library loaded by path. Unloading runs the library's static
// teardown, as the web server's unload of a filter does.
class FilterLibrary {
 public:
  FilterLibrary() = default;
  ~FilterLibrary() { Close(); }
  FilterLibrary(const FilterLibrary&) = delete;
  FilterLibrary& operator=(const FilterLibrary&) = delete;

  // Loads the library at `path` (its static construction runs here). False,
  // with a readable reason in `error`, when it cannot be loaded.
  bool Open(const std::string& path, std::string* error);
  // The address of the export `name`, or nullptr when the library has none.
  void* Symbol(const char* name) const;
  // Unloads the library; nothing when none is loaded.
  void Close();
  bool isOpen() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

// Collects the texts a loaded library sends to its debugger output while a
// call runs: Begin before the call, End after it. Each text is returned as
// the library sent it, in order. The capture covers only the span between
// Begin and End, so the tool's own messages are never taken for the
// library's.
class DebuggerCapture {
 public:
  DebuggerCapture();
  ~DebuggerCapture();
  DebuggerCapture(const DebuggerCapture&) = delete;
  DebuggerCapture& operator=(const DebuggerCapture&) = delete;

  // Prepares the capture. False, with a reason in `error`, when the system
  // refuses what it needs.
  bool Open(std::string* error);
  void Begin();
  std::vector<std::string> End();

 private:
  struct State;  // the system's own handles
  std::unique_ptr<State> state_;
};

// Sets an environment variable of this process, for the filter to read
// when it loads. False when the system refuses.
bool SetProcessEnvironment(const char* name, const char* value);

// True where the filter's registry values come from a file that --registry
// names (KESTRANO_REGISTRY); false where the filter reads the system's own
// registry, so that the installation must already be imported there.
bool RegistryIsAFile();

// Puts standard input and output into binary mode where the system tells
// text from binary streams, so that bytes pass unchanged.
void UseBinaryStdio();

}  // namespace kestrano::tryout
