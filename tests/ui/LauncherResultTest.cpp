/*
 * Checks the launcher result kept behind free functions: each store, failure or plain value,
 * replaces the one before and marks it ready, until a reset.
 */
#include "ui/LauncherResult.h"

#include <gtest/gtest.h>

namespace Vell {
namespace {

TEST(LauncherResult, StartsAsExitAndTheLastStoreWins) {
  // The result is not owned by the test, so it starts from a known state.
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

}  // namespace
}  // namespace Vell
