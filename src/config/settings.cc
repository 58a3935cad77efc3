#include "config/settings.h"

#include <cstring>

#include "base/bounded_text.h"

namespace kestrano {

void ApplyDefaults(Settings* s) {
  std::memset(s, 0, sizeof *s);
  s->threadcount = 1;
  CopyText(s->protecttype, kDefaultProtectType);
  CopyText(s->supersalt, kDefaultSuperSalt);
  CopyText(s->threadstoreprefix, "kestrano:");
}

}  // namespace kestrano
