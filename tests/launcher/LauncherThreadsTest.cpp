#include "launcher/LauncherThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LogLines.h"
#include "ui/LauncherScreens.h"
#include "ui/Localization.h"
#include "ui/NativeResourceManager.h"
#include "ui/ProgressScreen.h"

namespace Vell {
namespace {

// The launcher-thread lines in the order they were logged; a thread may wait for one.
class ThreadLog : public Testing::LogLines {
 public:
  // Waits until a line holding `text` was written.
  bool WaitFor(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Contains(text)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::vector<std::string> ThreadLines() const {
    std::vector<std::string> lines;
    for (const std::string& message : Messages()) {
      if (message.rfind("Launcher thread", 0) == 0 || message.rfind("Finished waiting", 0) == 0) {
        lines.push_back(message);
      }
    }
    return lines;
  }
};

// Runs WaitForLauncherThreads on a thread of its own and gives it a minute. A wait that
// does not end holds the registry for good, so the test process cannot go on.
void WaitWithDeadline() {
  auto waited = std::async(std::launch::async, [] { WaitForLauncherThreads(); });
  if (waited.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "WaitForLauncherThreads did not return within a minute: the threads deadlocked\n");
    std::abort();
  }
}

TEST(LauncherThreads, WaitJoinsEveryThreadInStartOrderAndEmptiesTheRegistry) {
  ThreadLog log;
  std::atomic<int> done{0};
  // Each thread runs until the wait has logged that it waits for it, so both are still
  // running when their lines are written, and a thread joined out of order would leave
  // the wait blocked on the other.
  StartLauncherThread("UpdateThread", [&] {
    EXPECT_TRUE(log.WaitFor("Launcher thread 'UpdateThread' is still running"));
    done.fetch_add(1);
  });
  StartLauncherThread("InstallThread", [&] {
    EXPECT_TRUE(log.WaitFor("Launcher thread 'InstallThread' is still running"));
    done.fetch_add(1);
  });
  WaitWithDeadline();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(log.ThreadLines(),
            (std::vector<std::string>{"Launcher thread 'UpdateThread' is still running, waiting for completion.",
                                      "Launcher thread 'InstallThread' is still running, waiting for completion.",
                                      "Finished waiting for launcher threads."}));

  // The registry is empty: a second wait only says so.
  ThreadLog again;
  WaitWithDeadline();
  EXPECT_EQ(again.ThreadLines(), std::vector<std::string>{"Finished waiting for launcher threads."});
}

// The self-update starts the installer's thread when the disk is full; when the window
// is closed meanwhile, that start comes while the threads are being waited for.
TEST(LauncherThreads, AThreadThatStartsAnotherWhileTheyAreWaitedForHasItJoinedToo) {
  ThreadLog log;
  std::atomic<bool> installed{false};
  StartLauncherThread("UpdateThread", [&] {
    EXPECT_TRUE(log.WaitFor("Launcher thread 'UpdateThread' is still running"));
    StartLauncherThread("InstallThread", [&] { installed.store(true); });
  });
  WaitWithDeadline();
  EXPECT_TRUE(installed.load());
  const std::vector<std::string> lines = log.ThreadLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind("Launcher thread 'InstallThread'", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "Finished waiting for launcher threads.");
}

TEST(LauncherThreads, UninstallProgressReachesTheProgressScreenOnlyWhenThereIsOne) {
  ReportUninstallProgress(50.0, 10, 5);  // no screen set: nothing to show it on

  NativeResourceManager resources("");
  ASSERT_TRUE(Localization::LoadLocale("en_US"));
  LauncherScreens screens;
  ProgressScreen& progress = *screens.progress;
  uint64_t now = 1;
  progress.SetClock([&now] { return now += 10'000'000; });  // never throttled

  struct Case {
    double percent;
    uint64_t total, done;
    const char* header;
  };
  for (const Case& c : {Case{37.5, 8, 3, "progress.uninstalling"}, Case{100.0, 8, 8, "progress.cleaning_up"}}) {
    ReportUninstallProgress(c.percent, c.total, c.done);
    EXPECT_DOUBLE_EQ(progress.GetPercent(), c.percent);
    const ProgressScreen::Texts texts = progress.GetTexts();
    EXPECT_EQ(texts.header, Localization::GetText(c.header)) << c.header;
    EXPECT_EQ(texts.doneText, "") << "entries are no bytes";
    EXPECT_EQ(texts.etaText, "") << "no estimate while uninstalling";
  }
}

}  // namespace
}  // namespace Vell
