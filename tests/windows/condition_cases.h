// The hand-over of a platform::Condition, as both backends must do it: the
// POSIX one (kestrano_tests) and the Win32 one under Wine
// (kestrano_win32_tests) run this one body, so the two cannot drift.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "platform/platform.h"

namespace kestrano::testing {

// A hand-over that loses a notification stalls its waiter until the far
// deadline; one that ends a wait early lets the deadline pass unseen.
inline void ExpectEveryHandOverSeenAndTheDeadlineKept() {
  platform::Lock lock;
  platform::Condition turned;
  lock.Create();
  turned.Create();
  constexpr int kHandOvers = 2000;
  const int64_t farDeadline = platform::SteadyMilliseconds() + 60000;
  int turn = 0;  // even: the main thread's to take, odd: the other's
  bool stalled = false;
  auto play = [&](int mine) {
    platform::LockHold hold(lock);
    while (turn < kHandOvers) {
      if (turn % 2 == mine) {
        ++turn;
        turned.NotifyAll();
      } else if (!turned.WaitUntil(lock, farDeadline) && turn % 2 != mine) {
        stalled = true;
        turn = kHandOvers;
        turned.NotifyAll();
      }
    }
  };
  std::thread other(play, 1);
  play(0);
  other.join();
  EXPECT_FALSE(stalled);
  EXPECT_LT(platform::SteadyMilliseconds(), farDeadline);

  lock.Enter();
  const int64_t deadline = platform::SteadyMilliseconds() + 30;
  while (turned.WaitUntil(lock, deadline)) {
  }
  EXPECT_GE(platform::SteadyMilliseconds(), deadline);
  bool freeToOthers = true;
  std::thread([&] {
    freeToOthers = lock.TryEnter();
    if (freeToOthers) lock.Leave();
  }).join();
  EXPECT_FALSE(freeToOthers);  // the wait gave the lock back to its caller
  lock.Leave();
  turned.Destroy();
  lock.Destroy();
}

}  // namespace kestrano::testing
