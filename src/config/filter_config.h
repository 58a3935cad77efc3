// What startup loading reads from an installation and the checks read on
// every request: the settings and the two prepared responses. Written only
// by startup loading, on the host's thread, before any request; read without
// a lock afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/block_response.h"
#include "config/findings.h"
#include "config/option_file.h"
#include "config/settings.h"
#include "platform/platform.h"

namespace kestrano {

// The log directory as the registry names it, with the NUL.
constexpr size_t kLogPathCapacity = 512;

// The registry keys startup loading reads, under HKEY_LOCAL_MACHINE.
constexpr const char kIisKey[] = "SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters\\";
constexpr const char kInstallKey[] = "Software\\DRAVOMELKINS\\Kestrano\\";
// Registry strings: at most 1023 characters and the NUL.
constexpr size_t kRegistryTextCapacity = 1024;
// A joined path before its separators collapse: the installation directory,
// a separator and the longest file name.
constexpr size_t kJoinCapacity = kRegistryTextCapacity + 16;

// `dir`, the separator and `name`, every two separators in a row made one,
// into `out`: how the paths of the installation are built. False when the
// path does not fit `capacity`: a path is never cut, since a cut one would
// name another file.
bool JoinPath(const char* dir, const char* name, char* out, size_t capacity);

// The refusal's body as startup builds it from the installation directory:
// x.gif, or with blockback every "SEP x.gif" of the path made "SEP x.htm" (a
// directory named x.gif/ included). False when it does not fit `capacity`.
bool BlockBodyPath(const char* dir, bool blockback, char* out, size_t capacity);

// What startup finds in the log directory as the registry names it (after
// the separators collapse): one without a trailing separator, to which the
// day's file name is appended as it stands.
void FindLogPath(const char* logpath, FindingList* findings);

// The option file applied over `settings` as startup applies it (the file,
// then the settings read from their texts, ResolveSettings), with what it
// finds in `findings`.
// False when the file cannot be read.
bool ReadInstallationOptions(Settings* settings, const char* iniPath, FindingList* findings,
                             OptionLineObserver* observer = nullptr);

struct FilterConfig {
  Settings settings;
  int32_t iisMajorVersion;
  BlockResponse blockResponse;  // the refusal: the image, or the page with blockback
  BlockResponse limitPage;      // the connection limiter's refusal
  // tokenkey and tokenkeyold made ready for HMAC once, at load (not ready
  // when the key is empty or expiring links are off).
  platform::HmacSha256Key tokenKeyMac;
  platform::HmacSha256Key tokenKeyOldMac;
};

// Makes the two keys of the expiring links ready from the settings, after
// the token crypto is loaded. False when a set key cannot be made ready.
bool PrepareTokenKeys(FilterConfig* config);

// Gives back what PrepareTokenKeys took, at teardown.
void ClearTokenKeys(FilterConfig* config);

// What holds before anything is read: IIS version 5, the default settings,
// the image head for refusals and the limit head, no bodies.
void PrepareDefaults(FilterConfig* config);

// Reads the installation: the IIS version and the installation key from the
// registry, the option file, then both bodies. The log directory goes to
// `logpath`. False at the first step that fails, with that step's debugger
// message where it has one; what was read before it stays. `findings`, when
// given, gets what startup finds on the way (config/findings.h); it changes
// nothing of the loading.
bool LoadInstallation(FilterConfig* config, char (&logpath)[kLogPathCapacity], FindingList* findings = nullptr);

// Whether several worker processes write the day's log file: every IIS
// version but 5 runs more than one.
inline bool LogIsShared(const FilterConfig& config) { return config.iisMajorVersion != 5; }

}  // namespace kestrano
