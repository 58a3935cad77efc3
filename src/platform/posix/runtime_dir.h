// The directory where the POSIX backend keeps its machine-wide names (global
// atoms and named mutexes): $KESTRANO_RUNTIME_DIR when set, so tests can use
// a directory of their own or a shared set-up, otherwise this user's own
// /dev/shm/kestrano-UID (or /tmp/kestrano-UID without /dev/shm), UID being
// the effective user id.
//
// Every process that opens a file in it could be made to write where a
// local user points it, so the directory must be this user's own: it is
// created 0700 (0770 with the group named by $KESTRANO_RUNTIME_GROUP), and
// one that is a symlink, belongs to another user than this one or root, or
// is writable by others (by its group, unless that is the named group) is
// refused. Files in it are opened without following links.
#pragma once

#include <cstddef>

namespace kestrano::platform::posix {

// The runtime directory's path into `out`; false when it does not fit.
bool RuntimeDirectory(char* out, size_t capacity);

// Opens "<runtime dir>/<prefix><name>" with O_RDWR, O_NOFOLLOW and O_CLOEXEC
// (and O_CREAT when `create`: mode 0600, 0660 with the named group), after
// creating the directory when missing and checking it. -1 when the
// directory is refused (a debugger message says why), the name does not
// fit, or the open fails, a planted link included. Bytes of `name` other
// than letters, digits, '-', '_' and '.' are written as %XX so that no name
// can leave the directory.
int OpenRuntimeFile(const char* prefix, const char* name, bool create);

// Removes "<runtime dir>/<prefix><name>" (the link itself, never a target).
bool UnlinkRuntimeFile(const char* prefix, const char* name);

}  // namespace kestrano::platform::posix
