// kestrano-report: who hotlinks the site, from the filter's day files.
//
//   kestrano-report [--since YYYY-MM-DD] [--until YYYY-MM-DD] [--json] [--html FILE] [--top N] LOG...
//
// Each LOG is a day file or a directory of them (one per server). The report
// goes to standard output as text, or as JSON with --json; --html also
// writes a page of its own to FILE.
//
// Exit status: 0 when the report is written; 1 when a LOG cannot be read,
// is no day file, is a directory without day files, or the page cannot be
// written; 2 for bad arguments (an impossible date, --since after --until).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "log_reader.h"
#include "kestrano_version.h"
#include "report.h"

namespace kestrano::report {
namespace {

constexpr char kUsage[] =
    "usage: kestrano-report [--since YYYY-MM-DD] [--until YYYY-MM-DD] [--json] [--html FILE] [--top N] LOG...\n"
    "       kestrano-report --help | --version\n"
    "  LOG: a day file KestranoYYYY_MM_DD.htm or a directory of them\n"
    "  exit status: 0 written; 1 a LOG unreadable, no day file, or a directory without any; 2 bad arguments\n";

// YYYY-MM-DD of a day the calendar has: 2026-13-01 and 2026-02-30 are none.
bool IsDate(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const int year = std::stoi(text.substr(0, 4));
  const unsigned month = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
  const unsigned day = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
  return std::chrono::year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}}.ok();
}

struct DayFile {
  std::string day;
  std::string path;
};

int Usage(const std::string& problem) {
  std::cerr << "kestrano-report: " << problem << "\n" << kUsage;
  return 2;
}

int Main(int argc, char** argv) {
  std::string since, until, html;
  bool json = false;
  size_t top = 10;
  std::vector<std::string> logs;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--version") {
      std::cout << "kestrano-report " << KESTRANO_VERSION << " (" << KESTRANO_ARCH_NAME << ")\n";
      return 0;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--since" || arg == "--until") {
      std::string date;
      if (!value(&date)) return Usage(arg + " needs a date YYYY-MM-DD");
      if (!IsDate(date)) return Usage(arg + " " + date + " is no day of the calendar (YYYY-MM-DD)");
      (arg == "--since" ? since : until) = date;
    } else if (arg == "--html") {
      if (!value(&html)) return Usage("--html needs a file");
    } else if (arg == "--top") {
      std::string n;
      if (!value(&n) || n.empty() || n.find_first_not_of("0123456789") != std::string::npos || n.size() > 6)
        return Usage("--top needs a number");
      top = std::stoul(n);
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage("unknown option " + arg);
    } else {
      logs.push_back(arg);
    }
  }
  if (logs.empty()) return Usage("no LOG given");
  if (!since.empty() && !until.empty() && since > until)
    return Usage("--since " + since + " is after --until " + until + ": no day is in the range");

  // The day files, in order of day (then of the order given).
  std::vector<DayFile> files;
  for (const std::string& log : logs) {
    std::error_code ec;
    if (std::filesystem::is_directory(log, ec)) {
      std::vector<DayFile> found;
      for (const auto& entry : std::filesystem::directory_iterator(log, ec)) {
        std::string day = DayOfFileName(entry.path().filename().string());
        if (!day.empty() && entry.is_regular_file(ec)) found.push_back(DayFile{day, entry.path().string()});
      }
      if (ec) {
        std::cerr << "kestrano-report: cannot read the directory " << log << "\n";
        return 1;
      }
      if (found.empty()) {
        std::cerr << "kestrano-report: the directory " << log << " holds no day files (KestranoYYYY_MM_DD.htm)\n";
        return 1;
      }
      std::sort(found.begin(), found.end(), [](const DayFile& a, const DayFile& b) { return a.path < b.path; });
      files.insert(files.end(), found.begin(), found.end());
    } else {
      std::string day = DayOfFileName(std::filesystem::path(log).filename().string());
      if (day.empty()) {
        std::cerr << "kestrano-report: " << log << " is no day file (KestranoYYYY_MM_DD.htm) nor a directory\n";
        return 1;
      }
      files.push_back(DayFile{day, log});
    }
  }
  std::stable_sort(files.begin(), files.end(), [](const DayFile& a, const DayFile& b) { return a.day < b.day; });

  Report report(top);
  for (const DayFile& file : files) {
    if ((!since.empty() && file.day < since) || (!until.empty() && file.day > until)) continue;
    FileTally tally;
    report.BeginFile(file.day);
    if (!ReadDayFile(file.path, [&](const Record& r) { report.Add(r); }, &tally)) {
      std::cerr << "kestrano-report: cannot read " << file.path << "\n";
      return 1;
    }
    report.EndFile(tally);
  }

  if (!html.empty()) {
    std::ofstream page(html, std::ios::binary);
    report.WriteHtml(page);
    page.close();
    if (!page) {
      std::cerr << "kestrano-report: cannot write " << html << "\n";
      return 1;
    }
  }
  if (json) {
    report.WriteJson(std::cout);
  } else {
    report.WriteText(std::cout);
  }
  return 0;
}

}  // namespace
}  // namespace kestrano::report

int main(int argc, char** argv) {
  try {
    return kestrano::report::Main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "kestrano-report: " << e.what() << "\n";
    return 2;
  }
}
