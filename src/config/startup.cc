// Startup loading: reads the installation once per process, on the host's
// thread, before any request, so it takes no lock. Every step must succeed
// or the host is told not to use the filter; keys and files opened before a
// failing step are closed again.
#include <cstring>

#include "base/bounded_text.h"
#include "config/filter_config.h"
#include "config/option_file.h"
#include "platform/platform.h"

namespace kestrano {
namespace {

// Replaces every two separators in a row by one, in one pass from the left
// over non-overlapping pairs: a trailing separator on the directory and the
// one joined after it become one, and three in a row become two.
void CollapseSeparators(char* path) {
  const char sep = platform::PathSeparator();
  size_t w = 0;
  for (size_t r = 0; path[r] != '\0';) {
    if (path[r] == sep && path[r + 1] == sep) {
      path[w++] = sep;
      r += 2;
    } else {
      path[w++] = path[r++];
    }
  }
  path[w] = '\0';
}

// Replaces every occurrence of `from` in `text` by `to`, which has the same
// length, so the text never grows.
void ReplaceSameLength(char* text, const char* from, const char* to) {
  size_t n = std::strlen(from);
  for (char* at = std::strstr(text, from); at != nullptr; at = std::strstr(at + n, from)) std::memcpy(at, to, n);
}

// Tells the event log why loading fails: the step and, where there is one,
// the file or registry value, never an option's value. The debugger texts
// stay as they are; this is for the administrator who looks in the Event
// Viewer, where a worker's debugger output never shows.
bool Refuse(const char* what, const char* path = nullptr, const char* after = nullptr) {
  char text[kJoinCapacity + 256];
  TextBuilder b(text, sizeof text);
  b.Append(what, std::strcspn(what, "\n"));
  if (path != nullptr) b.Append(path);
  if (after != nullptr) b.Append(after);
  platform::ReportAdminEvent(platform::AdminEvent::kLoadRefused, text);
  return false;
}

// Reads the first kBodyCapacity bytes of the response's body file, in one
// read. Sends `openError` or `readError` to the debugger when that fails.
bool ReadBody(BlockResponse* response, const char* openError, const char* readError) {
  platform::File file;
  if (!platform::OpenForRead(response->bodyPath, &file)) {
    platform::DebugOutput(openError);
    return Refuse(openError, " (the body file cannot be opened): ", response->bodyPath);
  }
  size_t got = 0;
  bool ok = platform::ReadFile(file, response->body, sizeof response->body, &got);
  platform::CloseFile(&file);
  if (!ok) {
    platform::DebugOutput(readError);
    return Refuse(readError, " (the body file cannot be read): ", response->bodyPath);
  }
  response->bodyLength = static_cast<uint32_t>(got);
  return true;
}

// With blockback, the page x.htm in place of the image.
void UsePageBody(char* bodyPath) {
  const char sep = platform::PathSeparator();
  const char gif[] = {sep, 'x', '.', 'g', 'i', 'f', '\0'};
  const char htm[] = {sep, 'x', '.', 'h', 't', 'm', '\0'};
  ReplaceSameLength(bodyPath, gif, htm);
}

}  // namespace

bool BlockBodyPath(const char* dir, bool blockback, char* out, size_t capacity) {
  if (!JoinPath(dir, "x.gif", out, capacity)) return false;
  if (blockback) UsePageBody(out);
  return true;
}

void FindLogPath(const char* logpath, FindingList* findings) {
  if (findings == nullptr) return;
  size_t n = std::strlen(logpath);
  const char sep = platform::PathSeparator();
  if (n == 0 || logpath[n - 1] == sep) return;
  char message[kFindingMessageCapacity];
  TextBuilder m(message, sizeof message);
  m.Append("logpath does not end with '");
  m.AppendChar(sep);
  m.Append("': the day's file name is appended to it as it stands, so the log is written as ");
  m.Append(logpath);
  m.Append("KestranoYYYY_MM_DD.htm, beside the directory");
  char fix[kFindingFixCapacity];
  TextBuilder f(fix, sizeof fix);
  f.Append("end logpath with '");
  f.AppendChar(sep);
  f.Append("': ");
  f.Append(logpath);
  f.AppendChar(sep);
  findings->Add(Severity::kError, FindingKind::kRegistry, 0, "logpath", message, fix);
}

bool ReadInstallationOptions(Settings* settings, const char* iniPath, FindingList* findings,
                             OptionLineObserver* observer) {
  if (!ReadOptionFile(settings, iniPath, observer, findings)) return false;
  ResolveSettings(settings);
  return true;
}

bool JoinPath(const char* dir, const char* name, char* out, size_t capacity) {
  char joined[kJoinCapacity];
  TextBuilder b(joined, sizeof joined);
  b.Append(dir);
  b.AppendChar(platform::PathSeparator());
  b.Append(name);
  if (!b.ok()) return false;
  CollapseSeparators(joined);
  return CopyText(out, capacity, joined);
}

bool PrepareTokenKeys(FilterConfig* config) {
  ClearTokenKeys(config);
  const Settings& s = config->settings;
  const size_t keyLength = BoundedLength(s.tokenkey, sizeof s.tokenkey);
  const size_t oldLength = BoundedLength(s.tokenkeyold, sizeof s.tokenkeyold);
  if (keyLength > 0 && !config->tokenKeyMac.Prepare(s.tokenkey, keyLength)) return false;
  if (oldLength > 0 && !config->tokenKeyOldMac.Prepare(s.tokenkeyold, oldLength)) return false;
  return true;
}

void ClearTokenKeys(FilterConfig* config) {
  config->tokenKeyMac.Clear();
  config->tokenKeyOldMac.Clear();
}

void PrepareDefaults(FilterConfig* config) {
  // A load before this one may have made keys ready.
  ClearTokenKeys(config);
  config->iisMajorVersion = 5;
  ApplyDefaults(&config->settings);
  CopyText(config->blockResponse.headerText, kImageHead);
  CopyText(config->limitPage.headerText, kLimitHead);
}

bool LoadInstallation(FilterConfig* config, char (&logpath)[kLogPathCapacity], FindingList* findings) {
  // The IIS version. A value that is not a REG_DWORD is a failed read, so
  // nothing but a 32-bit number reaches iisMajorVersion.
  {
    platform::RegistryKey key;
    if (!key.Open(kIisKey)) return Refuse("the IIS key HKLM\\", kIisKey, " cannot be opened");
    uint32_t major = 0;
    if (!key.ReadDword("MajorVersion", &major))
      return Refuse("no MajorVersion (a DWORD) under HKLM\\", kIisKey);
    config->iisMajorVersion = static_cast<int32_t>(major);
  }

  // The installation directory and the paths built from it. A body path
  // that does not fit its field fails loading, like a missing value.
  char iniPath[kJoinCapacity];
  {
    platform::RegistryKey key;
    if (!key.Open(kInstallKey)) return Refuse("the installation key HKLM\\", kInstallKey, " cannot be opened");
    char dir[kRegistryTextCapacity];
    if (!key.ReadString("inidir", dir, sizeof dir))
      return Refuse("no inidir (a string of at most 1023 bytes) under HKLM\\", kInstallKey);
    if (!JoinPath(dir, "kestrano.ini", iniPath, sizeof iniPath) ||
        !JoinPath(dir, "x.gif", config->blockResponse.bodyPath, sizeof config->blockResponse.bodyPath) ||
        !JoinPath(dir, "t.htm", config->limitPage.bodyPath, sizeof config->limitPage.bodyPath))
      return Refuse("the inidir is too long for the paths of its files: ", dir);
  }

  // The log directory, taken as written but for its doubled separators.
  {
    platform::RegistryKey key;
    if (!key.Open(kInstallKey)) return Refuse("the installation key HKLM\\", kInstallKey, " cannot be opened");
    char path[kRegistryTextCapacity];
    if (!key.ReadString("logpath", path, sizeof path))
      return Refuse("no logpath (a string of at most 1023 bytes) under HKLM\\", kInstallKey);
    CollapseSeparators(path);
    if (!CopyText(logpath, path)) return Refuse("the logpath is too long: ", path);
    FindLogPath(logpath, findings);
  }

  // The option file, then the page in place of the image.
  if (!ReadInstallationOptions(&config->settings, iniPath, findings)) {
    platform::DebugOutput("NO ini\n");
    return Refuse("NO ini (the option file cannot be opened): ", iniPath);
  }
  // Expiring links: a binding the filter does not know would bind links to
  // something no page signs, and signing keys need the system's HMAC.
  if (config->settings.tokenBinding == TokenBind::kInvalid) {
    platform::DebugOutput("tokenbind error\n");
    return Refuse("tokenbind error (tokenbind takes addr, net or none)");
  }
  // A cookie name no browser sends would turn the cookie form on for nothing.
  if (config->settings.tokencookie[0] != '\0' && !IsCookieName(config->settings.tokencookie)) {
    platform::DebugOutput("tokencookie error\n");
    return Refuse("tokencookie error (tokencookie takes a cookie name: printable ASCII without blanks, "
                  "separators or '=')");
  }
  if (config->settings.tokenkey[0] != '\0' && (!platform::LoadTokenCrypto() || !PrepareTokenKeys(config))) {
    platform::DebugOutput("no token crypto\n");
    return Refuse("no token crypto (tokenkey is set, and the system has no usable HMAC-SHA256)");
  }
  if (config->settings.blockback) {
    CopyText(config->blockResponse.headerText, kPageHead);
    UsePageBody(config->blockResponse.bodyPath);
  }

  // Both bodies: the limit page's whether or not the limiter is on.
  if (!ReadBody(&config->blockResponse, "open gif error\n", "ReadGIFFile error\n")) return false;
  if (!ReadBody(&config->limitPage, "open threadfile error\n", "R threadfile error\n")) return false;
  return true;
}

}  // namespace kestrano
