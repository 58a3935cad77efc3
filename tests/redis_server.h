// A real redis-server for the store's tests and benchmarks: started on a free
// loopback port with no persistence, in a scratch directory, and stopped
// (killed when need be) by the fixture. Also a small client of its own, so
// that checks read the store without going through the code under test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "inspect/digest.h"
#include "store/thread_store.h"

namespace kestrano::testing {

class RedisServer {
 public:
  RedisServer() = default;
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // A loopback port free now (0 when none could be had).
  static int FreeLoopbackPort();
  // The redis-server program, or empty when it is not installed.
  static std::string Program();

  // Starts the server on a free port (kept across Restart) and waits until
  // it answers, at most 5 seconds. `password` sets --requirepass.
  bool Start(const std::string& password = "");
  // Arguments added to the server's command line from the next start on
  // ("--cluster-enabled", "yes", for instance).
  void SetExtraArguments(const std::vector<std::string>& args) { extra_ = args; }
  // Starts a sentinel instead, on a free port, watching the primary
  // `masterName` at 127.0.0.1:`masterPort` (quorum 1, down after a second).
  bool StartSentinel(const std::string& masterName, int masterPort);
  // Ends it with SIGTERM (SIGKILL after a second).
  void Stop();
  // Kills it at once, as a crash would.
  void Kill();
  // Starts it again on the same port.
  bool Restart();
  void Freeze();  // SIGSTOP
  void Thaw();    // SIGCONT

  int port() const { return port_; }
  bool running() const { return pid_ > 0; }

  // Sends one command on a fresh connection (AUTH and SELECT first when
  // given) and returns the reply flattened: a status, error ("-..."), or
  // bulk text as one element, an integer as its digits, an array as its
  // elements. Empty on a connection failure.
  std::vector<std::string> Command(const std::vector<std::string>& args, int db = 0) const;
  // ZCARD of `key` (-1 on a failure) once it is `want`, or after `ms`
  // milliseconds: a removal that misses its timeout on a loaded machine is
  // sent again by the store's thread, far within the lease.
  long long CardSettled(const std::string& key, long long want, int db = 0, int ms = 2000) const;

 private:
  bool Launch();
  bool WaitAnswering(int milliseconds) const;

  pid_t pid_ = -1;
  int port_ = 0;
  std::string password_;
  std::string dir_;
  std::vector<std::string> extra_;
  std::string sentinelConfig_;  // a sentinel's configuration file, or empty
};

// The key digest the filter gives the store: the hex MD5 of the server
// name, NUL, the client key, NUL and the URL key.
inline std::string StoreKeyDigest(const std::string& server, const std::string& client, const std::string& urlKey) {
  std::string input = server + '\0' + client + '\0' + urlKey;
  char hex[kDigestHexCapacity];
  DigestHex(input.data(), input.size(), hex);
  return hex;
}

// Waits at most `ms` milliseconds for the store's background thread to
// connect; true when it has.
bool WaitStoreUp(store::ThreadStore& s, int ms);

}  // namespace kestrano::testing
