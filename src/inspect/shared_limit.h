// The connection limit shared with other worker processes and servers
// through a store (the `threadstore` options): the store client, and the
// holders each request took in it, so that the request's end gives them
// back. It asks the store only for a request the local table has already
// admitted with a slot; the local table's decision is never undone but by a
// store refusal.
//
// Everything lives inside the object (the store's holder table included),
// which lives inside the filter object: nothing is allocated per request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/settings.h"
#include "platform/platform.h"
#include "store/thread_store.h"

namespace kestrano {

// What a store key is made of: server name, NUL, client key, NUL, URL key,
// with room for a fetched server name, a client key of an address's length
// and a URL key of the view's buffer (checked in fetch_sizes.cc).
constexpr size_t kStoreKeyInputCapacity = 128 + 64 + 1280 + 2;

// The store client's configuration of the store options startup read:
// false when there is no store, or its URL did not parse.
bool StoreClientConfig(const StoreOptions& options, store::ThreadStoreConfig* out);

class SharedLimit {
 public:
  SharedLimit();
  ~SharedLimit();  // stops the store when it still runs
  SharedLimit(const SharedLimit&) = delete;
  SharedLimit& operator=(const SharedLimit&) = delete;

  // Startup loading: builds the store client from the settings, connecting
  // nothing. True with no store when `threadstore` is empty; false, with
  // the debugger message "threadstore error\n", when it does not parse.
  bool Configure(const Settings& s);
  bool configured() const { return store_ != nullptr; }
  // Starts the store's background thread (and Winsock); never waits for
  // the store. False when it cannot start.
  bool Start();
  // Stops the thread and gives back, within the timeout, every holder still
  // kept; then writes the local decisions by reason,
  // "threadstore: decided locally: store down N, timeout N, ...\n".
  void Stop();

  // Asks the store to admit the request `requestId` (which holds a local
  // slot) of `clientKey` for `urlKey` (empty: any URL of the site) of site
  // `serverName`. Whatever holder the store may have taken is kept for
  // ReleaseRequest, also when the verdict is kUndecided. Takes no lock of
  // the filter; bounded by the store's timeout.
  store::StoreVerdict Admit(const char* serverName, const char* clientKey, const char* urlKey, int32_t threadcount,
                            int32_t requestId);

  // The end of request `requestId`: gives back every holder it took.
  void ReleaseRequest(int32_t requestId);

  store::ThreadStore* store() { return store_; }
  // How many holders are kept now.
  uint32_t HeldForTesting();

 private:
  struct Held {
    int32_t requestId;  // 0: free
    store::StoreHolder holder;
  };

  alignas(store::ThreadStore) unsigned char storage_[sizeof(store::ThreadStore)];
  store::ThreadStore* store_ = nullptr;
  platform::Lock heldLock_;  // guards held_ and heldEnd_; never held across store I/O
  Held held_[store::kStoreMaxHolders];
  uint32_t heldEnd_ = 0;  // no entry at or past it is in use
};

}  // namespace kestrano
