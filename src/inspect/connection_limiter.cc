// The connection limiter: one client address may hold at most `threadcount`
// downloads of thread-protected files of one site at a time (of one URL, or
// of any URL with threadsuperblock on). Admitted requests hold a slot of the
// ThreadTable until the host reports their end; the connection carries the
// request id in pFilterContext so that the end-of-request handler finds them.
#include <cstring>

#include "base/bounded_text.h"
#include "inspect/checks.h"
#include "inspect/client_address.h"
#include "inspect/decisions.h"
#include "inspect/shared_limit.h"
#include "inspect/url_map.h"
#include "platform/platform.h"

namespace kestrano {
namespace {

constexpr int32_t kLiveWindow = 1800;       // a matching slot older than this is stale
constexpr int32_t kSweepThreshold = 600;    // a full table frees slots older than this
constexpr int32_t kSecondsPerDay = 86400;
constexpr int32_t kHighestRequestId = 2147483647;
static_assert(kClientKeyCapacity == kSlotAddrCapacity, "a slot holds any limiter key");

// Ages are measured on the local time of day, which wraps at midnight.
int32_t SecondsOfDay() {
  platform::LocalTime now = platform::LocalNow();
  return now.hour * 3600 + now.minute * 60 + now.second;
}

int32_t SlotAge(int32_t claimedAt, int32_t now) {
  int32_t age = now - claimedAt;
  return age < 0 ? age + kSecondsPerDay : age;
}

// FNV-1a. The hashes only sort out slots that cannot match; a slot whose
// hash matches is compared text by text.
constexpr uint32_t kHashSeed = 2166136261u;
inline uint32_t HashText(uint32_t h, const char* text) {
  for (; *text != '\0'; ++text) h = (h ^ static_cast<unsigned char>(*text)) * 16777619u;
  return h;
}

uint32_t ClientHash(const char* clientAddr, const char* host) {
  uint32_t h = HashText(kHashSeed, clientAddr);
  // A NUL byte between the two keeps "a"+"bc" apart from "ab"+"c".
  h *= 16777619u;
  return HashText(h, host);
}

// The URL a download is counted by: the path as the server maps it, so that
// /files/./a.bin, /files//a.bin and /files/a.%62in are one download of one
// file; the case as sent, the extension lower-cased and a closing bar, as
// the slots keep it. A path that cannot be mapped is counted as it stands.
void LimiterUrlKey(const char* url, char (&key)[kUrlCapacity]) {
  size_t length = std::strlen(url);
  if (length > 0 && url[length - 1] == '|') --length;
  size_t mappedLength = 0;
  if (!MapUrlPath(url, length, key, sizeof key - 1, &mappedLength)) {
    CopyText(key, sizeof key, url);
    return;
  }
  size_t segment = 0;
  for (size_t i = 0; i < mappedLength; ++i)
    if (key[i] == '/') segment = i + 1;
  for (size_t i = mappedLength; i > segment; --i) {
    if (key[i - 1] == '.') {
      for (size_t j = i - 1; j < mappedLength; ++j) key[j] = AsciiLower(key[j]);
      break;
    }
  }
  key[mappedLength] = '|';
  key[mappedLength + 1] = '\0';
}

void FreeSlot(ThreadTable* table, int32_t i) {
  table->requestId[i] = 0;
  ThreadSlot& slot = table->slots[i];
  slot.url[0] = '\0';
  slot.clientAddr[0] = '\0';
  slot.host[0] = '\0';
}

// The next id after lastRequestId. At the top of the 32-bit range the ids
// start again at 1, so 0 (no id, a free slot) is never handed out.
// Needs tableLock.
int32_t DrawRequestId(ThreadTable* table) {
  table->lastRequestId = table->lastRequestId >= kHighestRequestId ? 1 : table->lastRequestId + 1;
  return table->lastRequestId;
}

// Frees the one slot that request `id` claimed for these texts: the store
// refused what the local table had admitted.
void GiveBackSlot(ThreadTable* table, int32_t id, const char* clientAddr, const char* host, const char* url) {
  const uint32_t clientHash = ClientHash(clientAddr, host);
  const uint32_t urlHash = HashText(kHashSeed, url);
  platform::LockHold hold(table->tableLock);
  for (int32_t i = 0; i < kThreadSlotCount; ++i) {
    if (table->requestId[i] != id || table->clientHash[i] != clientHash || table->urlHash[i] != urlHash) continue;
    const ThreadSlot& slot = table->slots[i];
    if (std::strcmp(slot.clientAddr, clientAddr) != 0 || std::strcmp(slot.host, host) != 0 ||
        std::strcmp(slot.url, url) != 0)
      continue;
    FreeSlot(table, i);
    return;
  }
}

// The store's word on a request the local table admitted with a slot, asked
// with no lock held. True when the store refuses: the slot is given back and
// the connection carries the id it had before the request.
bool StoreRefuses(const Settings& s, ThreadTable* table, const char* clientKey, const char* host, const char* urlKey,
                  int32_t id, int32_t idBefore, const HostRequest& request) {
  store::StoreVerdict verdict =
      table->shared->Admit(host, clientKey, s.threadsuperblock ? "" : urlKey, s.threadcount, id);
  if (verdict != store::StoreVerdict::kRefused) return false;
  GiveBackSlot(table, id, clientKey, host, urlKey);
  if (request.ConnectionId() != idBefore) request.SetConnectionId(idBefore);
  return true;
}

}  // namespace

// The scan, the id draw and the claim or the sweep, all under one hold of
// tableLock so that no other request's scan, claim or release interleaves.
Admission Admit(const Settings& s, ThreadTable* table, const char* clientAddr, const char* host, const char* url,
                int32_t* connectionId, int32_t now) {
  // Hashed before the lock: they depend on this request alone.
  const uint32_t clientHash = ClientHash(clientAddr, host);
  const uint32_t urlHash = HashText(kHashSeed, url);

  const uint32_t addrHash = HashText(kHashSeed, clientAddr);
  const int32_t clientMax = s.threadclientmax;

  platform::LockHold hold(table->tableLock);
  int32_t perClientCount = 0;
  int32_t perUrlCount = 0;
  int32_t clientTotal = 0;  // of every site, with threadclientmax
  for (int32_t i = 0; i < kThreadSlotCount; ++i) {
    if (table->requestId[i] == 0) continue;
    const ThreadSlot& slot = table->slots[i];
    // Without threadclientmax only the slots of this client and site count.
    const bool sameClient = clientMax > 0 && table->addrHash[i] == addrHash &&
                            std::strcmp(slot.clientAddr, clientAddr) == 0;
    if (!sameClient && table->clientHash[i] != clientHash) continue;
    const bool sameSite = table->clientHash[i] == clientHash && std::strcmp(slot.host, host) == 0 &&
                          (sameClient || std::strcmp(slot.clientAddr, clientAddr) == 0);
    if (!sameClient && !sameSite) continue;
    if (SlotAge(table->claimedAt[i], now) > kLiveWindow) {
      FreeSlot(table, i);
      continue;
    }
    if (sameClient && ++clientTotal >= clientMax) return Admission::kRefused;
    if (!sameSite) continue;
    if (s.threadsuperblock && ++perClientCount >= s.threadcount) return Admission::kRefused;
    if (table->urlHash[i] == urlHash && std::strcmp(slot.url, url) == 0 && ++perUrlCount >= s.threadcount)
      return Admission::kRefused;
  }

  // A connection that already carries an id keeps it.
  if (*connectionId == 0) *connectionId = DrawRequestId(table);
  const int32_t id = *connectionId;

  for (int32_t i = 0; i < kThreadSlotCount; ++i) {
    if (table->requestId[i] != 0) continue;
    ThreadSlot& slot = table->slots[i];
    CopyText(slot.url, sizeof slot.url, url);
    CopyText(slot.clientAddr, sizeof slot.clientAddr, clientAddr);
    CopyText(slot.host, sizeof slot.host, host);
    table->claimedAt[i] = now;
    table->clientHash[i] = clientHash;
    table->urlHash[i] = urlHash;
    table->addrHash[i] = addrHash;
    table->requestId[i] = id;  // last: the slot is held from here on
    return Admission::kAdmitted;
  }

  // Full: whatever has been held long enough goes, whoever holds it. The
  // request itself is not recorded then.
  bool freedAny = false;
  for (int32_t i = 0; i < kThreadSlotCount; ++i) {
    if (table->requestId[i] != 0 && SlotAge(table->claimedAt[i], now) > kSweepThreshold) {
      FreeSlot(table, i);
      freedAny = true;
    }
  }
  return freedAny ? Admission::kSweptThrough : Admission::kRefused;
}

void InitThreadTable(ThreadTable* table) {
  std::memset(table->requestId, 0, sizeof table->requestId);
  std::memset(table->claimedAt, 0, sizeof table->claimedAt);
  std::memset(table->clientHash, 0, sizeof table->clientHash);
  std::memset(table->urlHash, 0, sizeof table->urlHash);
  std::memset(table->addrHash, 0, sizeof table->addrHash);
  for (ThreadSlot& slot : table->slots) {
    slot.url[0] = '\0';
    slot.clientAddr[0] = '\0';
    slot.host[0] = '\0';
  }
  table->capacity = kThreadSlotCount;
  table->lastRequestId = 1;
  table->shared = nullptr;
}

// Fetches REMOTE_ADDR into the view. The refusal is logged only after
// tableLock is released: the log takes logLock, and the two are never held
// together.
CheckOutcome ConnectionLimitCheck(const FilterConfig& config, AccessLog& log, ThreadTable& table, RequestView* view,
                                  const HostRequest& host) {
  const Settings& s = config.settings;
  // A server name too long to fetch cannot be looked up in the host lists,
  // so they cannot leave it out either.
  if (view->hostKnown) {
    CheckOutcome listed = ApplyHostLists(s.threadonlyhost, s.threadfreehost, view);
    if (listed != CheckOutcome::kPassOn) return listed;
  }

  // The key the local table and the store both count the client by: the
  // client as found, with threadprefix6 below 128 an IPv6 client by its
  // network.
  char clientKey[kClientKeyCapacity];
  if (!LimiterClientKey(EnsureClientAddr(view, host), s.threadprefix6, clientKey)) clientKey[0] = '\0';
  char urlKey[kUrlCapacity];
  LimiterUrlKey(view->url, urlKey);
  const int32_t idBefore = host.ConnectionId();
  int32_t connectionId = idBefore;
  Admission admission = Admit(s, &table, clientKey, view->host, urlKey, &connectionId, SecondsOfDay());
  if (connectionId != host.ConnectionId()) host.SetConnectionId(connectionId);
  if (admission == Admission::kAdmitted && table.shared != nullptr &&
      StoreRefuses(s, &table, clientKey, view->host, urlKey, connectionId, idBefore, host))
    admission = Admission::kRefused;
  if (admission != Admission::kRefused) return CheckOutcome::kPassOn;
  return Refuse(config, log, view, host, Verdict::kThreadLimit, config.limitPage);
}

// Takes tableLock for the walk over the table.
void ReleaseRequestSlots(ThreadTable& table, const HostRequest& host) {
  int32_t id = host.ConnectionId();
  if (id == 0) return;
  {
    platform::LockHold hold(table.tableLock);
    for (int32_t i = 0; i < kThreadSlotCount; ++i)
      if (table.requestId[i] == id) table.requestId[i] = 0;
  }
  // The store's holders of the request go whether or not a sweep freed its
  // slots, and also when an admission's reply was lost.
  if (table.shared != nullptr) table.shared->ReleaseRequest(id);
  host.SetConnectionId(0);
}

}  // namespace kestrano
