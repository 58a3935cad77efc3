// Every test process gets a runtime directory of its own (global atoms and
// named mutexes are machine-wide) and a fixed time zone.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  char dir[] = "/tmp/kestrano-runtime-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 2;
  setenv("KESTRANO_RUNTIME_DIR", dir, 1);
  setenv("TZ", "UTC", 1);
  tzset();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
