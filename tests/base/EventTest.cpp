/*
 * Exercises the event's waits and resets and the re-entrant critical section, first on one thread
 * and then across several. An auto-reset event is consumed by the wait it releases, while a
 * manual-reset event stays signalled for later waits. The threaded tests sleep briefly so that the
 * other threads can block first, then release them and join before reading the final counts.
 */
#include "base/platform/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/platform/Clock.h"
#include "base/platform/CriticalSection.h"

namespace Vell {
namespace {

TEST(Event, WaitResultsKeepTheirNumbers) {
  EXPECT_EQ(Event::kSignalled, 0u);
  EXPECT_EQ(Event::kTimedOut, 258u);
  EXPECT_EQ(Event::kFailed, 0xFFFFFFFFu);
}

TEST(Event, AutoResetReleasesOneWaitAndResets) {
  auto event = Event::Create(false, true);
  ASSERT_TRUE(event);
  // The event is created signalled, so the first wait succeeds without a Set and consumes the
  // signal; the second finds nothing.
  EXPECT_EQ(event->Wait(0), Event::kSignalled);
  EXPECT_EQ(event->Wait(0), Event::kTimedOut);
  EXPECT_TRUE(event->Set());
  EXPECT_TRUE(event->Set());  // a second Set before any wait does not count twice
  EXPECT_EQ(event->Wait(10), Event::kSignalled);
  EXPECT_EQ(event->Wait(10), Event::kTimedOut);
}

TEST(Event, ManualResetStaysSignalled) {
  auto event = Event::Create(true, false);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Wait(0), Event::kTimedOut);
  event->Set();
  EXPECT_EQ(event->Wait(0), Event::kSignalled);
  EXPECT_EQ(event->Wait(Event::kInfinite), Event::kSignalled);
}

TEST(Event, TimedWaitLastsItsTimeOut) {
  auto event = Event::Create(false, false);
  ASSERT_TRUE(event);
  Stopwatch stopwatch;
  stopwatch.Start();
  EXPECT_EQ(event->Wait(60), Event::kTimedOut);
  EXPECT_GE(stopwatch.ElapsedMilliseconds(), 59);
}

TEST(Event, SetWakesWaitersOnOtherThreads) {
  struct Case {
    bool manualReset;
    int released;  // of three waiters, within the time-out
  };
  // In the auto-reset case the two waiters left over run into their 1000 ms time-out, so the joins
  // take about a second.
  for (Case c : {Case{true, 3}, Case{false, 1}}) {
    auto event = Event::Create(c.manualReset, false);
    ASSERT_TRUE(event);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        if (event->Wait(1000) == Event::kSignalled) ++woken;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    event->Set();
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(woken.load(), c.released) << "manual reset " << c.manualReset;
  }
}

TEST(CriticalSection, HolderMayEnterAgainAndOthersWait) {
  CriticalSection section;
  section.Enter();
  // A lock that did not recognise its holder would hang here.
  section.Enter();
  std::atomic<bool> entered{false};
  std::thread other([&] {
    section.Enter();
    entered = true;
    section.Leave();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  section.Leave();
  EXPECT_FALSE(entered.load());  // still held once
  // The second Leave matches the second Enter; without it the other thread would stay blocked and
  // the join would never return.
  section.Leave();
  other.join();
  EXPECT_TRUE(entered.load());
}

}  // namespace
}  // namespace Vell
