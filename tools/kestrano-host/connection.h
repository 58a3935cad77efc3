// One client connection of the host: reads HTTP/1.1 requests (over TLS on a
// secure listener), shows each to the filter as the web server would (the
// filter context lives as long as the connection), and then either closes
// the connection after the filter's own answer or serves the mapped file
// from the site root.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "filter_module.h"

namespace kestrano::host {

// The connections waiting for their next request, oldest first: when the
// process runs out of descriptors, these are the ones to let go. An entry is
// the connection and the call that closes it on its own strand if it still
// waits (a plain function: nothing here needs more descriptors or memory
// than the list already has).
class IdleConnections {
 public:
  using CloseIfIdle = void (*)(const std::shared_ptr<void>& connection);
  uint64_t Add(std::weak_ptr<void> connection, CloseIfIdle close);
  void Remove(uint64_t id);
  // Asks up to `most` of the longest-waiting connections to close; returns
  // how many were asked.
  size_t CloseOldest(size_t most);
  size_t size() const;

 private:
  struct Entry {
    std::weak_ptr<void> connection;
    CloseIfIdle close;
  };
  mutable std::mutex mutex_;
  uint64_t next_ = 1;
  std::map<uint64_t, Entry> waiting_;
};

// What every connection of one listening site shares. Read-only while the
// connections run, apart from the counters and the idle list.
struct Site {
  std::filesystem::path root;             // canonical
  const FilterModule* filter = nullptr;   // none with --no-filter
  std::string proxyHeader;                // --proxy-header: added with the peer's address
  std::chrono::seconds writeTimeout{60};  // for each piece of a response, the filter's bytes included
  std::string instanceId = "1";           // INSTANCE_ID: the site's own number, whatever Host it answers
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> finishedByFilter{0};
  IdleConnections idle;
};

// Takes over an accepted socket and serves it until the client leaves.
void StartConnection(boost::asio::ip::tcp::socket socket, Site& site);
// The same for a socket of the secure listener: TLS with `tls`, and the
// filter sees a secure port.
void StartSecureConnection(boost::asio::ip::tcp::socket socket, Site& site, boost::asio::ssl::context& tls);

}  // namespace kestrano::host
