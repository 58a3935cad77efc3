#include "config/settings.h"

#include <cstring>

#include "base/bounded_text.h"

namespace kestrano {

void ApplyDefaults(Settings* s) {
  std::memset(s, 0, sizeof *s);
  s->threadcount = 1;
  CopyText(s->protecttype, kDefaultProtectType);
  CopyText(s->supersalt, kDefaultSuperSalt);
  s->tokenskew = 60;
}

TokenBind TokenBindOf(const Settings& s) {
  const char* bind = s.tokenbind;
  if (bind[0] == '\0' || std::strcmp(bind, "addr") == 0) return TokenBind::kAddr;
  if (std::strcmp(bind, "net") == 0) return TokenBind::kNet;
  if (std::strcmp(bind, "none") == 0) return TokenBind::kNone;
  return TokenBind::kInvalid;
}

}  // namespace kestrano
