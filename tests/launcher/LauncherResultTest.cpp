/*
 * Checks the launcher result, one shared state that is reached through free functions and outlives
 * a single test. Each test therefore resets it first, so that an earlier result cannot leak in,
 * and again at the end.
 */
#include "launcher/LauncherResult.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace Vell {
namespace {

TEST(LauncherResult, StartsAsExitAndTheLastStoreWins) {
  ResetLauncherResult();
  EXPECT_FALSE(IsLauncherResultReady());
  // A reset result still reads as a valid value, so reading it cannot tell "nothing stored" from a
  // stored exit; IsLauncherResultReady makes that difference.
  EXPECT_EQ(*GetLauncherResult(), kLauncherResultExit);
  Failure failure(7, "the update failed");
  SetLauncherResult(failure);
  EXPECT_TRUE(IsLauncherResultReady());
  LauncherResult stored = GetLauncherResult();
  ASSERT_TRUE(stored.Failed());
  EXPECT_EQ(stored.GetFailure().GetCode(), 7);
  EXPECT_STREQ(stored.GetFailure().GetMessage(), "the update failed");
  SetLauncherResult(kLauncherResultRestart);
  EXPECT_EQ(*GetLauncherResult(), kLauncherResultRestart);
  ResetLauncherResult();
  EXPECT_FALSE(IsLauncherResultReady());
  EXPECT_EQ(*GetLauncherResult(), kLauncherResultExit);
}

TEST(LauncherResult, AWaitEndsWhenAResultIsStored) {
  ResetLauncherResult();
  EXPECT_FALSE(WaitForLauncherResult(std::chrono::milliseconds(1)));
  // A store from another thread ends a long wait at once: it is made once the waiter
  // sleeps, so only the store's wake-up can end the wait before its deadline.
  constexpr auto kDeadline = std::chrono::minutes(1);
  // The waiter thread writes both variables and the test reads them after join(), which orders the
  // accesses, so they need no lock.
  bool ended = false;
  std::chrono::steady_clock::duration waited{};
  std::thread waiter([&] {
    const auto start = std::chrono::steady_clock::now();
    ended = WaitForLauncherResult(std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline));
    waited = std::chrono::steady_clock::now() - start;
  });
  while (CountLauncherResultWaiters() == 0) std::this_thread::yield();
  SetLauncherResult(kLauncherResultLaunch);
  waiter.join();
  EXPECT_TRUE(ended);
  EXPECT_LT(waited, kDeadline) << "the wait ran to its deadline: the store did not wake it";
  EXPECT_EQ(CountLauncherResultWaiters(), 0);
  // Waiting does not consume the result: it stays stored after the first waiter has returned, so
  // even a zero timeout succeeds.
  EXPECT_TRUE(WaitForLauncherResult(std::chrono::milliseconds(0)));
  ResetLauncherResult();
}

}  // namespace
}  // namespace Vell
