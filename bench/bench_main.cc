// The benchmark binary's main: Google Benchmark's own, run in a runtime
// directory of its own (global atoms and named mutexes are machine-wide on
// POSIX, and the benchmarks must not meet a running filter's) and a fixed
// time zone, so that the fixed clock names the same local day everywhere.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <system_error>

int main(int argc, char** argv) {
  char dir[] = "/tmp/kestrano-bench-runtime-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 2;
  setenv("KESTRANO_RUNTIME_DIR", dir, 1);
  setenv("TZ", "UTC", 1);
  tzset();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
