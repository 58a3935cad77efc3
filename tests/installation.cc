/*
 * Builds a throwaway installation on disk and points the process-wide KESTRANO_REGISTRY variable
 * at its registry file. The constructor saves the old variable, creates the directories, writes
 * the files and sets the variable last; the destructor puts the old value back. Load therefore has
 * to run while the Installation lives, and overlapping Installations must end in reverse order of
 * creation.
 */
#include "installation.h"
#include "support/access_log_peer.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace kestrano::testing {

LoadedFilter::~LoadedFilter() {
  // A default-constructed or moved-from object holds no filter. This body runs before the members
  // are destroyed, so the log is still there to close.
  if (filter) AccessLogPeer::CloseFile(filter->accessLog);
}

Installation::Installation(const std::vector<std::string>& iniLines, uint32_t majorVersion) {
  // Copied into a string because the later setenv may invalidate getenv's pointer; an unset
  // variable stays nullopt, distinct from an empty one.
  if (const char* prev = std::getenv("KESTRANO_REGISTRY")) previousRegistry_ = prev;
  dir_ = temp_.path() + "/install";
  logDir_ = temp_.path() + "/log/";
  registryPath_ = temp_.path() + "/kestrano.reg";
  std::filesystem::create_directories(dir_);
  std::filesystem::create_directories(logDir_);
  WriteIni(iniLines);
  WriteFile("x.gif", kGifBody);
  WriteFile("x.htm", kPageBody);
  WriteFile("t.htm", kLimitBody);
  WriteRegistry(dir_, logDir_, majorVersion);
  setenv("KESTRANO_REGISTRY", registryPath_.c_str(), 1);
}

Installation::~Installation() {
  if (previousRegistry_) setenv("KESTRANO_REGISTRY", previousRegistry_->c_str(), 1);
  else unsetenv("KESTRANO_REGISTRY");
}

void Installation::WriteIni(const std::vector<std::string>& lines) const {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  WriteFile("kestrano.ini", text);
}

void Installation::WriteFile(const std::string& name, const std::string& content) const {
  temp_.Write("install/" + name, content);
}

// The result is dropped, so removing an absent file is no error.
void Installation::Remove(const std::string& name) const { std::remove(Path(name).c_str()); }

void Installation::WriteRegistry(const std::optional<std::string>& inidir, const std::optional<std::string>& logpath,
                                 std::optional<uint32_t> majorVersion) const {
  std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
  if (majorVersion) {
    // Eight hex digits and the terminator: 5 becomes 00000005.
    char dword[9];
    std::snprintf(dword, sizeof dword, "%08x", *majorVersion);
    text += "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters]\r\n";
    text += "\"MajorVersion\"=dword:" + std::string(dword) + "\r\n\r\n";
  }
  if (inidir || logpath) {
    text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\DRAVOMELKINS\\Kestrano]\r\n";
    if (inidir) text += "\"inidir\"=" + RegistryQuote(*inidir) + "\r\n";
    if (logpath) text += "\"logpath\"=" + RegistryQuote(*logpath) + "\r\n";
  }
  WriteRegistryText(text);
}

void Installation::WriteRegistryText(const std::string& text) const { temp_.Write("kestrano.reg", text); }

LoadedFilter Installation::Load() const {
  LoadedFilter loaded;
  loaded.filter = std::make_unique<AntiLeechFilter>();
  loaded.ok = loaded.filter->GetFilterVersion(&loaded.version) != FALSE;
  return loaded;
}

std::string RegistryQuote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // A backslash goes before each of the two, so a\b is written as "a\\b".
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace kestrano::testing
