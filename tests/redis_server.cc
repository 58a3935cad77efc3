/*
 * Runs a Redis server or sentinel as a child process for tests and speaks enough of the Redis
 * protocol to query it. Start and StartSentinel create a scratch directory, pick a port and call
 * Launch, which forks, executes the program and polls it with PING until it replies. Command opens
 * its own connection for a request, writes it with Encode and parses the answers with Reader. The
 * child is tracked through pid_, which Launch sets and Stop and Kill reset to -1; the signalling
 * methods do nothing while it is not positive.
 */
#include "redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

namespace kestrano::testing {
namespace {

// Binding to port 0 makes the kernel choose an unused port, which getsockname reads back. The port
// is released again on close, so the number is a hint and not a reservation; callers retry when a
// launch on it fails. Returns 0 on failure.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(s);
  return port;
}

// Returns a connected socket that the caller must close, or -1. The timeout limits a single send
// or recv, not the whole exchange.
int ConnectLoopback(int port, int timeoutMs) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Turns the byte stream into replies. One recv may bring part of a reply or several at once, and
// what is left over stays in buf_ for the next call, so pipelined replies must be read through the
// same Reader. The socket stays the caller's to close.
class Reader {
 public:
  explicit Reader(int s) : s_(s) {}
  bool Line(std::string* out) {
    for (;;) {
      // The search covers the whole buffer again after a Fill, so a CR at the end of one chunk and
      // its LF at the start of the next are still found.
      size_t eol = buf_.find("\r\n");
      if (eol != std::string::npos) {
        *out = buf_.substr(0, eol);
        buf_.erase(0, eol + 2);
        return true;
      }
      if (!Fill()) return false;
    }
  }
  // Takes the body by length, so it may itself contain CRLF. The extra 2 is the closing CRLF: for
  // "$5" and "hello" it waits for 7 bytes, returns 5 and drops all 7.
  bool Bytes(size_t n, std::string* out) {
    while (buf_.size() < n + 2) {
      if (!Fill()) return false;
    }
    *out = buf_.substr(0, n);
    buf_.erase(0, n + 2);
    return true;
  }
  // One reply, flattened into `out`.
  bool Reply(std::vector<std::string>* out) {
    std::string line;
    if (!Line(&line) || line.empty()) return false;
    switch (line[0]) {
      case '+':
      case ':':
        out->push_back(line.substr(1));
        return true;
      // An error keeps its leading '-', unlike a status or integer, so callers can tell it apart;
      // WaitAnswering looks for "-NOAUTH".
      case '-':
        out->push_back(line);
        return true;
      case '$': {
        long n = std::strtol(line.c_str() + 1, nullptr, 10);
        if (n < 0) {
          out->push_back("(nil)");
          return true;
        }
        std::string bulk;
        if (!Bytes(static_cast<size_t>(n), &bulk)) return false;
        out->push_back(bulk);
        return true;
      }
      // Elements are appended by recursion, so nesting is lost: an array of "a" and an array
      // holding 5 yields "a", "5". A count of zero or less adds nothing and still succeeds.
      case '*': {
        long n = std::strtol(line.c_str() + 1, nullptr, 10);
        for (long i = 0; i < n; ++i) {
          if (!Reply(out)) return false;
        }
        return true;
      }
      default:
        return false;
    }
  }

 private:
  bool Fill() {
    char chunk[4096];
    ssize_t got = recv(s_, chunk, sizeof chunk, 0);
    // Zero means the peer closed the connection; a negative result is an error or the receive
    // timeout. Both end the parse.
    if (got <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(got));
    return true;
  }
  int s_;
  std::string buf_;
};

// Builds a request as an array of bulk strings: {"GET", "ab"} becomes *2, $3, GET, $2, ab, each
// followed by CRLF. Lengths count bytes, so arguments may hold spaces or line breaks.
std::string Encode(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const std::string& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

}  // namespace

RedisServer::~RedisServer() {
  // The child must be gone before its working directory is removed.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool RedisServer::StartSentinel(const std::string& masterName, int masterPort) {
  // mkdtemp replaces the X characters in place, hence a writable array and not a pointer to a
  // literal.
  char dir[] = "/tmp/kestrano-sentinel-XXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  dir_ = dir;
  // A non-empty sentinelConfig_ is also what makes Launch run the sentinel program.
  sentinelConfig_ = dir_ + "/sentinel.conf";
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    // Written anew for each attempt, because the port inside it changes.
    FILE* f = std::fopen(sentinelConfig_.c_str(), "w");
    if (!f) return false;
    std::fprintf(f,
                 "port %d\nbind 127.0.0.1\ndir %s\nsentinel monitor %s 127.0.0.1 %d 1\n"
                 "sentinel down-after-milliseconds %s 1000\nsentinel failover-timeout %s 4000\n",
                 port_, dir_.c_str(), masterName.c_str(), masterPort, masterName.c_str(), masterName.c_str());
    std::fclose(f);
    if (port_ != 0 && Launch()) return true;
  }
  return false;
}

int RedisServer::FreeLoopbackPort() { return FreePort(); }

std::string RedisServer::Program() {
  for (const char* candidate : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

bool RedisServer::Start(const std::string& password) {
  // Set before launching, since both Launch and the PING sent through Command read it.
  password_ = password;
  char dir[] = "/tmp/kestrano-redis-XXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  dir_ = dir;
  // A port found free can be taken before the server binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    if (port_ != 0 && Launch()) return true;
  }
  return false;
}

// Reuses port_, so clients that know the address can reconnect. The retries give the port time to
// become available again.
bool RedisServer::Restart() {
  if (running()) Stop();
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (Launch()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool RedisServer::Launch() {
  std::string program = Program();
  if (program.empty()) return false;
  std::string port = std::to_string(port_);
  // Without daemonizing, the server stays the forked child, so pid_ is the process to signal and
  // wait for.
  std::vector<std::string> args = {program,        "--port",       port,    "--bind", "127.0.0.1",
                                   "--save",       "",             "--appendonly", "no", "--dir",
                                   dir_,           "--daemonize",  "no",    "--logfile", ""};
  if (!sentinelConfig_.empty()) {
    program = "/usr/bin/redis-sentinel";
    if (access(program.c_str(), X_OK) != 0) return false;
    args = {program, sentinelConfig_};
  }
  if (!password_.empty()) {
    args.push_back("--requirepass");
    args.push_back(password_);
  }
  args.insert(args.end(), extra_.begin(), extra_.end());
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::vector<char*> argv;
    // The pointers refer into the strings of args, which must not change before execv.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execv(program.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers inherited from the test process.
    _exit(127);
  }
  pid_ = pid;
  if (WaitAnswering(5000)) return true;
  Kill();
  return false;
}

bool RedisServer::WaitAnswering(int milliseconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A child that has already exited, for instance because its port was taken, fails the launch
    // at once instead of using up the deadline.
    if (waitpid(pid_, &status, WNOHANG) == pid_) return false;
    std::vector<std::string> reply = Command({"PING"});
    // A demand for a password also proves that the server is up. Other errors lead to another try.
    if (!reply.empty() && (reply[0] == "PONG" || reply[0].rfind("-NOAUTH", 0) == 0)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void RedisServer::Stop() {
  if (pid_ <= 0) return;
  // A frozen process would not act on SIGTERM until continued.
  kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  // 100 rounds of 10 ms give it about a second before Kill.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Kill();
}

void RedisServer::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught and ends even a stopped process, so this wait may block; it also
  // reaps the child.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void RedisServer::Freeze() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void RedisServer::Thaw() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

long long RedisServer::CardSettled(const std::string& key, long long want, int db, int ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    std::vector<std::string> reply = Command({"ZCARD", key}, db);
    long long card = reply.empty() ? -1 : std::atoll(reply[0].c_str());
    // Checked after the read, so even `ms` of 0 gets one reading. On a timeout the last value seen
    // is returned, and the caller has to compare it with `want`.
    if (card == want || std::chrono::steady_clock::now() >= deadline) return card;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> RedisServer::Command(const std::vector<std::string>& args, int db) const {
  std::vector<std::string> result;
  int s = ConnectLoopback(port_, 2000);
  if (s < 0) return result;
  std::string request;
  // Counts the replies that precede the wanted one. The requests go out together: with a password
  // and db 3, two replies are discarded and the third is returned.
  int skip = 0;
  if (!password_.empty()) {
    request += Encode({"AUTH", password_});
    ++skip;
  }
  if (db != 0) {
    request += Encode({"SELECT", std::to_string(db)});
    ++skip;
  }
  request += Encode(args);
  // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
  // end the test process. A short send counts as a failure.
  if (send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    Reader reader(s);
    std::vector<std::string> ignored;
    bool ok = true;
    for (int i = 0; i < skip && ok; ++i) ok = reader.Reply(&ignored);
    // Drops the elements of an array that broke off midway, so a partial reply is not taken for a
    // whole one.
    if (ok && !reader.Reply(&result)) result.clear();
  }
  close(s);
  return result;
}

bool WaitStoreUp(store::ThreadStore& s, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!s.UpForTesting() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Asked once more, so a connection made right at the deadline still counts.
  return s.UpForTesting();
}

}  // namespace kestrano::testing
