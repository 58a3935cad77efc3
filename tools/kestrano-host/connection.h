// One client connection of the host: reads HTTP/1.1 requests, shows each to
// the filter as the web server would (the filter context lives as long as
// the connection), and then either closes the connection after the filter's
// own answer or serves the mapped file from the site root.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include <boost/asio/ip/tcp.hpp>

#include "filter_module.h"

namespace kestrano::host {

// What every connection of one listening site shares. Read-only while the
// connections run, apart from the counters.
struct Site {
  std::filesystem::path root;             // canonical
  const FilterModule* filter = nullptr;   // none with --no-filter
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> finishedByFilter{0};
};

// Takes over an accepted socket and serves it until the client leaves.
void StartConnection(boost::asio::ip::tcp::socket socket, Site& site);

}  // namespace kestrano::host
