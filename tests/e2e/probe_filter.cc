// A filter library that reports what the host does, for the host's own
// end-to-end tests. A request carrying "X-Probe: CMD;CMD;..." runs the
// commands through the host's calls and, unless told to continue, answers
// with one report line per command:
//
//   get NAME SIZE    GetHeader(NAME) into a buffer of SIZE bytes
//   var NAME SIZE    GetServerVariable(NAME) the same way
//   set NAME VALUE   SetHeader(NAME, VALUE)
//   add TEXT         AddResponseHeaders(TEXT), with \r and \n in TEXT
//                    standing for CR and LF
//   count            adds one to a number kept in pFilterContext
//   raw TEXT         WriteClient(TEXT) and nothing else (no report)
//   bulk N           WriteClient of a whole response with a body of N bytes
//                    (no report), the connection kept
//   secure           reports fIsSecurePort of the context
//   keep             answer with a Content-Length and keep the connection
//   continue         hand the request back to the host (no report)
//
// Every notification is also written, one line each, to the file named by
// KESTRANO_PROBE_LOG: "version registry=...", "preproc URL", "end URL",
// "session", "terminate". KESTRANO_PROBE_FLAGS (hex) replaces the flags the
// probe registers; KESTRANO_PROBE_SECURE=1 adds the secure port to them;
// KESTRANO_PROBE_REFUSE=1 makes GetFilterVersion fail. KESTRANO_PROBE_LOG_HEADERS
// ("Referer:|Sec-Fetch-Site:") adds a line "header URL NAME VALUE" (or
// "(none)") per named header of each request to the log.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/posix/isapi_records.h"

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex logMutex;

void Log(const std::string& line) {
  const char* path = std::getenv("KESTRANO_PROBE_LOG");
  if (path == nullptr) return;
  std::lock_guard<std::mutex> hold(logMutex);
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// What the probe keeps per connection, behind pFilterContext.
struct ConnectionState {
  long count = 0;
  std::string url = "?";  // until a request's url is known
};

ConnectionState* StateOf(HTTP_FILTER_CONTEXT* pfc) {
  if (pfc->pFilterContext == nullptr) pfc->pFilterContext = new ConnectionState();
  return static_cast<ConnectionState*>(pfc->pFilterContext);
}

std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t at = text.find(by, start);
    if (at == std::string::npos) at = text.size();
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  return parts;
}

// Runs one get/var command: "ok SIZE VALUE" or "fail SIZE", SIZE being what
// the host left in the size argument.
std::string Fetch(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers, bool header,
                  const std::string& name, DWORD size) {
  std::vector<char> buffer(size + 16, '#');
  DWORD inOut = size;
  BOOL ok = header ? headers->GetHeader(pfc, const_cast<char*>(name.c_str()), buffer.data(), &inOut)
                   : pfc->GetServerVariable(pfc, const_cast<char*>(name.c_str()), buffer.data(), &inOut);
  if (!ok) {
    // A failed fetch must leave the buffer untouched.
    bool untouched = buffer[0] == '#';
    return "fail " + std::to_string(inOut) + (untouched ? "" : " buffer-written");
  }
  return "ok " + std::to_string(inOut) + " " + std::string(buffer.data());
}

// "\r" and "\n" written out as two characters each become CR and LF.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
      out += text[++i] == 'r' ? '\r' : '\n';
    } else {
      out += text[i];
    }
  }
  return out;
}

bool Write(HTTP_FILTER_CONTEXT* pfc, const std::string& text) {
  DWORD length = static_cast<DWORD>(text.size());
  return pfc->WriteClient(pfc, const_cast<char*>(text.data()), &length, 0) != FALSE;
}

DWORD Preproc(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* headers) {
  ConnectionState* state = StateOf(pfc);
  char url[4096];
  DWORD size = sizeof url;
  state->url = headers->GetHeader(pfc, const_cast<char*>("url"), url, &size) ? url : "?";
  Log("preproc " + state->url);
  // What a browser sent with the request, for tests that cannot add X-Probe.
  if (const char* names = std::getenv("KESTRANO_PROBE_LOG_HEADERS")) {
    for (const std::string& name : Split(names, '|')) {
      if (name.empty()) continue;
      char value[1024];
      DWORD valueSize = sizeof value;
      bool present = headers->GetHeader(pfc, const_cast<char*>(name.c_str()), value, &valueSize) != FALSE;
      Log("header " + state->url + " " + name + (present ? " " + std::string(value) : " (none)"));
    }
  }

  char probe[8192];
  size = sizeof probe;
  if (!headers->GetHeader(pfc, const_cast<char*>("X-Probe:"), probe, &size)) return SF_STATUS_REQ_NEXT_NOTIFICATION;

  std::string report;
  bool answered = true;
  bool keep = false;
  for (const std::string& command : Split(probe, ';')) {
    std::vector<std::string> words = Split(command, ' ');
    const std::string& verb = words[0];
    if ((verb == "get" || verb == "var") && words.size() == 3) {
      DWORD want = static_cast<DWORD>(std::strtoul(words[2].c_str(), nullptr, 10));
      report += command + " " + Fetch(pfc, headers, verb == "get", words[1], want) + "\n";
    } else if (verb == "set" && words.size() >= 2) {
      std::string value = command.substr(std::min(command.size(), 5 + words[1].size()));
      BOOL ok = headers->SetHeader(pfc, const_cast<char*>(words[1].c_str()), const_cast<char*>(value.c_str()));
      report += command + (ok ? " ok\n" : " fail\n");
    } else if (verb == "add" && words.size() >= 2) {
      std::string lines = Unescape(command.substr(4));
      BOOL ok = pfc->AddResponseHeaders(pfc, const_cast<char*>(lines.c_str()), 0);
      report += command + (ok ? " ok\n" : " fail\n");
    } else if (verb == "count") {
      report += "count " + std::to_string(++state->count) + "\n";
    } else if (verb == "raw" && words.size() >= 2) {
      Write(pfc, command.substr(4));
      answered = false;
    } else if (verb == "bulk" && words.size() == 2) {
      size_t n = std::strtoul(words[1].c_str(), nullptr, 10);
      Write(pfc, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'b'));
      return SF_STATUS_REQ_FINISHED_KEEP_CONN;
    } else if (verb == "secure") {
      report += std::string("secure ") + (pfc->fIsSecurePort ? "1" : "0") + "\n";
    } else if (verb == "keep") {
      keep = true;
    } else if (verb == "continue") {
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    } else {
      report += command + " unknown\n";
    }
  }
  if (answered) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    if (keep) head += "Content-Length: " + std::to_string(report.size()) + "\r\n";
    Write(pfc, head + "\r\n");
    Write(pfc, report);
  }
  return keep ? SF_STATUS_REQ_FINISHED_KEEP_CONN : SF_STATUS_REQ_FINISHED;
}

}  // namespace

PROBE_EXPORT BOOL GetFilterVersion(HTTP_FILTER_VERSION* version) {
  const char* registry = std::getenv("KESTRANO_REGISTRY");
  Log(std::string("version registry=") + (registry != nullptr ? registry : "(unset)"));
  if (const char* refuse = std::getenv("KESTRANO_PROBE_REFUSE"); refuse != nullptr && std::strcmp(refuse, "1") == 0) {
    return FALSE;
  }
  version->dwFilterVersion = HTTP_FILTER_REVISION;
  std::snprintf(version->lpszFilterDesc, SF_MAX_FILTER_DESC_LEN, "%s", "Host probe");
  DWORD flags = SF_NOTIFY_ORDER_HIGH | SF_NOTIFY_NONSECURE_PORT | SF_NOTIFY_PREPROC_HEADERS |
                SF_NOTIFY_END_OF_REQUEST | SF_NOTIFY_END_OF_NET_SESSION;
  if (const char* text = std::getenv("KESTRANO_PROBE_FLAGS")) flags = static_cast<DWORD>(std::strtoul(text, nullptr, 16));
  if (const char* secure = std::getenv("KESTRANO_PROBE_SECURE"); secure != nullptr && std::strcmp(secure, "1") == 0) {
    flags |= SF_NOTIFY_SECURE_PORT;
  }
  version->dwFlags = flags;
  return TRUE;
}

PROBE_EXPORT DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD type, LPVOID record) {
  switch (type) {
    case SF_NOTIFY_PREPROC_HEADERS:
      return Preproc(pfc, static_cast<HTTP_FILTER_PREPROC_HEADERS*>(record));
    case SF_NOTIFY_END_OF_REQUEST:
      Log("end " + StateOf(pfc)->url);
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    case SF_NOTIFY_END_OF_NET_SESSION:
      Log("session");
      delete static_cast<ConnectionState*>(pfc->pFilterContext);
      pfc->pFilterContext = nullptr;
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
    default:
      Log("other " + std::to_string(type));
      return SF_STATUS_REQ_NEXT_NOTIFICATION;
  }
}

PROBE_EXPORT BOOL TerminateFilter(DWORD) {
  Log("terminate");
  return TRUE;
}
