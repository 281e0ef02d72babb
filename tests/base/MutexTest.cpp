#include "base/Mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace Vell {
namespace {

// The waiter's steps; the other thread steps in as soon as it can take the mutex.
struct Handover {
  Mutex mutex;
  ConditionVariable changed;
  int stage GUARDED_BY(mutex) = 0;
  bool intruded GUARDED_BY(mutex) = false;
};

TEST(ConditionVariable, WaitReturnsHoldingTheMutexOnceThePredicateHolds) {
  Handover handover;
  std::thread other([&handover] {
    {
      MutexLock hold(handover.mutex);
      handover.stage = 1;
    }
    handover.changed.NotifyAll();
    // Spins on the mutex: any moment the waiter lets go of it between its wake-up and
    // the end of its scope is caught here.
    for (;;) {
      {
        MutexLock hold(handover.mutex);
        if (handover.stage == 2) handover.intruded = true;
        if (handover.stage == 3) return;
      }
      std::this_thread::yield();
    }
  });
  {
    MutexLock hold(handover.mutex);
    handover.changed.Wait(handover.mutex, [&handover]() REQUIRES(handover.mutex) { return handover.stage == 1; });
    handover.stage = 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    handover.stage = 3;
  }
  other.join();
  MutexLock hold(handover.mutex);
  EXPECT_FALSE(handover.intruded);
}

TEST(ConditionVariable, TimedWaitsReturnThePredicatesValue) {
  Mutex mutex;
  ConditionVariable never;
  MutexLock hold(mutex);
  // A predicate that holds ends the wait at once, whatever the limit; one that never
  // holds ends it when time runs out, with false. Nothing notifies.
  const auto forever = std::chrono::hours(1);
  EXPECT_TRUE(never.WaitFor(mutex, forever, [] { return true; }));
  EXPECT_TRUE(never.WaitUntil(mutex, std::chrono::steady_clock::now() + forever, [] { return true; }));
  EXPECT_FALSE(never.WaitFor(mutex, std::chrono::milliseconds(10), [] { return false; }));
  EXPECT_FALSE(never.WaitUntil(mutex, std::chrono::steady_clock::now() + std::chrono::milliseconds(10),
                               [] { return false; }));
  EXPECT_FALSE(never.WaitUntil(mutex, std::chrono::steady_clock::now() - std::chrono::seconds(1),
                               [] { return false; }));
}

}  // namespace
}  // namespace Vell
