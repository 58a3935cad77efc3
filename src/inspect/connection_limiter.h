// The connection limiter: how many downloads of limited files one client
// may hold at a time. Its decision cores (Admit, MoveSlot) take the
// settings, the table, the request's keys and the time, and are tested
// directly; the checks are steps of the request's Inspection.
#pragma once

#include <cstdint>

#include "config/settings.h"
#include "host/host_access.h"
#include "inspect/request_view.h"
#include "inspect/thread_table.h"

namespace kestrano {

class Inspection;

enum class Admission { kAdmitted, kSweptThrough, kRefused };

// The limiter's decision for one request of `clientAddr` (the client's
// limiter key) for `url` of site `host` at `now` (seconds of the local day).
// With threadclientmax above 0, a client already holding that many slots,
// of any site and URL, is refused. Matching slots older than 1800 seconds
// are freed on the way. Admitted: a free slot now carries the
// connection's id (`*connectionId`, drawn when it is 0). Table full: every
// slot held more than 600 seconds is freed and the request passes without a
// slot (SweptThrough), or is refused when none was. Takes the lock of the
// client's shard for the scan, the draw and the claim, and for a sweep the
// sweep lock and then each shard's lock in turn, never two shards at once.
Admission Admit(const Settings& s, ThreadTable* table, const char* clientAddr, const char* host, const char* url,
                int32_t* connectionId, int32_t now);

enum class SlotMove { kMoved, kNoSlot, kRefused };

// Moves the slot that request `id` of client `clientAddr` holds in site
// `host` to the URL key `url`, in one hold of tableLock: the server opens
// another spelling of the file the headers named, and the slot must count
// where that file's other downloads count. Refused (the slot left as it
// is) when the client already holds threadcount live slots of `url` there;
// with threadsuperblock every URL of the site counts alike and the move is
// never refused. NoSlot when the request holds none (it was swept, or the
// limiter left it out).
SlotMove MoveSlot(const Settings& s, ThreadTable* table, int32_t id, const char* clientAddr, const char* host,
                  const char* url, int32_t now);

// Admits the request with a slot, refuses it with the limit page, or lets
// the host lists leave it out. Takes the client's shard lock (and, for a
// full table's sweep, every shard's in turn); never logs while holding one.
CheckOutcome ConnectionLimitCheck(Inspection& request);

// The URL-mapping notification's limiter step for a request that holds a
// slot: the slot moves to `fileKey`, the key of the file the server opens;
// refused with the limit page when that key is full or did not fit.
CheckOutcome MoveLimitSlot(Inspection& request, const char* fileKey, bool fileKeyKnown);

// The end-of-request notification: frees every slot that carries the
// connection's request id, then clears it.
void ReleaseRequestSlots(ThreadTable& table, const HostRequest& host);

}  // namespace kestrano
