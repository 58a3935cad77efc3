// The connection limiter: one client address may hold at most `threadcount`
// downloads of thread-protected files of one site at a time (of one URL, or
// of any URL with threadsuperblock on). Admitted requests hold a slot of the
// ThreadTable until the host reports their end; the connection carries the
// request id in pFilterContext so that the end-of-request handler finds them.
#include <cstring>

#include "base/bounded_text.h"
#include "frame/anti_leech_filter.h"
#include "inspect/checks.h"
#include "log/access_log.h"
#include "platform/platform.h"

namespace kestrano {
namespace {

constexpr int32_t kLiveWindow = 1800;       // a matching slot older than this is stale
constexpr int32_t kSweepThreshold = 600;    // a full table frees slots older than this
constexpr int32_t kSecondsPerDay = 86400;
constexpr int32_t kHighestRequestId = 2147483647;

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

uint32_t ClientHash(const RequestView& view) {
  uint32_t h = HashText(kHashSeed, view.clientAddr);
  // A NUL byte between the two keeps "a"+"bc" apart from "ab"+"c".
  h *= 16777619u;
  return HashText(h, view.host);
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

int32_t ContextId(HTTP_FILTER_CONTEXT* context) {
  return static_cast<int32_t>(reinterpret_cast<uintptr_t>(context->pFilterContext));
}

void SetContextId(HTTP_FILTER_CONTEXT* context, int32_t id) {
  context->pFilterContext = reinterpret_cast<PVOID>(static_cast<uintptr_t>(static_cast<uint32_t>(id)));
}

enum class Admission { kAdmitted, kSweptThrough, kRefused };

// The scan, the id draw and the claim or the sweep, all under one hold of
// tableLock so that no other request's scan, claim or release interleaves.
// Takes no other lock.
Admission Admit(AntiLeechFilter& filter, const RequestView& view, HTTP_FILTER_CONTEXT* context, int32_t now) {
  const Settings& s = filter.settings;
  ThreadTable* table = &filter.threadTable;
  // Hashed before the lock: they depend on this request alone.
  const uint32_t clientHash = ClientHash(view);
  const uint32_t urlHash = HashText(kHashSeed, view.url);

  platform::LockHold hold(table->tableLock);
  int32_t perClientCount = 0;
  int32_t perUrlCount = 0;
  for (int32_t i = 0; i < kThreadSlotCount; ++i) {
    if (table->requestId[i] == 0 || table->clientHash[i] != clientHash) continue;
    const ThreadSlot& slot = table->slots[i];
    if (std::strcmp(slot.clientAddr, view.clientAddr) != 0 || std::strcmp(slot.host, view.host) != 0) continue;
    if (SlotAge(table->claimedAt[i], now) > kLiveWindow) {
      FreeSlot(table, i);
      continue;
    }
    if (s.threadsuperblock && ++perClientCount >= s.threadcount) return Admission::kRefused;
    if (table->urlHash[i] == urlHash && std::strcmp(slot.url, view.url) == 0 && ++perUrlCount >= s.threadcount)
      return Admission::kRefused;
  }

  // A connection that already carries an id keeps it.
  int32_t id = ContextId(context);
  if (id == 0) {
    id = DrawRequestId(table);
    SetContextId(context, id);
  }

  for (int32_t i = 0; i < kThreadSlotCount; ++i) {
    if (table->requestId[i] != 0) continue;
    ThreadSlot& slot = table->slots[i];
    CopyText(slot.url, sizeof slot.url, view.url);
    CopyText(slot.clientAddr, sizeof slot.clientAddr, view.clientAddr);
    CopyText(slot.host, sizeof slot.host, view.host);
    table->claimedAt[i] = now;
    table->clientHash[i] = clientHash;
    table->urlHash[i] = urlHash;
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

}  // namespace

void InitThreadTable(ThreadTable* table) {
  std::memset(table->requestId, 0, sizeof table->requestId);
  std::memset(table->claimedAt, 0, sizeof table->claimedAt);
  std::memset(table->clientHash, 0, sizeof table->clientHash);
  std::memset(table->urlHash, 0, sizeof table->urlHash);
  for (ThreadSlot& slot : table->slots) {
    slot.url[0] = '\0';
    slot.clientAddr[0] = '\0';
    slot.host[0] = '\0';
  }
  table->capacity = kThreadSlotCount;
  table->lastRequestId = 1;
}

// Fetches REMOTE_ADDR into the view. The refusal is logged only after
// tableLock is released: the log takes logLock, and the two are never held
// together.
CheckOutcome ConnectionLimitCheck(AntiLeechFilter& filter, RequestView* view, HTTP_FILTER_CONTEXT* context,
                                  HTTP_FILTER_PREPROC_HEADERS* headers) {
  const Settings& s = filter.settings;
  CheckOutcome listed = ApplyHostLists(s.threadonlyhost, s.threadfreehost, view);
  if (listed != CheckOutcome::kPassOn) return listed;

  FetchClientAddr(context, view->clientAddr);

  if (Admit(filter, *view, context, SecondsOfDay()) != Admission::kRefused) return CheckOutcome::kPassOn;
  if (s.canlog) WriteLogLine(filter, *view, context, headers, Verdict::kThreadLimit, false);
  return SendBlockResponse(context, filter.limitPage);
}

// Takes tableLock for the walk over the table.
void ReleaseRequestSlots(AntiLeechFilter& filter, HTTP_FILTER_CONTEXT* context) {
  int32_t id = ContextId(context);
  if (id == 0) return;
  ThreadTable* table = &filter.threadTable;
  {
    platform::LockHold hold(table->tableLock);
    for (int32_t i = 0; i < kThreadSlotCount; ++i)
      if (table->requestId[i] == id) table->requestId[i] = 0;
  }
  SetContextId(context, 0);
}

DWORD AntiLeechFilter::OnEndOfRequest(HTTP_FILTER_CONTEXT* context) {
  ReleaseRequestSlots(*this, context);
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

}  // namespace kestrano
