// Placeholders until the option file and startup loading land.
#include "config/option_file.h"
#include "frame/anti_leech_filter.h"

namespace kestrano {
bool ReadOptionFile(Settings*, const char*) { return false; }
void ApplyOptionLine(Settings*, char*, size_t) {}
bool NormaliseBarList(char*, size_t) { return false; }
BOOL AntiLeechFilter::GetFilterVersion(HTTP_FILTER_VERSION* version) {
  ApplyDefaults(&settings);
  RegisterFilter(version);
  return TRUE;
}
}  // namespace kestrano
