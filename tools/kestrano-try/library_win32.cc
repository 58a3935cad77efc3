// The dry-run tool's operating-system part on Windows. The filter DLL is
// loaded with LoadLibrary and its entry points found with GetProcAddress, as
// the web server does. OutputDebugStringA hands its text to a debugger by
// raising DBG_PRINTEXCEPTION_C; a vectored exception handler sees that
// exception first, in the thread that sent the text, so the capture takes
// each text exactly as sent and lets the call go on.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <mutex>

#include "library.h"

namespace kestrano::tryout {

namespace {

std::string LastErrorText(DWORD code) {
  char text[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                           sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) --n;
  std::string out = n > 0 ? std::string(text, n) : std::string("system error");
  return out + " (" + std::to_string(code) + ")";
}

}  // namespace

bool FilterLibrary::Open(const std::string& path, std::string* error) {
  Close();
  // A bare name would make LoadLibrary search the system's directories; the
  // administrator means the file named.
  std::string target = path.find_first_of("\\/:") == std::string::npos ? ".\\" + path : path;
  HMODULE module = LoadLibraryA(target.c_str());
  if (module == nullptr) {
    // The caller names the library; the reason is the system's.
    *error = LastErrorText(GetLastError());
    return false;
  }
  handle_ = module;
  return true;
}

void* FilterLibrary::Symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  FARPROC proc = GetProcAddress(static_cast<HMODULE>(handle_), name);
  return reinterpret_cast<void*>(proc);
}

void FilterLibrary::Close() {
  if (handle_ == nullptr) return;
  FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

namespace {

// What the handler fills while a capture is between Begin and End.
struct CaughtTexts {
  std::vector<std::string> texts;
};

}  // namespace

struct DebuggerCapture::State {
  PVOID handler = nullptr;
  bool active = false;
  CaughtTexts caught;
};

namespace {

// The capture that is between Begin and End, if any. The handler runs on
// whichever thread sends a text, so the texts are gathered under a lock.
std::mutex captureMutex;
CaughtTexts* activeCapture = nullptr;  // guarded by captureMutex

LONG WINAPI CatchDebugString(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  // The wide variant (OutputDebugStringW) is left alone: when nobody takes
  // it, the system sends the same text again as the narrow one.
  if (record->ExceptionCode != DBG_PRINTEXCEPTION_C || record->NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  std::lock_guard<std::mutex> hold(captureMutex);
  if (activeCapture == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  // Parameter 0 counts the text's bytes with its NUL, parameter 1 points at it.
  size_t length = static_cast<size_t>(record->ExceptionInformation[0]);
  const char* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
  if (text == nullptr) return EXCEPTION_CONTINUE_EXECUTION;
  size_t n = length > 0 ? strnlen(text, length) : std::strlen(text);
  activeCapture->texts.emplace_back(text, n);
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

DebuggerCapture::DebuggerCapture() : state_(new State) {}

DebuggerCapture::~DebuggerCapture() {
  if (state_->active) End();
  if (state_->handler != nullptr) RemoveVectoredExceptionHandler(state_->handler);
}

bool DebuggerCapture::Open(std::string* error) {
  if (state_->handler != nullptr) return true;
  // First in the chain, so that no other handler swallows the text.
  state_->handler = AddVectoredExceptionHandler(1, CatchDebugString);
  if (state_->handler == nullptr) {
    *error = "cannot capture the library's debugger output: " + LastErrorText(GetLastError());
    return false;
  }
  return true;
}

void DebuggerCapture::Begin() {
  if (state_->active || state_->handler == nullptr) return;
  std::lock_guard<std::mutex> hold(captureMutex);
  state_->caught.texts.clear();
  activeCapture = &state_->caught;
  state_->active = true;
}

std::vector<std::string> DebuggerCapture::End() {
  std::vector<std::string> texts;
  if (!state_->active) return texts;
  std::lock_guard<std::mutex> hold(captureMutex);
  if (activeCapture == &state_->caught) activeCapture = nullptr;
  state_->active = false;
  texts.swap(state_->caught.texts);
  return texts;
}

bool SetProcessEnvironment(const char* name, const char* value) {
  // Both the C runtime's copy (getenv, the time zone) and the system's.
  if (_putenv_s(name, value) != 0) return false;
  if (std::strcmp(name, "TZ") == 0) _tzset();
  return true;
}

bool RegistryIsAFile() { return false; }

void UseBinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace kestrano::tryout
