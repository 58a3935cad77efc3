// HMAC-SHA256 for the expiring links, from CNG. bcrypt.dll is loaded from
// the system directory when LoadTokenCrypto runs and its functions are found
// by name, so the filter library's import table names no CNG function and
// the library loads on systems that lack it. The HMAC algorithm handle stays
// open for the life of the process; each call builds its hash object in a
// fixed buffer on its own stack.
//
// A prepared key (HmacSha256Key) holds a keyed hash object, made once and
// never finished, in its own storage; a MAC duplicates it into a buffer on
// its stack (BCryptDuplicateHash), so the key's pad blocks are not hashed
// again, and hashes only the message and the outer block.
#include <windows.h>

#include <bcrypt.h>

#include <atomic>
#include <cstring>

#include "platform/platform.h"

namespace kestrano::platform {
namespace {

using OpenAlgorithmProvider = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE*, LPCWSTR, LPCWSTR, ULONG);
using GetProperty = NTSTATUS(WINAPI*)(BCRYPT_HANDLE, LPCWSTR, PUCHAR, ULONG, ULONG*, ULONG);
using CreateHash = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, BCRYPT_HASH_HANDLE*, PUCHAR, ULONG, PUCHAR, ULONG, ULONG);
using HashData = NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
using FinishHash = NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE, PUCHAR, ULONG, ULONG);
using DestroyHash = NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE);
using DuplicateHash = NTSTATUS(WINAPI*)(BCRYPT_HASH_HANDLE, BCRYPT_HASH_HANDLE*, PUCHAR, ULONG, ULONG);

// Large enough for the HMAC-SHA256 object of every CNG seen; a system that
// asks for more is refused at load rather than given a heap buffer.
constexpr ULONG kHashObjectCapacity = 1024;

struct Cng {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  CreateHash createHash = nullptr;
  HashData hashData = nullptr;
  FinishHash finishHash = nullptr;
  DestroyHash destroyHash = nullptr;
  DuplicateHash duplicateHash = nullptr;
};

Cng cng;
// 0: not loaded, 1: a thread is loading, 2: loaded. Published with release
// order, so a caller that reads 2 sees every field of `cng`.
std::atomic<int> phase{0};

template <typename T>
T Find(HMODULE module, const char* name) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

using SystemDirectory = UINT(WINAPI*)(LPSTR, UINT);
using LoadLibraryByPath = HMODULE(WINAPI*)(LPCSTR);

bool LoadCng(Cng* out) {
  // Even the loader's functions are found by name, so that the library's
  // import table lists exactly the functions it listed before links could
  // expire.
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return false;
  auto systemDirectory = Find<SystemDirectory>(kernel, "GetSystemDirectoryA");
  auto loadLibrary = Find<LoadLibraryByPath>(kernel, "LoadLibraryA");
  if (!systemDirectory || !loadLibrary) return false;
  // From the system directory only: a bcrypt.dll beside the server's
  // executable or in its current directory is never taken.
  char path[MAX_PATH + 16];
  UINT n = systemDirectory(path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  std::memcpy(path + n, "\\bcrypt.dll", sizeof "\\bcrypt.dll");
  // Kept loaded: the algorithm handle and the functions belong to it.
  HMODULE module = loadLibrary(path);
  if (module == nullptr) return false;
  auto open = Find<OpenAlgorithmProvider>(module, "BCryptOpenAlgorithmProvider");
  auto getProperty = Find<GetProperty>(module, "BCryptGetProperty");
  out->createHash = Find<CreateHash>(module, "BCryptCreateHash");
  out->hashData = Find<HashData>(module, "BCryptHashData");
  out->finishHash = Find<FinishHash>(module, "BCryptFinishHash");
  out->destroyHash = Find<DestroyHash>(module, "BCryptDestroyHash");
  out->duplicateHash = Find<DuplicateHash>(module, "BCryptDuplicateHash");
  if (!open || !getProperty || !out->createHash || !out->hashData || !out->finishHash || !out->destroyHash ||
      !out->duplicateHash)
    return false;
  if (open(&out->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG) < 0) return false;
  ULONG objectLength = 0, hashLength = 0, got = 0;
  bool fits = getProperty(out->algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectLength),
                          sizeof objectLength, &got, 0) >= 0 &&
              getProperty(out->algorithm, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&hashLength),
                          sizeof hashLength, &got, 0) >= 0 &&
              objectLength <= kHashObjectCapacity && hashLength == kHmacSha256Length;
  // A refused provider stays open: closing it would need one more function,
  // and a failed load ends the filter's startup anyway.
  return fits;
}

}  // namespace

// bcrypt.dll and the algorithm handle stay with the process once loaded
// (closing them would take one more import, see LoadCng): the system takes
// them back when the worker process ends.
void UnloadTokenCrypto() {}

bool LoadTokenCrypto() {
  for (;;) {
    int seen = 0;
    if (phase.compare_exchange_strong(seen, 1, std::memory_order_acquire)) break;
    if (seen == 2) return true;
    Sleep(1);  // another thread is loading
  }
  Cng loaded;
  if (!LoadCng(&loaded)) {
    phase.store(0, std::memory_order_release);
    return false;
  }
  cng = loaded;
  phase.store(2, std::memory_order_release);
  return true;
}

bool HmacSha256(const void* key, size_t keyLength, const void* message, size_t messageLength,
                unsigned char (&out)[kHmacSha256Length]) {
  std::memset(out, 0, sizeof out);
  if (phase.load(std::memory_order_acquire) != 2) return false;
  if (keyLength > 0xffffffffu || messageLength > 0xffffffffu) return false;
  alignas(16) UCHAR object[kHashObjectCapacity];
  // CNG takes the secret as a non-const pointer but does not write it; an
  // empty key still needs a pointer.
  UCHAR none = 0;
  PUCHAR secret = keyLength == 0 ? &none : static_cast<PUCHAR>(const_cast<void*>(key));
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (cng.createHash(cng.algorithm, &hash, object, sizeof object, secret, static_cast<ULONG>(keyLength), 0) < 0)
    return false;
  unsigned char result[kHmacSha256Length];
  PUCHAR data = messageLength == 0 ? &none : static_cast<PUCHAR>(const_cast<void*>(message));
  bool ok = cng.hashData(hash, data, static_cast<ULONG>(messageLength), 0) >= 0 &&
            cng.finishHash(hash, result, sizeof result, 0) >= 0;
  cng.destroyHash(hash);
  SecureZeroMemory(object, sizeof object);
  if (ok) std::memcpy(out, result, sizeof out);
  return ok;
}

namespace {

// The prepared key's storage: the handle, then the object CNG keeps the
// keyed state in (the handle points into it).
struct PreparedHash {
  BCRYPT_HASH_HANDLE hash;
  alignas(16) UCHAR object[kHashObjectCapacity];
};
static_assert(sizeof(PreparedHash) <= kHmacKeyStateCapacity, "the keyed object fits the key's storage");

PreparedHash* Prepared(unsigned char* state) { return reinterpret_cast<PreparedHash*>(state); }
const PreparedHash* Prepared(const unsigned char* state) { return reinterpret_cast<const PreparedHash*>(state); }

}  // namespace

bool HmacSha256Key::Prepare(const void* key, size_t keyLength) {
  Clear();
  if (phase.load(std::memory_order_acquire) != 2 || keyLength > 0xffffffffu) return false;
  UCHAR none = 0;
  PUCHAR secret = keyLength == 0 ? &none : static_cast<PUCHAR>(const_cast<void*>(key));
  PreparedHash* prepared = Prepared(state_);
  if (cng.createHash(cng.algorithm, &prepared->hash, prepared->object, sizeof prepared->object, secret,
                     static_cast<ULONG>(keyLength), 0) < 0) {
    SecureZeroMemory(state_, sizeof state_);
    return false;
  }
  ready_ = true;
  return true;
}

void HmacSha256Key::Clear() {
  if (ready_) cng.destroyHash(Prepared(state_)->hash);
  SecureZeroMemory(state_, sizeof state_);
  ready_ = false;
}

bool HmacSha256Key::Mac(const void* message, size_t messageLength, unsigned char (&out)[kHmacSha256Length]) const {
  std::memset(out, 0, sizeof out);
  if (!ready_ || messageLength > 0xffffffffu) return false;
  alignas(16) UCHAR object[kHashObjectCapacity];
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (cng.duplicateHash(Prepared(state_)->hash, &hash, object, sizeof object, 0) < 0) return false;
  UCHAR none = 0;
  PUCHAR data = messageLength == 0 ? &none : static_cast<PUCHAR>(const_cast<void*>(message));
  unsigned char result[kHmacSha256Length];
  bool ok = cng.hashData(hash, data, static_cast<ULONG>(messageLength), 0) >= 0 &&
            cng.finishHash(hash, result, sizeof result, 0) >= 0;
  cng.destroyHash(hash);
  SecureZeroMemory(object, sizeof object);
  if (ok) std::memcpy(out, result, sizeof out);
  return ok;
}

}  // namespace kestrano::platform
