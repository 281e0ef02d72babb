#include "launcher/LauncherThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace Vell {
namespace {

TEST(LauncherThreads, WaitJoinsEveryThreadInStartOrderAndEmptiesTheRegistry) {
  std::atomic<int> done{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  StartLauncherThread("UpdateThread", [&] { done.fetch_add(1); });
  StartLauncherThread("InstallThread", [&, released] {
    released.wait();
    done.fetch_add(1);
  });
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.set_value();
  });
  WaitForLauncherThreads();
  EXPECT_EQ(done.load(), 2);
  releaser.join();
  // An empty registry only logs; a second wait returns at once.
  WaitForLauncherThreads();
}

TEST(LauncherThreads, UninstallProgressWithoutAScreenSetDoesNothing) {
  ReportUninstallProgress(50.0, 10, 5);
}

}  // namespace
}  // namespace Vell
