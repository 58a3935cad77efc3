// The global atom table on Windows: one table per window station, seen by
// every worker process of the server. Names match without regard to case.
#include <windows.h>

#include "platform/platform.h"

namespace kestrano::platform {

Atom FindGlobalAtom(const char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  return GlobalFindAtomA(name);
}

Atom AddGlobalAtom(const char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  return GlobalAddAtomA(name);
}

void DeleteGlobalAtom(Atom atom) {
  if (atom != 0) GlobalDeleteAtom(atom);
}

}  // namespace kestrano::platform
