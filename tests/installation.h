// A complete installation in a temporary directory, for tests that load the
// filter as the host does: a registry file (pointed to by KESTRANO_REGISTRY
// while the Installation lives), the option file, the three body files and
// a log directory.
//
//   testing::Installation inst({";--blocklink=true", ";--canlog=true"});
//   testing::LoadedFilter loaded = inst.Load();
//   ASSERT_TRUE(loaded.ok);
//   ... drive loaded.filter through HttpFilterProc (it is currentFilter) ...
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame/anti_leech_filter.h"
#include "test_support.h"

namespace kestrano::testing {

// A filter object after startup loading. The filter's teardown leaves its
// log file open, as an unload by the host does; this closes it.
struct LoadedFilter {
  std::unique_ptr<AntiLeechFilter> filter;
  bool ok = false;                 // what GetFilterVersion returned
  HTTP_FILTER_VERSION version{};   // the record it filled

  LoadedFilter() = default;
  LoadedFilter(LoadedFilter&&) = default;
  LoadedFilter& operator=(LoadedFilter&&) = default;
  ~LoadedFilter();
};

class Installation {
 public:
  // The bytes of the body files it writes.
  static constexpr const char kGifBody[] = "GIF89a-installed-image";
  static constexpr const char kPageBody[] = "<html>installed page</html>";
  static constexpr const char kLimitBody[] = "<html>installed limit</html>";

  // Writes everything: kestrano.ini with `iniLines` (each ended by LF), the
  // bodies, an empty log directory and the registry file with inidir,
  // logpath (with its trailing separator) and MajorVersion `majorVersion`.
  explicit Installation(const std::vector<std::string>& iniLines = {}, uint32_t majorVersion = 5);
  // Restores KESTRANO_REGISTRY as it was.
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const std::string& dir() const { return dir_; }          // without a trailing separator
  const std::string& logDir() const { return logDir_; }    // with its trailing separator
  const std::string& registryPath() const { return registryPath_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Replaces kestrano.ini, or any file of the installation directory.
  void WriteIni(const std::vector<std::string>& lines) const;
  void WriteFile(const std::string& name, const std::string& content) const;
  void Remove(const std::string& name) const;

  // Rewrites the registry file; a value left out is missing from it, and
  // so is the whole key when all its values are left out.
  void WriteRegistry(const std::optional<std::string>& inidir, const std::optional<std::string>& logpath,
                     std::optional<uint32_t> majorVersion) const;
  // Writes `text` as the registry file, as it stands.
  void WriteRegistryText(const std::string& text) const;

  // Builds a fresh filter object and runs startup loading on it. The new
  // object becomes currentFilter, so the entry points reach it.
  LoadedFilter Load() const;

 private:
  TempDir temp_;
  std::string dir_;
  std::string logDir_;
  std::string registryPath_;
  std::optional<std::string> previousRegistry_;
};

// `text` as the quoted string of a registry file: \ and " escaped.
std::string RegistryQuote(const std::string& text);

}  // namespace kestrano::testing
