// kestrano-try check: reads an installation as the filter reads it when it
// loads (the registry values, the option file through the filter's own
// option-file code, the bodies, the log directory) and reports what would
// make it load but not protect, one finding a line, like a compiler:
//
//   FILE:LINE: error|warning|note: text
//
// LINE 0 stands for the file as a whole (an option that is missing, a file
// that cannot be read).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kestrano::tryout {

enum class Severity { kError, kWarning, kNote };

struct Finding {
  std::string file;
  size_t line = 0;
  Severity severity = Severity::kError;
  std::string text;
};

// What to check: a registry file (where the filter reads one; on Windows
// the system's registry is read and the file only locates the values), or
// an option file alone. Neither: the registry the filter would read.
struct CheckTarget {
  std::optional<std::string> registry;
  std::optional<std::string> ini;
};

// Every finding about the installation, by file and then by line.
std::vector<Finding> CheckInstallation(const CheckTarget& target);

// The findings of one option file (no bodies, no log directory), named
// `displayName` in the findings.
std::vector<Finding> CheckOptionFile(const std::string& path, const std::string& displayName);

// "FILE:LINE: severity: text"
std::string FormatFinding(const Finding& finding);

// The edit distance of `a` and `b` (insert, delete, replace: one each).
size_t EditDistance(const std::string& a, const std::string& b);

// The `check` command: arguments after "check". Prints the findings to
// `out` and usage problems to `err`; 0 without errors, 1 with, 2 for bad
// arguments.
int RunCheckCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kestrano::tryout
