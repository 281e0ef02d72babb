// The flow decision: which flow the arguments and the client component choose (the role
// the start-up decides), what each is given, and the launcher result each branch returns.
#include "launcher/FlowDecision.h"

#include "launcher/LauncherContext.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/LauncherThreads.h"
#include "base/platform/ErrorText.h"
#include "launcher/SelfUpdate.h"
#include "patching/progress/PatchErrors.h"
#include "tests/base/ScratchFolder.h"
#include "tests/launcher/LauncherTestSupport.h"
#include "launcher/LauncherResult.h"

namespace Vell {
namespace {

using Testing::ErrorCodeOf;

class FlowDecisionTest : public ::testing::Test {
 protected:
  FlowDecisionTest() {
    arguments_.componentPath = folder_ / "Corvane.so";
    arguments_.settings = &settings_;
    flows_.repairPermissions = [this](const LauncherContext&, const FlowServices&) -> MaybeType<Failure, void> {
      chosen_.push_back("repair");
      return repairResult_;
    };
    flows_.runInstaller = [this](const LauncherContext&, const FlowServices&, const InstallerFlags& flags,
                                 const std::optional<FullDisk>& fullDisk) -> FlowOutcome {
      chosen_.push_back("install");
      flags_ = flags;
      EXPECT_FALSE(fullDisk.has_value());
      return std::nullopt;
    };
    flows_.runUninstaller = [this](const LauncherContext&) -> FlowOutcome {
      chosen_.push_back("uninstall");
      return std::nullopt;
    };
  }

  // The decision for `primary`, with the role the start-up decides for it: the one look
  // at the component.
  FlowOutcome Decide(const Arguments& primary, const LauncherFlows& flows) {
    arguments_.primary = primary;
    const StartUpOptions options = ParseStartUpOptions(primary);
    arguments_.installer = ShouldInstall(arguments_.componentPath, options);
    arguments_.role = DecideLauncherRole(options, arguments_.installer);
    return RunLauncherFlow(arguments_, FlowServices(), flows);
  }
  FlowOutcome Decide(const Arguments& primary) { return Decide(primary, flows_); }

  void WithComponent(bool present) {
    if (present) {
      Testing::WriteWholeFile(arguments_.componentPath, "component");
    } else {
      std::filesystem::remove(arguments_.componentPath);
    }
  }

  Testing::ScratchFolder folder_;
  BindingProperty settings_;  // no app name: a self-update check fails at once
  LauncherContext arguments_;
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
  FlowOutcome last;
  for (const auto& c : cases) {
    chosen_.clear();
    WithComponent(c.component);
    last = Decide(c.primary);
    const std::string flow = chosen_.empty() ? "check" : chosen_.front();
    EXPECT_EQ(flow, c.flow) << testing::PrintToString(c.primary) << " component " << c.component;
    EXPECT_LE(chosen_.size(), 1u);
  }
  // The check's failure is the result, marked by the query's error code.
  ASSERT_TRUE(last.has_value());
  const LauncherResult checked = *last;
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
    // The decision hands on what the installer returns: here, nothing yet.
    EXPECT_FALSE(Decide(c.primary).has_value());
    EXPECT_EQ(flags_.upgrade, c.upgrade);
    EXPECT_EQ(flags_.elevate, c.elevate);
    EXPECT_EQ(flags_.createShortcut, c.shortcut);
    EXPECT_EQ(flags_.createUninstallKey, c.shortcut);
  }
}

TEST_F(FlowDecisionTest, ARepairExitsOrFailsWithItsErrorCode) {
  const FlowOutcome repaired = Decide({"--repair-permissions"});
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(repaired->GetValue(), kLauncherResultExit);

  repairResult_ = Failure(5, "Access denied");
  const FlowOutcome outcome = Decide({"--repair-permissions"});
  ASSERT_TRUE(outcome.has_value());
  const LauncherResult failed = *outcome;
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
    WithComponent(c.component);
    const FlowOutcome outcome = Decide(c.primary, LauncherFlows());
    ASSERT_TRUE(outcome.has_value() && outcome->Failed()) << c.message;
    EXPECT_STREQ(outcome->GetFailure().GetMessage(), c.message);
  }
}

// A self-update that runs out of disk space opens the installer at its move-install
// screen, with every flag clear and the folder and failure the update met, from the
// thread that decided on the update: the update's own thread starts no other. The update here fails where it keeps the running
// executable aside, on a disk that has no room for it.
TEST_F(FlowDecisionTest, AnUpdateOutOfDiskSpaceOpensTheMoveInstallScreenFromTheDecidingThread) {
  WithComponent(true);
  arguments_.folders.applicationRoot = folder_ / "app";
  arguments_.folders.dataRoot = folder_ / "data";
  std::filesystem::create_directories(folder_ / "app");
  // The launcher runs from the installation's folder: without a patch database, that is
  // what proves the folder the installation's.
  Testing::WriteWholeFile(folder_ / "app/VellClientServices", "launcher");
  Platform::FileIdentity running;
  ASSERT_EQ(Platform::GetResolvedIdentity(folder_ / "app/VellClientServices", running), 0u);
  UseRunningProgram(RunningProgram{folder_ / "app/VellClientServices", running});
  ExecutableFileOperations full = ExecutableFileOperations::System();
  full.executablePath = [this] { return folder_ / "app/VellClientServices"; };
  full.link = [](int, const std::string&, int, const std::string&) { return Win32Error::NotSupported; };
  full.copy = [](int, const std::string&, int, const std::string&) { return Win32Error::DiskFull; };
  full.sleep = [](std::chrono::milliseconds) {};
  UseExecutableFileOperations(full);

  SelfUpdateInfo update;
  update.release = "00000000000000a1";
  std::promise<SelfUpdateCheckResult> check;
  check.set_value(std::optional<SelfUpdateInfo>(update));
  std::optional<std::thread::id> installerThread;
  std::optional<FullDisk> fullDisk;
  flows_.runInstaller = [&](const LauncherContext&, const FlowServices&, const InstallerFlags& flags,
                            const std::optional<FullDisk>& full) -> FlowOutcome {
    installerThread = std::this_thread::get_id();
    flags_ = flags;
    fullDisk = full;
    return LauncherResult(Failure("installer ran"));
  };

  ResetLauncherResult();
  arguments_.primary = {};
  arguments_.installer = ShouldInstall(arguments_.componentPath, StartUpOptions());
  arguments_.role = DecideLauncherRole(StartUpOptions(), arguments_.installer);
  const FlowOutcome outcome = RunLauncherFlow(arguments_, FlowServices(), flows_, check.get_future().share());
  WaitForLauncherThreads();
  UseExecutableFileOperations(ExecutableFileOperations::System());
  UseRunningProgram(std::nullopt);

  ASSERT_TRUE(installerThread.has_value());
  EXPECT_EQ(*installerThread, std::this_thread::get_id());
  ASSERT_TRUE(fullDisk.has_value());
  EXPECT_EQ(fullDisk->folder, arguments_.folders.applicationRoot);
  // And what the update met there, for the move-install screen to tell.
  EXPECT_EQ(fullDisk->met.GetCode(), PatchErrors::NoDiskSpace);
  const std::string met = fullDisk->met.GetMessage();
  EXPECT_TRUE(met.starts_with("Failed moving current launcher,")) << met;
  EXPECT_TRUE(met.ends_with(": No space left on device")) << met;
  EXPECT_FALSE(flags_.upgrade || flags_.elevate || flags_.createShortcut || flags_.createUninstallKey);
  // The decision hands on what the installer returned; the update's thread recorded none.
  ASSERT_TRUE(outcome.has_value() && outcome->Failed());
  EXPECT_STREQ(outcome->GetFailure().GetMessage(), "installer ran");
  EXPECT_FALSE(IsLauncherResultReady());
}

}  // namespace
}  // namespace Vell
