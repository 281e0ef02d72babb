// The uninstaller flow in process, with the launcher's screens in a headless window: its
// thread, what the progress and finished screens show, and the error the UI loop is left
// with when the uninstall fails.
#include "launcher/UninstallerFlow.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "products/LauncherErrors.h"
#include "base/platform/FileLockByPath.h"
#include "launcher/LauncherResult.h"
#include "launcher/LauncherThreads.h"
#include "telemetry/Telemetry.h"
#include "tests/base/ScratchFolder.h"
#include "tests/launcher/UninstallFixture.h"
#include "tests/ui/LauncherScreensFixture.h"
#include "tests/ui/ReferenceImages.h"
#include "ui/Localization.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;

class UninstallerFlowTest : public Testing::LauncherScreensFixture {
 protected:
  UninstallerFlowTest() : places_(scratch_.Path()) {
    ResetLauncherResult();
    arguments_.folders = places_.Folders();
    arguments_.primary = {"--uninstall-product=gallant_reach", "--uninstall-patchline=live"};
    fs::create_directories(scratch_ / "Games/Gallant Reach/data");
    Testing::WriteWholeFile(scratch_ / "Games/Gallant Reach/data/level.dat", "level");
    Testing::ProductRecord record;
    record.folder = scratch_ / "Games/Gallant Reach";
    record.root = scratch_ / "Games";
    Testing::RecordProduct(arguments_.folders, record);
    // Every report reaches the progress screen: its clock moves past the throttle each time.
    screens_.progress->SetClock([this] { return clock_ += 2000000; });
    Show(screens_.splash.get());
  }
  ~UninstallerFlowTest() override { ResetLauncherResult(); }

  // Runs the flow to the end of its thread and shows what it asked for.
  void RunFlow() {
    EXPECT_FALSE(RunUninstallerFlow(arguments_).has_value());  // its thread decides
    WaitForLauncherThreads();
    manager_->PumpOnce();
  }

  // The failure the thread decided, as its runner recorded it, with its error-code text.
  std::pair<std::string, std::string> StoredFailure() const {
    LauncherResult result = GetLauncherResult();
    EXPECT_TRUE(IsLauncherResultReady());
    if (!result.Failed()) return {};
    const auto& fields = result.GetFailure().GetFields();
    auto code = fields.find(kLauncherErrorCodeField);
    return {result.GetFailure().GetMessage(), code == fields.end() ? "" : code->second.text};
  }

  Testing::ScratchFolder scratch_;
  Testing::UninstallPlaces places_;
  LauncherContext arguments_;
  uint64_t clock_ = 0;
};

TEST_F(UninstallerFlowTest, ASuccessfulUninstallEndsOnTheFinishedScreenAndStoresNoResult) {
  Telemetry telemetry("test", "1", "machine", "", nullptr, BindingProperty());
  arguments_.telemetry = &telemetry;

  RunFlow();

  EXPECT_FALSE(fs::exists(scratch_ / "Games/Gallant Reach"));
  EXPECT_EQ(telemetry.GetAppName(), "Vell Client Launcher (Uninstaller gallant_reach.live)");
  // The progress screen ran in its uninstall mode to the end of the removal.
  EXPECT_EQ(screens_.progress->GetMode(), ProgressScreen::kUninstall);
  EXPECT_DOUBLE_EQ(screens_.progress->GetPercent(), 100.0);
  EXPECT_EQ(screens_.progress->GetTexts().header, "TIDYING UP");
  // The finished screen shows the uninstall's title and text; the result is left to it.
  EXPECT_EQ(manager_->GetCurrentScreen(), screens_.finished.get());
  EXPECT_TRUE(Testing::MatchesReference(*window_, "finished"));
  EXPECT_FALSE(IsLauncherResultReady());
  Click(screens_.finished->GetFinishButton());
  EXPECT_EQ(manager_->GetQuitReason().value_or(""), "FinishedScreen");
}

TEST_F(UninstallerFlowTest, FailuresAreStoredWithTheErrorScreenOfTheirCode) {
  const std::string metadata = arguments_.folders.dataRoot + "/gallant_reach.live/gallant_reach.live";
  std::unique_ptr<FileLock> held;
  struct Case {
    const char* name;
    Arguments primary;
    std::function<void()> prepare;
    std::string message, code, header;
  };
  const std::vector<Case> cases = {
      {"running", arguments_.primary, [&] { held = FileLockAtPath::LockExclusive((metadata + ".lockfile").c_str()); },
       "Failed to uninstall: Cannot uninstall because the product is still running", kUninstallProductIsRunning,
       "PRODUCT IS RUNNING"},
      {"unknown product", {"--uninstall-product=unknown", "--uninstall-patchline=live"}, nullptr,
       "Failed to uninstall: Error uninstalling: could not find product install root or product install path",
       kUninstallCouldNotFindProduct, "COULD NOT FIND PRODUCT"},
      {"only the product", {"--uninstall-product=gallant_reach"}, nullptr,
       "Uninstall attempted but uninstall args are missing.", kUninstallCouldNotUninstall, "COULD NOT UNINSTALL"},
      {"a product folder outside its root", arguments_.primary,
       [&] {
         // The settings file is shared: a member of the group points it elsewhere.
         BindingProperty settings;
         settings["product_install_root"] = scratch_ / "Games";
         settings["product_install_full_path"] = scratch_ / "outside";
         ASSERT_TRUE(Yaml::SaveFile(metadata + ".product_settings.yaml", settings, nullptr, "\r\n", false).Succeeded());
       },
       "Failed to uninstall: Error uninstalling: Refusing folder", kUninstallCouldNotUninstall,
       "COULD NOT UNINSTALL"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ResetLauncherResult();
    if (test.prepare) test.prepare();
    arguments_.primary = test.primary;

    RunFlow();
    held.reset();

    const auto [message, code] = StoredFailure();
    EXPECT_EQ(message.rfind(test.message, 0), 0u) << message;
    EXPECT_EQ(code, test.code);
    EXPECT_TRUE(fs::exists(scratch_ / "Games/Gallant Reach/data/level.dat"));
    EXPECT_EQ(manager_->GetCurrentScreen(), screens_.progress.get());
    // What the UI loop then shows.
    screens_.error->BuildErrorScreenContent(GetLauncherResult().GetFailure(), false, "");
    EXPECT_EQ(Localization::GetText(screens_.error->GetHeaderKey()), test.header);
  }
}

}  // namespace
}  // namespace Vell
