// The connection limiter: one client address may hold at most `threadcount`
// downloads of thread-protected files of one site at a time (of one URL, or
// of any URL with threadsuperblock on). Admitted requests hold a slot of the
// ThreadTable until the host reports their end; the connection carries the
// request id in pFilterContext so that the end-of-request handler finds them.
#include <atomic>
#include <bit>
#include <cstring>

#include "inspect/connection_limiter.h"

#include "base/bounded_text.h"
#include "inspect/client_address.h"
#include "inspect/client_lookup.h"
#include "inspect/host_lists.h"
#include "inspect/inspection.h"
#include "inspect/refusal.h"
#include "inspect/shared_limit.h"
#include "inspect/url_map.h"
#include "platform/platform.h"

namespace kestrano {

// The limiter's way to the table's state: the table keeps it private from
// everyone else.
class ThreadTableAccess {
 public:
  using State = ThreadTable::State;
  static State* Of(ThreadTable* table) { return &table->state_; }
};

namespace {

using TableState = ThreadTableAccess::State;

constexpr int32_t kLiveWindow = 1800;       // a matching slot older than this is stale
constexpr int32_t kSweepThreshold = 600;    // a full table frees slots older than this
constexpr int32_t kSecondsPerDay = 86400;
constexpr int32_t kHighestRequestId = 2147483647;
static_assert(kAddressTextCapacity == kAddressTextCapacity, "a slot holds any limiter key");

// Ages are measured on the local time of day, which wraps at midnight.
int32_t SecondsOfDay() {
  platform::LocalTime now = platform::LocalNow();
  return now.hour * 3600 + now.minute * 60 + now.second;
}

// A request reads the time before it takes a lock, so another request may
// claim a slot a second or more after the time this one holds: a slot
// claimed up to this long after `now` is of age 0, not nearly a day old
// (which would free a download that has just begun).
constexpr int32_t kClaimedLaterWindow = 60;

int32_t SlotAge(int32_t claimedAt, int32_t now) {
  int32_t age = now - claimedAt;
  if (age < 0 && age >= -kClaimedLaterWindow) return 0;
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

constexpr uint32_t kBucketMask = kShardBuckets - 1;
constexpr uint32_t kHintMask = kIdHintCount - 1;
constexpr uint64_t kManyShards = 0xffffffffu;
static_assert((kShardBuckets & kBucketMask) == 0 && (kIdHintCount & kHintMask) == 0, "powers of two");
static_assert(kThreadShardCount == 64, "ShardOf takes the top six bits of a hash");
static_assert(kThreadSlotCount <= 32767, "slot numbers fit the chains");
constexpr int32_t kBitWords = (kThreadSlotCount + 63) / 64;

// The shard of a client, from the hash of its key alone, so that every slot
// of one client (of every site and URL) is in one shard and the client's
// counts never need a second lock. Its top bits, which the buckets do not
// use.
int32_t ShardOf(uint32_t addrHash) { return static_cast<int32_t>((addrHash * 2654435761u) >> 26); }

// Ids drawn one after the other fall into buckets far apart (an odd factor
// permutes the low bits), so that requests of different threads do not
// write one cache line of idHints; an id's bucket is taken again only
// kIdHintCount ids later.
uint32_t IdMix(int32_t id) { return static_cast<uint32_t>(id) * 2654435761u; }

int16_t& ClientBucket(ThreadShardIndex& shard, uint32_t addrHash) { return shard.clientHead[addrHash & kBucketMask]; }
int16_t& IdBucket(ThreadShardIndex& shard, int32_t id) { return shard.idHead[(IdMix(id) >> 8) & kBucketMask]; }

void Unindex(ThreadShardIndex& shard, TableState* table, int32_t i) {
  ThreadSlot& slot = table->slots[i];
  if (!slot.indexed) return;
  slot.indexed = false;
  int16_t next = slot.clientNext;
  int16_t prev = slot.clientPrev;
  if (prev >= 0) table->slots[prev].clientNext = next;
  else ClientBucket(shard, slot.addrHash) = next;
  if (next >= 0) table->slots[next].clientPrev = prev;
  next = slot.idNext;
  prev = slot.idPrev;
  if (prev >= 0) table->slots[prev].idNext = next;
  else IdBucket(shard, slot.indexedId) = next;
  if (next >= 0) table->slots[next].idPrev = prev;
}

// Puts a slot just claimed on its shard's chains: in slot order on its
// client's, at the front of its request id's.
void Index(ThreadShardIndex& shard, TableState* table, int32_t i) {
  ThreadSlot& slot = table->slots[i];
  int16_t* link = &ClientBucket(shard, slot.addrHash);
  int16_t prev = -1;
  while (*link >= 0 && *link < i) {
    prev = *link;
    link = &table->slots[*link].clientNext;
  }
  slot.clientNext = *link;
  slot.clientPrev = prev;
  if (*link >= 0) table->slots[*link].clientPrev = static_cast<int16_t>(i);
  *link = static_cast<int16_t>(i);

  int16_t& head = IdBucket(shard, table->requestId[i]);
  slot.idNext = head;
  slot.idPrev = -1;
  if (head >= 0) table->slots[head].idPrev = static_cast<int16_t>(i);
  head = static_cast<int16_t>(i);
  slot.indexedId = table->requestId[i];
  slot.indexed = true;
}

// ---------------------------------------------------------------- the slots

// A place in the count of held slots: false when all 1500 are held.
bool ReserveSlot(TableState* table) {
  int32_t held = table->heldCount.load(std::memory_order_relaxed);
  while (held < kThreadSlotCount) {
    if (table->heldCount.compare_exchange_weak(held, held + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// The first free slot of the table, as a walk from the first slot would
// find it, marked held. Only with a place reserved: the count holds a place
// for every set bit and for every claim on its way to one, so some bit is
// clear whenever a reserving claim looks.
int32_t TakeFirstFreeSlot(TableState* table) {
  for (;;) {
    for (int32_t w = 0; w < kBitWords; ++w) {
      uint64_t bits = table->heldBits[w].load(std::memory_order_acquire);
      for (;;) {
        uint64_t free = ~bits;
        if (w == kBitWords - 1 && kThreadSlotCount % 64 != 0) free &= (uint64_t{1} << (kThreadSlotCount % 64)) - 1;
        if (free == 0) break;
        const uint64_t bit = free & (~free + 1);
        if (table->heldBits[w].compare_exchange_weak(bits, bits | bit, std::memory_order_acq_rel)) {
          const int32_t i = w * 64 + std::countr_zero(bit);
          // Reset empties only the slots below claimedEnd: raise it past
          // this one unless another claim already has.
          int32_t end = table->claimedEnd.load(std::memory_order_relaxed);
          while (end <= i && !table->claimedEnd.compare_exchange_weak(end, i + 1, std::memory_order_relaxed)) {
          }
          return i;
        }
      }
    }
  }
}

// Hands a slot that is on no chain back to the table: its bit first, then
// its place in the count.
void GiveBack(TableState* table, int32_t i) {
  table->heldBits[i / 64].fetch_and(~(uint64_t{1} << (i % 64)), std::memory_order_release);
  table->heldCount.fetch_sub(1, std::memory_order_release);
}

// Frees a held slot of the shard, texts and all (the scan's age rule, the
// sweep, a store refusal).
void FreeSlot(ThreadShardIndex& shard, TableState* table, int32_t i) {
  Unindex(shard, table, i);
  table->requestId[i] = 0;
  ThreadSlot& slot = table->slots[i];
  slot.url[0] = '\0';
  slot.clientAddr[0] = '\0';
  slot.host[0] = '\0';
  GiveBack(table, i);
}

// The next id after lastRequestId. At the top of the 32-bit range the ids
// start again at 1, so 0 (no id, a free slot) is never handed out: the
// draw that passes the top puts the count back to 0 and draws again.
int32_t DrawRequestId(TableState* table) {
  for (;;) {
    const int32_t before = table->lastRequestId.fetch_add(1, std::memory_order_relaxed);
    if (before >= 0 && before < kHighestRequestId) return before + 1;
    int32_t passed = static_cast<int32_t>(static_cast<uint32_t>(before) + 1u);
    table->lastRequestId.compare_exchange_strong(passed, 0, std::memory_order_relaxed);
  }
}

// Records where request `id` claimed a slot. An id drawn for this claim has
// no slot elsewhere; one the connection carried may, so unless the hint
// already names this shard for it, the release must look everywhere.
void NoteClaim(TableState* table, int32_t id, int32_t shard, bool drawnNow) {
  std::atomic<uint64_t>& hint = table->idHints[IdMix(id) & kHintMask];
  const uint64_t mine = (uint64_t{static_cast<uint32_t>(id)} << 32) | static_cast<uint32_t>(shard);
  uint64_t want = mine;
  if (!drawnNow && hint.load(std::memory_order_relaxed) != mine)
    want = (uint64_t{static_cast<uint32_t>(id)} << 32) | kManyShards;
  hint.store(want, std::memory_order_release);
}

// Frees the slots of request `id` in one shard: only the ids are cleared.
// The shard keeps the first as its spare when it has none; a slot found with
// no id was freed by other means while still indexed. Needs the shard's lock.
void ReleaseInShard(TableState* table, int32_t shard, int32_t id) {
  ThreadShardIndex& index = table->shards[shard];
  platform::LockHold hold(table->tableLock.Shard(shard));
  for (int32_t i = IdBucket(index, id), next = -1; i >= 0; i = next) {
    next = table->slots[i].idNext;
    if (table->requestId[i] != id && table->requestId[i] != 0) continue;
    Unindex(index, table, i);
    table->requestId[i] = 0;
    // Only this shard, under its lock, puts a slot there; others only take.
    if (index.spare.load(std::memory_order_relaxed) < 0) index.spare.store(static_cast<int16_t>(i), std::memory_order_release);
    else GiveBack(table, i);
  }
}

// A slot for a claim of `shard`, marked held and counted: the shard's own
// spare, else the first free slot of the table, else (the count full)
// another shard's spare. -1 when the table is full.
int32_t ClaimableSlot(TableState* table, int32_t shard) {
  int32_t i = table->shards[shard].spare.exchange(-1, std::memory_order_acq_rel);
  if (i >= 0) return i;
  if (ReserveSlot(table)) return TakeFirstFreeSlot(table);
  for (ThreadShardIndex& other : table->shards) {
    i = other.spare.exchange(-1, std::memory_order_acq_rel);
    if (i >= 0) return i;
  }
  return -1;
}

// Frees the one slot that request `id` claimed for these texts: the store
// refused what the local table had admitted.
void GiveBackSlot(TableState* table, int32_t id, const char* clientAddr, const char* host, const char* url) {
  const uint32_t clientHash = ClientHash(clientAddr, host);
  const uint32_t urlHash = HashText(kHashSeed, url);
  const int32_t shard = ShardOf(HashText(kHashSeed, clientAddr));
  ThreadShardIndex& index = table->shards[shard];
  platform::LockHold hold(table->tableLock.Shard(shard));
  for (int32_t i = IdBucket(index, id); i >= 0; i = table->slots[i].idNext) {
    const ThreadSlot& slot = table->slots[i];
    if (table->requestId[i] != id || slot.clientHash != clientHash || slot.urlHash != urlHash) continue;
    if (std::strcmp(slot.clientAddr, clientAddr) != 0 || std::strcmp(slot.host, host) != 0 ||
        std::strcmp(slot.url, url) != 0)
      continue;
    FreeSlot(index, table, i);
    return;
  }
}

// The table is full: every slot held longer than kSweepThreshold goes,
// whoever holds it, shard by shard. True when one went. One sweep at a
// time; the caller holds no shard's lock.
bool SweepFullTable(TableState* table, int32_t now) {
  platform::LockHold sweeping(table->tableLock.Sweep());
  bool freedAny = false;
  for (int32_t shard = 0; shard < kThreadShardCount; ++shard) {
    ThreadShardIndex& index = table->shards[shard];
    platform::LockHold hold(table->tableLock.Shard(shard));
    for (int16_t& head : index.clientHead) {
      for (int32_t i = head, next = -1; i >= 0; i = next) {
        next = table->slots[i].clientNext;
        if (table->requestId[i] == 0) {
          Unindex(index, table, i);
          GiveBack(table, i);
        } else if (SlotAge(table->claimedAt[i], now) > kSweepThreshold) {
          FreeSlot(index, table, i);
          freedAny = true;
        }
      }
    }
  }
  return freedAny;
}

// The store's word on a request the local table admitted with a slot, asked
// with no lock held. True when the store refuses: the slot is given back and
// the connection carries the id it had before the request.
bool StoreRefuses(const Settings& s, TableState* table, const char* clientKey, const char* host, const char* urlKey,
                  int32_t id, int32_t idBefore, const HostRequest& request) {
  store::StoreVerdict verdict =
      table->shared->Admit(host, clientKey, s.threadsuperblock ? "" : urlKey, s.threadcount, id);
  if (verdict != store::StoreVerdict::kRefused) return false;
  GiveBackSlot(table, id, clientKey, host, urlKey);
  if (request.ConnectionId() != idBefore) request.SetConnectionId(idBefore);
  return true;
}

}  // namespace

// The scan, the id draw and the claim under one hold of the client's shard
// lock, so that no other request of the client scans, claims or releases
// in between; requests of other clients go on in their own shards. The
// sweep of a full table runs after the hold.
Admission Admit(const Settings& s, ThreadTable* owner, const char* clientAddr, const char* host, const char* url,
                int32_t* connectionId, int32_t now) {
  TableState* table = ThreadTableAccess::Of(owner);
  // Hashed before the lock: they depend on this request alone.
  const uint32_t clientHash = ClientHash(clientAddr, host);
  const uint32_t urlHash = HashText(kHashSeed, url);
  const uint32_t addrHash = HashText(kHashSeed, clientAddr);
  const int32_t clientMax = s.threadclientmax;
  const int32_t shard = ShardOf(addrHash);
  ThreadShardIndex& index = table->shards[shard];

  int32_t i = -1;
  bool drawnNow = false;
  {
    platform::LockHold hold(table->tableLock.Shard(shard));
    int32_t perClientCount = 0;
    int32_t perUrlCount = 0;
    int32_t clientTotal = 0;  // of every site, with threadclientmax
    // Only this client's chain can hold a slot that counts; it is walked in
    // slot order, as a scan of the whole table would meet them.
    for (int32_t j = ClientBucket(index, addrHash), next = -1; j >= 0; j = next) {
      const ThreadSlot& slot = table->slots[j];
      next = slot.clientNext;
      if (table->requestId[j] == 0) {
        Unindex(index, table, j);
        GiveBack(table, j);
        continue;
      }
      // Without threadclientmax only the slots of this client and site count.
      const bool sameClient =
          clientMax > 0 && slot.addrHash == addrHash && std::strcmp(slot.clientAddr, clientAddr) == 0;
      if (!sameClient && slot.clientHash != clientHash) continue;
      const bool sameSite = slot.clientHash == clientHash && std::strcmp(slot.host, host) == 0 &&
                            (sameClient || std::strcmp(slot.clientAddr, clientAddr) == 0);
      if (!sameClient && !sameSite) continue;
      if (SlotAge(table->claimedAt[j], now) > kLiveWindow) {
        FreeSlot(index, table, j);
        continue;
      }
      if (sameClient && ++clientTotal >= clientMax) return Admission::kRefused;
      if (!sameSite) continue;
      if (s.threadsuperblock && ++perClientCount >= s.threadcount) return Admission::kRefused;
      if (slot.urlHash == urlHash && std::strcmp(slot.url, url) == 0 && ++perUrlCount >= s.threadcount)
        return Admission::kRefused;
    }

    // A connection that already carries an id keeps it.
    drawnNow = *connectionId == 0;
    if (drawnNow) *connectionId = DrawRequestId(table);
    const int32_t id = *connectionId;

    i = ClaimableSlot(table, shard);
    if (i >= 0) {
      ThreadSlot& slot = table->slots[i];
      CopyText(slot.url, sizeof slot.url, url);
      CopyText(slot.clientAddr, sizeof slot.clientAddr, clientAddr);
      CopyText(slot.host, sizeof slot.host, host);
      table->claimedAt[i] = now;
      slot.clientHash = clientHash;
      slot.urlHash = urlHash;
      slot.addrHash = addrHash;
      table->requestId[i] = id;  // last: the slot is held from here on
      Index(index, table, i);
    }
  }
  if (i >= 0) {
    // Past the hold: the hint's line is most likely another core's, and
    // the store then waits in this core's buffer while the request goes
    // on, not before the lock's release. Only the end of this request
    // reads the hint for this id, and it comes after this returns.
    NoteClaim(table, *connectionId, shard, drawnNow);
    return Admission::kAdmitted;
  }

  // Full. The request itself is not recorded then.
  return SweepFullTable(table, now) ? Admission::kSweptThrough : Admission::kRefused;
}

SlotMove MoveSlot(const Settings& s, ThreadTable* owner, int32_t id, const char* clientAddr, const char* host,
                  const char* url, int32_t now) {
  TableState* table = ThreadTableAccess::Of(owner);
  const uint32_t clientHash = ClientHash(clientAddr, host);
  const uint32_t urlHash = HashText(kHashSeed, url);
  const uint32_t addrHash = HashText(kHashSeed, clientAddr);
  // Every slot of one client is in its shard: the move and the count of the
  // new key take that shard's lock alone.
  const int32_t shard = ShardOf(addrHash);
  ThreadShardIndex& index = table->shards[shard];
  platform::LockHold hold(table->tableLock.Shard(shard));
  int32_t own = -1;
  for (int32_t i = IdBucket(index, id); i >= 0; i = table->slots[i].idNext) {
    const ThreadSlot& slot = table->slots[i];
    if (table->requestId[i] == id && slot.clientHash == clientHash && std::strcmp(slot.clientAddr, clientAddr) == 0 &&
        std::strcmp(slot.host, host) == 0) {
      own = i;
      break;
    }
  }
  if (own < 0) return SlotMove::kNoSlot;
  ThreadSlot& moving = table->slots[own];
  if (moving.urlHash == urlHash && std::strcmp(moving.url, url) == 0) return SlotMove::kMoved;
  // Over the whole site every URL counts already; otherwise the new key must
  // have room, as an admission for it would.
  if (!s.threadsuperblock) {
    int32_t holders = 0;
    for (int32_t i = ClientBucket(index, addrHash); i >= 0; i = table->slots[i].clientNext) {
      const ThreadSlot& slot = table->slots[i];
      if (i == own || table->requestId[i] == 0 || slot.clientHash != clientHash || slot.urlHash != urlHash ||
          SlotAge(table->claimedAt[i], now) > kLiveWindow)
        continue;
      if (std::strcmp(slot.clientAddr, clientAddr) != 0 || std::strcmp(slot.host, host) != 0 ||
          std::strcmp(slot.url, url) != 0)
        continue;
      if (++holders >= s.threadcount) return SlotMove::kRefused;
    }
  }
  CopyText(moving.url, sizeof moving.url, url);
  moving.urlHash = urlHash;
  return SlotMove::kMoved;
}

namespace {

// The site the limiter counts in: the server's own number for it
// (INSTANCE_ID) where the server gives one, so that every Host a site answers
// is one site; else its normalised name. False when neither is known.
bool LimiterSiteKey(Inspection& request, char (&out)[kSlotHostCapacity]) {
  if (const char* instance = request.SiteNumber()) {
    TextBuilder key(out, sizeof out);
    key.AppendChar('#');
    key.Append(instance);
    return key.ok();
  }
  const RequestView& view = request.view();
  if (!view.hostKnown || view.host[0] == '\0') return false;
  return CopyText(out, sizeof out, view.host);
}

// The client key and the site key of a request, or false when the request
// cannot be counted: an unknown client or site.
bool LimiterKeys(Inspection& request, char (&clientKey)[kAddressTextCapacity], char (&site)[kSlotHostCapacity]) {
  const char* client = ClientOf(request);
  if (client[0] == '\0' || !LimiterClientKey(client, request.settings().threadprefix6, clientKey)) return false;
  return LimiterSiteKey(request, site);
}

}  // namespace

// Finds the client. The refusal is logged only after the
// shard's lock is released: the log takes logLock, and a table lock and
// logLock are never held together. A request that cannot be counted (its key does not fit, its
// client or its site is unknown) gets the limit page: counting it under a
// part of its key would let it share or dodge another's.
CheckOutcome ConnectionLimitCheck(Inspection& request) {
  const Settings& s = request.settings();
  const HostRequest& host = request.host();
  ThreadTable& table = request.table();
  RequestView* view = &request.view();
  CheckOutcome listed = ApplyHostLists(s.threadonlyhost, s.threadfreehost, request);
  if (listed != CheckOutcome::kPassOn) return listed;

  // The key the local table and the store both count the client by: the
  // client as found, with threadprefix6 below 128 an IPv6 client by its
  // network.
  char clientKey[kAddressTextCapacity];
  char site[kSlotHostCapacity];
  if (!view->limitKeyKnown || !LimiterKeys(request, clientKey, site))
    return Refuse(request, Verdict::kThreadLimit, request.config().limitPage);
  const char* urlKey = view->limitKey;
  const int32_t idBefore = host.ConnectionId();
  int32_t connectionId = idBefore;
  Admission admission = Admit(s, &table, clientKey, site, urlKey, &connectionId, SecondsOfDay());
  if (connectionId != host.ConnectionId()) host.SetConnectionId(connectionId);
  if (admission == Admission::kAdmitted && table.shared() != nullptr &&
      StoreRefuses(s, ThreadTableAccess::Of(&table), clientKey, site, urlKey, connectionId, idBefore, host))
    admission = Admission::kRefused;
  if (admission != Admission::kRefused) return CheckOutcome::kPassOn;
  return Refuse(request, Verdict::kThreadLimit, request.config().limitPage);
}

CheckOutcome MoveLimitSlot(Inspection& request, const char* fileKey, bool fileKeyKnown) {
  const int32_t id = request.host().ConnectionId();
  if (id == 0) return CheckOutcome::kPassOn;
  const Settings& s = request.settings();
  char clientKey[kAddressTextCapacity];
  char site[kSlotHostCapacity];
  // A request that holds a slot was counted at its headers: its keys were
  // known then and are now.
  if (!LimiterKeys(request, clientKey, site)) return CheckOutcome::kPassOn;
  SlotMove moved =
      fileKeyKnown ? MoveSlot(s, &request.table(), id, clientKey, site, fileKey, SecondsOfDay()) : SlotMove::kRefused;
  if (moved != SlotMove::kRefused) return CheckOutcome::kPassOn;
  // Refused with its slot still held: the end of the request frees it.
  return Refuse(request, Verdict::kThreadLimit, request.config().limitPage);
}

// Takes the lock of the shard the request's slots were claimed in, or of
// every shard in turn when that is not known.
void ReleaseRequestSlots(ThreadTable& owner, const HostRequest& host) {
  int32_t id = host.ConnectionId();
  if (id == 0) return;
  TableState* table = ThreadTableAccess::Of(&owner);
  const uint64_t hint = table->idHints[IdMix(id) & kHintMask].load(std::memory_order_acquire);
  const uint64_t shard = hint & 0xffffffffu;
  if ((hint >> 32) == static_cast<uint32_t>(id) && shard < static_cast<uint64_t>(kThreadShardCount)) {
    ReleaseInShard(table, static_cast<int32_t>(shard), id);
  } else {
    for (int32_t each = 0; each < kThreadShardCount; ++each) ReleaseInShard(table, each, id);
  }
  // The store's holders of the request go whether or not a sweep freed its
  // slots, and also when an admission's reply was lost.
  if (table->shared != nullptr) table->shared->ReleaseRequest(id);
  host.SetConnectionId(0);
}

}  // namespace kestrano
