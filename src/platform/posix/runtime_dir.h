// The directory where the POSIX backend keeps its machine-wide names (global
// atoms and named mutexes): $KESTRANO_RUNTIME_DIR when set, so tests can use
// a directory of their own, otherwise /dev/shm/kestrano (or /tmp/kestrano).
#pragma once

#include <cstddef>

namespace kestrano::platform::posix {

// Writes "<runtime dir>/<prefix><name>" into `path`, creating the runtime
// directory when missing. Bytes of `name` other than letters, digits, '-',
// '_' and '.' are written as %XX so that no name can leave the directory.
bool RuntimePath(const char* prefix, const char* name, char* path, size_t capacity);

}  // namespace kestrano::platform::posix
