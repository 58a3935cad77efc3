// kestrano-try check: reads an installation as the filter reads it when it
// loads and prints what startup loading found on the way (config/findings.h:
// the same reading, so the two cannot disagree), then adds what needs the
// whole installation: the registry values, the bodies, the log directory,
// and the rules that read several options together. One finding a line,
// like a compiler, each with its fix:
//
//   FILE:LINE: error|warning|note: text; fix: what to write instead
//
// LINE 0 stands for the file as a whole (an option that is missing, a file
// that cannot be read). A file without findings gives one line that says so.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/findings.h"

namespace kestrano::tryout {

struct Finding {
  std::string file;
  size_t line = 0;
  Severity severity = Severity::kError;
  std::string text;
  std::string fix;
  std::string option;  // the option's name when it is about one
};

// A finding of startup loading, in the file `file`.
Finding FromStartup(const kestrano::Finding& found, const std::string& file);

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

// "FILE:LINE: severity: text; fix: fix"
std::string FormatFinding(const Finding& finding);

// The `check` command: arguments after "check". Prints the findings to
// `out` and usage problems to `err`; 0 without errors, 1 with, 2 for bad
// arguments.
int RunCheckCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kestrano::tryout
