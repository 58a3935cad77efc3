#include "check.h"

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "config/filter_config.h"
#include "config/option_file.h"
#include "config/settings.h"
#include "library.h"
#include "platform/platform.h"
#include "store/store_url.h"

namespace kestrano::tryout {
namespace {

constexpr char kSystemRegistryName[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\DRAVOMELKINS\\Kestrano";
// A name further from every option than a third of its own length (without
// ";--" and "=", and at least one edit) gets no suggestion: it is no slip.
size_t FarthestSuggestion(const std::string& name) {
  size_t stem = name.size() > 4 ? name.size() - 4 : 0;
  return std::max<size_t>(1, stem / 3);
}

// ------------------------------------------------------------ what the file did

struct OptionUse {
  size_t line;
  std::string value;  // as the option took it (see OptionLineObserver)
  bool listEmptied;
};

struct LineSeen {
  size_t number;
  std::string text;
  bool cut;
  bool matched = false;
};

// Records, through the option file's own observer hook, which lines begin
// like options and which options each line set.
class Recorder : public OptionLineObserver {
 public:
  explicit Recorder(size_t optionCount) : uses(optionCount) {}

  void LineRead(size_t number, const char* line, bool cut) override {
    current_ = number;
    if (std::strncmp(line, ";--", 3) == 0) lines.push_back(LineSeen{number, line, cut});
  }

  void OptionApplied(size_t index, const char* value, bool listEmptied) override {
    uses[index].push_back(OptionUse{current_, value, listEmptied});
    if (!lines.empty() && lines.back().number == current_) lines.back().matched = true;
  }

  std::vector<std::vector<OptionUse>> uses;  // by option index
  std::vector<LineSeen> lines;               // those that begin with ";--"

 private:
  size_t current_ = 0;
};

// What the rules look at: the settings the filter would hold and where each
// option was given.
class OptionFacts {
 public:
  OptionFacts(std::string file, const Settings& settings, const Recorder& recorder)
      : file_(std::move(file)), settings_(settings), recorder_(recorder) {}

  const Settings& settings() const { return settings_; }
  const std::vector<LineSeen>& lines() const { return recorder_.lines; }
  const std::vector<OptionUse>& UsesAt(size_t index) const { return recorder_.uses[index]; }

  // The option's index in the table; none when this build has no such option.
  std::optional<size_t> Index(const char* text) const {
    for (size_t i = 0; i < OptionCount(); ++i) {
      if (std::strcmp(OptionAt(i).text, text) == 0) return i;
    }
    return std::nullopt;
  }
  // The option's last line, or nullptr when it is not given (or does not exist).
  const OptionUse* Last(const char* text) const {
    std::optional<size_t> i = Index(text);
    if (!i || recorder_.uses[*i].empty()) return nullptr;
    return &recorder_.uses[*i].back();
  }
  bool Given(const char* text) const { return Last(text) != nullptr; }
  size_t LineOf(const char* text) const {
    const OptionUse* use = Last(text);
    return use == nullptr ? 0 : use->line;
  }

  void Add(Severity severity, size_t line, std::string text) const {
    findings_.push_back(Finding{file_, line, severity, std::move(text)});
  }
  std::vector<Finding> TakeFindings() const { return std::move(findings_); }

 private:
  std::string file_;
  const Settings& settings_;
  const Recorder& recorder_;
  mutable std::vector<Finding> findings_;
};

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// The option's name: its text up to and with the '='.
std::string NameOf(const char* optionText) {
  const char* eq = std::strchr(optionText, '=');
  return eq == nullptr ? std::string(optionText) : std::string(optionText, eq + 1);
}

std::vector<std::string> BarItems(const char* list) {
  std::vector<std::string> items;
  std::string item;
  for (const char* p = list; *p != '\0'; ++p) {
    if (*p == '|') {
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item += *p;
    }
  }
  if (!item.empty()) items.push_back(item);
  return items;
}

// ------------------------------------------------------------ the rules
//
// Each rule looks at the facts of one option file and adds its findings. A
// new option's value is checked by its kind without any rule of its own (a
// switch's value, a number, a list over its length); a rule is written for
// what its kind cannot tell.

// A line that begins like an option but is none is a comment to the filter.
// Only ";--" followed by a letter counts: ";-----" rulers are comments.
void UnknownOptionLines(const OptionFacts& facts) {
  for (const LineSeen& line : facts.lines()) {
    if (line.matched) continue;
    if (line.text.size() < 4 || !std::isalpha(static_cast<unsigned char>(line.text[3]))) continue;
    size_t eq = line.text.find('=');
    std::string name = eq == std::string::npos ? line.text : line.text.substr(0, eq + 1);
    // The name of a switch with another value than its one.
    bool reported = false;
    for (size_t i = 0; i < OptionCount(); ++i) {
      OptionInfo option = OptionAt(i);
      if (option.kind != OptionKind::kSwitch || NameOf(option.text) != name) continue;
      std::string expected = option.text + name.size();
      facts.Add(Severity::kError, line.number,
                Quoted(name) + " turns its setting on only with " + Quoted(expected) + ", not " +
                    Quoted(line.text.substr(name.size())) + ": the line is a comment");
      reported = true;
      break;
    }
    if (reported) continue;
    size_t best = 0;
    size_t bestDistance = SIZE_MAX;
    for (size_t i = 0; i < OptionCount(); ++i) {
      size_t d = EditDistance(name, NameOf(OptionAt(i).text));
      if (d < bestDistance) {
        bestDistance = d;
        best = i;
      }
    }
    std::string text = Quoted(name) + " is no option: the line is a comment";
    if (bestDistance <= FarthestSuggestion(name)) {
      OptionInfo option = OptionAt(best);
      text += std::string(" (did you mean ") + (option.kind == OptionKind::kSwitch ? option.text : NameOf(option.text)) +
              "?)";
    }
    facts.Add(Severity::kError, line.number, text);
  }
}

bool IsWholeNumber(const std::string& value) {
  size_t i = 0;
  while (i < value.size() && value[i] == ' ') ++i;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) ++i;
  size_t digits = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) ++digits;
  return digits > 0 && i == value.size();
}

// The length of a list value once normalised, as the filter would store it.
size_t NormalisedLength(const std::string& raw) {
  std::unique_ptr<char[]> buffer(new char[raw.size() + 3]);
  std::memcpy(buffer.get(), raw.c_str(), raw.size() + 1);
  NormaliseBarList(buffer.get(), raw.size() + 3);
  return std::strlen(buffer.get());
}

// Numbers, and lists that emptied their setting.
void ValuesOfTheirKind(const OptionFacts& facts) {
  for (size_t i = 0; i < OptionCount(); ++i) {
    OptionInfo option = OptionAt(i);
    for (const OptionUse& use : facts.UsesAt(i)) {
      if (option.kind == OptionKind::kThreadCount && !IsWholeNumber(use.value)) {
        facts.Add(Severity::kError, use.line,
                  Quoted(option.text) + " takes a whole number, not " + Quoted(use.value));
      }
      if (option.kind == OptionKind::kSeconds && (!IsWholeNumber(use.value) || use.value.find('-') != std::string::npos)) {
        facts.Add(Severity::kError, use.line,
                  Quoted(option.text) + " takes a whole number of seconds, not " + Quoted(use.value) + ": it is 0");
      }
      if (option.kind != OptionKind::kList || !use.listEmptied) continue;
      const LineSeen* line = nullptr;
      for (const LineSeen& seen : facts.lines()) {
        if (seen.number == use.line) line = &seen;
      }
      if (line != nullptr && line->cut) {
        facts.Add(Severity::kError, use.line,
                  "the line is longer than " + std::to_string(kOptionLineMaxLength) + " bytes: the list of " +
                      Quoted(option.text) + " is emptied");
      } else {
        size_t length = line == nullptr ? 0 : NormalisedLength(line->text.substr(std::strlen(option.text)));
        facts.Add(Severity::kError, use.line,
                  "the list of " + Quoted(option.text) + " is " + std::to_string(length) + " bytes, more than the " +
                      std::to_string(option.capacity - 1) + " its setting holds: the setting is emptied");
      }
    }
  }
}

void GivenTwice(const OptionFacts& facts) {
  for (size_t i = 0; i < OptionCount(); ++i) {
    OptionInfo option = OptionAt(i);
    if (option.kind == OptionKind::kNote) continue;
    const std::vector<OptionUse>& uses = facts.UsesAt(i);
    for (size_t u = 1; u < uses.size(); ++u) {
      if (uses[u].line == uses[u - 1].line) continue;
      facts.Add(Severity::kWarning, uses[u].line,
                Quoted(option.text) + " is given again (before on line " + std::to_string(uses[u - 1].line) +
                    "): the later one wins");
    }
  }
}

void SuperblockCanApply(const OptionFacts& facts) {
  size_t line = facts.LineOf(";--superblock=true");
  if (line == 0) return;
  if (facts.settings().superprotecttype[0] == '\0') {
    facts.Add(Severity::kWarning, line, "signed links are on but no type needs them: ';--superprotecttype=' is empty");
  }
  // With expiring links on, an empty site key only turns the day token off.
  if (facts.settings().superkey[0] == '\0' && facts.settings().tokenkey[0] == '\0') {
    facts.Add(Severity::kWarning, line, "signed links are on but there is no site key: ';--superkey=' is empty");
  }
}

void ThreadblockCanApply(const OptionFacts& facts) {
  size_t line = facts.LineOf(";--threadblock=true");
  if (line == 0 || facts.settings().threadprotecttype[0] != '\0') return;
  facts.Add(Severity::kWarning, line,
            "the connection limit is on but covers no type: ';--threadprotecttype=' is empty");
}

void TypesInBothLists(const OptionFacts& facts) {
  std::vector<std::string> plain = BarItems(facts.settings().protecttype);
  size_t line = std::max(facts.LineOf(";--superprotecttype="), facts.LineOf(";--protecttype="));
  for (const std::string& type : BarItems(facts.settings().superprotecttype)) {
    if (std::find(plain.begin(), plain.end(), type) == plain.end()) continue;
    facts.Add(Severity::kWarning, line,
              Quoted(type) + " is in both ';--protecttype=' and ';--superprotecttype='");
  }
}

// Whether Fetch Metadata tells a direct visit from a hotlink; until this
// build has the option, it cannot, and every visitor without a Referer is
// refused.
void RefererlessRefused(const OptionFacts& facts) {
  size_t line = facts.LineOf(";--breferer=true");
  if (line == 0 || facts.Given(";--fetchmetadata=true")) return;
  facts.Add(Severity::kWarning, line,
            "requests without a Referer are refused, direct visitors too: Fetch Metadata does not tell them apart");
}

void OnlyLogged(const OptionFacts& facts) {
  if (facts.Given(";--blocklink=true")) return;
  facts.Add(Severity::kWarning, 0, "';--blocklink=true' is not given: nothing is refused, requests are only logged");
}

// What is wrong with a freesite entry, or nothing when it is a host name
// (a leading dot included) or the entry for requests without a Referer.
std::string NotAHostName(const std::string& entry, std::string* host) {
  if (entry == "referer(c_null)") return {};
  std::string rest = entry;
  std::string fault;
  size_t scheme = rest.find("://");
  if (scheme != std::string::npos) {
    fault = "a scheme";
    rest = rest.substr(scheme + 3);
  }
  size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    if (fault.empty()) fault = "a path";
    rest = rest.substr(0, slash);
  }
  size_t colon = rest.find(':');
  if (colon != std::string::npos) {
    if (fault.empty()) fault = "a port";
    rest = rest.substr(0, colon);
  }
  bool hostChars = !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  });
  if (fault.empty() && hostChars) return {};
  if (fault.empty()) fault = "characters no host name has";
  *host = hostChars ? rest : std::string();
  return fault;
}

void FreeSiteHostNames(const OptionFacts& facts) {
  size_t line = facts.LineOf(";--freesite=");
  for (const std::string& entry : BarItems(facts.settings().freesite)) {
    std::string host;
    std::string fault = NotAHostName(entry, &host);
    if (fault.empty()) continue;
    std::string text = "the ';--freesite=' entry " + Quoted(entry) + " is not a host name (it has " + fault +
                       "): it never matches";
    if (!host.empty()) text += "; write " + host;
    facts.Add(Severity::kWarning, line, text);
  }
}

void SecurePortNotInspected(const OptionFacts& facts) {
  if (facts.Given(";--secureport=true")) return;
  facts.Add(Severity::kNote, 0, "requests on the secure port are not inspected: ';--secureport=true' is not given");
}

// A binding the filter does not know makes it refuse to load.
void TokenBindKnown(const OptionFacts& facts) {
  const OptionUse* use = facts.Last(";--tokenbind=");
  if (use == nullptr || TokenBindOf(facts.settings()) != TokenBind::kInvalid) return;
  facts.Add(Severity::kError, use->line,
            "';--tokenbind=' takes addr, net or none, not " + Quoted(use->value) +
                ": the filter does not load ('tokenbind error')");
}

// The cookie of scoped links: a name no browser sends makes the filter
// refuse to load; without tokenkey there is nothing to check it with.
void TokenCookieUsable(const OptionFacts& facts) {
  const OptionUse* use = facts.Last(";--tokencookie=");
  const Settings& s = facts.settings();
  if (use == nullptr || s.tokencookie[0] == '\0') return;
  if (!IsCookieName(s.tokencookie)) {
    facts.Add(Severity::kError, use->line,
              "';--tokencookie=' takes a cookie name (visible characters, none of ()<>@,;:\\\"/[]?={}), not " +
                  Quoted(use->value) + ": the filter does not load ('tokencookie error')");
  } else if (s.tokenkey[0] == '\0') {
    facts.Add(Severity::kWarning, use->line,
              "';--tokencookie=' is never read while ';--tokenkey=' is empty: scoped links are off");
  }
}

void TokenKeysCanApply(const OptionFacts& facts) {
  const Settings& s = facts.settings();
  size_t keyLine = facts.LineOf(";--tokenkey=");
  size_t oldLine = facts.LineOf(";--tokenkeyold=");
  if (s.tokenkey[0] != '\0' && (!facts.Given(";--superblock=true") || s.superprotecttype[0] == '\0')) {
    facts.Add(Severity::kWarning, keyLine,
              "expiring links are signed but no type needs them: ';--superblock=true' and ';--superprotecttype=' "
              "must both be given");
  }
  if (s.tokenkeyold[0] != '\0' && s.tokenkey[0] == '\0') {
    facts.Add(Severity::kWarning, oldLine, "';--tokenkeyold=' is never tried while ';--tokenkey=' is empty");
  } else if (s.tokenkeyold[0] != '\0' && std::strcmp(s.tokenkey, s.tokenkeyold) == 0) {
    facts.Add(Severity::kWarning, oldLine,
              "';--tokenkeyold=' is the same key as ';--tokenkey=': the rotation has not begun");
  }
}

// What startup makes of the client options: the same reading the filter
// does, with its debugger messages caught.
std::vector<std::string> ResolvedClientMessages(const Settings& settings, Settings* resolved) {
  *resolved = settings;
  std::vector<std::string> messages;
  platform::SetDebugSink([](const char* text, void* to) { static_cast<std::vector<std::string>*>(to)->push_back(text); },
                         &messages);
  ResolveClientOptions(resolved);
  platform::SetDebugSink(nullptr, nullptr);
  return messages;
}

bool Told(const std::vector<std::string>& messages, const char* message) {
  return std::find(messages.begin(), messages.end(), message) != messages.end();
}

void ClientOptions(const OptionFacts& facts) {
  auto resolved = std::make_unique<Settings>();
  std::vector<std::string> messages = ResolvedClientMessages(facts.settings(), resolved.get());
  if (Told(messages, "trustedproxy error\n")) {
    size_t line = facts.LineOf(";--trustedproxy=");
    std::vector<std::string> entries = BarItems(facts.settings().trustedproxy);
    bool named = false;
    for (const std::string& entry : entries) {
      TrustedProxies one{};
      if (ParseTrustedProxies(("|" + entry + "|").c_str(), &one)) continue;
      facts.Add(Severity::kError, line,
                "the ';--trustedproxy=' entry " + Quoted(entry) +
                    " is no address or ADDRESS/BITS block: the list is emptied and no proxy is trusted");
      named = true;
    }
    if (!named) {
      facts.Add(Severity::kError, line,
                "';--trustedproxy=' has " + std::to_string(entries.size()) + " entries, more than the " +
                    std::to_string(kTrustedProxyCapacity) + " it holds: the list is emptied and no proxy is trusted");
    }
  }
  if (Told(messages, "threadprefix6 error\n")) {
    facts.Add(Severity::kError, facts.LineOf(";--threadprefix6="),
              "';--threadprefix6=' takes a number from 1 to 128, not " + Quoted(facts.settings().threadprefix6Text) +
                  ": each IPv6 address counts on its own (128)");
  }
  if (Told(messages, "threadclientmax error\n")) {
    facts.Add(Severity::kError, facts.LineOf(";--threadclientmax="),
              "';--threadclientmax=' takes a whole number of at least 0, not " +
                  Quoted(facts.settings().threadclientmaxText) + ": no client is capped");
  }
  int32_t clientMax = resolved->threadclientmax;
  if (clientMax > 0 && clientMax < facts.settings().threadcount) {
    facts.Add(Severity::kWarning, facts.LineOf(";--threadclientmax="),
              "';--threadclientmax=" + std::to_string(clientMax) + "' is below ';--threadcount=" +
                  std::to_string(facts.settings().threadcount) + "': a client never reaches " +
                  std::to_string(facts.settings().threadcount) + " downloads");
  }
}

// The store's address fails loading when it does not parse. The value may
// carry a password, so no finding quotes it.
void ThreadStoreAddress(const OptionFacts& facts) {
  size_t line = facts.LineOf(";--threadstore=");
  if (line == 0) return;
  const Settings& s = facts.settings();
  store::StoreUrl url;
  if (s.threadstore[0] != '\0' && !store::ParseStoreUrl(s.threadstore, &url)) {
    facts.Add(Severity::kError, line,
              "';--threadstore=' is not redis://[[USER]:PASSWORD@]HOST[:PORT][/DB] of at most 255 bytes: the "
              "filter does not load (\"threadstore error\")");
  }
  if (s.threadstore[0] != '\0' && !s.threadblock) {
    facts.Add(Severity::kWarning, line,
              "a store is given but the connection limit is off: ';--threadblock=true' is not given");
  }
}

// What startup makes of corp, read as startup reads it; and the pair with
// the free sites, whose pages get the files without the header.
void CorpOption(const OptionFacts& facts) {
  const OptionUse* use = facts.Last(";--corp=");
  if (use == nullptr) return;
  Settings resolved = facts.settings();
  std::vector<std::string> messages;
  platform::SetDebugSink([](const char* text, void* to) { static_cast<std::vector<std::string>*>(to)->push_back(text); },
                         &messages);
  ResolveCorp(&resolved);
  platform::SetDebugSink(nullptr, nullptr);
  if (Told(messages, "corp error\n")) {
    facts.Add(Severity::kError, use->line,
              "';--corp=' takes same-site or same-origin, not " + Quoted(facts.settings().corp) +
                  ": no Cross-Origin-Resource-Policy is added ('corp error')");
  }
  if (resolved.corpHeader[0] != '\0' && facts.settings().freesite[0] != '\0') {
    facts.Add(Severity::kNote, use->line,
              "';--corp=' with ';--freesite=': a free site's page gets the files without the header, so a shared "
              "cache in front of the server must vary on the Referer, or serve the free sites from another host "
              "name");
  }
}

using Rule = void (*)(const OptionFacts&);

constexpr Rule kRules[] = {
    UnknownOptionLines,
    ValuesOfTheirKind,
    GivenTwice,
    SuperblockCanApply,
    ThreadblockCanApply,
    TypesInBothLists,
    RefererlessRefused,
    OnlyLogged,
    FreeSiteHostNames,
    SecurePortNotInspected,
    TokenBindKnown,
    TokenCookieUsable,
    TokenKeysCanApply,
    ClientOptions,
    ThreadStoreAddress,
    CorpOption,
};

void SortByLine(std::vector<Finding>* findings) {
  std::stable_sort(findings->begin(), findings->end(),
                   [](const Finding& a, const Finding& b) { return a.line < b.line; });
}

// Reads the option file with the filter's reader; false when the filter
// could not read it either.
bool CheckOptions(const std::string& path, const std::string& displayName, Settings* settings,
                  std::vector<Finding>* findings) {
  ApplyDefaults(settings);
  Recorder recorder(OptionCount());
  // The debugger echo of threadcount is no finding.
  platform::SetDebugSink([](const char*, void*) {}, nullptr);
  bool read = ReadOptionFile(settings, path.c_str(), &recorder);
  platform::SetDebugSink(nullptr, nullptr);
  if (!read) return false;
  OptionFacts facts(displayName, *settings, recorder);
  for (Rule rule : kRules) rule(facts);
  std::vector<Finding> found = facts.TakeFindings();
  SortByLine(&found);
  findings->insert(findings->end(), found.begin(), found.end());
  return true;
}

// ------------------------------------------------------------ the installation

// The line of the registry file that sets `name` (0: none, or no file).
size_t RegistryLine(const std::optional<std::string>& file, const char* name) {
  if (!file) return 0;
  std::ifstream in(*file, std::ios::binary);
  std::string wanted = std::string("\"") + name + "\"=";
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.size() - start < wanted.size()) continue;
    bool same = true;
    for (size_t i = 0; i < wanted.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(line[start + i])) == std::tolower(static_cast<unsigned char>(wanted[i]));
    if (same) return number;
  }
  return 0;
}

// A path of the installation as the filter builds it. A registry string
// always fits the buffer; the filter's own, smaller, fields it checks itself.
std::string InstallationPath(const char* dir, const char* name) {
  char path[kJoinCapacity];
  if (!JoinPath(dir, name, path, sizeof path)) path[0] = '\0';
  return path;
}

bool CanRead(const std::string& path) { return static_cast<bool>(std::ifstream(path, std::ios::binary)); }

// Whether a file can be made in `dir`: the day's file is created there. The
// probe is always a new file (created exclusively, under a name of its
// own), so no file of the directory is ever opened, cut or removed.
bool CanWriteIn(const std::string& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return false;
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string probe = (std::filesystem::path(dir) / ("kestrano-check-" + std::to_string(stamp) + "-" +
                                                       std::to_string(attempt) + ".tmp"))
                            .string();
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      ::close(fd);
      std::filesystem::remove(probe, ec);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string FormatFinding(const Finding& finding) {
  const char* severity = finding.severity == Severity::kError     ? "error"
                         : finding.severity == Severity::kWarning ? "warning"
                                                                  : "note";
  return finding.file + ":" + std::to_string(finding.line) + ": " + severity + ": " + finding.text;
}

std::vector<Finding> CheckOptionFile(const std::string& path, const std::string& displayName) {
  std::vector<Finding> findings;
  Settings settings;
  if (!CheckOptions(path, displayName, &settings, &findings)) {
    findings.push_back(Finding{displayName, 0, Severity::kError, "the option file cannot be read"});
  }
  return findings;
}

std::vector<Finding> CheckInstallation(const CheckTarget& target) {
  if (target.ini) return CheckOptionFile(*target.ini, *target.ini);

  std::vector<Finding> findings;
  std::optional<std::string> file = target.registry;
  if (RegistryIsAFile()) {
    if (!file) {
      const char* fromEnvironment = std::getenv("KESTRANO_REGISTRY");
      file = (fromEnvironment != nullptr && fromEnvironment[0] != '\0') ? fromEnvironment : "/etc/kestrano/kestrano.reg";
    }
    if (!CanRead(*file)) {
      findings.push_back(Finding{*file, 0, Severity::kError, "the registry file cannot be read"});
      return findings;
    }
    SetProcessEnvironment("KESTRANO_REGISTRY", file->c_str());
  }
  const std::string registryName = file ? *file : kSystemRegistryName;
  auto add = [&](size_t line, std::string text) {
    findings.push_back(Finding{registryName, line, Severity::kError, std::move(text)});
  };

  {
    platform::RegistryKey key;
    uint32_t major = 0;
    if (!key.Open(kIisKey) || !key.ReadDword("MajorVersion", &major))
      add(RegistryLine(file, "MajorVersion"), "no MajorVersion (a DWORD) under W3SVC\\Parameters: the filter does not load");
  }
  char inidir[kRegistryTextCapacity] = "";
  char logpath[kRegistryTextCapacity] = "";
  bool haveInidir = false;
  bool haveLogpath = false;
  {
    platform::RegistryKey key;
    if (key.Open(kInstallKey)) {
      haveInidir = key.ReadString("inidir", inidir, sizeof inidir);
      haveLogpath = key.ReadString("logpath", logpath, sizeof logpath);
    }
  }
  const size_t inidirLine = RegistryLine(file, "inidir");
  const size_t logpathLine = RegistryLine(file, "logpath");
  if (!haveInidir) add(inidirLine, "no inidir (a string) under DRAVOMELKINS\\Kestrano: the filter does not load");
  if (!haveLogpath) add(logpathLine, "no logpath (a string) under DRAVOMELKINS\\Kestrano: the filter does not load");

  std::vector<Finding> optionFindings;
  if (haveInidir) {
    std::string ini = InstallationPath(inidir, "kestrano.ini");
    Settings settings;
    if (!CheckOptions(ini, ini, &settings, &optionFindings)) {
      add(inidirLine, "the option file " + ini + " cannot be read: the filter does not load");
    } else {
      for (const char* body : {settings.blockback ? "x.htm" : "x.gif", "t.htm"}) {
        std::string path = InstallationPath(inidir, body);
        if (!CanRead(path)) add(inidirLine, "the body file " + path + " cannot be read: the filter does not load");
      }
    }
  }
  if (haveLogpath) {
    // The day's file name is appended to logpath as it stands, so the
    // directory is what comes before its last separator.
    std::string path = logpath;
    const char sep = platform::PathSeparator();
    size_t last = path.find_last_of(sep);
    std::string dir = last == std::string::npos ? std::string(".") : path.substr(0, last + 1);
    if (!CanWriteIn(dir)) add(logpathLine, "the log directory " + dir + " cannot be written: no log is kept");
  }
  SortByLine(&findings);
  findings.insert(findings.end(), optionFindings.begin(), optionFindings.end());
  return findings;
}

int RunCheckCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CheckTarget target;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::string value;
    size_t eq = flag.find('=');
    if (eq != std::string::npos && flag.compare(0, 2, "--") == 0) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      err << "kestrano-try: check: " << flag << " needs a value\n";
      return 2;
    }
    if (flag == "--registry") {
      target.registry = value;
    } else if (flag == "--ini") {
      target.ini = value;
    } else {
      err << "kestrano-try: check: unknown argument " << flag << "\n";
      return 2;
    }
  }
  if (target.registry && target.ini) {
    err << "kestrano-try: check: give --registry or --ini, not both\n";
    return 2;
  }
  bool errors = false;
  for (const Finding& finding : CheckInstallation(target)) {
    out << FormatFinding(finding) << "\n";
    errors = errors || finding.severity == Severity::kError;
  }
  out.flush();
  return errors ? 1 : 0;
}

}  // namespace kestrano::tryout
