// The Windows test program. Besides running the suites it plays two small
// helper roles, started by the tests themselves as separate processes so
// that machine-wide names can be seen from another process:
//   --hold-mutex NAME READY   take the named mutex, set the event READY and
//                             wait to be terminated while holding it;
//   --find-atom NAME          exit 0 when the global atom exists, 1 if not;
//   --crypto-load             exit 0 when bcrypt.dll arrives only with
//                             LoadTokenCrypto and HMAC fails before it;
//   --short-name PATH         print the short (8.3) form the file system
//                             gives PATH, for the URL-mapping checks.
#include <windows.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <cstring>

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

int HoldMutex(const char* name, const char* ready) {
  kestrano::platform::NamedMutex mutex;
  if (!mutex.Create(name)) return 3;
  if (mutex.Wait(INFINITE) != kestrano::platform::NamedMutex::WaitResult::kAcquired) return 4;
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, ready);
  if (event == nullptr || !SetEvent(event)) return 5;
  Sleep(INFINITE);
  return 0;
}

int FindAtomExitCode(const char* name) { return kestrano::platform::FindGlobalAtom(name) != 0 ? 0 : 1; }

// A fresh process, so that no earlier test has loaded the crypto.
int CryptoLoadExitCode() {
  if (GetModuleHandleA("bcrypt.dll") != nullptr) return 2;
  unsigned char mac[kestrano::platform::kHmacSha256Length];
  if (kestrano::platform::HmacSha256("k", 1, "m", 1, mac)) return 3;
  if (!kestrano::platform::LoadTokenCrypto()) return 4;
  if (GetModuleHandleA("bcrypt.dll") == nullptr) return 5;
  if (!kestrano::platform::HmacSha256("k", 1, "m", 1, mac)) return 6;
  return 0;
}

int PrintShortName(const char* path) {
  wchar_t wide[1024];
  wchar_t shortForm[1024];
  char out[1024];
  if (MultiByteToWideChar(CP_ACP, 0, path, -1, wide, 1024) == 0) return 2;
  DWORD n = GetShortPathNameW(wide, shortForm, 1024);
  if (n == 0 || n >= 1024) return 3;
  if (WideCharToMultiByte(CP_ACP, 0, shortForm, -1, out, sizeof out, nullptr, nullptr) == 0) return 4;
  std::fputs(out, stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--hold-mutex") == 0) return HoldMutex(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--find-atom") == 0) return FindAtomExitCode(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "--crypto-load") == 0) return CryptoLoadExitCode();
  if (argc == 3 && std::strcmp(argv[1], "--short-name") == 0) return PrintShortName(argv[2]);
  // The same fixed zone as the Linux suites.
  _putenv("TZ=UTC");
  _tzset();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ResetPlatformState);
  return RUN_ALL_TESTS();
}
