// kestrano-host: serves a site root over HTTP/1.1 through the filter library,
// loaded and called the way the web server does it, so that the filter can
// be run and tested end to end on Linux.
//
//   kestrano-host --registry FILE --root DIR [--listen 127.0.0.1:8080]
//                 [--filter LIBRARY] [--threads N]
//                 [--tls-listen ADDR:PORT --tls-cert FILE --tls-key FILE]
//                 [--proxy-header NAME] [--write-timeout SECONDS]
//   kestrano-host --no-filter --root DIR [--listen ...] [--threads N] [...]
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "connection.h"
#include "debugger_lines.h"
#include "filter_module.h"
#include "kestrano_version.h"
#include "site_files.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace fs = std::filesystem;
using kestrano::host::FilterModule;
using kestrano::host::Site;

// The command line as given: addresses and paths are still text here and are checked in main. A
// thread count of 0 means that main takes the number of hardware threads.
struct Options {
  std::string registry;
  std::string root;
  std::string listen = "127.0.0.1:8080";
  std::string filter;
  unsigned threads = 0;
  bool noFilter = false;
  std::string tlsListen;
  std::string tlsCert;
  std::string tlsKey;
  std::string proxyHeader;
  unsigned writeTimeout = 60;
};

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: kestrano-host --registry FILE --root DIR [--listen 127.0.0.1:8080] [--filter LIBRARY] "
               "[--threads N]\n"
               "                     [--tls-listen ADDR:PORT --tls-cert FILE --tls-key FILE] [--proxy-header NAME]\n"
               "                     [--write-timeout SECONDS]\n"
               "       kestrano-host --no-filter --root DIR [--listen ADDR:PORT] [--threads N] [...]\n"
               "       kestrano-host --help | --version\n"
               "Without --filter, the filter library beside this program is loaded.\n");
}

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inlineValue;
    // Splits at the first '=' only, so the value may hold more of them: `--root=/srv/a=b` gives
    // `--root` and `/srv/a=b`.
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg.resize(eq);
    }
    // Takes the text after '=' or else the next argument, moving `i` past it so that the loop does
    // not read it as an option. The next argument is taken whatever it looks like: `--root
    // --listen` makes `--listen` the root.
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
      // strtol stops at the first character it cannot use, so `*end` tells `8x` from `8`. An empty
      // text also leaves `*end` at the zero and needs its own test. A number too large for long
      // comes back as its limit and fails the range check.
      if (text.empty() || *end != '\0' || n < 1 || n > 1024) {
        *error = "--threads wants a number from 1 to 1024";
        return false;
      }
      options->threads = static_cast<unsigned>(n);
    } else if (arg == "--tls-listen") {
      if (!value(&options->tlsListen)) return false;
    } else if (arg == "--tls-cert") {
      if (!value(&options->tlsCert)) return false;
    } else if (arg == "--tls-key") {
      if (!value(&options->tlsKey)) return false;
    } else if (arg == "--proxy-header") {
      if (!value(&options->proxyHeader)) return false;
      // A colon or a line end would cut the header line short or split it, so such a name is
      // refused here, before any request is served.
      if (options->proxyHeader.empty() || options->proxyHeader.find_first_of(": \t\r\n") != std::string::npos) {
        *error = "--proxy-header wants a header name (without the colon)";
        return false;
      }
    } else if (arg == "--write-timeout") {
      std::string text;
      if (!value(&text)) return false;
      char* end = nullptr;
      long n = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || n < 1 || n > 3600) {
        *error = "--write-timeout wants a number of seconds from 1 to 3600";
        return false;
      }
      options->writeTimeout = static_cast<unsigned>(n);
    } else if (arg == "--no-filter" && !inlineValue) {
      // Reached only without an inline value: `--no-filter=1` goes on to the unknown argument
      // below.
      options->noFilter = true;
    } else {
      *error = "unknown argument " + std::string(argv[i]);
      return false;
    }
  }
  // Options may come in any order, so what they demand of each other is checked only after the
  // loop.
  if (options->root.empty()) {
    *error = "--root is required";
    return false;
  }
  if (!options->noFilter && options->registry.empty()) {
    *error = "--registry is required (or --no-filter)";
    return false;
  }
  if (!options->tlsListen.empty() && (options->tlsCert.empty() || options->tlsKey.empty())) {
    *error = "--tls-listen needs --tls-cert and --tls-key";
    return false;
  }
  // main reads the certificate and the key only when there is a secure address; without this check
  // they would be ignored in silence.
  if (options->tlsListen.empty() && (!options->tlsCert.empty() || !options->tlsKey.empty())) {
    *error = "--tls-cert and --tls-key go with --tls-listen";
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
  // The last colon marks the port, because an IPv6 address has colons of its own: `[::1]:8080`
  // splits into `[::1]` and `8080`, and the brackets come off below.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // `:8080` leaves the host empty and so means every IPv4 address of the machine.
  if (host.empty()) host = "0.0.0.0";
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) return false;
  boost::system::error_code ec;
  // Reads numeric addresses only and looks up no names, so `localhost:8080` is refused.
  net::ip::address address = net::ip::make_address(host, ec);
  if (ec) return false;
  *out = tcp::endpoint(address, static_cast<unsigned short>(port));
  return true;
}

// The filter library beside this program (an installation, a package),
// else where a build tree keeps it relative to the program; never a path of
// the machine that built it.
std::string DefaultFilter() {
  char self[PATH_MAX];
  // readlink writes no terminating zero; one byte is held back for the zero set below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return KESTRANO_FILTER_NAME;
  self[n] = '\0';
  fs::path dir = fs::path(self).parent_path();
  fs::path beside = dir / KESTRANO_FILTER_NAME;
  std::error_code ec;
  for (const fs::path& candidate : {beside, dir / KESTRANO_FILTER_RELATIVE}) {
    if (fs::exists(candidate, ec)) return fs::weakly_canonical(candidate, ec).string();
  }
  // Neither place has the library. The path is returned all the same, and the failure shows when
  // main tries to load it.
  return beside.string();
}

// One listening socket. Running out of descriptors is met as web servers
// meet it: the connections that only wait for a request are let go first,
// and accepting pauses, longer each time it fails again, instead of
// retrying in a tight loop.
struct Listener {
  Listener(net::io_context& io, net::ssl::context* tlsContext) : acceptor(io), backoff(io), tls(tlsContext) {}
  tcp::acceptor acceptor;
  net::steady_timer backoff;
  net::ssl::context* tls;  // the secure listener's, or none
  std::chrono::milliseconds delay{0};
};

constexpr std::chrono::milliseconds kFirstBackoff{10};
constexpr std::chrono::milliseconds kLongestBackoff{1000};

// Shortages of buffers and memory count too, since letting connections go may ease them as well.
// The category is tested first because the same number can mean something else in another one.
bool OutOfDescriptors(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  int value = ec.value();
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

// Keeps one accept pending per listener: each completion starts the next, at once or after the
// pause. As there is never more than one link of this chain at work, `delay` needs no lock. The
// handlers hold plain references, so the listener, `io` and `site` must outlive every run of `io`.
void Accept(Listener& listener, net::io_context& io, Site& site) {
  // The new socket gets a strand of its own as executor: its handlers do not overlap, while
  // different connections still spread over the pool.
  listener.acceptor.async_accept(
      net::make_strand(io), [&listener, &io, &site](boost::system::error_code ec, tcp::socket socket) {
        // The chain ends here once the signal handler in main has closed the acceptor.
        if (ec == net::error::operation_aborted || !listener.acceptor.is_open()) return;
        if (OutOfDescriptors(ec)) {
          // A quarter of the waiting connections, but at least one: 100 waiting give 25, while 3
          // give 3 / 4 = 0 and so 1.
          site.idle.CloseOldest(std::max<size_t>(1, site.idle.size() / 4));
          // Failures in a row wait 10, 20, 40, 80, 160, 320, 640 and then 1000 ms each time. The
          // inner max lifts the first delay off zero, which doubling alone would never leave.
          listener.delay = std::min(kLongestBackoff, std::max(kFirstBackoff, listener.delay * 2));
          listener.backoff.expires_after(listener.delay);
          listener.backoff.async_wait([&listener, &io, &site](const boost::system::error_code& waited) {
            // A cancelled wait arrives with an error set and must not start accepting again.
            if (!waited && listener.acceptor.is_open()) Accept(listener, io, site);
          });
          return;
        }
        // Anything but a shortage ends the backoff. Another error costs only that one connection,
        // and accepting goes on.
        listener.delay = std::chrono::milliseconds(0);
        if (!ec) {
          if (listener.tls != nullptr) {
            kestrano::host::StartSecureConnection(std::move(socket), site, *listener.tls);
          } else {
            kestrano::host::StartConnection(std::move(socket), site);
          }
        }
        Accept(listener, io, site);
      });
}

// Each step runs only if the ones before it worked, so `ec` keeps the first failure for the
// caller's message.
bool Listen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, boost::system::error_code& ec) {
  acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted host bind its port while connections of the previous run are still in
  // TIME_WAIT.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  return !ec;
}

std::string UrlOf(const tcp::endpoint& endpoint, const char* scheme = "http") {
  std::string address = endpoint.address().to_string();
  // Without brackets the colons of the address would run into the one before the port.
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return std::string(scheme) + "://" + address + ":" + std::to_string(endpoint.port()) + "/";
}

}  // namespace

// Returns 2 for arguments it cannot read, 1 when the root, certificate, key, filter or address
// cannot be used, and 0 after help, version or a stop by signal. The order of the locals matters:
// they are destroyed in reverse, so the connections go before the filter, and the filter before
// the relay of standard error and the site.
int main(int argc, char** argv) {
  Options options;
  std::string error;
  // Looked for only as the sole argument; ParseOptions does not know it as an option.
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    Usage(stdout);
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("kestrano-host %s (%s)\n", KESTRANO_VERSION, KESTRANO_ARCH_NAME);
    return 0;
  }
  if (!ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "kestrano-host: %s\n", error.c_str());
    Usage(stderr);
    return 2;
  }
  // A client that goes away must not end the process, nor a write (of the
  // filter's log, say) past a file-size limit: that write fails instead.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);

  Site site;
  if (!kestrano::host::CanonicalRoot(options.root, &site.root)) {
    std::fprintf(stderr, "kestrano-host: %s is not a directory\n", options.root.c_str());
    return 1;
  }
  site.proxyHeader = options.proxyHeader;
  site.writeTimeout = std::chrono::seconds(options.writeTimeout);
  tcp::endpoint endpoint;
  if (!ParseEndpoint(options.listen, &endpoint)) {
    std::fprintf(stderr, "kestrano-host: cannot read the address %s (want ADDRESS:PORT)\n", options.listen.c_str());
    return 2;
  }
  tcp::endpoint tlsEndpoint;
  if (!options.tlsListen.empty() && !ParseEndpoint(options.tlsListen, &tlsEndpoint)) {
    std::fprintf(stderr, "kestrano-host: cannot read the address %s (want ADDRESS:PORT)\n", options.tlsListen.c_str());
    return 2;
  }
  // Declared outside the scope of `io` because the secure listener keeps a pointer to it, and it
  // has to outlast the connections that use it.
  std::optional<net::ssl::context> tls;
  if (!options.tlsListen.empty()) {
    tls.emplace(net::ssl::context::tls_server);
    boost::system::error_code ec;
    // With these versions switched off, TLS 1.2 is the oldest a client can use.
    tls->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                         net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1,
                     ec);
    if (!ec) tls->use_certificate_chain_file(options.tlsCert, ec);
    if (ec) {
      std::fprintf(stderr, "kestrano-host: cannot use the certificate %s: %s\n", options.tlsCert.c_str(),
                   ec.message().c_str());
      return 1;
    }
    // The certificate is already in place, so OpenSSL compares the key with it and a pair that
    // does not match fails here, not at the first handshake.
    tls->use_private_key_file(options.tlsKey, net::ssl::context::pem, ec);
    if (ec) {
      std::fprintf(stderr, "kestrano-host: cannot use the key %s: %s\n", options.tlsKey.c_str(), ec.message().c_str());
      return 1;
    }
  }

  // Before the filter, so that its texts of the unload still reach the
  // relay: it is given back after the filter's teardown.
  kestrano::host::DebuggerLines debuggerLines;
  FilterModule filter;
  std::string filterPath;
  if (!options.noFilter) {
    // The filter finds its installation through this variable, as it would
    // find it in the registry; it must be set before the library loads.
    std::error_code ec;
    fs::path registry = fs::absolute(options.registry, ec);
    // An absolute path still holds if the working directory changes later; if it cannot be made,
    // the path goes in as typed. setenv copies the text, so the temporary may go. It must not run
    // beside a getenv in another thread, which is one more reason to do it before the pool starts.
    setenv("KESTRANO_REGISTRY", (ec ? fs::path(options.registry) : registry).c_str(), 1);
    filterPath = options.filter.empty() ? DefaultFilter() : options.filter;
    if (!filter.Load(filterPath, &error)) {
      std::fprintf(stderr, "kestrano-host: %s\n", error.c_str());
      return 1;
    }
    site.filter = &filter;
  }

  unsigned threads = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the number is unknown, and somebody has to run `io`.
  if (threads == 0) threads = 1;
  {
    // The number is only a hint to the io_context, which starts no threads for it. `io` is
    // declared before the listeners so that it outlives their acceptors and timers.
    net::io_context io(static_cast<int>(threads));
    Listener plain(io, nullptr);
    std::optional<Listener> secure;
    boost::system::error_code ec;
    if (!Listen(plain.acceptor, endpoint, ec)) {
      std::fprintf(stderr, "kestrano-host: cannot listen on %s: %s\n", options.listen.c_str(), ec.message().c_str());
      // An early return needs no cleanup of its own: the destructors unload the filter and then
      // give standard error back.
      return 1;
    }
    if (tls) {
      secure.emplace(io, &*tls);
      if (!Listen(secure->acceptor, tlsEndpoint, ec)) {
        std::fprintf(stderr, "kestrano-host: cannot listen on %s: %s\n", options.tlsListen.c_str(),
                     ec.message().c_str());
        return 1;
      }
      // Before the start line, so that whoever waits for that finds both.
      std::printf("kestrano-host secure listener on %s\n", UrlOf(secure->acceptor.local_endpoint(), "https").c_str());
    }
    tcp::acceptor& acceptor = plain.acceptor;
    // With port 0 the system chooses the port, so the start line shows the one read back from the
    // socket and not the option.
    tcp::endpoint bound = acceptor.local_endpoint();
    if (site.filter != nullptr) {
      std::printf("kestrano-host listening on %s with filter %s (\"%s\"), root %s, %u threads\n",
                  UrlOf(bound).c_str(), filterPath.c_str(), filter.description().c_str(), site.root.c_str(), threads);
    } else {
      std::printf("kestrano-host listening on %s without a filter, root %s, %u threads\n", UrlOf(bound).c_str(),
                  site.root.c_str(), threads);
    }
    // Into a pipe or a file, standard output is buffered in blocks; without the flush, a program
    // waiting for the start line might not see it until the host ends.
    std::fflush(stdout);

    net::signal_set signals(io, SIGINT, SIGTERM);
    // This runs as an ordinary handler on one of the threads in `io.run`, not inside the signal
    // itself, so it may close sockets and take locks.
    signals.async_wait([&](const boost::system::error_code&, int) {
      boost::system::error_code ignored;
      for (Listener* listener : {&plain, secure ? &*secure : nullptr}) {
        if (listener == nullptr) continue;
        listener->acceptor.close(ignored);
        listener->backoff.cancel();
      }
      // Makes `run` return on every thread once its current handler is done. Handlers still queued
      // are not called; they are destroyed with `io`.
      io.stop();
    });
    // The sockets have been listening since before the start line, so clients that connect early
    // wait in the backlog until `run` gets to them.
    Accept(plain, io, site);
    if (secure) Accept(*secure, io, site);

    std::vector<std::thread> pool;
    // Counts from 1 because the main thread is one of the workers: `--threads 4` starts three
    // here.
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    // No thread may still be inside `run` when `io` is destroyed, and destroying a std::thread
    // that was not joined would terminate the process.
    for (auto& t : pool) t.join();
    // Leaving this scope destroys the connections that were still open (their
    // requests end for the filter as broken off) before the filter goes.
  }
  std::printf("kestrano-host stopped: %llu requests, %llu finished by the filter\n",
              static_cast<unsigned long long>(site.requests.load()),
              static_cast<unsigned long long>(site.finishedByFilter.load()));
  // Flushed before the teardown, so that the counts are out even if the filter hangs or ends the
  // process while it unloads.
  std::fflush(stdout);
  // Meets the condition Unload sets: the pool is joined and the connections went with `io`, so no
  // notification can be running or still come.
  filter.Unload();
  return 0;
}
