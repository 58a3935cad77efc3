// kestrano-host: serves a site root over HTTP/1.1 through the filter library,
// loaded and called the way the web server does it, so that the filter can
// be run and tested end to end on Linux.
//
//   kestrano-host --registry FILE --root DIR [--listen 127.0.0.1:8080]
//                 [--filter LIBRARY] [--threads N]
//   kestrano-host --no-filter --root DIR [--listen ...] [--threads N]
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "connection.h"
#include "filter_module.h"
#include "site_files.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace fs = std::filesystem;
using kestrano::host::FilterModule;
using kestrano::host::Site;

struct Options {
  std::string registry;
  std::string root;
  std::string listen = "127.0.0.1:8080";
  std::string filter;
  unsigned threads = 0;
  bool noFilter = false;
};

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: kestrano-host --registry FILE --root DIR [--listen 127.0.0.1:8080] [--filter LIBRARY] "
               "[--threads N]\n"
               "       kestrano-host --no-filter --root DIR [--listen ADDR:PORT] [--threads N]\n");
}

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inlineValue;
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg.resize(eq);
    }
    auto value = [&](std::string* out) {
      if (inlineValue) {
        *out = *inlineValue;
        return true;
      }
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    if (arg == "--registry") {
      if (!value(&options->registry)) return false;
    } else if (arg == "--root") {
      if (!value(&options->root)) return false;
    } else if (arg == "--listen") {
      if (!value(&options->listen)) return false;
    } else if (arg == "--filter") {
      if (!value(&options->filter)) return false;
    } else if (arg == "--threads") {
      std::string text;
      if (!value(&text)) return false;
      char* end = nullptr;
      long n = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || n < 1 || n > 1024) {
        *error = "--threads wants a number from 1 to 1024";
        return false;
      }
      options->threads = static_cast<unsigned>(n);
    } else if (arg == "--no-filter" && !inlineValue) {
      options->noFilter = true;
    } else {
      *error = "unknown argument " + std::string(argv[i]);
      return false;
    }
  }
  if (options->root.empty()) {
    *error = "--root is required";
    return false;
  }
  if (!options->noFilter && options->registry.empty()) {
    *error = "--registry is required (or --no-filter)";
    return false;
  }
  if (options->noFilter && !options->filter.empty()) {
    *error = "--filter and --no-filter exclude each other";
    return false;
  }
  return true;
}

// ADDRESS:PORT, with an IPv6 address in brackets. Port 0 takes a free one.
bool ParseEndpoint(const std::string& text, tcp::endpoint* out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) return false;
  boost::system::error_code ec;
  net::ip::address address = net::ip::make_address(host, ec);
  if (ec) return false;
  *out = tcp::endpoint(address, static_cast<unsigned short>(port));
  return true;
}

// The library built beside this executable: relative to it first (a build
// tree that was moved), then where the build put it.
std::string DefaultFilter() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    fs::path candidate = fs::path(self).parent_path() / KESTRANO_FILTER_RELATIVE;
    std::error_code ec;
    if (fs::exists(candidate, ec)) return fs::weakly_canonical(candidate, ec).string();
  }
  return KESTRANO_FILTER_BUILT;
}

void Accept(tcp::acceptor& acceptor, net::io_context& io, Site& site) {
  acceptor.async_accept(net::make_strand(io), [&acceptor, &io, &site](boost::system::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) kestrano::host::StartConnection(std::move(socket), site);
    Accept(acceptor, io, site);
  });
}

std::string UrlOf(const tcp::endpoint& endpoint) {
  std::string address = endpoint.address().to_string();
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return "http://" + address + ":" + std::to_string(endpoint.port()) + "/";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    Usage(stdout);
    return 0;
  }
  if (!ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "kestrano-host: %s\n", error.c_str());
    Usage(stderr);
    return 2;
  }
  // A client that goes away must not end the process.
  signal(SIGPIPE, SIG_IGN);

  Site site;
  if (!kestrano::host::CanonicalRoot(options.root, &site.root)) {
    std::fprintf(stderr, "kestrano-host: %s is not a directory\n", options.root.c_str());
    return 1;
  }
  tcp::endpoint endpoint;
  if (!ParseEndpoint(options.listen, &endpoint)) {
    std::fprintf(stderr, "kestrano-host: cannot read the address %s (want ADDRESS:PORT)\n", options.listen.c_str());
    return 2;
  }

  FilterModule filter;
  std::string filterPath;
  if (!options.noFilter) {
    // The filter finds its installation through this variable, as it would
    // find it in the registry; it must be set before the library loads.
    std::error_code ec;
    fs::path registry = fs::absolute(options.registry, ec);
    setenv("KESTRANO_REGISTRY", (ec ? fs::path(options.registry) : registry).c_str(), 1);
    filterPath = options.filter.empty() ? DefaultFilter() : options.filter;
    if (!filter.Load(filterPath, &error)) {
      std::fprintf(stderr, "kestrano-host: %s\n", error.c_str());
      return 1;
    }
    site.filter = &filter;
  }

  unsigned threads = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  {
    net::io_context io(static_cast<int>(threads));
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      std::fprintf(stderr, "kestrano-host: cannot listen on %s: %s\n", options.listen.c_str(), ec.message().c_str());
      return 1;
    }
    tcp::endpoint bound = acceptor.local_endpoint();
    if (site.filter != nullptr) {
      std::printf("kestrano-host listening on %s with filter %s (\"%s\"), root %s, %u threads\n",
                  UrlOf(bound).c_str(), filterPath.c_str(), filter.description().c_str(), site.root.c_str(), threads);
    } else {
      std::printf("kestrano-host listening on %s without a filter, root %s, %u threads\n", UrlOf(bound).c_str(),
                  site.root.c_str(), threads);
    }
    std::fflush(stdout);

    net::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      io.stop();
    });
    Accept(acceptor, io, site);

    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    // Leaving this scope destroys the connections that were still open (their
    // requests end for the filter as broken off) before the filter goes.
  }
  std::printf("kestrano-host stopped: %llu requests, %llu finished by the filter\n",
              static_cast<unsigned long long>(site.requests.load()),
              static_cast<unsigned long long>(site.finishedByFilter.load()));
  std::fflush(stdout);
  filter.Unload();
  return 0;
}
