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
#include "platform/seam.h"
#include "inspect/shared_limit.h"
#include "store/store_url.h"
#include "store/thread_store.h"

namespace kestrano::tryout {
namespace {

constexpr char kSystemRegistryName[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\DRAVOMELKINS\\Kestrano";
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

  void Add(Severity severity, size_t line, std::string text, std::string fix) const {
    findings_.push_back(Finding{file_, line, severity, std::move(text), std::move(fix), {}});
  }
  void Add(Finding finding) const { findings_.push_back(std::move(finding)); }
  std::vector<Finding> TakeFindings() const { return std::move(findings_); }

 private:
  std::string file_;
  const Settings& settings_;
  const Recorder& recorder_;
  mutable std::vector<Finding> findings_;
};

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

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

void GivenTwice(const OptionFacts& facts) {
  for (size_t i = 0; i < OptionCount(); ++i) {
    OptionInfo option = OptionAt(i);
    if (option.kind == OptionKind::kNote) continue;
    const std::vector<OptionUse>& uses = facts.UsesAt(i);
    for (size_t u = 1; u < uses.size(); ++u) {
      if (uses[u].line == uses[u - 1].line) continue;
      facts.Add(Severity::kWarning, uses[u].line,
                Quoted(option.text) + " is given again (before on line " + std::to_string(uses[u - 1].line) +
                    "): the later one wins",
                "remove the line you do not mean");
    }
  }
}

void SuperblockCanApply(const OptionFacts& facts) {
  size_t line = facts.LineOf(";--superblock=true");
  if (line == 0) return;
  if (facts.settings().superprotecttype.empty()) {
    facts.Add(Severity::kWarning, line, "signed links are on but no type needs them: ';--superprotecttype=' is empty",
              "list the types that need a signed link in ';--superprotecttype=', or remove ';--superblock=true'");
  }
  // With expiring links on, an empty site key only turns the day token off.
  if (facts.settings().superkey[0] == '\0' && facts.settings().tokenkey[0] == '\0') {
    facts.Add(Severity::kWarning, line, "signed links are on but there is no site key: ';--superkey=' is empty",
              "set ';--superkey=' to a key of 16 to 63 random characters, or ';--tokenkey=' for expiring links");
  }
}

void ThreadblockCanApply(const OptionFacts& facts) {
  size_t line = facts.LineOf(";--threadblock=true");
  if (line == 0 || !facts.settings().threadprotecttype.empty()) return;
  facts.Add(Severity::kWarning, line,
            "the connection limit is on but covers no type: ';--threadprotecttype=' is empty",
            "list the types to limit in ';--threadprotecttype=', or remove ';--threadblock=true'");
}

void TypesInBothLists(const OptionFacts& facts) {
  std::vector<std::string> plain = BarItems(facts.settings().protecttype.text());
  size_t line = std::max(facts.LineOf(";--superprotecttype="), facts.LineOf(";--protecttype="));
  for (const std::string& type : BarItems(facts.settings().superprotecttype.text())) {
    if (std::find(plain.begin(), plain.end(), type) == plain.end()) continue;
    facts.Add(Severity::kWarning, line,
              Quoted(type) + " is in both ';--protecttype=' and ';--superprotecttype='",
              "keep " + Quoted(type) + " in one of the two lists (the referer check of ';--protecttype=' still "
              "refuses a signed link from a foreign page)");
  }
}

// Whether Fetch Metadata tells a direct visit from a hotlink; until this
// build has the option, it cannot, and every visitor without a Referer is
// refused.
void RefererlessRefused(const OptionFacts& facts) {
  size_t line = facts.LineOf(";--breferer=true");
  if (line == 0 || facts.Given(";--fetchmetadata=true")) return;
  facts.Add(Severity::kWarning, line,
            "requests without a Referer are refused, direct visitors too: Fetch Metadata does not tell them apart",
            "add ';--fetchmetadata=true', or remove ';--breferer=true'");
}

void OnlyLogged(const OptionFacts& facts) {
  if (facts.Given(";--blocklink=true")) return;
  facts.Add(Severity::kWarning, 0, "';--blocklink=true' is not given: nothing is refused, requests are only logged",
            "add ';--blocklink=true' once the log shows only the refusals you mean");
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
  // "*.partner.test" means what ".partner.test" says.
  if (rest.size() > 2 && rest[0] == '*' && rest[1] == '.') {
    if (fault.empty()) fault = "a wildcard";
    rest = rest.substr(1);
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
  for (const std::string& entry : BarItems(facts.settings().freesite.text())) {
    std::string host;
    std::string fault = NotAHostName(entry, &host);
    if (fault.empty()) continue;
    std::string text = "the ';--freesite=' entry " + Quoted(entry) + " is not a host name (it has " + fault +
                       "): it never matches";
    facts.Add(Severity::kWarning, line, text,
              host.empty() ? "write the referring site's host name alone (partner.test, or .partner.test for its "
                             "subdomains)"
                           : "write " + host + (host[0] == '.' ? " (a leading dot covers every host under it)" : ""));
  }
}

// A host-list item #N names a site by its IIS ID; a '#' followed by anything
// but digits names no site and no host.
void HostListSiteItems(const OptionFacts& facts) {
  const Settings& s = facts.settings();
  const struct {
    const char* option;
    const HostList& list;
  } lists[] = {
      {";--threadonlyhost=", s.threadonlyhost}, {";--threadfreehost=", s.threadfreehost},
      {";--onlyhost=", s.onlyhost},             {";--freehost=", s.freehost},
      {";--superonlyhost=", s.superonlyhost},   {";--superfreehost=", s.superfreehost},
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (const auto& l : lists) {
    if (!l.list.NamesSites()) continue;
    for (const std::string& item : BarItems(l.list.text())) {
      if (item[0] != '#') continue;
      if (item.size() > 1 && std::all_of(item.begin() + 1, item.end(), digit)) continue;
      facts.Add(Severity::kWarning, facts.LineOf(l.option),
                "the " + Quoted(std::string(l.option)) + " item " + Quoted(item) +
                    " is not a site ID (digits after '#'): it never matches",
                "write # and the site's ID from IIS Manager's list of sites (#1), or the site's host name");
    }
  }
}

void SecurePortNotInspected(const OptionFacts& facts) {
  if (facts.Given(";--secureport=true")) return;
  facts.Add(Severity::kNote, 0, "requests on the secure port are not inspected: ';--secureport=true' is not given",
            "add ';--secureport=true' if the site is served over https");
}

// The cookie of scoped links without tokenkey: nothing checks it. (A name
// no browser sends is startup's own finding.)
void TokenCookieUsable(const OptionFacts& facts) {
  const OptionUse* use = facts.Last(";--tokencookie=");
  const Settings& s = facts.settings();
  if (use == nullptr || s.tokencookie[0] == '\0' || !IsCookieName(s.tokencookie) || s.tokenkey[0] != '\0') return;
  facts.Add(Severity::kWarning, use->line,
            "';--tokencookie=' is never read while ';--tokenkey=' is empty: scoped links are off",
            "set ';--tokenkey=', or remove ';--tokencookie='");
}

void TokenKeysCanApply(const OptionFacts& facts) {
  const Settings& s = facts.settings();
  size_t keyLine = facts.LineOf(";--tokenkey=");
  size_t oldLine = facts.LineOf(";--tokenkeyold=");
  if (s.tokenkey[0] != '\0' && (!facts.Given(";--superblock=true") || s.superprotecttype.empty())) {
    facts.Add(Severity::kWarning, keyLine,
              "expiring links are signed but no type needs them: ';--superblock=true' and ';--superprotecttype=' "
              "must both be given",
              "add ';--superblock=true' and list the types in ';--superprotecttype='");
  }
  if (s.tokenkeyold[0] != '\0' && s.tokenkey[0] == '\0') {
    facts.Add(Severity::kWarning, oldLine, "';--tokenkeyold=' is never tried while ';--tokenkey=' is empty",
              "set ';--tokenkey=' to the new key, or remove ';--tokenkeyold='");
  } else if (s.tokenkeyold[0] != '\0' && std::strcmp(s.tokenkey, s.tokenkeyold) == 0) {
    facts.Add(Severity::kWarning, oldLine,
              "';--tokenkeyold=' is the same key as ';--tokenkey=': the rotation has not begun",
              "put the new key in ';--tokenkey=' and sign with it");
  }
}

// A cap below the limit: the cap decides first.
void ClientCapBelowLimit(const OptionFacts& facts) {
  int32_t clientMax = facts.settings().threadclientmax;
  int32_t count = facts.settings().threadcount;
  if (clientMax <= 0 || clientMax >= count) return;
  facts.Add(Severity::kWarning, facts.LineOf(";--threadclientmax="),
            "';--threadclientmax=" + std::to_string(clientMax) + "' is below ';--threadcount=" + std::to_string(count) +
                "': a client never reaches " + std::to_string(count) + " downloads",
            "make ';--threadclientmax=' at least " + std::to_string(count) + ", or 0 for no cap");
}

// The store's address fails loading when it does not parse. The value may
// carry a password, so no finding quotes it.
void ThreadStoreAddress(const OptionFacts& facts) {
  size_t line = facts.LineOf(";--threadstore=");
  if (line == 0) return;
  const Settings& s = facts.settings();
  store::StoreUrl url;
  if (s.threadstore[0] != '\0' && !store::ParseStoreUrl(s.threadstore, &url)) {
    // The fix follows the form the administrator began: a sentinel list
    // without its master's name is mended in its own form, not replaced.
    const bool sentinel = store::HasSentinelScheme(s.threadstore);
    facts.Add(Severity::kError, line,
              "';--threadstore=' is not redis://[[USER]:PASSWORD@]HOST[:PORT][/DB] nor "
              "redis-sentinel://[[USER]:PASSWORD@]HOST1[:PORT1],.../MASTERNAME[/DB] of at most 255 bytes: the "
              "filter does not load (\"threadstore error\")",
              sentinel ? "write ';--threadstore=redis-sentinel://HOST1[:PORT1],HOST2[:PORT2]/MASTERNAME[/DB]', with "
                         "':PASSWORD@' before HOST1 when the primary asks for one"
                       : "write ';--threadstore=redis://HOST:PORT/DB', with ':PASSWORD@' before HOST when the server "
                         "asks for one");
  }
  if (s.threadstore[0] != '\0' && !s.threadblock) {
    facts.Add(Severity::kWarning, line,
              "a store is given but the connection limit is off: ';--threadblock=true' is not given",
            "add ';--threadblock=true', or remove ';--threadstore='");
  }
}

// corp beside the free sites, whose pages get the files without the
// header.
void CorpOption(const OptionFacts& facts) {
  const OptionUse* use = facts.Last(";--corp=");
  if (use == nullptr) return;
  // Startup has read corp (its value's finding is startup's own).
  if (facts.settings().corpHeader[0] != '\0' && !facts.settings().freesite.empty()) {
    facts.Add(Severity::kNote, use->line,
              "';--corp=' with ';--freesite=': a free site's page gets the files without the header, so a shared "
              "cache in front of the server must vary on the Referer, or serve the free sites from another host "
              "name",
              "make the cache vary on the Referer, or serve the free sites from another host name");
  }
}

using Rule = void (*)(const OptionFacts&);

constexpr Rule kRules[] = {
    GivenTwice,
    SuperblockCanApply,
    ThreadblockCanApply,
    TypesInBothLists,
    RefererlessRefused,
    OnlyLogged,
    FreeSiteHostNames,
    HostListSiteItems,
    SecurePortNotInspected,
    TokenCookieUsable,
    TokenKeysCanApply,
    ClientCapBelowLimit,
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
  auto found = std::make_unique<FindingList>();
  // The debugger texts (the echo of threadcount, the client options') are
  // no findings: what they say, the findings say with the option's line.
  platform::SetDebugSink([](const char*, void*) {}, nullptr);
  bool read = ReadInstallationOptions(settings, path.c_str(), found.get(), &recorder);
  platform::SetDebugSink(nullptr, nullptr);
  if (!read) return false;
  OptionFacts facts(displayName, *settings, recorder);
  for (size_t i = 0; i < found->size(); ++i) facts.Add(FromStartup((*found)[i], displayName));
  if (found->dropped() > 0) {
    facts.Add(Severity::kNote, 0, std::to_string(found->dropped()) + " more findings are not shown",
              "mend the findings above and check again");
  }
  for (Rule rule : kRules) rule(facts);
  std::vector<Finding> all = facts.TakeFindings();
  SortByLine(&all);
  findings->insert(findings->end(), all.begin(), all.end());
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

Finding FromStartup(const kestrano::Finding& found, const std::string& file) {
  return Finding{file, found.line, found.severity, found.message, found.fix, found.option};
}

std::string FormatFinding(const Finding& finding) {
  const char* severity = finding.severity == Severity::kError     ? "error"
                         : finding.severity == Severity::kWarning ? "warning"
                                                                  : "note";
  std::string line = finding.file + ":" + std::to_string(finding.line) + ": " + severity + ": " + finding.text;
  if (!finding.fix.empty()) line += "; fix: " + finding.fix;
  return line;
}

std::vector<Finding> CheckOptionFile(const std::string& path, const std::string& displayName) {
  std::vector<Finding> findings;
  Settings settings;
  if (!CheckOptions(path, displayName, &settings, &findings)) {
    findings.push_back(Finding{displayName, 0, Severity::kError, "the option file cannot be read",
                               "give the path of kestrano.ini, readable by this user", {}});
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
      findings.push_back(Finding{*file, 0, Severity::kError, "the registry file cannot be read",
                                 "give the registry file with --registry, or set KESTRANO_REGISTRY", {}});
      return findings;
    }
    SetProcessEnvironment("KESTRANO_REGISTRY", file->c_str());
  }
  const std::string registryName = file ? *file : kSystemRegistryName;
  auto add = [&](size_t line, std::string text, std::string fix) {
    findings.push_back(Finding{registryName, line, Severity::kError, std::move(text), std::move(fix), {}});
  };

  {
    platform::RegistryKey key;
    uint32_t major = 0;
    if (!key.Open(kIisKey) || !key.ReadDword("MajorVersion", &major))
      add(RegistryLine(file, "MajorVersion"), "no MajorVersion (a DWORD) under W3SVC\\Parameters: the filter does not load",
          "install IIS (it writes MajorVersion); elsewhere write \"MajorVersion\"=dword:00000005");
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
  if (!haveInidir)
    add(inidirLine, "no inidir (a string) under DRAVOMELKINS\\Kestrano: the filter does not load",
        "write \"inidir\", the directory of kestrano.ini and the bodies, as a string value");
  if (!haveLogpath)
    add(logpathLine, "no logpath (a string) under DRAVOMELKINS\\Kestrano: the filter does not load",
        "write \"logpath\", the log directory with its trailing separator, as a string value");

  std::vector<Finding> optionFindings;
  if (haveInidir) {
    std::string ini = InstallationPath(inidir, "kestrano.ini");
    Settings settings;
    if (!CheckOptions(ini, ini, &settings, &optionFindings)) {
      add(inidirLine, "the option file " + ini + " cannot be read: the filter does not load",
          "put kestrano.ini in inidir, readable by the web server's pool identity");
    } else {
      // The paths exactly as startup builds them.
      char block[kJoinCapacity];
      std::string blockPath = BlockBodyPath(inidir, settings.blockback, block, sizeof block) ? block : "";
      for (const std::string& path : {blockPath, InstallationPath(inidir, "t.htm")}) {
        if (!CanRead(path))
          add(inidirLine, "the body file " + path + " cannot be read: the filter does not load",
              "put the file there, readable by the web server's pool identity");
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
    if (!CanWriteIn(dir))
      add(logpathLine, "the log directory " + dir + " cannot be written: no log is kept",
          "make the directory and let the web server's pool identity modify it");
    FindingList found;
    FindLogPath(logpath, &found);
    for (size_t i = 0; i < found.size(); ++i) {
      Finding finding = FromStartup(found[i], registryName);
      finding.line = logpathLine;
      findings.push_back(finding);
    }
  }
  SortByLine(&findings);
  findings.insert(findings.end(), optionFindings.begin(), optionFindings.end());
  return findings;
}

namespace {

// The option file the installation names, as CheckInstallation finds it.
std::optional<std::string> OptionFileOf(const CheckTarget& target, std::string* problem) {
  if (target.ini) return target.ini;
  std::optional<std::string> file = target.registry;
  if (RegistryIsAFile()) {
    if (!file) {
      const char* fromEnvironment = std::getenv("KESTRANO_REGISTRY");
      file = (fromEnvironment != nullptr && fromEnvironment[0] != '\0') ? fromEnvironment : "/etc/kestrano/kestrano.reg";
    }
    if (!CanRead(*file)) {
      *problem = "the registry file " + *file + " cannot be read";
      return std::nullopt;
    }
    SetProcessEnvironment("KESTRANO_REGISTRY", file->c_str());
  }
  platform::RegistryKey key;
  char inidir[kRegistryTextCapacity] = "";
  if (!key.Open(kInstallKey) || !key.ReadString("inidir", inidir, sizeof inidir)) {
    *problem = "no inidir under DRAVOMELKINS\\Kestrano";
    return std::nullopt;
  }
  return InstallationPath(inidir, "kestrano.ini");
}

struct ProbeOutput {
  std::ostream* out;
  std::string failed;
};

// kestrano-try check --store: the store of the option file, connected to
// as the filter would, each step on a line of its own.
int RunStoreCheck(const CheckTarget& target, std::ostream& out) {
  std::string problem;
  std::optional<std::string> ini = OptionFileOf(target, &problem);
  Settings settings;
  std::vector<Finding> ignored;
  if (ini && !CheckOptions(*ini, *ini, &settings, &ignored)) problem = "the option file " + *ini + " cannot be read";
  if (!problem.empty()) {
    out << "store: failed: " << problem << "\n";
    return 1;
  }
  if (settings.threadstore[0] == '\0') {
    out << "store: failed: " << *ini << " gives no ';--threadstore='\n";
    return 1;
  }
  store::ThreadStoreConfig config;
  if (!StoreClientConfig(settings.threadStore, &config)) {
    out << "store: failed: ';--threadstore=' does not parse (\"threadstore error\"): the filter does not load\n";
    return 1;
  }
  ProbeOutput output{&out, ""};
  bool ok = store::ProbeStore(
      config,
      [](void* context, const char* name, bool passed, const char* detail) {
        auto* o = static_cast<ProbeOutput*>(context);
        *o->out << "store: " << name << ": " << (passed ? "ok" : "failed");
        if (detail[0]) *o->out << (passed ? " (" : ": ") << detail << (passed ? ")" : "");
        *o->out << "\n";
        if (!passed && o->failed.empty()) o->failed = name;
      },
      &output);
  std::memset(config.url.password, 0, sizeof config.url.password);
  out << (ok ? "store: every step passed\n" : "store: failed at " + output.failed + "\n");
  out.flush();
  return ok ? 0 : 1;
}

}  // namespace

int RunCheckCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CheckTarget target;
  bool storeCheck = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    if (flag == "--store") {
      storeCheck = true;
      continue;
    }
    std::optional<std::string> value;
    size_t eq = flag.find('=');
    if (eq != std::string::npos && flag.compare(0, 2, "--") == 0) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    // The name is judged before any value is looked for, so that an
    // unknown flag is called unknown whether or not something follows it.
    std::optional<std::string>* slot = flag == "--registry" ? &target.registry
                                       : flag == "--ini"    ? &target.ini
                                                            : nullptr;
    if (slot == nullptr) {
      err << "kestrano-try: check: " << (flag == "--store" ? "--store takes no value" : "unknown argument " + flag)
          << "\n";
      return 2;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        err << "kestrano-try: check: " << flag << " needs a value\n";
        return 2;
      }
      value = args[++i];
    }
    *slot = *value;
  }
  if (target.registry && target.ini) {
    err << "kestrano-try: check: give --registry or --ini, not both\n";
    return 2;
  }
  if (storeCheck) return RunStoreCheck(target, out);
  bool errors = false;
  std::vector<Finding> findings = CheckInstallation(target);
  for (const Finding& finding : findings) {
    out << FormatFinding(finding) << "\n";
    errors = errors || finding.severity == Severity::kError;
  }
  if (findings.empty()) {
    std::string name = target.ini ? *target.ini : target.registry ? *target.registry : "the installation";
    out << name << ": clean: no findings, the filter loads and every option does what it says\n";
  }
  out.flush();
  return errors ? 1 : 0;
}

}  // namespace kestrano::tryout
