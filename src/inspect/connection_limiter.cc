// The connection limiter: one client address may hold at most `threadcount`
// downloads of thread-protected files of one site at a time (of one URL, or
// of any URL with threadsuperblock on). Admitted requests hold a slot of the
// ThreadTable until the host reports their end; the connection carries the
// request id in pFilterContext so that the end-of-request handler finds them.
#include <bit>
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

// ---------------------------------------------------------------- the index

constexpr uint32_t kBucketMask = kThreadIndexBuckets - 1;
static_assert((kThreadIndexBuckets & kBucketMask) == 0, "a power of two");
static_assert(kThreadSlotCount <= 32767, "slot numbers fit the chains");

int16_t& ClientBucket(ThreadTable* table, uint32_t addrHash) { return table->clientHead[addrHash & kBucketMask]; }
int16_t& IdBucket(ThreadTable* table, int32_t id) {
  return table->idHead[static_cast<uint32_t>(id) & kBucketMask];
}

void MarkHeld(ThreadTable* table, int32_t i, bool held) {
  uint64_t bit = uint64_t{1} << (i % 64);
  if (held) table->heldBits[i / 64] |= bit;
  else table->heldBits[i / 64] &= ~bit;
}

// The first slot not marked held, or -1 when every one is.
int32_t FirstFreeSlot(const ThreadTable* table) {
  constexpr int32_t kWords = (kThreadSlotCount + 63) / 64;
  for (int32_t w = 0; w < kWords; ++w) {
    uint64_t free = ~table->heldBits[w];
    if (w == kWords - 1 && kThreadSlotCount % 64 != 0) free &= (uint64_t{1} << (kThreadSlotCount % 64)) - 1;
    if (free != 0) return w * 64 + std::countr_zero(free);
  }
  return -1;
}

void Unindex(ThreadTable* table, int32_t i) {
  if (!table->indexed[i]) return;
  table->indexed[i] = false;
  int16_t next = table->clientNext[i];
  int16_t prev = table->clientPrev[i];
  if (prev >= 0) table->clientNext[prev] = next;
  else ClientBucket(table, table->addrHash[i]) = next;
  if (next >= 0) table->clientPrev[next] = prev;
  next = table->idNext[i];
  prev = table->idPrev[i];
  if (prev >= 0) table->idNext[prev] = next;
  else IdBucket(table, table->indexedId[i]) = next;
  if (next >= 0) table->idPrev[next] = prev;
}

// Puts a slot just claimed on its chains: in slot order on its client's, at
// the front of its request id's.
void Index(ThreadTable* table, int32_t i) {
  int16_t* link = &ClientBucket(table, table->addrHash[i]);
  int16_t prev = -1;
  while (*link >= 0 && *link < i) {
    prev = *link;
    link = &table->clientNext[*link];
  }
  table->clientNext[i] = *link;
  table->clientPrev[i] = prev;
  if (*link >= 0) table->clientPrev[*link] = static_cast<int16_t>(i);
  *link = static_cast<int16_t>(i);

  int16_t& head = IdBucket(table, table->requestId[i]);
  table->idNext[i] = head;
  table->idPrev[i] = -1;
  if (head >= 0) table->idPrev[head] = static_cast<int16_t>(i);
  head = static_cast<int16_t>(i);
  table->indexedId[i] = table->requestId[i];
  table->indexed[i] = true;
}

void FreeSlot(ThreadTable* table, int32_t i) {
  Unindex(table, i);
  MarkHeld(table, i, false);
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
  for (int32_t i = IdBucket(table, id); i >= 0; i = table->idNext[i]) {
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
  // Only this client's chain can hold a slot that counts; it is walked in
  // slot order, as a scan of the whole table would meet them.
  for (int32_t i = ClientBucket(table, addrHash), next = -1; i >= 0; i = next) {
    next = table->clientNext[i];
    if (table->requestId[i] == 0) {
      Unindex(table, i);
      continue;
    }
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

  // The first free slot, as a walk from the first slot would find it.
  for (int32_t i = FirstFreeSlot(table); i >= 0; i = FirstFreeSlot(table)) {
    if (table->requestId[i] != 0) {
      MarkHeld(table, i, true);
      continue;
    }
    Unindex(table, i);
    MarkHeld(table, i, true);
    ThreadSlot& slot = table->slots[i];
    CopyText(slot.url, sizeof slot.url, url);
    CopyText(slot.clientAddr, sizeof slot.clientAddr, clientAddr);
    CopyText(slot.host, sizeof slot.host, host);
    table->claimedAt[i] = now;
    table->clientHash[i] = clientHash;
    table->urlHash[i] = urlHash;
    table->addrHash[i] = addrHash;
    table->requestId[i] = id;  // last: the slot is held from here on
    Index(table, i);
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

SlotMove MoveSlot(const Settings& s, ThreadTable* table, int32_t id, const char* clientAddr, const char* host,
                  const char* url, int32_t now) {
  const uint32_t clientHash = ClientHash(clientAddr, host);
  const uint32_t urlHash = HashText(kHashSeed, url);
  const uint32_t addrHash = HashText(kHashSeed, clientAddr);
  platform::LockHold hold(table->tableLock);
  int32_t own = -1;
  for (int32_t i = IdBucket(table, id); i >= 0; i = table->idNext[i]) {
    const ThreadSlot& slot = table->slots[i];
    if (table->requestId[i] == id && table->clientHash[i] == clientHash &&
        std::strcmp(slot.clientAddr, clientAddr) == 0 && std::strcmp(slot.host, host) == 0) {
      own = i;
      break;
    }
  }
  if (own < 0) return SlotMove::kNoSlot;
  if (table->urlHash[own] == urlHash && std::strcmp(table->slots[own].url, url) == 0) return SlotMove::kMoved;
  // Over the whole site every URL counts already; otherwise the new key must
  // have room, as an admission for it would.
  if (!s.threadsuperblock) {
    int32_t holders = 0;
    for (int32_t i = ClientBucket(table, addrHash); i >= 0; i = table->clientNext[i]) {
      if (i == own || table->requestId[i] == 0 || table->clientHash[i] != clientHash ||
          table->urlHash[i] != urlHash || SlotAge(table->claimedAt[i], now) > kLiveWindow)
        continue;
      const ThreadSlot& slot = table->slots[i];
      if (std::strcmp(slot.clientAddr, clientAddr) != 0 || std::strcmp(slot.host, host) != 0 ||
          std::strcmp(slot.url, url) != 0)
        continue;
      if (++holders >= s.threadcount) return SlotMove::kRefused;
    }
  }
  CopyText(table->slots[own].url, sizeof table->slots[own].url, url);
  table->urlHash[own] = urlHash;
  return SlotMove::kMoved;
}

void InitThreadTable(ThreadTable* table) {
  std::memset(table->requestId, 0, sizeof table->requestId);
  std::memset(table->claimedAt, 0, sizeof table->claimedAt);
  std::memset(table->clientHash, 0, sizeof table->clientHash);
  std::memset(table->urlHash, 0, sizeof table->urlHash);
  std::memset(table->addrHash, 0, sizeof table->addrHash);
  std::memset(table->heldBits, 0, sizeof table->heldBits);
  for (int16_t& head : table->clientHead) head = -1;
  for (int16_t& head : table->idHead) head = -1;
  std::memset(table->indexed, 0, sizeof table->indexed);
  std::memset(table->indexedId, 0, sizeof table->indexedId);
  for (ThreadSlot& slot : table->slots) {
    slot.url[0] = '\0';
    slot.clientAddr[0] = '\0';
    slot.host[0] = '\0';
  }
  table->capacity = kThreadSlotCount;
  table->lastRequestId = 1;
  table->shared = nullptr;
}

namespace {

// The site the limiter counts in: the server's own number for it
// (INSTANCE_ID) where the server gives one, so that every Host a site answers
// is one site; else its normalised name. False when neither is known.
bool LimiterSiteKey(const RequestView& view, const HostRequest& host, char (&out)[kSlotHostCapacity]) {
  char instance[kSlotHostCapacity - 1];
  if (host.FetchVariable("INSTANCE_ID", instance, sizeof instance) && instance[0] != '\0') {
    TextBuilder key(out, sizeof out);
    key.AppendChar('#');
    key.Append(instance);
    return key.ok();
  }
  if (!view.hostKnown || view.host[0] == '\0') return false;
  return CopyText(out, sizeof out, view.host);
}

// The client key and the site key of a request, or false when the request
// cannot be counted: an unknown client or site.
bool LimiterKeys(const Settings& s, RequestView* view, const HostRequest& host, char (&clientKey)[kClientKeyCapacity],
                 char (&site)[kSlotHostCapacity]) {
  const char* client = EnsureClientAddr(view, host);
  if (client[0] == '\0' || !LimiterClientKey(client, s.threadprefix6, clientKey)) return false;
  return LimiterSiteKey(*view, host, site);
}

}  // namespace

// Fetches REMOTE_ADDR into the view. The refusal is logged only after
// tableLock is released: the log takes logLock, and the two are never held
// together. A request that cannot be counted (its key does not fit, its
// client or its site is unknown) gets the limit page: counting it under a
// part of its key would let it share or dodge another's.
CheckOutcome ConnectionLimitCheck(const FilterConfig& config, AccessLog& log, ThreadTable& table, RequestView* view,
                                  const HostRequest& host) {
  const Settings& s = config.settings;
  CheckOutcome listed = ApplyHostLists(s.threadonlyhost, s.threadfreehost, view);
  if (listed != CheckOutcome::kPassOn) return listed;

  // The key the local table and the store both count the client by: the
  // client as found, with threadprefix6 below 128 an IPv6 client by its
  // network.
  char clientKey[kClientKeyCapacity];
  char site[kSlotHostCapacity];
  if (!view->limitKeyKnown || !LimiterKeys(s, view, host, clientKey, site))
    return Refuse(config, log, view, host, Verdict::kThreadLimit, config.limitPage);
  const char* urlKey = view->limitKey;
  const int32_t idBefore = host.ConnectionId();
  int32_t connectionId = idBefore;
  Admission admission = Admit(s, &table, clientKey, site, urlKey, &connectionId, SecondsOfDay());
  if (connectionId != host.ConnectionId()) host.SetConnectionId(connectionId);
  if (admission == Admission::kAdmitted && table.shared != nullptr &&
      StoreRefuses(s, &table, clientKey, site, urlKey, connectionId, idBefore, host))
    admission = Admission::kRefused;
  if (admission != Admission::kRefused) return CheckOutcome::kPassOn;
  return Refuse(config, log, view, host, Verdict::kThreadLimit, config.limitPage);
}

CheckOutcome MoveLimitSlot(const FilterConfig& config, AccessLog& log, ThreadTable& table, RequestView* view,
                           const HostRequest& host, const char* fileKey, bool fileKeyKnown) {
  const int32_t id = host.ConnectionId();
  if (id == 0) return CheckOutcome::kPassOn;
  const Settings& s = config.settings;
  char clientKey[kClientKeyCapacity];
  char site[kSlotHostCapacity];
  // A request that holds a slot was counted at its headers: its keys were
  // known then and are now.
  if (!LimiterKeys(s, view, host, clientKey, site)) return CheckOutcome::kPassOn;
  SlotMove moved =
      fileKeyKnown ? MoveSlot(s, &table, id, clientKey, site, fileKey, SecondsOfDay()) : SlotMove::kRefused;
  if (moved != SlotMove::kRefused) return CheckOutcome::kPassOn;
  // Refused with its slot still held: the end of the request frees it.
  return Refuse(config, log, view, host, Verdict::kThreadLimit, config.limitPage);
}

// Takes tableLock for the walk over the table.
void ReleaseRequestSlots(ThreadTable& table, const HostRequest& host) {
  int32_t id = host.ConnectionId();
  if (id == 0) return;
  {
    platform::LockHold hold(table.tableLock);
    for (int32_t i = IdBucket(&table, id), next = -1; i >= 0; i = next) {
      next = table.idNext[i];
      if (table.requestId[i] != id && table.requestId[i] != 0) continue;
      Unindex(&table, i);
      MarkHeld(&table, i, false);
      table.requestId[i] = 0;
    }
  }
  // The store's holders of the request go whether or not a sweep freed its
  // slots, and also when an admission's reply was lost.
  if (table.shared != nullptr) table.shared->ReleaseRequest(id);
  host.SetConnectionId(0);
}

}  // namespace kestrano
