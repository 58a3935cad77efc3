// Requests for the whole-filter tests, written as a header map over the
// request most tests send:
//
//   Req()                                        GET /a.jpg on site.test:80
//                                                from 192.0.2.7, no Referer
//   Req({{"url", "/b.zip"}, {"referer", "http://x/"}})
//   Req({{"REMOTE_ADDR", std::nullopt}})         the host cannot supply it
//   Req(base, {{"url", "/c.gif"}})               `base` with the url changed
//
// The keys "url", "referer", "SERVER_NAME", "SERVER_PORT", "REMOTE_ADDR" and
// "INSTANCE_ID" set those fields; any other key is a further request header (the colon
// the host's names carry is added when missing). std::nullopt removes the
// field or header: its fetch then fails.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "fake_host.h"

namespace kestrano::testing {

constexpr const char kDefaultUrl[] = "/a.jpg";
constexpr const char kDefaultServerName[] = "site.test";
constexpr const char kDefaultServerPort[] = "80";
constexpr const char kDefaultRemoteAddr[] = "192.0.2.7";

using RequestField = std::pair<std::string, std::optional<std::string>>;
using RequestFields = std::initializer_list<RequestField>;

inline void ApplyFields(FakeRequest* request, RequestFields fields) {
  for (const RequestField& field : fields) {
    const std::string& key = field.first;
    if (key == "url") {
      request->url = field.second;
    } else if (key == "referer" || key == "Referer:") {
      request->referer = field.second;
    } else if (key == "SERVER_NAME") {
      request->serverName = field.second;
    } else if (key == "SERVER_PORT") {
      request->serverPort = field.second;
    } else if (key == "REMOTE_ADDR") {
      request->remoteAddr = field.second;
    } else if (key == "INSTANCE_ID") {
      request->instanceId = field.second;
    } else {
      std::string name = key.empty() || key.back() != ':' ? key + ":" : key;
      if (field.second) request->otherHeaders[name] = *field.second;
      else request->otherHeaders.erase(name);
    }
  }
}

// `base` with `fields` applied in order.
inline FakeRequest Req(FakeRequest base, RequestFields fields) {
  ApplyFields(&base, fields);
  return base;
}

// The default request with `fields` applied in order.
inline FakeRequest Req(RequestFields fields = {}) {
  FakeRequest request;
  request.url = kDefaultUrl;
  request.serverName = kDefaultServerName;
  request.serverPort = kDefaultServerPort;
  request.remoteAddr = kDefaultRemoteAddr;
  return Req(std::move(request), fields);
}

// A text that may be absent, for fields filled from `const char*` tables
// where nullptr means "cannot be supplied".
inline std::optional<std::string> Maybe(const char* text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

}  // namespace kestrano::testing
