#include "ui/ProgressScreen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/base/TestEnvironment.h"
#include "tests/ui/LauncherScreensFixture.h"
#include "tests/ui/ReferenceImages.h"
#include "ui/LauncherScreens.h"
#include "ui/Localization.h"
#include "ui/NativeResourceManager.h"
#include "ui/NativeScreenManager.h"

namespace Vell {
namespace {

using Info = ProgressScreen::ProgressInfo;
using PatchProgress::ProgressKind;
using PatchProgress::ProgressState;

class ProgressScreenTest : public ::testing::Test {
 protected:
  ProgressScreenTest() : resources_("") {
    EXPECT_TRUE(Localization::LoadLocale("en_US"));
  }

  // Configures and prepares `screen` for an install; every report comes 200 ms after the
  // one before unless the test moves the clock itself.
  void Prepare(ProgressScreen& screen, std::shared_ptr<CancellationToken> token = nullptr) {
    screen.SetClock([this] { return now_; });
    screen.Configure({ProgressScreen::kInstall, std::move(token), "progress.installing"});
    auto surface = screen.Prepare();
    ASSERT_TRUE(surface.Succeeded()) << surface.GetFailure().GetMessage();
  }
  void Report(ProgressScreen& screen, const Info& info) {
    now_ += 2'000'000;
    screen.SetProgress(info);
  }

  NativeResourceManager resources_;
  uint64_t now_ = 1'000'000'000;
};

TEST_F(ProgressScreenTest, ReportsBecomeTheHeadingTheAmountsAndTheFill) {
  const struct {
    Info info;
    const char* header;
    const char* done;
    const char* total;
    int32_t fill;
  } cases[] = {
      {{50, -1, 512 * 1024, 1048576, "Update"}, "INSTALLING", "512", "/ 1024 KB", 196},
      {{10, -1, 0, 1048577, "Update"}, "INSTALLING", "0.0", "/ 1.0 MB", 39},
      {{10, -1, 1048576, 2147483648, "Update"}, "INSTALLING", "1.0", "/ 2048.0 MB", 39},
      {{10, -1, 1073741824, 2147483649, "Update"}, "INSTALLING", "1.0", "/ 2.0 GB", 39},
      {{99, -1, 300, 300, "Update"}, "Copying Files...", "", "", 388},
      // An update without a total changes no text: the manifest's heading stays.
      {{20, -1, 5, 0, "Update"}, "PREPARING", "", "", 78},
      {{40, -1, 3, 10, "Uninstall"}, "UNINSTALLING", "", "", 156},
      {{100, -1, 10, 10, "Uninstall"}, "TIDYING UP", "", "", 392},
      {{12.5f, -1, 0, 0, "Repair"}, "REPAIRING", "", "", 49},
      {{2.5f, -1, 0, 0, "Manifest"}, "PREPARING", "", "", 9},
      {{0, -1, 0, 0, ""}, "PREPARING", "", "", 0},
  };
  for (const auto& c : cases) {
    ProgressScreen screen;
    Prepare(screen);
    EXPECT_EQ(screen.GetBar().right - screen.GetBar().left, 392);
    EXPECT_EQ(screen.GetTexts().header, "INSTALLING");
    Report(screen, {0, -1, 0, 0, "Manifest"});
    Report(screen, c.info);
    const auto texts = screen.GetTexts();
    EXPECT_EQ(texts.header, c.header) << c.info.phase << " " << c.info.bytesTotal;
    EXPECT_EQ(texts.doneText, c.done) << c.info.bytesTotal;
    EXPECT_EQ(texts.totalText, c.total) << c.info.bytesTotal;
    EXPECT_EQ(screen.GetFillWidth(), c.fill) << c.info.percent;
    EXPECT_DOUBLE_EQ(screen.GetPercent(), c.info.percent);
    EXPECT_TRUE(screen.NeedsRedraw());
  }
}

TEST_F(ProgressScreenTest, ReportsWithin100MillisecondsChangeOnlyThePercentageAndTheEstimate) {
  ProgressScreen screen;
  Prepare(screen);
  Report(screen, {30, 90, 100 * 1024, 1000 * 1024, "Update"});
  const auto first = screen.GetTexts();
  EXPECT_EQ(first.doneText, "100");
  EXPECT_EQ(first.etaText, "01:30");
  EXPECT_EQ(screen.GetFillWidth(), 117);

  now_ += 500'000;  // 50 ms later
  screen.SetProgress({60, 30, 600 * 1024, 1000 * 1024, "Update"});
  EXPECT_DOUBLE_EQ(screen.GetPercent(), 60);
  EXPECT_EQ(screen.GetFillWidth(), 117);
  EXPECT_EQ(screen.GetTexts().doneText, "100");
  EXPECT_EQ(screen.GetTexts().etaText, "00:30");

  // The report that fills the bar shows at once, also within the 100 ms.
  {
    ProgressScreen full;
    Prepare(full);
    Report(full, {30, 90, 100 * 1024, 1000 * 1024, "Update"});
    now_ += 500'000;
    full.SetProgress({100, 0, 1000 * 1024, 1000 * 1024, "Update"});
    EXPECT_TRUE(full.IsBarFull());
    EXPECT_EQ(full.GetTexts().doneText, "");
  }
  // A screen not yet prepared has no bar for a report to fill: its reports are held back
  // as any other.
  {
    ProgressScreen early;
    early.SetClock([this] { return now_; });
    early.Configure({ProgressScreen::kInstall, nullptr, "progress.installing"});
    Report(early, {30, 90, 100 * 1024, 1000 * 1024, "Update"});
    EXPECT_EQ(early.GetTexts().doneText, "100");
    now_ += 500'000;
    early.SetProgress({60, 30, 600 * 1024, 1000 * 1024, "Update"});
    EXPECT_EQ(early.GetTexts().doneText, "100");
    EXPECT_EQ(early.GetFillWidth(), 0);
  }

  // No estimate leaves the last one; in another phase the estimate is not read at all.
  Report(screen, {70, -1, 700 * 1024, 1000 * 1024, "Update"});
  Report(screen, {5, 10, 0, 0, "Repair"});
  EXPECT_EQ(screen.GetTexts().etaText, "00:30");
  EXPECT_EQ(screen.GetTexts().doneText, "");
  EXPECT_EQ(screen.GetFillWidth(), 19);
}

TEST_F(ProgressScreenTest, TheEstimateShowsMinutesAndSecondsThenHoursAndMinutesThenADay) {
  const struct {
    float seconds;
    const char* text;
  } cases[] = {
      {0, "00:00"},        {59.9f, "00:59"},    {61, "01:01"},   {3599, "59:59"},
      {3600, "01:00"},     {86399, "23:59"},    {86400, "More than 1 day"},
      {1e30f, "More than 1 day"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgressScreen::FormatEta(c.seconds), c.text) << c.seconds;
}

TEST_F(ProgressScreenTest, ACompletedOperationRunsTheBarToExactlyItsWidth) {
  ProgressScreen screen;
  Prepare(screen);
  Report(screen, {50, -1, 0, 0, "Update"});
  screen.Update();
  EXPECT_EQ(screen.GetFillWidth(), 196);  // not completing: the bar keeps the report's length
  screen.SetCompleting(true);
  int passes = 0;
  while (!screen.IsBarFull()) {
    screen.Update();
    ++passes;
    EXPECT_TRUE(screen.NeedsRedraw());
  }
  EXPECT_EQ(passes, 33);  // 196 more pixels, 392 / 60 = 6 a pass
  screen.Update();
  EXPECT_EQ(screen.GetFillWidth(), 392);
}

TEST_F(ProgressScreenTest, LeavingClearsTheAmountsAndCancelsQuittingAlsoTellsTheQuitAction) {
  for (const bool quit : {false, true}) {
    auto token = std::make_shared<CancellationToken>();
    ProgressScreen screen;
    Prepare(screen, token);
    EXPECT_EQ(screen.GetAppControlsMode(), NativeScreen::kMinimizeOnly);
    Report(screen, {30, 12, 3000, 9000, "Update"});
    int quitActions = 0;
    screen.SetQuitAction([&quitActions] { ++quitActions; });
    if (quit) {
      screen.Quit();
    } else {
      screen.Finalize();
    }
    EXPECT_TRUE(token->IsCancelled());
    const auto texts = screen.GetTexts();
    EXPECT_EQ(texts.header, "INSTALLING");
    EXPECT_EQ(texts.doneText + texts.totalText + texts.etaText, "");
    EXPECT_EQ(screen.GetFillWidth(), 0);
    EXPECT_EQ(quitActions, quit ? 1 : 0);
  }
  // Updates and uninstalls may be closed.
  ProgressScreen update;
  update.Configure({ProgressScreen::kUninstall, nullptr, "progress.uninstalling"});
  EXPECT_EQ(update.GetAppControlsMode(), NativeScreen::kCloseAndMinimize);
  EXPECT_EQ(update.GetTexts().header, "UNINSTALLING");
  update.Finalize();  // without a token
}

ProgressState State(ProgressKind kind, double percent, uint64_t done = 0, uint64_t total = 0) {
  ProgressState state;
  state.kind = kind;
  state.percent = percent;
  state.downloadedBytes = done;
  state.downloadTotalBytes = total;
  return state;
}

TEST_F(ProgressScreenTest, TheListenerMapsThePhasesOntoOneBar) {
  LauncherScreens screens;
  ProgressScreen& screen = *screens.progress;
  Prepare(screen);
  const struct {
    const char* what;
    std::vector<std::pair<ProgressState, double>> steps;  // a state and the overall percentage it shows
  } runs[] = {
      {"without repair",
       {{State(ProgressKind::FileDownload, 50), 2.5},
        {State(ProgressKind::Update, 0), 5},
        {State(ProgressKind::Update, 50, 5, 10), 52.5},
        {State(ProgressKind::Update, 100, 10, 10), 100}}},
      {"repair first",
       {{State(ProgressKind::FileDownload, 100), 5},
        {State(ProgressKind::Rechunk, 50), 12.5},
        {State(ProgressKind::Update, 0), 20},
        {State(ProgressKind::Rechunk, 100), 20},
        {State(ProgressKind::Update, 50), 60}}},
  };
  for (const auto& run : runs) {
    PatchProgressListener listener(&screen);
    for (const auto& [state, percent] : run.steps) {
      listener.ReportPatchProgressToScreen(state);
      EXPECT_NEAR(screen.GetPercent(), percent, 1e-4) << run.what;
    }
  }
  // Nothing after a stop, nothing for a state of no kind; both are still remembered.
  PatchProgressListener listener(&screen);
  listener.ReportPatchProgressToScreen(State(ProgressKind::None, 70));
  EXPECT_NEAR(screen.GetPercent(), 60, 1e-4);
  listener.Stop();
  listener.ReportPatchProgressToScreen(State(ProgressKind::Update, 90));
  EXPECT_NEAR(screen.GetPercent(), 60, 1e-4);
  EXPECT_DOUBLE_EQ(listener.GetLastState().percent, 90);
}

TEST_F(ProgressScreenTest, TheEstimateFallsAtOnceButRisesOnlyAfterFiveSeconds) {
  LauncherScreens screens;
  Prepare(*screens.progress);
  PatchProgressListener listener(screens.progress.get());
  uint64_t nowMs = 0;
  listener.SetClock([&] { return nowMs * 1'000'000; });
  const struct {
    uint64_t atMs;
    double percent;
    float eta;  // -1: none
  } steps[] = {
      {0, 0, -1},         // the update starts
      {400, 10, -1},      // too soon after the start
      {600, 10, 5.4f},    // 90 / 10 x 0.6 s
      {1000, 20, 5.4f},   // 400 ms after the last change
      {1200, 20, 4.8f},   // falls: 80 / 20 x 1.2 s
      {2000, 20.5f, 4.8f},  // would rise to 7.76 s: not yet
      {6200, 21, 4.8f},   // 5000 ms since the last change is not enough
      {6300, 21, 23.7f},  // 79 / 21 x 6.3 s, 5100 ms after the last change
      {6900, 0.5, 23.7f},  // one percent or less: no estimate from it
  };
  for (const auto& step : steps) {
    nowMs = step.atMs;
    listener.ReportPatchProgressToScreen(State(ProgressKind::Update, step.percent, 1, 2));
    EXPECT_NEAR(listener.GetEta(), step.eta, 0.01) << step.atMs;
  }
  EXPECT_EQ(screens.progress->GetTexts().etaText, "00:23");
  listener.Reset();
  EXPECT_LT(listener.GetEta(), 0);
  EXPECT_FALSE(listener.IsStopped());
}

TEST_F(ProgressScreenTest, ReportsWithoutAScreenAreKeptForOneSetLater) {
  PatchProgressListener listener;
  listener.ReportPatchProgressToScreen(State(ProgressKind::Update, 50, 5, 10));
  EXPECT_DOUBLE_EQ(listener.GetLastState().percent, 50);
  EXPECT_FALSE(IsProgressBarComplete(listener));  // still running
  listener.Stop();
  EXPECT_TRUE(IsProgressBarComplete(listener));
  EXPECT_TRUE(WaitForProgressBar(listener));

  // A screen that comes while the run goes on shows its last report at once, then the
  // later ones; one taken away again is fed no more.
  LauncherScreens screens;
  Prepare(*screens.progress);
  PatchProgressListener late;
  late.ReportPatchProgressToScreen(State(ProgressKind::FileDownload, 100));
  late.ReportPatchProgressToScreen(State(ProgressKind::Update, 50, 5, 10));
  late.SetScreen(screens.progress.get());
  EXPECT_NEAR(screens.progress->GetPercent(), 52.5, 1e-4);
  late.ReportPatchProgressToScreen(State(ProgressKind::Update, 60, 6, 10));
  EXPECT_NEAR(screens.progress->GetPercent(), 62, 1e-4);
  late.SetScreen(nullptr);
  late.ReportPatchProgressToScreen(State(ProgressKind::Update, 70, 7, 10));
  EXPECT_NEAR(screens.progress->GetPercent(), 62, 1e-4);
}

TEST_F(ProgressScreenTest, WaitingForTheBarEndsWhenItIsFullAtAQuitOrAfterItsLimit) {
  Testing::ScopedEnvironmentVariable headless("VELL_UI_HEADLESS", "1");
  LauncherScreens screens;
  ProgressScreen& screen = *screens.progress;
  NativeScreenManager manager({&screen, nullptr});
  ASSERT_TRUE(manager.Run([] {}).Succeeded());
  PatchProgressListener listener(&screen);
  listener.Stop();
  EXPECT_FALSE(IsProgressBarComplete(listener));

  // The bar never fills: the wait gives up after its limit.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitForProgressBar(listener, std::chrono::milliseconds(150)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

  // The UI thread runs the bar to its end while the worker waits.
  screen.SetCompleting(true);
  std::thread worker([&] { EXPECT_TRUE(WaitForProgressBar(listener, std::chrono::seconds(30))); });
  while (!screen.IsBarFull()) manager.PumpOnce();
  worker.join();

  // A quit ends the wait at once.
  screen.SetCompleting(false);
  screen.Finalize();
  manager.Quit("WM_CLOSE");
  EXPECT_FALSE(WaitForProgressBar(listener, std::chrono::seconds(30)));
}

class ProgressScreenRenderTest : public Testing::LauncherScreensFixture {};

TEST_F(ProgressScreenRenderTest, RendersMatchTheirReferences) {
  ProgressScreen& progress = *screens_.progress;
  uint64_t now = 0;
  progress.SetClock([&] { return now += 2'000'000; });
  progress.Configure({ProgressScreen::kInstall, nullptr, "progress.installing"});
  Show(&progress);
  EXPECT_TRUE(Testing::MatchesReference(*window_, "progress_start"));
  progress.SetProgress({40, 95, 129394278, 478884659, "Update"});
  manager_->PumpOnce();
  EXPECT_TRUE(Testing::MatchesReference(*window_, "progress_part_way"));
  progress.SetProgress({100, 0, 478884659, 478884659, "Update"});
  progress.SetCompleting(true);
  for (int pass = 0; pass < 100 && !progress.IsBarFull(); ++pass) manager_->PumpOnce();
  manager_->PumpOnce();
  EXPECT_TRUE(Testing::MatchesReference(*window_, "progress_complete"));
}

}  // namespace
}  // namespace Vell
