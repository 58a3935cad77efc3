// The report of the day files: counts by verdict, day and hour, the top
// referring hosts, files and client addresses, and the referring hosts that
// look like partners (candidate freesite entries). Each count table grows
// with the distinct values the logs hold, not with their lines.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "log_reader.h"

namespace kestrano::report {

using VerdictCounts = std::array<size_t, kVerdictCount>;

struct Counted {
  std::string key;
  size_t records;
};

struct Suggestion {
  std::string entry;   // the candidate freesite entry
  size_t records;      // refusals it caused
  std::string reason;  // "subdomain of SITE" or "N files of M sites"
};

class Report {
 public:
  explicit Report(size_t top) : top_(top) {}

  void BeginFile(const std::string& day) { day_ = day; }
  void Add(const Record& record);
  void EndFile(const FileTally& tally);

  void WriteText(std::ostream& out) const;
  void WriteJson(std::ostream& out) const;
  void WriteHtml(std::ostream& out) const;

 private:
  struct RefererStats {
    size_t refusals = 0;
    std::set<std::string> sites;  // served hosts it links, up to kSeveralSites
    std::set<std::string> files;  // files it links, up to kManyFiles
  };

  std::vector<Counted> Top(const std::unordered_map<std::string, size_t>& counts) const;
  std::vector<Suggestion> Suggestions() const;
  size_t Total() const;

  size_t top_;
  std::string day_;
  size_t files_ = 0;
  FileTally tally_;
  VerdictCounts byVerdict_{};
  std::map<std::string, VerdictCounts> byDay_;
  std::array<VerdictCounts, 24> byHour_{};
  std::unordered_map<std::string, size_t> refererHosts_, referers_, files_counts_, clients_;
  std::unordered_map<std::string, RefererStats> refusingReferers_;
  std::set<std::string> sites_;  // the served hosts
  // Refusals whose referer names no host, each kind in a row of its own:
  // no Referer, a refusal by Sec-Fetch-Site, a referer that is no web
  // address. None of them ranks as a host or becomes a freesite entry.
  size_t noReferer_ = 0, crossSite_ = 0, noHost_ = 0;
};

// Escapes a text from a log for HTML (text and attribute values alike);
// bytes that are no UTF-8 become U+FFFD, so the page is valid UTF-8.
std::string EscapeHtml(const std::string& text);

}  // namespace kestrano::report
