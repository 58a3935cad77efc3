// In-process locks on POSIX: a pthread mutex in the Lock's own storage.
#include <pthread.h>

#include <new>

#include "platform/platform.h"

namespace kestrano::platform {

static_assert(sizeof(pthread_mutex_t) <= 64, "Lock storage too small for pthread_mutex_t");

void Lock::Create() {
  if (created_) return;
  auto* m = new (storage_) pthread_mutex_t;
  pthread_mutex_init(m, nullptr);
  created_ = true;
}

void Lock::Destroy() {
  if (!created_) return;
  pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(storage_));
  created_ = false;
}

void Lock::Enter() { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(storage_)); }

void Lock::Leave() { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(storage_)); }

}  // namespace kestrano::platform
