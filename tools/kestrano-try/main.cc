// kestrano-try: the administrator's dry run of the filter, and the signer of
// links for the signed-URL check.
//
// The dry run loads the filter as the web server does (once, reading the
// installation named by a registry file), shows it the requests read from
// standard input, one JSON object a line, and writes for each what the
// server would do: go on or stop, the URL it would map, the bytes sent to
// the client and the debugger texts. At the end of the input it unloads the
// filter, so the day's log is written as after a real unload.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "config/settings.h"
#include "inspect/client_address.h"
#include "drivers.h"
#include "events.h"
#include "host_shim.h"
#include "inspect/request_view.h"
#include "kestrano_version.h"
#include "library.h"
#include "platform/platform.h"
#include "platform/seam.h"
#include "signer.h"
#include "try_host.h"

namespace kestrano::tryout {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;  // GetFilterVersion answered false
constexpr int kExitUsage = 2;    // bad options, bad input, a library that cannot be used

// The forms of each command, written once: the overview and each command's
// own --help show the same lines, so they cannot tell two stories.
constexpr const char kRunForms[] =
    "  kestrano-try --registry FILE [--now YYYY-MM-DDTHH:MM:SS] [--pretty] < requests.jsonl\n"
    "  kestrano-try --filter LIBRARY --registry FILE [--pretty] < requests.jsonl\n";
constexpr const char kSignForms[] =
    "  kestrano-try sign --key KEY --addr ADDR [--salt SALT] [--date YYYY-MM-DD] [--explain] URL\n"
    "  kestrano-try sign --tokenkey KEY (--expires YYYY-MM-DDTHH:MM:SSZ | --ttl SECONDS)\n"
    "      [--addr ADDR] [--bind addr|net|none] [--explain] URL\n"
    "  kestrano-try sign --scope /FOLDER/ --tokenkey KEY (--expires YYYY-MM-DDTHH:MM:SSZ | --ttl SECONDS)\n"
    "      [--addr ADDR] [--bind addr|net|none] [--cookie NAME] [--explain] [FILE]\n";
constexpr const char kCheckForms[] =
    "  kestrano-try check [--registry FILE | --ini FILE]\n"
    "  kestrano-try check --store [--registry FILE | --ini FILE]\n";

constexpr const char kRunText[] =
    "\n"
    "A request line: {\"url\": \"/img/a.jpg\", \"host\": \"site.test\", \"port\": \"80\",\n"
    "  \"addr\": \"192.0.2.7\", \"referer\": \"http://other.test/\", \"conn\": 0, \"end\": true,\n"
    "  \"now\": \"2024-05-07T10:00:00\"}; a field left out is a value the server cannot\n"
    "  supply. {\"conn\": N, \"end\": true} alone reports the end of that connection's request.\n"
    "Each result line: {\"status\", \"url\", \"response_length\", \"response_base64\",\n"
    "  \"response_headers\" (the lines the filter added to the server's response; left out\n"
    "  when none), \"debug\"}.\n"
    "Each command answers --help and --version.\n";

constexpr const char kSignText[] =
    "\n"
    "Writes URL signed for the filter's signed-URL check: with --key a day token\n"
    "(superkey, supersalt, the client address ADDR and the local date), with\n"
    "--tokenkey an expiring link (tokenkey, an expiry and a binding). With\n"
    "--scope, the token segment of a scoped link to the folder and a sample URL\n"
    "(the folder with the segment, and FILE when given); with --cookie NAME\n"
    "instead, the Set-Cookie value that carries the scope's token. --explain\n"
    "writes what was signed to standard error.\n";

constexpr const char kCheckText[] =
    "\n"
    "Checks an installation as the filter would load it: the registry values\n"
    "(those of FILE, else of the file KESTRANO_REGISTRY names, else of\n"
    "/etc/kestrano/kestrano.reg; on Windows the system's, which FILE only\n"
    "locates), the option file and the bodies; --ini checks an option file\n"
    "alone. Each finding is a line FILE:LINE: error|warning|note: text; fix:\n"
    "what to write instead.\n"
    "--store instead connects to the option file's ';--threadstore=' as the\n"
    "filter would, one step a line, the password never shown.\n"
    "Exit 0: no errors (with --store: every step passed); 1: errors found (with\n"
    "--store: a step failed, or there is no store to check); 2: bad arguments.\n";

// The overview of every command.
void PrintUsage(std::ostream& out) { out << "usage:\n" << kRunForms << kSignForms << kCheckForms << kRunText; }

// What --version prints: the program, its version and the build's target.
void PrintVersion() { std::cout << "kestrano-try " << KESTRANO_VERSION << " (" << KESTRANO_ARCH_NAME << ")\n"; }

// --help or --version among a subcommand's arguments, other than as the
// value of one of its options (`valueOptions`, each taking the next item).
const char* HelpOrVersion(int argc, char** argv, int first, std::initializer_list<const char*> valueOptions) {
  for (int i = first; i < argc; ++i) {
    std::string item = argv[i];
    if (item == "--help" || item == "-h") return "help";
    if (item == "--version") return "version";
    for (const char* name : valueOptions) {
      if (item == std::string("--") + name) {
        ++i;
        break;
      }
    }
  }
  return nullptr;
}

void Fail(const std::string& message) { std::cerr << "kestrano-try: " << message << "\n"; }

// Debugger texts that belong to no request go to standard error, one line
// each, so that standard output carries request results only.
void PrintDebugLines(const DebugTexts& texts) {
  for (const std::string& text : texts) {
    std::cerr << text;
    if (text.empty() || text.back() != '\n') std::cerr << "\n";
  }
  std::cerr.flush();
}

// "--name value" and "--name=value" alike.
class Arguments {
 public:
  Arguments(int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) items_.emplace_back(argv[i]);
  }

  bool done() const { return at_ >= items_.size(); }
  const std::string& peek() const { return items_[at_]; }

  // True when the next item is the option `name`; its value, when it takes
  // one, goes to `value`.
  bool Take(const char* name, std::string* value, std::string* error) {
    const std::string& item = items_[at_];
    std::string flag = std::string("--") + name;
    if (item == flag) {
      if (value == nullptr) {
        ++at_;
        return true;
      }
      if (at_ + 1 >= items_.size()) {
        *error = flag + " needs a value";
        return true;
      }
      *value = items_[at_ + 1];
      at_ += 2;
      return true;
    }
    if (value != nullptr && item.compare(0, flag.size() + 1, flag + "=") == 0) {
      *value = item.substr(flag.size() + 1);
      ++at_;
      return true;
    }
    return false;
  }

  std::string Next() { return items_[at_++]; }

 private:
  std::vector<std::string> items_;
  size_t at_ = 0;
};

// ------------------------------------------------------------ sign

// The signed message with its line breaks shown, so that an empty binding
// is seen as the empty last line it is.
std::string ShowMessage(const std::string& message) {
  std::string shown;
  for (char c : message) {
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\\') {
      shown += "\\\\";
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string FormatUtc(platform::CalendarTime t) {
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t secondOfDay = t - days * 86400;
  // The civil date of a day count (the proleptic Gregorian calendar).
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  const int64_t year = static_cast<int>(date.year());
  const int64_t month = static_cast<unsigned>(date.month());
  const int64_t day = static_cast<unsigned>(date.day());
  char text[128];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(secondOfDay / 3600),
                static_cast<long long>(secondOfDay / 60 % 60), static_cast<long long>(secondOfDay % 60));
  return text;
}

struct ExpiringSignOptions {
  std::optional<std::string> key, expires, ttl, addr, bind, url, scope, cookie;
  bool explain = false;
};

// The expiry and the binding of an expiring or scoped link, from the
// options; false (the reason already written) for a usage error.
bool ReadExpiryAndBinding(const ExpiringSignOptions& o, platform::CalendarTime* expires, std::string* binding) {
  if (o.expires.has_value() == o.ttl.has_value()) {
    Fail("sign --tokenkey needs one of --expires and --ttl");
    return false;
  }
  std::string error;
  if (o.expires) {
    if (!ParseUtcDateTime(*o.expires, expires, &error)) {
      Fail("sign: --expires " + error);
      return false;
    }
  } else {
    const std::string& ttl = *o.ttl;
    if (ttl.empty() || ttl.size() > 10 || ttl.find_first_not_of("0123456789") != std::string::npos) {
      Fail("sign: --ttl takes a number of seconds, not \"" + ttl + "\"");
      return false;
    }
    *expires = platform::CalendarNow() + std::stoll(ttl);
  }
  // Bound to the address unless told otherwise, as the filter's tokenbind.
  std::string bind = o.bind ? *o.bind : "addr";
  if (bind != "addr" && bind != "net" && bind != "none") {
    Fail("sign: --bind takes addr, net or none, not \"" + bind + "\"");
    return false;
  }
  binding->clear();
  if (bind != "none") {
    if (!o.addr || o.addr->empty()) {
      Fail("sign: --bind " + bind + " needs --addr, the client address as the server reports it");
      return false;
    }
    if (o.addr->size() >= kAddrFetchSize) {
      Fail("sign: the address has " + std::to_string(o.addr->size()) +
           " characters; the filter reads addresses of at most " + std::to_string(kAddrFetchSize - 1));
      return false;
    }
    // The filter's own network text, so the link binds to what it checks.
    char network[kAddressTextCapacity];
    if (bind == "addr") {
      *binding = *o.addr;
    } else if (ClientNetworkText(o.addr->c_str(), network)) {
      *binding = network;
    } else {
      Fail("sign: --bind net needs an IPv4 or IPv6 address, not \"" + *o.addr + "\"");
      return false;
    }
  }
  return true;
}

// A scoped link: the token segment and a sample URL (SCOPE, the segment and
// FILE when given), or with --cookie the Set-Cookie value, whose Max-Age
// ends with the token.
int RunScopedSign(const ExpiringSignOptions& o) {
  ScopeToSign request;
  request.scope = *o.scope;
  request.key = *o.key;
  if (!ReadExpiryAndBinding(o, &request.expires, &request.binding)) return kExitUsage;
  if (o.cookie && !IsCookieName(o.cookie->c_str())) {
    Fail("sign: --cookie \"" + *o.cookie + "\" is not a cookie name (1 to 63 visible characters, no separators)");
    return kExitUsage;
  }
  if (o.cookie && o.url) {
    Fail("sign: --cookie carries the scope's token for every file; no FILE goes with it");
    return kExitUsage;
  }
  if (o.url && (o.url->empty() || (*o.url)[0] == '/')) {
    Fail("sign: FILE is a path below the scope, without a leading \"/\" (index.m3u8)");
    return kExitUsage;
  }
  SignedScope signedScope;
  std::string error;
  if (!SignScope(request, &signedScope, &error)) {
    Fail("sign: " + error);
    return kExitUsage;
  }
  if (o.explain) {
    std::cerr << "expires: " << FormatUtc(request.expires) << "\n"
              << "message: " << ShowMessage(signedScope.message) << "\n"
              << "signature: " << signedScope.signature << "\n";
  }
  if (o.cookie) {
    long long maxAge = static_cast<long long>(request.expires - platform::CalendarNow());
    if (maxAge < 0) maxAge = 0;
    std::cout << *o.cookie << "=" << signedScope.cookieValue << "; Path=" << request.scope
              << "; Max-Age=" << maxAge << "; Secure; HttpOnly; SameSite=Lax\n";
    return kExitOk;
  }
  std::cout << signedScope.segment << "\n" << signedScope.link << (o.url ? *o.url : std::string()) << "\n";
  return kExitOk;
}

int RunExpiringSign(const ExpiringSignOptions& o) {
  if (o.scope) return RunScopedSign(o);
  if (o.cookie) {
    Fail("sign: --cookie needs --scope");
    return kExitUsage;
  }
  if (!o.url) {
    Fail("sign needs a URL");
    PrintUsage(std::cerr);
    return kExitUsage;
  }
  ExpiringLinkToSign request;
  request.url = *o.url;
  request.key = *o.key;
  std::string error;
  if (!ReadExpiryAndBinding(o, &request.expires, &request.binding)) return kExitUsage;

  SignedExpiringLink signedLink;
  if (!SignExpiringLink(request, &signedLink, &error)) {
    Fail("sign: " + error);
    return kExitUsage;
  }
  if (o.explain) {
    std::cerr << "expires: " << FormatUtc(request.expires) << "\n"
              << "message: " << ShowMessage(signedLink.message) << "\n"
              << "signature: " << signedLink.signature << "\n";
  }
  std::cout << signedLink.link << "\n";
  return kExitOk;
}

int RunSign(Arguments args) {
  UseBinaryStdio();
  std::optional<std::string> key, addr, salt, date, url;
  ExpiringSignOptions expiring;
  bool explain = false;
  while (!args.done()) {
    std::string value, error;
    bool taken = false;
    if (args.Take("tokenkey", &value, &error)) {
      expiring.key = value;
      taken = true;
    } else if (args.Take("expires", &value, &error)) {
      expiring.expires = value;
      taken = true;
    } else if (args.Take("ttl", &value, &error)) {
      expiring.ttl = value;
      taken = true;
    } else if (args.Take("bind", &value, &error)) {
      expiring.bind = value;
      taken = true;
    } else if (args.Take("scope", &value, &error)) {
      expiring.scope = value;
      taken = true;
    } else if (args.Take("cookie", &value, &error)) {
      expiring.cookie = value;
      taken = true;
    } else if (args.Take("key", &value, &error)) {
      key = value;
      taken = true;
    } else if (args.Take("addr", &value, &error)) {
      addr = value;
      taken = true;
    } else if (args.Take("salt", &value, &error)) {
      salt = value;
      taken = true;
    } else if (args.Take("date", &value, &error)) {
      date = value;
      taken = true;
    } else if (args.Take("explain", nullptr, &error)) {
      explain = true;
      taken = true;
    }
    if (!error.empty()) {
      Fail(error);
      return kExitUsage;
    }
    if (taken) continue;
    if (args.peek().size() > 1 && args.peek()[0] == '-' && args.peek()[1] == '-') {
      Fail("sign: unknown option " + args.peek());
      return kExitUsage;
    }
    if (url) {
      Fail("sign: one URL at a time");
      return kExitUsage;
    }
    url = args.Next();
  }
  if (expiring.key) {
    if (key || salt || date) {
      Fail("sign: --tokenkey makes an expiring link; --key, --salt and --date belong to the day token");
      return kExitUsage;
    }
    expiring.addr = addr;
    expiring.url = url;
    expiring.explain = explain;
    return RunExpiringSign(expiring);
  }
  if (expiring.expires || expiring.ttl || expiring.bind || expiring.scope || expiring.cookie) {
    Fail("sign: --expires, --ttl, --bind, --scope and --cookie need --tokenkey");
    return kExitUsage;
  }
  if (!key || !addr || !url) {
    Fail("sign needs --key, --addr and a URL");
    PrintUsage(std::cerr);
    return kExitUsage;
  }

  LinkToSign request;
  request.url = *url;
  request.key = *key;
  request.addr = *addr;
  request.salt = salt ? *salt : std::string(kDefaultSuperSalt);
  if (date) {
    std::string error;
    if (!ParseDate(*date, &request.date, &error)) {
      Fail("sign: --date " + error);
      return kExitUsage;
    }
  } else {
    request.date = platform::LocalNow();
  }

  SignedLink signedLink;
  std::string error;
  if (!SignLink(request, &signedLink, &error)) {
    Fail("sign: " + error);
    return kExitUsage;
  }
  if (explain) {
    std::cerr << "digest input: " << signedLink.digestInput << "\n" << "token: " << signedLink.token << "\n";
  }
  std::cout << signedLink.link << "\n";
  return kExitOk;
}

// ------------------------------------------------------------ the dry run

struct RunOptions {
  std::optional<std::string> library;
  std::optional<std::string> registry;
  std::optional<std::string> now;
  bool pretty = false;
};

bool ParseRunOptions(Arguments args, RunOptions* options) {
  while (!args.done()) {
    std::string value, error;
    if (args.Take("filter", &value, &error)) {
      options->library = value;
    } else if (args.Take("registry", &value, &error)) {
      options->registry = value;
    } else if (args.Take("now", &value, &error)) {
      options->now = value;
    } else if (args.Take("pretty", nullptr, &error)) {
      options->pretty = true;
    } else {
      Fail("unknown argument " + args.peek());
      PrintUsage(std::cerr);
      return false;
    }
    if (!error.empty()) {
      Fail(error);
      return false;
    }
  }
  if (!options->registry && RegistryIsAFile()) {
    Fail("--registry FILE is needed: it names the installation the filter loads");
    PrintUsage(std::cerr);
    return false;
  }
  if (options->library && options->now) {
    Fail("--now cannot be used with --filter: a loaded library runs on the real clock");
    return false;
  }
  return true;
}

int RunDryRun(const RunOptions& options) {
  UseBinaryStdio();
  // Where the filter reads the system's registry, a file given anyway is
  // only checked; the installation must already be imported.
  if (options.registry && !std::ifstream(*options.registry, std::ios::binary)) {
    Fail("cannot read the registry file " + *options.registry);
    return kExitUsage;
  }
  std::optional<platform::CalendarTime> startClock;
  if (options.now) {
    platform::CalendarTime t = 0;
    std::string error;
    if (!ParseLocalDateTime(*options.now, &t, &error)) {
      Fail("--now " + error);
      return kExitUsage;
    }
    startClock = t;
  }
  // The filter finds its installation through this variable when it loads.
  if (options.registry && !SetProcessEnvironment("KESTRANO_REGISTRY", options.registry->c_str())) {
    Fail("cannot set KESTRANO_REGISTRY");
    return kExitUsage;
  }

  std::unique_ptr<FilterDriver> driver =
      options.library ? MakeLibraryDriver(*options.library) : MakeInProcessDriver();
  if (startClock) platform::SetClock(*startClock, 0);

  HTTP_FILTER_VERSION version;
  std::memset(&version, 0, sizeof version);
  version.dwServerFilterVersion = HTTP_FILTER_REVISION;
  DebugTexts loadDebug;
  std::string error;
  FilterDriver::LoadResult loaded = driver->Load(&version, &loadDebug, &error);
  PrintDebugLines(loadDebug);
  if (loaded == FilterDriver::LoadResult::kError) {
    Fail(error);
    return kExitUsage;
  }
  if (loaded == FilterDriver::LoadResult::kRefused) {
    std::cout << FormatLoadFailure(loadDebug) << "\n";
    std::cout.flush();
    Fail("the filter refused to load (GetFilterVersion returned false); the server would not use it");
    DebugTexts unloadDebug;
    driver->Unload(false, &unloadDebug);
    PrintDebugLines(unloadDebug);
    return kExitRefused;
  }

  // The server sends only the notifications the filter asked for, and only
  // for the ports it asked for: a request marked secure arrived on an https
  // port, every other on a plain one.
  const DWORD flags = version.dwFlags;
  const bool seesRequests = (flags & SF_NOTIFY_PREPROC_HEADERS) != 0;
  const bool seesEnds = (flags & SF_NOTIFY_END_OF_REQUEST) != 0;

  TryHost host;
  int status = kExitOk;
  std::string line;
  for (long lineNumber = 1; std::getline(std::cin, line); ++lineNumber) {
    if (IsBlankLine(line)) continue;
    Event event;
    if (!ParseEvent(line, &event, &error)) {
      Fail("input line " + std::to_string(lineNumber) + ": " + error);
      status = kExitUsage;
      break;
    }
    if (event.now) {
      if (!driver->ownsClock()) {
        Fail("input line " + std::to_string(lineNumber) +
             ": \"now\" cannot be used with --filter: a loaded library runs on the real clock");
        status = kExitUsage;
        break;
      }
      platform::SetClock(*event.now, 0);
    }

    HTTP_FILTER_CONTEXT* context = host.Context(event.connection);
    if (event.endOnly) {
      DebugTexts endDebug;
      // The end belongs to the connection's last request and its port.
      if (host_shim::NotifiesPort(flags, context->fIsSecurePort != FALSE) && seesEnds)
        driver->Notify(context, SF_NOTIFY_END_OF_REQUEST, nullptr, &endDebug);
      PrintDebugLines(endDebug);
      continue;
    }

    host.StartRequest(event.connection, event.request);
    if (!host_shim::NotifiesPort(flags, event.request.secure)) {
      std::cout << FormatUnseen(event.request.url) << "\n";
      std::cout.flush();
      continue;
    }
    DWORD result = SF_STATUS_REQ_NEXT_NOTIFICATION;
    DebugTexts requestDebug;
    if (seesRequests) result = driver->Notify(context, SF_NOTIFY_PREPROC_HEADERS, host.Headers(), &requestDebug);
    // The server maps the URL to its file only for a request the headers
    // did not end.
    if (result == SF_STATUS_REQ_NEXT_NOTIFICATION && (flags & SF_NOTIFY_URL_MAP) != 0 && host.UrlMap() != nullptr) {
      result = driver->Notify(context, SF_NOTIFY_URL_MAP, host.UrlMap(), &requestDebug);
    }
    if (event.sendEnd && seesEnds) driver->Notify(context, SF_NOTIFY_END_OF_REQUEST, nullptr, &requestDebug);
    std::cout << FormatResult(result, host.MappedUrl(), host.Sent(), host.ResponseHeaders(event.connection),
                              requestDebug, options.pretty)
              << "\n";
    std::cout.flush();
  }

  DebugTexts unloadDebug;
  driver->Unload(true, &unloadDebug);
  PrintDebugLines(unloadDebug);
  return status;
}

int Main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    PrintUsage(std::cout);
    return kExitOk;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    PrintVersion();
    return kExitOk;
  }
  if (argc >= 2 && std::strcmp(argv[1], "sign") == 0) {
    const char* asked =
        HelpOrVersion(argc, argv, 2, {"tokenkey", "expires", "ttl", "bind", "key", "addr", "salt", "date"});
    if (asked != nullptr) {
      if (std::strcmp(asked, "help") == 0) std::cout << "usage:\n" << kSignForms << kSignText;
      else PrintVersion();
      return kExitOk;
    }
    return RunSign(Arguments(argc, argv, 2));
  }
  if (argc >= 2 && std::strcmp(argv[1], "check") == 0) {
    const char* asked = HelpOrVersion(argc, argv, 2, {"registry", "ini"});
    if (asked != nullptr) {
      if (std::strcmp(asked, "help") == 0) std::cout << "usage:\n" << kCheckForms << kCheckText;
      else PrintVersion();
      return kExitOk;
    }
    return RunCheckCommand(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr);
  }
  RunOptions options;
  if (!ParseRunOptions(Arguments(argc, argv, 1), &options)) return kExitUsage;
  return RunDryRun(options);
}

}  // namespace
}  // namespace kestrano::tryout

int main(int argc, char** argv) {
#ifdef SIGXFSZ
  std::signal(SIGXFSZ, SIG_IGN);  // a log write past a file-size limit fails instead of ending the run
#endif
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);  // a store connection the server dropped fails its write instead
#endif
  try {
    return kestrano::tryout::Main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "kestrano-try: " << e.what() << "\n";
    return 2;
  }
}
