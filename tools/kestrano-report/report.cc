/*
 * Turns the records of the day files into counts and writes them out as text, JSON or an HTML
 * page. Add raises the counters for one record, booking it under day_, so the day must be in place
 * before a file's records arrive; EndFile then folds in what the reader tallied for the whole
 * file. The three writers only read these counters. Top and Suggestions sort and choose afresh
 * whenever a writer calls them, so the outputs of one run agree with each other.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>

#include <nlohmann/json.hpp>

#include "log/log_format.h"

namespace kestrano::report {
namespace {

// A referring host that links at least this many files of at least this
// many served sites looks like a partner (a CDN, a mirror) rather than a
// hotlinker; the sets stop growing there.
constexpr size_t kManyFiles = 5;
constexpr size_t kSeveralSites = 2;
// How the report names the requests that came without a Referer, and the
// rows of the refusals whose referer names no host.
constexpr char kNoReferer[] = "(no referer)";
constexpr char kNoHost[] = "(a referer with no host)";

// In the order the report shows them; the colours go by the enum's order.
constexpr Verdict kVerdicts[kVerdictCount] = {Verdict::kBlock, Verdict::kSuperblock, Verdict::kExpired,
                                              Verdict::kThreadLimit, Verdict::kLogged};
// Fill colours of the verdicts in the page's charts.
constexpr const char* kVerdictColours[kVerdictCount] = {"#c0392b", "#8e44ad", "#d68910", "#7f8c8d", "#2471a3"};

// Add raises one verdict slot by one for each record, so this sum is the number of records behind
// `counts`.
size_t Sum(const VerdictCounts& counts) {
  size_t n = 0;
  for (size_t c : counts) n += c;
  return n;
}

// Whether `text` at `at` is a scoped link's token segment, kt_EXPIRES_SIG,
// followed by its "/".
bool ScopedTokenAt(const std::string& text, size_t at) {
  // "kt_", ten expiry digits, "_" and 32 signature digits: 46 bytes. FileOf skips by the same sum,
  // so the two must change together.
  constexpr size_t kLength = 3 + 10 + 1 + 32;
  // The length test comes first: compare would throw for a start past the end, and the indexes
  // after it need the bytes to exist. It uses >= because the "/" at `at` + 46 must be there too.
  if (at + kLength >= text.size() || text.compare(at, 3, "kt_") != 0 || text[at + 13] != '_' ||
      text[at + kLength] != '/')
    return false;
  for (size_t i = at + 3; i < at + 13; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  // Only lower-case hex passes; a segment with an upper-case digit is kept as part of the path.
  for (size_t i = at + 14; i < at + kLength; ++i)
    if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
  return true;
}

// The file a record asked for: without its query, and without the token
// segments of scoped links, so that every viewer's link to one segment of a
// video counts as that segment.
std::string FileOf(const std::string& target) {
  // The query goes first, so a "/" or a token inside it plays no part. The host stays in front as
  // logged, so the same path on two served hosts counts as two files.
  size_t query = target.find('?');
  std::string path = query == std::string::npos ? target : target.substr(0, query);
  std::string file;
  for (size_t i = 0; i < path.size(); ++i) {
    file += path[i];
    // Skips 47 bytes, the token and one more, which leaves i on the "/" that closes the token; the
    // loop's ++i then steps over it. The "/" before the token is already in `file`, so
    // "h/kt_EXPIRES_SIG/a.ts" becomes "h/a.ts" with a single slash.
    if (path[i] == '/' && ScopedTokenAt(path, i + 1)) i += 3 + 10 + 1 + 32 + 1;
  }
  return file;
}

// The size test keeps the subtraction from wrapping when `text` is the shorter one.
bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The site's own name: its host without a leading "www.".
std::string OwnName(const std::string& site) { return site.compare(0, 4, "www.") == 0 ? site.substr(4) : site; }

// Text for a terminal: bytes outside printable ASCII as \xNN, so that a
// referer cannot move the cursor or change colours.
std::string Printable(const std::string& text) {
  // Works byte by byte: a letter of two UTF-8 bytes comes out as two escapes, such as \xc3\xa9. A
  // backslash in the text passes unchanged, so the result cannot be turned back with certainty.
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      // Room for the backslash, the x, two digits and the closing NUL. Two digits are enough
      // because c is unsigned; a negative char would widen to ffffffc3.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

using Json = nlohmann::ordered_json;

// The loop sets the order of the keys, which ordered_json keeps, while the enum's value picks the
// count: expired is written third but read from index 4. Verdicts with a count of zero are written
// too.
Json VerdictObject(const VerdictCounts& counts) {
  Json object = Json::object();
  for (Verdict v : kVerdicts) object[VerdictName(v)] = counts[static_cast<size_t>(v)];
  return object;
}

Json CountedArray(const std::vector<Counted>& items, const char* keyName) {
  Json array = Json::array();
  // A braced list of pairs that each start with a string becomes a JSON object, not an array. The
  // key goes in with its raw bytes; those that are no UTF-8 are dealt with at the dump in
  // WriteJson.
  for (const Counted& item : items) array.push_back(Json{{keyName, item.key}, {"refusals", item.records}});
  return array;
}

}  // namespace

// Each `continue` in the switch goes on with the while loop, so a byte handled there never reaches
// the UTF-8 part below.
std::string EscapeHtml(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '"': out += "&quot;"; ++i; continue;
      case '\'': out += "&#39;"; ++i; continue;
      default: break;
    }
    // Line breaks count as control characters here and are replaced; a tab is kept.
    if (c < 0x80) {
      // Control characters have no place in a page's text.
      out += (c < 0x20 && c != '\t') ? std::string("\xEF\xBF\xBD") : std::string(1, static_cast<char>(c));
      ++i;
      continue;
    }
    // A well-formed UTF-8 sequence passes whole; anything else is one U+FFFD.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // n is 0 for a byte that cannot lead a sequence. 0xC0 and 0xC1 could only start overlong
    // forms, and leads above 0xF4 lie past the last code point. The length is tested before the
    // loop below reads the following bytes.
    bool ok = n != 0 && i + n <= text.size() && !(c == 0xC0 || c == 0xC1 || c > 0xF4);
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(text, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so that what follows a broken lead is judged by itself: in
      // "\xE2<b" the "<" still becomes "&lt;" instead of vanishing with the lead.
      ++i;
    }
  }
  return out;
}

void Report::Add(const Record& record) {
  size_t v = static_cast<size_t>(record.verdict);
  ++byVerdict_[v];
  ++byDay_[day_][v];
  // ParseRecord turns down hours above 23, which keeps this index within the 24 hours that the
  // writers walk.
  ++byHour_[static_cast<size_t>(record.hour)][v];
  std::string host = RefererHost(record.referer);
  const bool none = record.referer == kRefererNotFetched;
  // Each record lands in exactly one of these four branches, so the three counters and the sum of
  // refererHosts_ add up to Total(). The two markers are compared before the host is looked at, so
  // they keep counts of their own.
  if (none) ++noReferer_;
  else if (record.referer == kRefererCrossSite) ++crossSite_;
  else if (host.empty()) ++noHost_;
  else ++refererHosts_[host];
  ++referers_[none ? kNoReferer : record.referer];
  std::string file = FileOf(record.target);
  // Not to be confused with files_, the number of day files read; this map counts the files that
  // were asked for.
  ++files_counts_[file];
  ++clients_[record.addr];
  // The served sites are learned from the records themselves; Suggestions compares the referring
  // hosts with them.
  sites_.insert(record.host);
  // From here on the record only feeds Suggestions, which needs a host to propose.
  if (host.empty()) return;
  RefererStats& stats = refusingReferers_[host];
  ++stats.refusals;
  // A full set still answers the one question asked of it, whether the threshold is met. Only
  // refusals goes on counting, so the set sizes must not be reported as totals.
  if (stats.sites.size() < kSeveralSites) stats.sites.insert(record.host);
  if (stats.files.size() < kManyFiles) stats.files.insert(file);
}

// main calls this only once a file has been read to its end; days outside the asked range never
// get here, so files_ leaves them out.
void Report::EndFile(const FileTally& tally) {
  ++files_;
  tally_.records += tally.records;
  tally_.createHeadings += tally.createHeadings;
  tally_.appendHeadings += tally.appendHeadings;
  tally_.cutLines += tally.cutLines;
  tally_.unreadable += tally.unreadable;
}

size_t Report::Total() const { return Sum(byVerdict_); }

std::vector<Counted> Report::Top(const std::unordered_map<std::string, size_t>& counts) const {
  std::vector<Counted> items;
  items.reserve(counts.size());
  for (const auto& [key, n] : counts) items.push_back(Counted{key, n});
  // The map has no fixed order, so equal counts are ordered by key to make reports repeatable.
  // With a=5, b=7, c=5 and a limit of 2, the result is b, a.
  std::sort(items.begin(), items.end(), [](const Counted& a, const Counted& b) {
    return a.records != b.records ? a.records > b.records : a.key < b.key;
  });
  if (items.size() > top_) items.resize(top_);
  return items;
}

// Goes through all referring hosts, not just the top ones, and the result is not cut to top_
// either. Being under a served site is tried first and decides the reason.
std::vector<Suggestion> Report::Suggestions() const {
  std::vector<Suggestion> out;
  for (const auto& [host, stats] : refusingReferers_) {
    std::string reason;
    for (const std::string& site : sites_) {
      std::string own = OwnName(site);
      if (host != site && (host == own || EndsWith(host, "." + own))) {
        reason = "under " + own + ", a served site";
        break;
      }
    }
    // Both thresholds must be met: five files of a single site are not enough. The sets stop at
    // these sizes, so the reason can only say "or more".
    if (reason.empty() && stats.files.size() >= kManyFiles && stats.sites.size() >= kSeveralSites) {
      reason = "links " + std::to_string(kManyFiles) + " or more files of " + std::to_string(kSeveralSites) +
               " or more served sites";
    }
    if (!reason.empty()) out.push_back(Suggestion{host, stats.refusals, reason});
  }
  std::sort(out.begin(), out.end(), [](const Suggestion& a, const Suggestion& b) {
    return a.records != b.records ? a.records > b.records : a.entry < b.entry;
  });
  return out;
}

void Report::WriteText(std::ostream& out) const {
  // The keys are YYYY-MM-DD, so their order is the calendar's and the two ends are the first and
  // last day. An empty map has no such ends to read, hence the dash.
  std::string first = byDay_.empty() ? "-" : byDay_.begin()->first;
  std::string last = byDay_.empty() ? "-" : byDay_.rbegin()->first;
  out << "Kestrano report: " << Total() << " refusals in " << files_ << " day files, " << first << " to " << last
      << "\n";
  out << "  headings: " << tally_.createHeadings << " created, " << tally_.appendHeadings << " appended; cut lines: "
      << tally_.cutLines << "; unreadable: " << tally_.unreadable << "\n";
  auto verdictLine = [&](const VerdictCounts& counts) {
    std::string line;
    for (Verdict v : kVerdicts) {
      if (!line.empty()) line += ", ";
      line += std::string(VerdictName(v)) + " " + std::to_string(counts[static_cast<size_t>(v)]);
    }
    return line;
  };
  out << "\nBy verdict\n";
  // std::left stays set on the stream, so std::right has to follow it or the later columns of
  // numbers would lose their alignment. setw holds for one item only and is given each time.
  for (Verdict v : kVerdicts)
    out << "  " << std::left << std::setw(14) << VerdictName(v) << std::right << std::setw(8)
        << byVerdict_[static_cast<size_t>(v)] << "\n";
  out << "\nBy day\n";
  for (const auto& [day, counts] : byDay_)
    out << "  " << day << std::setw(8) << Sum(counts) << "  (" << verdictLine(counts) << ")\n";
  out << "\nBy hour\n";
  for (size_t h = 0; h < 24; ++h) {
    if (Sum(byHour_[h]) == 0) continue;
    // The fill character stays set as well: without the return to a blank, a count of 42 would
    // print as 00000042 after "07:00".
    out << "  " << std::setw(2) << std::setfill('0') << h << std::setfill(' ') << ":00" << std::setw(8)
        << Sum(byHour_[h]) << "  (" << verdictLine(byHour_[h]) << ")\n";
  }
  auto list = [&](const char* title, const std::vector<Counted>& items) {
    out << "\n" << title << "\n";
    for (const Counted& item : items) out << "  " << std::setw(8) << item.records << "  " << Printable(item.key) << "\n";
  };
  list("Top referring hosts", Top(refererHosts_));
  out << "\nWithout a referring host\n";
  out << "  " << std::setw(8) << noReferer_ << "  " << kNoReferer << "\n";
  out << "  " << std::setw(8) << crossSite_ << "  " << kRefererCrossSite << "\n";
  out << "  " << std::setw(8) << noHost_ << "  " << kNoHost << "\n";
  list("Top referers", Top(referers_));
  list("Top files", Top(files_counts_));
  list("Top client addresses", Top(clients_));
  out << "\nCandidate freesite entries\n";
  for (const Suggestion& s : Suggestions())
    out << "  " << std::setw(8) << s.records << "  " << Printable(s.entry) << "  (" << s.reason << ")\n";
}

// ordered_json writes keys in the order they are first assigned, so moving a line here moves its
// field in the document.
void Report::WriteJson(std::ostream& out) const {
  Json doc;
  doc["files"] = files_;
  doc["refusals"] = Total();
  // Without any day both fields are null, where the text report shows a dash.
  doc["first_day"] = byDay_.empty() ? Json() : Json(byDay_.begin()->first);
  doc["last_day"] = byDay_.empty() ? Json() : Json(byDay_.rbegin()->first);
  doc["headings"] = Json{{"create", tally_.createHeadings}, {"append", tally_.appendHeadings}};
  doc["cut_lines"] = tally_.cutLines;
  doc["unreadable"] = tally_.unreadable;
  doc["by_verdict"] = VerdictObject(byVerdict_);
  Json days = Json::array();
  for (const auto& [day, counts] : byDay_)
    days.push_back(Json{{"date", day}, {"refusals", Sum(counts)}, {"by_verdict", VerdictObject(counts)}});
  doc["days"] = days;
  Json hours = Json::array();
  // All 24 hours are listed, empty ones too, unlike in the text report.
  for (size_t h = 0; h < 24; ++h)
    hours.push_back(Json{{"hour", h}, {"refusals", Sum(byHour_[h])}, {"by_verdict", VerdictObject(byHour_[h])}});
  doc["hours"] = hours;
  doc["top_referring_hosts"] = CountedArray(Top(refererHosts_), "host");
  doc["without_referring_host"] = Json{{"no_referer", noReferer_}, {"cross_site", crossSite_}, {"no_host", noHost_}};
  doc["top_referers"] = CountedArray(Top(referers_), "referer");
  doc["top_files"] = CountedArray(Top(files_counts_), "file");
  doc["top_clients"] = CountedArray(Top(clients_), "addr");
  Json suggestions = Json::array();
  for (const Suggestion& s : Suggestions())
    suggestions.push_back(Json{{"entry", s.entry}, {"refusals", s.records}, {"reason", s.reason}});
  doc["freesite_suggestions"] = suggestions;
  // Log bytes that are no UTF-8 become U+FFFD rather than break the document.
  out << doc.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
}

// The page needs no other file: its style and charts are inline. Write errors are not looked at
// here; main tests the stream after closing it.
void Report::WriteHtml(std::ostream& out) const {
  std::string first = byDay_.empty() ? "-" : byDay_.begin()->first;
  std::string last = byDay_.empty() ? "-" : byDay_.rbegin()->first;
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
         "<title>Kestrano report " << first << " to " << last << "</title>\n"
         "<style>body{font:14px sans-serif;margin:24px;color:#222}table{border-collapse:collapse;margin:8px 0 24px}"
         "td,th{border-bottom:1px solid #ddd;padding:3px 10px;text-align:left}td.n{text-align:right}"
         "h2{margin-top:28px}.legend span{display:inline-block;margin-right:16px}"
         ".legend i{display:inline-block;width:12px;height:12px;margin-right:4px;vertical-align:-1px}"
         "code{word-break:break-all}</style></head><body>\n";
  out << "<h1>Kestrano report</h1>\n<p id=\"summary\">" << Total() << " refusals in " << files_ << " day files, "
      << first << " to " << last << " (cut lines: " << tally_.cutLines << ", unreadable: " << tally_.unreadable
      << ")</p>\n";

  // Refusals per hour, stacked by verdict.
  size_t peak = 1;
  // peak starts at 1, so a report without refusals does not divide by zero when the bars are
  // scaled.
  for (const VerdictCounts& counts : byHour_) peak = std::max(peak, Sum(counts));
  const int barWidth = 24, gap = 6, chartHeight = 200, left = 40, bottom = 24;
  const int width = left + 24 * (barWidth + gap);
  out << "<h2>Refusals per hour</h2>\n<p class=\"legend\">";
  for (Verdict v : kVerdicts)
    out << "<span><i style=\"background:" << kVerdictColours[static_cast<size_t>(v)] << "\"></i>" << VerdictName(v)
        << "</span>";
  out << "</p>\n<svg id=\"hours\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\""
      << chartHeight + bottom + 10 << "\" role=\"img\" aria-label=\"refusals per hour\">\n";
  out << "<text x=\"0\" y=\"14\" font-size=\"11\">" << peak << "</text><line x1=\"" << left << "\" y1=\"10\" x2=\""
      << width << "\" y2=\"10\" stroke=\"#eee\"/>\n";
  for (size_t h = 0; h < 24; ++h) {
    int x = left + static_cast<int>(h) * (barWidth + gap);
    // SVG's y grows downwards, so each bar starts at the base line, 210, and is stacked upwards.
    // With a peak of 50, an hour of 20 block and 5 expired gets heights 80 and 20, at y 130 and
    // 110. The peak hour reaches y 10, where the line is drawn.
    double y = 10 + chartHeight;
    for (Verdict v : kVerdicts) {
      size_t n = byHour_[h][static_cast<size_t>(v)];
      if (n == 0) continue;
      double height = static_cast<double>(n) * chartHeight / static_cast<double>(peak);
      y -= height;
      out << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << barWidth << "\" height=\"" << height
          << "\" fill=\"" << kVerdictColours[static_cast<size_t>(v)] << "\"><title>" << h << ":00 " << VerdictName(v)
          << " " << n << "</title></rect>\n";
    }
    out << "<text x=\"" << x + barWidth / 2 << "\" y=\"" << chartHeight + bottom + 4
        << "\" font-size=\"10\" text-anchor=\"middle\">" << h << "</text>\n";
  }
  out << "</svg>\n";

  // The top referring hosts as bars.
  std::vector<Counted> referers = Top(refererHosts_);
  // Top sorts the largest count first, so the front sets the scale.
  size_t most = referers.empty() ? 1 : std::max<size_t>(1, referers.front().records);
  const int rowHeight = 22, labelWidth = 320, barSpace = 360;
  out << "<h2>Top referring hosts</h2>\n<svg id=\"referers\" xmlns=\"http://www.w3.org/2000/svg\" width=\""
      << labelWidth + barSpace + 60 << "\" height=\"" << rowHeight * static_cast<int>(referers.size()) + 4 << "\">\n";
  for (size_t i = 0; i < referers.size(); ++i) {
    int y = static_cast<int>(i) * rowHeight;
    // The largest count fills all 360 units; with 40 as the largest, a count of 10 gets 90. The
    // extra 60 in the chart's width leaves room for the number after a full bar.
    double length = static_cast<double>(referers[i].records) * barSpace / static_cast<double>(most);
    out << "<text x=\"" << labelWidth - 6 << "\" y=\"" << y + 15 << "\" font-size=\"12\" text-anchor=\"end\">"
        << EscapeHtml(referers[i].key) << "</text><rect x=\"" << labelWidth << "\" y=\"" << y + 3 << "\" width=\""
        << length << "\" height=\"16\" fill=\"#2e86c1\"/><text x=\"" << labelWidth + length + 4 << "\" y=\"" << y + 15
        << "\" font-size=\"12\">" << referers[i].records << "</text>\n";
  }
  out << "</svg>\n";

  // id, title and column go out unescaped and must stay literals of this code; the keys come from
  // the logs and are escaped.
  auto table = [&](const char* id, const char* title, const char* column, const std::vector<Counted>& items) {
    out << "<h2>" << title << "</h2>\n<table id=\"" << id << "\"><tr><th>" << column << "</th><th>refusals</th></tr>\n";
    for (const Counted& item : items)
      out << "<tr><td><code>" << EscapeHtml(item.key) << "</code></td><td class=\"n\">" << item.records
          << "</td></tr>\n";
    out << "</table>\n";
  };
  out << "<h2>By verdict</h2>\n<table id=\"verdicts\"><tr><th>verdict</th><th>refusals</th></tr>\n";
  for (Verdict v : kVerdicts)
    out << "<tr><td>" << VerdictName(v) << "</td><td class=\"n\">" << byVerdict_[static_cast<size_t>(v)]
        << "</td></tr>\n";
  out << "</table>\n<h2>By day</h2>\n<table id=\"days\"><tr><th>day</th>";
  for (Verdict v : kVerdicts) out << "<th>" << VerdictName(v) << "</th>";
  out << "<th>all</th></tr>\n";
  for (const auto& [day, counts] : byDay_) {
    out << "<tr><td>" << EscapeHtml(day) << "</td>";
    // Same loop as for the header cells, which keeps each count under its verdict.
    for (Verdict v : kVerdicts) out << "<td class=\"n\">" << counts[static_cast<size_t>(v)] << "</td>";
    out << "<td class=\"n\">" << Sum(counts) << "</td></tr>\n";
  }
  out << "</table>\n";
  table("referer-table", "Referring hosts", "host", referers);
  table("no-host", "Without a referring host", "referer",
        {Counted{kNoReferer, noReferer_}, Counted{kRefererCrossSite, crossSite_}, Counted{kNoHost, noHost_}});
  table("full-referers", "Top referers", "referer", Top(referers_));
  table("files", "Top files", "file", Top(files_counts_));
  table("clients", "Top client addresses", "address", Top(clients_));
  out << "<h2>Candidate freesite entries</h2>\n<table id=\"suggestions\"><tr><th>entry</th><th>refusals</th>"
         "<th>why</th></tr>\n";
  // The reason can contain a served host's name as read from the log, so it is escaped like the
  // entry.
  for (const Suggestion& s : Suggestions())
    out << "<tr><td><code>" << EscapeHtml(s.entry) << "</code></td><td class=\"n\">" << s.records << "</td><td>"
        << EscapeHtml(s.reason) << "</td></tr>\n";
  out << "</table>\n</body></html>\n";
}

}  // namespace kestrano::report
