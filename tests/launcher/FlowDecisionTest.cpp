// The flow decision: which flow the arguments and the client component choose, what each
// is given, and the launcher result each branch leaves.
#include "launcher/FlowDecision.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/LauncherThreads.h"
#include "launcher/SelfUpdate.h"
#include "patching/progress/PatchErrors.h"
#include "tests/base/ScratchFolder.h"
#include "tests/launcher/LauncherTestSupport.h"
#include "ui/LauncherResult.h"

namespace Vell {
namespace {

using Testing::ErrorCodeOf;

class FlowDecisionTest : public ::testing::Test {
 protected:
  FlowDecisionTest() {
    ResetLauncherResult();
    arguments_.componentPath = folder_ / "Corvane.so";
    arguments_.settings = &settings_;
    flows_.repairPermissions = [this](const LauncherThreadArguments&) -> MaybeType<Failure, void> {
      chosen_.push_back("repair");
      return repairResult_;
    };
    flows_.runInstaller = [this](const LauncherThreadArguments&, const InstallerFlags& flags, bool moveInstall) {
      chosen_.push_back("install");
      flags_ = flags;
      EXPECT_FALSE(moveInstall);
    };
    flows_.runUninstaller = [this](const LauncherThreadArguments&) { chosen_.push_back("uninstall"); };
  }
  ~FlowDecisionTest() override { ResetLauncherResult(); }

  void WithComponent(bool present) {
    if (present) {
      Testing::WriteWholeFile(arguments_.componentPath, "component");
    } else {
      std::filesystem::remove(arguments_.componentPath);
    }
  }

  Testing::ScratchFolder folder_;
  BindingProperty settings_;  // no app name: a self-update check fails at once
  LauncherThreadArguments arguments_;
  LauncherFlows flows_;
  MaybeType<Failure, void> repairResult_ = Ok();
  std::vector<std::string> chosen_;
  InstallerFlags flags_;
};

TEST_F(FlowDecisionTest, TheFirstTestThatAppliesChoosesTheFlow) {
  const struct {
    Arguments primary;
    bool component;
    const char* flow;  // "check": the self-update check
  } cases[] = {
      {{"--repair-permissions", "--uninstall-product=p", "--uninstall-patchline=l"}, false, "repair"},
      {{"--uninstall-product=p", "--uninstall-patchline=l"}, false, "uninstall"},
      {{"--uninstall-product=p", "--uninstall-patchline=l"}, true, "uninstall"},
      {{"--uninstall-product=p"}, false, "install"},
      {{"--uninstall-product=p", "--uninstall-patchline"}, false, "install"},  // no value: no uninstall
      {{}, false, "install"},
      {{}, true, "check"},
  };
  for (const auto& c : cases) {
    chosen_.clear();
    ResetLauncherResult();
    WithComponent(c.component);
    arguments_.primary = c.primary;
    RunLauncherFlow(arguments_, flows_);
    const std::string flow = chosen_.empty() ? "check" : chosen_.front();
    EXPECT_EQ(flow, c.flow) << testing::PrintToString(c.primary) << " component " << c.component;
    EXPECT_LE(chosen_.size(), 1u);
  }
  // The check's failure is the result, marked by the query's error code.
  const LauncherResult checked = GetLauncherResult();
  ASSERT_TRUE(checked.Failed());
  EXPECT_STREQ(checked.GetFailure().GetMessage(),
               "CheckForSelfUpdate failed.: Self update query config failed.: System settings failed to find "
               "[app][app_name]");
  EXPECT_EQ(ErrorCodeOf(checked.GetFailure()), "LauncherErrorCode::SystemSettingsMissing");
}

TEST_F(FlowDecisionTest, TheInstallerIsToldWhetherToUpgradeAndElevate) {
  const struct {
    Arguments primary;
    bool upgrade, elevate, shortcut;
  } cases[] = {
      {{}, false, true, true},
      {{"--disable-elevation"}, false, false, true},
      {{"--upgrade-flow"}, true, false, false},
  };
  WithComponent(false);
  for (const auto& c : cases) {
    arguments_.primary = c.primary;
    RunLauncherFlow(arguments_, flows_);
    EXPECT_EQ(flags_.upgrade, c.upgrade);
    EXPECT_EQ(flags_.elevate, c.elevate);
    EXPECT_EQ(flags_.createShortcut, c.shortcut);
    EXPECT_EQ(flags_.createUninstallKey, c.shortcut);
  }
  // The installer stores its own result.
  EXPECT_FALSE(IsLauncherResultReady());
}

TEST_F(FlowDecisionTest, ARepairExitsOrFailsWithItsErrorCode) {
  arguments_.primary = {"--repair-permissions"};
  RunLauncherFlow(arguments_, flows_);
  EXPECT_EQ(GetLauncherResult().GetValue(), kLauncherResultExit);

  repairResult_ = Failure(5, "Access denied");
  RunLauncherFlow(arguments_, flows_);
  const LauncherResult failed = GetLauncherResult();
  ASSERT_TRUE(failed.Failed());
  EXPECT_STREQ(failed.GetFailure().GetMessage(), "Failed to repair permissions: Access denied");
  EXPECT_EQ(failed.GetFailure().GetCode(), 5);
  EXPECT_EQ(ErrorCodeOf(failed.GetFailure()), "LauncherErrorCode::RepairPermissionsFailed");
  EXPECT_EQ(failed.GetFailure().GetFields().at("error_name_str").text, "repair_permissions_command_failed");
}

TEST_F(FlowDecisionTest, AFlowThisProgramLacksFailsTheRun) {
  const struct {
    Arguments primary;
    bool component;
    const char* message;
  } cases[] = {
      {{"--repair-permissions"}, true, "Failed to repair permissions: Permission repair is not available in this program"},
      {{}, false, "The installer is not available in this program"},
      {{"--uninstall-product=p", "--uninstall-patchline=l"}, true, "The uninstaller is not available in this program"},
  };
  for (const auto& c : cases) {
    ResetLauncherResult();
    WithComponent(c.component);
    arguments_.primary = c.primary;
    RunLauncherFlow(arguments_, LauncherFlows());
    ASSERT_TRUE(GetLauncherResult().Failed()) << c.message;
    EXPECT_STREQ(GetLauncherResult().GetFailure().GetMessage(), c.message);
  }
}

// A self-update that runs out of disk space opens the installer at its move-install
// screen, with every flag clear, from the thread that decided on the update: the update's
// own thread starts no other. The update here fails where it keeps the running
// executable aside, on a disk that has no room for it.
TEST_F(FlowDecisionTest, AnUpdateOutOfDiskSpaceOpensTheMoveInstallScreenFromTheDecidingThread) {
  WithComponent(true);
  arguments_.folders.applicationRoot = folder_ / "app";
  arguments_.folders.dataRoot = folder_ / "data";
  std::filesystem::create_directories(folder_ / "app");
  ExecutableFileOperations full = ExecutableFileOperations::System();
  full.executablePath = [this] { return folder_ / "app/VellClientServices"; };
  full.link = [](const std::string&, const std::string&) { return false; };
  full.copy = [](const std::string&, const std::string&) { return false; };
  full.sleep = [](std::chrono::milliseconds) {};
  full.lastError = [] { return static_cast<uint32_t>(PatchErrors::NoDiskSpace); };
  UseExecutableFileOperations(full);

  SelfUpdateInfo update;
  update.release = "00000000000000a1";
  std::promise<SelfUpdateCheckResult> check;
  check.set_value(std::optional<SelfUpdateInfo>(update));
  arguments_.selfUpdateCheck = check.get_future().share();
  std::optional<std::thread::id> installerThread;
  bool moveInstall = false;
  flows_.runInstaller = [&](const LauncherThreadArguments&, const InstallerFlags& flags, bool atMoveInstall) {
    installerThread = std::this_thread::get_id();
    flags_ = flags;
    moveInstall = atMoveInstall;
  };

  RunLauncherFlow(arguments_, flows_);
  WaitForLauncherThreads();
  UseExecutableFileOperations(ExecutableFileOperations::System());

  ASSERT_TRUE(installerThread.has_value());
  EXPECT_EQ(*installerThread, std::this_thread::get_id());
  EXPECT_TRUE(moveInstall);
  EXPECT_FALSE(flags_.upgrade || flags_.elevate || flags_.createShortcut || flags_.createUninstallKey);
  // The installer stores the result; the update stored none.
  EXPECT_FALSE(IsLauncherResultReady());
}

}  // namespace
}  // namespace Vell
