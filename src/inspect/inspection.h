// One request on its way through the checks: made on the stack of one
// notification, it holds the filter's parts the checks use (the
// configuration, the log, the limiter's table), the host's request, the
// classification record, and every value fetched from the host so far. The
// checks are its steps: each takes the Inspection alone. A value two steps
// need (the URL as sent, the Referer, the port, the client) is asked of the
// host once, so every step and the log line see the same request.
#pragma once

#include <cstdint>

#include "config/filter_config.h"
#include "config/settings.h"
#include "host/host_access.h"
#include "inspect/request_view.h"
#include "inspect/thread_table.h"
#include "log/access_log.h"

namespace kestrano {

class Inspection {
 public:
  Inspection(const FilterConfig& config, AccessLog& log, ThreadTable& table, const HostRequest& host)
      : config_(config), log_(log), table_(table), host_(host) {}
  Inspection(const Inspection&) = delete;
  Inspection& operator=(const Inspection&) = delete;

  const FilterConfig& config() const { return config_; }
  const Settings& settings() const { return config_.settings; }
  AccessLog& log() const { return log_; }
  ThreadTable& table() const { return table_; }
  const HostRequest& host() const { return host_; }
  RequestView& view() { return view_; }
  const RequestView& view() const { return view_; }

  // The "url" header as sent, fetched with kUrlFetchSize: nullptr when the
  // host has none or it did not fit. In the URL-mapping notification it is
  // the URL the server maps. A rewrite (ReplaceHeader) does not change it:
  // no step reads the URL after the filter rewrote it.
  const char* SentUrl();

  // SERVER_NAME into the view's host, normalised (NormaliseServerName);
  // false, with the host empty, when it did not fit kHostFetchSize or the
  // host has none.
  bool FetchServerName();

  // The Referer header as sent, fetched with kRefererFetchSize: nullptr
  // when the host has none or it did not fit.
  const char* Referer();

  // SERVER_PORT, fetched with kPortFetchSize: nullptr when unknown.
  const char* ServerPort();

  // INSTANCE_ID, the server's own number for the request's site, which no
  // Host header changes: nullptr when the host has none, it is empty or it
  // did not fit.
  const char* SiteNumber();

 private:
  enum class Fetched : uint8_t { kNotYet, kHave, kNone };

  const FilterConfig& config_;
  AccessLog& log_;
  ThreadTable& table_;
  const HostRequest& host_;
  RequestView view_;

  Fetched url_ = Fetched::kNotYet;
  Fetched serverName_ = Fetched::kNotYet;
  Fetched referer_ = Fetched::kNotYet;
  Fetched port_ = Fetched::kNotYet;
  Fetched site_ = Fetched::kNotYet;
  char sentUrl_[kUrlFetchSize];
  char sentReferer_[kRefererFetchSize];
  char portText_[kPortFetchSize];
  // Room for the limiter's site key, '#' and the number.
  char siteNumber_[kSlotHostCapacity - 1];
};

}  // namespace kestrano
