#include "launcher/LauncherResult.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace Vell {
namespace {

TEST(LauncherResult, StartsAsExitAndTheLastStoreWins) {
  ResetLauncherResult();
  EXPECT_FALSE(IsLauncherResultReady());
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
  // A store from another thread ends a long wait at once.
  std::thread flow([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetLauncherResult(kLauncherResultLaunch);
  });
  EXPECT_TRUE(WaitForLauncherResult(std::chrono::minutes(1)));
  flow.join();
  EXPECT_TRUE(WaitForLauncherResult(std::chrono::milliseconds(0)));
  ResetLauncherResult();
}

}  // namespace
}  // namespace Vell
