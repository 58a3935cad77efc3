// What the fuzz targets share: a private runtime directory and scratch
// directory per process, quiet debugger output, and a way to stop with a
// message when an input breaks a rule the code promises.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/platform.h"
#include "platform/seam.h"

namespace kestrano::fuzz {

// Stops the process (libFuzzer then saves the input) with `what` on stderr.
[[noreturn]] inline void Broken(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::fflush(stderr);
  abort();
}

inline void Require(bool holds, const char* what) {
  if (!holds) Broken(what);
}

inline void DiscardDebug(const char*, void*) {}

// Global atoms and named mutexes live in the runtime directory on POSIX;
// a fuzz process must not share them with a running filter or another
// target. Also sets a fixed time zone, so a saved input replays the same
// local dates everywhere. Returns the scratch directory of this process.
inline const std::string& ProcessScratchDir() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string* const dir = [] {
    const char* root = getenv("TMPDIR");
    std::string pattern = std::string(root && *root ? root : "/tmp") + "/kestrano-fuzz-XXXXXX";
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s", pattern.c_str());
    if (mkdtemp(buf) == nullptr) Broken("cannot create a scratch directory");
    auto* path = new std::string(buf);
    std::string runtime = *path + "/runtime";
    if (mkdir(runtime.c_str(), 0700) != 0) Broken("cannot create the runtime directory");
    setenv("KESTRANO_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
    platform::SetDebugSink(&DiscardDebug, nullptr);
    return path;
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return true;
  }();
  (void)cleanup;
  return *dir;
}

}  // namespace kestrano::fuzz
