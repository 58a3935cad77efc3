// The Inspection's fetches: each value is asked of the host on first use
// and kept, whether or not the host had it.
#include "inspect/inspection.h"

#include "inspect/classify.h"

namespace kestrano {

// A failed fetch is kept as kNone and not retried, so later calls return nullptr too; LogRequest
// then falls back to the view's longUrl.
const char* Inspection::SentUrl() {
  if (url_ == Fetched::kNotYet) url_ = host_.FetchHeader("url", sentUrl_, kUrlFetchSize) ? Fetched::kHave : Fetched::kNone;
  return url_ == Fetched::kHave ? sentUrl_ : nullptr;
}

bool Inspection::FetchServerName() {
  if (serverName_ == Fetched::kNotYet) {
    serverName_ = host_.FetchVariable("SERVER_NAME", view_.host, kHostFetchSize) ? Fetched::kHave : Fetched::kNone;
    // ApplyHostLists reads this flag: when it is false, the lists are not consulted and the check
    // goes on.
    view_.hostKnown = serverName_ == Fetched::kHave;
    // Must come before the normalising, which then works on a terminated, empty name after a
    // failed fetch.
    if (!view_.hostKnown) view_.host[0] = '\0';
    NormaliseServerName(view_.host);
  }
  return serverName_ == Fetched::kHave;
}

// A Referer too long for the buffer gives nullptr just as an absent one does, so RefererCheck
// treats both as missing.
const char* Inspection::Referer() {
  if (referer_ == Fetched::kNotYet) {
    referer_ = host_.FetchHeader("Referer:", sentReferer_, kRefererFetchSize) ? Fetched::kHave : Fetched::kNone;
  }
  return referer_ == Fetched::kHave ? sentReferer_ : nullptr;
}

const char* Inspection::ServerPort() {
  if (port_ == Fetched::kNotYet) {
    port_ = host_.FetchVariable("SERVER_PORT", portText_, kPortFetchSize) ? Fetched::kHave : Fetched::kNone;
  }
  return port_ == Fetched::kHave ? portText_ : nullptr;
}

const char* Inspection::SiteNumber() {
  if (site_ == Fetched::kNotYet) {
    // An empty number counts as none; otherwise ApplyHostLists would look up "|#|" as a known
    // site.
    bool have = host_.FetchVariable("INSTANCE_ID", siteNumber_, sizeof siteNumber_) && siteNumber_[0] != '\0';
    site_ = have ? Fetched::kHave : Fetched::kNone;
  }
  return site_ == Fetched::kHave ? siteNumber_ : nullptr;
}

}  // namespace kestrano
