// The settings that steer inspection and logging, with their capacities and
// defaults. Written only by startup loading, on one thread, before any
// request; read without a lock afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/bar_list.h"
#include "config/trusted_proxies.h"
#include "store/store_url.h"

namespace kestrano {

// Capacities with the NUL (the lists' are in config/bar_list.h).
constexpr size_t kKeyCapacity = 64;
constexpr size_t kStoreOptionCapacity = 256;
constexpr size_t kCookieNameCapacity = 64;

// The built-in default of `supersalt`: the signing salt that every page
// issuing signed links shares with the filter unless the option file sets
// another. Twelve characters.
constexpr const char kDefaultSuperSalt[] = "k8e51Sa1tQ7z";
static_assert(sizeof(kDefaultSuperSalt) == 13, "the signing salt has twelve characters");

constexpr const char kDefaultProtectType[] = "|.jpg|.gif|.bmp|";

// Who the client is: the header name (63 bytes), the numbers as written.
constexpr size_t kClientHeaderCapacity = 64;
constexpr size_t kNumberTextCapacity = 16;
constexpr const char kDefaultClientHeader[] = "x-forwarded-for";
constexpr uint32_t kDefaultThreadPrefix6 = 128;

// The browser's own refusal: corp as written (longer values are cut and so
// never valid), and the header line startup makes of it.
constexpr size_t kCorpCapacity = 32;
constexpr const char kCorpHeaderName[] = "Cross-Origin-Resource-Policy";
constexpr size_t kCorpHeaderCapacity = sizeof(kCorpHeaderName) + 2 + kCorpCapacity + 2;

// What an expiring link is bound to, read from tokenbind at load: addr
// (also when empty), net or none; any other text is kInvalid, which fails
// loading.
enum class TokenBind : uint8_t { kAddr, kNet, kNone, kInvalid };

// How the client header is read, decided by its (lower-case) name at load:
// x-forwarded-for is a list of hops; any other name carries one address.
enum class ClientHeaderKind : uint8_t { kHopList, kSingleAddress };

// The threadstore options as the store client takes them, read at load.
// `url` holds the store's password once parsed: nothing writes it out.
struct StoreOptions {
  bool given;  // threadstore is set
  bool valid;  // and parses (given but not valid fails loading)
  store::StoreUrl url;
  uint32_t timeoutMs;
  uint32_t leaseSeconds;
  uint32_t poolSize;
  char prefix[kStoreOptionCapacity];
};

// Every list is a BarList: lower-case items each enclosed by bars
// (|.jpg|.gif|), or empty text for no list, held with the index a request
// looks it up in (config/bar_list.h).
struct Settings {
  int32_t threadcount;
  bool threadblock;
  bool threadsuperblock;
  TypeList threadprotecttype;
  HostList threadonlyhost;
  HostList threadfreehost;
  TypeList protecttype;
  bool superblock;
  TypeList superprotecttype;
  char superkey[kKeyCapacity];  // taken as written
  bool canlog;
  bool breferer;
  bool blockback;
  bool blocklink;
  HostList onlyhost;
  HostList freehost;
  HostList superonlyhost;
  HostList superfreehost;
  FreeSiteList freesite;
  char supersalt[kKeyCapacity];  // taken as written; the signing salt

  // Beyond the traditional options; each is off by default.
  bool secureport;     // also inspect requests of the secure (https) port
  bool fetchmetadata;  // decide a request without a Referer by Sec-Fetch-Site

  // Expiring links (tokenkey set turns them on) and the day token's grace.
  char tokenkey[kKeyCapacity];     // taken as written; empty: off
  char tokenkeyold[kKeyCapacity];  // the previous key while rotating
  char tokenbind[kKeyCapacity];    // as written: addr (also when empty), net or none
  TokenBind tokenBinding;          // what startup reads of tokenbind
  int32_t tokenskew;               // seconds an expiry may lie in the past (60)
  int32_t supergrace;              // seconds after midnight a day-old day token passes (0)
  // The cookie that carries a scoped link's token; empty: the cookie form
  // is off. Must be a cookie name (IsCookieName), or loading fails.
  char tokencookie[kCookieNameCapacity];
  // Who the client is. The option file writes the texts; startup
  // (ResolveClientOptions) reads them into the fields after them.
  char trustedproxy[kHostListCapacity];
  char clientheader[kClientHeaderCapacity];
  char threadprefix6Text[kNumberTextCapacity];
  char threadclientmaxText[kNumberTextCapacity];
  TrustedProxies trustedProxies;  // empty: the client is REMOTE_ADDR
  char clientHeaderFetch[kClientHeaderCapacity + 1];  // the header name, lower-cased, and ':'
  ClientHeaderKind clientHeaderKind;                  // what the name says of the value
  uint32_t threadprefix6;   // 1..128
  int32_t threadclientmax;  // 0: no cap
  // The connection limit shared through a store (threadstore): each taken
  // as written, at most 255 bytes; parsed by startup loading. The URL may
  // carry a password: nothing writes these out. The URL's field keeps one
  // byte more, so that a longer value shows as too long instead of as a
  // cut URL that names another server or password.
  char threadstore[kStoreOptionCapacity + 1];     // empty: no store
  char threadstoretimeout[kStoreOptionCapacity];  // milliseconds; empty: 50
  char threadstoreprefix[kStoreOptionCapacity];   // the key prefix
  char threadstorelease[kStoreOptionCapacity];    // seconds; empty: 60
  char threadstorepool[kStoreOptionCapacity];     // connections; empty: 32
  StoreOptions threadStore;                       // what startup reads of the five
  // Cross-Origin-Resource-Policy on the protected files the filter lets
  // through: the value as written (same-site or same-origin; empty: off),
  // and the header line ResolveCorp makes of it (empty: none is added).
  char corp[kCorpCapacity];
  char corpHeader[kCorpHeaderCapacity];
};

// What the filter reads of a tokenbind text and of a (lower-case) client
// header name.
TokenBind TokenBindOf(const char* text);
ClientHeaderKind ClientHeaderKindOf(const char* headerName);

// Whether `name` is a cookie name as browsers send it: 1 to 63 visible
// ASCII characters, none of them a separator ()<>@,;:\"/[]?={}.
bool IsCookieName(const char* name);

// Gives every setting its default: protecttype the three image types,
// threadcount 1, supersalt the built-in salt, every other list empty and
// every switch off, threadstoreprefix "kestrano:"; the fields read from
// texts hold what the default texts give.
void ApplyDefaults(Settings* settings);

// Reads, once, after the option file, every setting that is read from its
// text, and says on the debugger what it refuses:
//  - trustedproxy: a list with an entry that does not parse is emptied
//    ("trustedproxy error\n");
//  - clientheader: lower-cased (empty: the default), and its kind;
//  - threadprefix6 outside 1..128, or not a number, gives 128
//    ("threadprefix6 error\n"); threadclientmax that is not a whole number
//    of at least 0 gives its default ("threadclientmax error\n");
//  - corp: same-site or same-origin (exactly so) give the header line
//    "Cross-Origin-Resource-Policy: VALUE" and CR LF; empty gives none; any
//    other value gives none too, the default, and "corp error\n";
//  - tokenbind and the store options, into their typed fields; loading
//    refuses an invalid binding or a threadstore that does not parse.
// An option not given sends nothing.
void ResolveSettings(Settings* settings);

// The store options of `settings` as the store client takes them, from the
// texts: not given when threadstore is empty, not valid when it does not
// parse. A timeout that is not a number of at least 1 gives 50, a lease
// that is not a number 60, one below 5 gives 5; a pool size that is not a
// number of at least 1 gives 32, one above 1024 gives 1024.
void ReadStoreOptions(const Settings& settings, StoreOptions* out);

// The readers of the numeric options kept as text: what the filter makes of
// each text, read once at startup. Each gives the option's own fallback for
// a text it refuses, so that a finding can say what the filter uses.
// threadprefix6: 1..128, else 128. False when the text is refused.
bool ReadThreadPrefix6(const char* text, uint32_t* out);
// threadclientmax: a whole number of at least 0 (0: no cap), else the
// default cap, kDefaultThreadClientMax.
bool ReadThreadClientMax(const char* text, int32_t* out);
// threadstoretimeout: milliseconds, 1 to kHighestStoreTimeoutMs (held
// there); empty or anything else gives kDefaultStoreTimeoutMs.
constexpr uint32_t kDefaultStoreTimeoutMs = 50;
constexpr uint32_t kHighestStoreTimeoutMs = 600000;
uint32_t StoreTimeoutMsOf(const char* text);
// threadstorelease: seconds, kLowestStoreLeaseSeconds to
// kHighestStoreLeaseSeconds (held at either end); empty or anything else
// gives kDefaultStoreLeaseSeconds. Ten minutes and a day: beyond either a
// value is a slip, and the store client's arithmetic stays far from overflow.
constexpr uint32_t kDefaultStoreLeaseSeconds = 60;
constexpr uint32_t kLowestStoreLeaseSeconds = 5;
constexpr uint32_t kHighestStoreLeaseSeconds = 86400;
uint32_t StoreLeaseSecondsOf(const char* text);
// threadstorepool: connections, 1 to kHighestStorePoolSize (held there);
// empty, 0 or anything else gives kDefaultStorePoolSize.
constexpr uint32_t kDefaultStorePoolSize = 32;
constexpr uint32_t kHighestStorePoolSize = 1024;
uint32_t StorePoolSizeOf(const char* text);


// The slots one client may hold over the whole table unless threadclientmax
// says otherwise (0: no cap): far below the table's 1500, so that one
// address cannot fill it.
constexpr int32_t kDefaultThreadClientMax = 100;


}  // namespace kestrano
