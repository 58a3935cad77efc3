// In-process locks on POSIX. The filter's locks guard short sections (an
// append to the log buffer, a walk of the slot table) that many worker
// threads take at once, with now and then a long one (a flush's write). A
// waiter therefore spins for a while, which covers the short sections and
// most writes, before it sleeps on the lock word (a futex, through C++20's
// atomic wait), as a critical section with a spin count does. A default
// mutex would put most waiters to sleep and pay a wake-up for every
// hand-over, which costs more than the section itself.
//
// The lock word: 0 free, 1 held, 2 held and a waiter may sleep.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <new>

#include "platform/platform.h"

namespace kestrano::platform {
namespace {

using Word = std::atomic<uint32_t>;
static_assert(Word::is_always_lock_free, "the lock word must be a plain atomic");

// About 20 to 60 microseconds of pausing, depending on the processor.
constexpr int kSpins = 4000;

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

inline Word& WordOf(unsigned char* storage) { return *std::launder(reinterpret_cast<Word*>(storage)); }

}  // namespace

static_assert(sizeof(Word) <= 64, "Lock storage too small for its word");

void Lock::Create() {
  if (created_) return;
  new (storage_) Word(0);
  created_ = true;
}

void Lock::Destroy() {
  if (!created_) return;
  WordOf(storage_).~Word();
  created_ = false;
}

void Lock::Enter() {
  Word& word = WordOf(storage_);
  for (int i = 0; i < kSpins; ++i) {
    uint32_t expected = 0;
    if (word.load(std::memory_order_relaxed) == 0 &&
        word.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    Pause();
  }
  // Mark the word as having a sleeper; whoever releases it then wakes one.
  while (word.exchange(2, std::memory_order_acquire) != 0) word.wait(2, std::memory_order_relaxed);
}

bool Lock::TryEnter() {
  Word& word = WordOf(storage_);
  uint32_t expected = 0;
  return word.load(std::memory_order_relaxed) == 0 &&
         word.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

void Lock::Leave() {
  Word& word = WordOf(storage_);
  if (word.exchange(0, std::memory_order_release) == 2) word.notify_one();
}

// The condition: the library's condition variable for any lock. It lets the
// caller's lock go and starts to sleep as one step under a mutex of its
// own, so that a notification between the two is not lost.
namespace {

using Variable = std::condition_variable_any;
static_assert(sizeof(Variable) <= 96 && alignof(Variable) <= 16, "Condition storage too small");

inline Variable& VariableOf(unsigned char* storage) { return *std::launder(reinterpret_cast<Variable*>(storage)); }

// The lock as the library's waits take one.
struct Lockable {
  Lock& held;
  void lock() { held.Enter(); }
  void unlock() { held.Leave(); }
};

}  // namespace

void Condition::Create() {
  if (created_) return;
  new (storage_) Variable();
  created_ = true;
}

void Condition::Destroy() {
  if (!created_) return;
  VariableOf(storage_).~Variable();
  created_ = false;
}

bool Condition::WaitUntil(Lock& lock, int64_t deadlineMs) {
  Lockable held{lock};
  auto until = std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadlineMs));
  return VariableOf(storage_).wait_until(held, until) == std::cv_status::no_timeout;
}

void Condition::NotifyOne() { VariableOf(storage_).notify_one(); }

void Condition::NotifyAll() { VariableOf(storage_).notify_all(); }

}  // namespace kestrano::platform
