// What the store needs of the operating system beyond the platform layer:
// waiting on a socket with a deadline, starting the socket library, and the
// pieces of a holder id. One backend per OS (posix/, win32/), chosen by CMake.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrano::store::os {

enum class WaitResult { kReady, kTimeout, kFailed };

// Waits at most `milliseconds` for the socket to be readable (or writable
// with `forWrite`) with poll() or WSAPoll(), never with socket time-outs,
// which old Winsock rounds up to half a second. kFailed: the socket reports
// an error or hang-up with nothing to read or write.
WaitResult WaitSocket(uint64_t socket, bool forWrite, int milliseconds);

// Starts and stops the socket library (Winsock; nothing on POSIX). Called
// from ThreadStore::Start and Stop, never from DllMain. Balanced pairs.
bool StartSockets();
void StopSockets();

// This machine's name, truncated to fit `capacity` (counting the NUL);
// "unknown" when the system has none to give.
void MachineName(char* buffer, size_t capacity);

uint32_t ProcessId();

// Makes the socket's close abortive (SO_LINGER 0: a reset, its unsent data
// dropped), so that a command given up on never reaches the server later.
void SetAbortiveClose(uint64_t socket);

// The numeric addresses `host` resolves to (IPv6 and IPv4, in the order the
// resolver gives), each NUL-ended in a buffer of kAddressTextCapacity; how
// many were written, at most `capacity`. 0 when it does not resolve.
constexpr size_t kAddressTextCapacity = 64;
uint32_t ResolveAddresses(const char* host, char (*out)[kAddressTextCapacity], uint32_t capacity);

// 64 random bits from the system's generator, mixed with the clock when the
// generator is not available.
uint64_t RandomBits();

}  // namespace kestrano::store::os
