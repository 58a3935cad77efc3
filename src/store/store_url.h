// The address of the shared connection-limit store, as the `threadstore`
// option writes it: redis://[[USER]:PASSWORD@]HOST[:PORT][/DB], or the
// sentinels that name the primary:
// redis-sentinel://[[USER]:PASSWORD@]HOST1[:PORT1],HOST2[:PORT2],.../MASTERNAME[/DB].
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrano::store {

// The option value is kept like other long options (at most 255 bytes), so
// every part fits a buffer of this size with its NUL.
constexpr size_t kStoreUrlPartCapacity = 256;
constexpr uint16_t kStoreDefaultPort = 6379;
constexpr uint16_t kStoreDefaultSentinelPort = 26379;
// More sentinels than a deployment runs (three or five) fit; the value's
// 255 bytes hold at most this many short names anyway.
constexpr uint32_t kStoreMaxSentinels = 16;

struct StoreEndpoint {
  char host[kStoreUrlPartCapacity] = {};  // as StoreUrl::host
  uint16_t port = kStoreDefaultSentinelPort;
};

struct StoreUrl {
  // A host name, an IPv4 address, or an IPv6 address without its brackets.
  char host[kStoreUrlPartCapacity] = {};
  uint16_t port = kStoreDefaultPort;
  uint32_t db = 0;
  // Percent-decoded. `user` is empty when the URL names none (AUTH with the
  // password alone); `password` is empty when the URL has no user part.
  // Security: the password is sent to the store only; nothing writes it out.
  char user[kStoreUrlPartCapacity] = {};
  char password[kStoreUrlPartCapacity] = {};
  bool hasPassword = false;
  // redis-sentinel://: the sentinels asked in turn for the primary of
  // `masterName`; `host` and `port` are then unused. USER and PASSWORD are
  // the primary's: the sentinels are asked without them.
  bool sentinel = false;
  uint32_t sentinelCount = 0;
  StoreEndpoint sentinels[kStoreMaxSentinels];
  char masterName[kStoreUrlPartCapacity] = {};
};

// Parses `text` into `*out`. The scheme is `redis://`; USER and PASSWORD are
// percent-decoded (an escape that is not two hex digits, or one that gives a
// NUL, is refused); a user part needs its colon and a non-empty password
// (`:PASSWORD@` names no user); HOST is a name of letters, digits, '-', '_'
// and '.', a dotted IPv4 address, or an IPv6 literal in brackets checked by
// the system's address parser; PORT is 1..65535; DB is a decimal number
// below 2^31 (a bare trailing '/' means database 0). Anything else (another
// scheme, an empty host, a query or fragment, trailing text, a value longer
// than 255 bytes) gives false, with `*out` left in an unspecified state.
// The sentinel form takes one or more HOST[:PORT] (port 26379 by default)
// separated by commas, then a MASTERNAME of the same characters as a host
// name, then the optional DB.
bool ParseStoreUrl(const char* text, StoreUrl* out);

// True when `text` begins with the sentinel form's scheme (in any case),
// parsed or not: what a value's writer meant, for advice on mending it.
bool HasSentinelScheme(const char* text);

}  // namespace kestrano::store
