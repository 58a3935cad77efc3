// Every test process gets a runtime directory of its own (global atoms and
// named mutexes are machine-wide) and a fixed time zone. After each test the
// process-wide platform state (clock, faults, debugger sink) is reset, so
// that tests also hold when the whole binary runs in one process.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "platform/seam.h"

namespace {
class ResetPlatformState : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    kestrano::platform::UseSystemClock();
    kestrano::platform::ClearFaults();
    kestrano::platform::SetDebugSink(nullptr, nullptr);
  }
};
}  // namespace

int main(int argc, char** argv) {
  // A write to a store or host that has gone must fail, not end the process.
  signal(SIGPIPE, SIG_IGN);
  char dir[] = "/tmp/kestrano-runtime-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 2;
  setenv("KESTRANO_RUNTIME_DIR", dir, 1);
  setenv("TZ", "UTC", 1);
  tzset();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ResetPlatformState);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
