// The launcher run's decisions, with the hand-over, the agent and the window replaced
// by recorders.
#include "launcher/LauncherRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/platform/FileLockByPath.h"
#include "launcher/InstallMetadata.h"
#include "launcher/SelfUpdateCheck.h"
#include "telemetry/Telemetry.h"
#include "tests/base/ScratchFolder.h"
#include "tests/launcher/LauncherTestSupport.h"

namespace Vell {
namespace {

namespace fs = std::filesystem;

// Runs RunLauncher against recorders: each seam appends its name to steps_, so a test can check
// both the answer and which stages ran, in what order.
class LauncherRunTest : public ::testing::Test {
 protected:
  // Of the configured folders only applicationRoot is created. configRoot stays missing on
  // purpose, since tests take its absence after a run as proof that the lock file was not probed.
  LauncherRunTest() {
    inputs_.folders.applicationRoot = folder_ / "app";
    inputs_.folders.userDataRoot = folder_ / "user";
    inputs_.folders.configRoot = folder_ / "user/Config";
    inputs_.componentPath = folder_ / "app/Corvane.so";
    inputs_.settings = &settings_;
    inputs_.telemetry = &telemetry_;
    fs::create_directories(inputs_.folders.applicationRoot);
    seams_.launchComponent = [this](const LauncherContext&) -> MaybeType<Failure, int32_t> {
      steps_.push_back("launch");
      return componentResult_;
    };
    seams_.runAgent = [this](const LauncherContext&) -> MaybeType<Failure, int32_t> {
      steps_.push_back("agent");
      return 7;
    };
    // The seam reads window_ when it is called, so a test can set the outcome after construction
    // and change it between runs.
    seams_.runWindow = [this](const LauncherContext&, const LauncherSeams&) {
      steps_.push_back("window");
      return window_;
    };
  }

  // The start-up decides the role from the arguments (the component is not looked for here).
  MaybeType<Failure, int32_t> Run() {
    // The role is worked out anew on each call, so a test may change the arguments in
    // inputs_.primary before it calls Run.
    inputs_.role = DecideLauncherRole(ParseStartUpOptions(inputs_.primary), false);
    return RunLauncher(inputs_, seams_);
  }

  Testing::ScratchFolder folder_;
  BindingProperty settings_;
  Telemetry telemetry_{"vellclient.launcher", "1.7.0.1", "machine", "", nullptr, Failure("no local settings")};
  // Holds raw pointers to settings_ and telemetry_, which are declared before it and so are
  // destroyed after it.
  LauncherContext inputs_;
  LauncherSeams seams_;
  WindowOutcome window_;
  // Differs from the agent's 7 and from the window results used below, so a 42 can only have come
  // from the component.
  int32_t componentResult_ = 42;
  std::vector<std::string> steps_;
};

TEST_F(LauncherRunTest, SelfUpdateSwitchesLaunchAtOnceEvenAsAgent) {
  // Each row is a path into the settings. A single name is a top-level switch that is set to
  // false; a pair is a nested one that is set to true, as in
  // settings_["app"]["disable_self_update"] = true.
  const char* switches[][2] = {{"enable_patching", nullptr}, {"enable_self_update", nullptr}, {"app", "disable_self_update"}};
  inputs_.primary = {"--agent"};
  for (const auto& path : switches) {
    // Clears the switch of the round before, so that each one has to cause the direct launch by
    // itself.
    settings_.Reset();
    if (path[1] == nullptr) {
      settings_[path[0]] = false;
    } else {
      settings_[path[0]][path[1]] = true;
    }
    steps_.clear();
    auto result = Run();
    ASSERT_TRUE(result.Succeeded());
    EXPECT_EQ(result.GetValue(), 42);
    EXPECT_EQ(steps_, std::vector<std::string>{"launch"}) << path[0];
  }
  // No lock probe either.
  EXPECT_FALSE(fs::exists(inputs_.folders.configRoot));
}

TEST_F(LauncherRunTest, TheAgentRunsWithoutLockProbeOrWindow) {
  inputs_.primary = {"--agent", "--upgrade-flow"};
  telemetry_.SetIsUpgrade(true);
  auto result = Run();
  ASSERT_TRUE(result.Succeeded());
  // The agent seam returned 7, yet the run answers 0: the agent's own value is not passed on as
  // the result.
  EXPECT_EQ(result.GetValue(), 0);
  EXPECT_EQ(steps_, std::vector<std::string>{"agent"});
  EXPECT_FALSE(fs::exists(inputs_.folders.configRoot));
  EXPECT_EQ(telemetry_.GetAppName(), "Vell Client Launcher (Agent Upgrade)");

  // Without an agent seam the run fails with a message instead of falling back to the window or
  // the component.
  seams_.runAgent = nullptr;
  auto missing = Run();
  ASSERT_TRUE(missing.Failed());
  EXPECT_STREQ(missing.GetFailure().GetMessage(), "Agent mode is not available in this program");
}

TEST_F(LauncherRunTest, AHeldConfigurationLockLaunchesWithoutTheWindow) {
  fs::create_directories(inputs_.folders.configRoot);
  // The lock has to stay held until Run returns. Both takers are in this process, so the test
  // relies on the lock also shutting out a second taker within one process.
  auto held = FileLockAtPath::TryLockExclusive((inputs_.folders.configRoot + "/lockfile").c_str());
  ASSERT_NE(held, nullptr);
  auto result = Run();
  ASSERT_TRUE(result.Succeeded());
  EXPECT_EQ(result.GetValue(), 42);
  EXPECT_EQ(steps_, std::vector<std::string>{"launch"});
}

TEST_F(LauncherRunTest, TheWindowsResultDecides) {
  // `run` tells whether the window itself worked, `launcherResult` what it ended with. Only a
  // working window with result 0 goes on to the component and gives 42. In the last row the failed
  // window outweighs its result 0: the code 3 is kept and the message gets a prefix.
  struct Case {
    MaybeType<Failure, void> run;
    MaybeType<Failure, int32_t> launcherResult;
    std::vector<std::string> steps;
    MaybeType<Failure, int32_t> expected;
  };
  const Case cases[] = {
      {Ok(), 0, {"window", "launch"}, 42},
      {Ok(), 1, {"window"}, 0},
      {Ok(), kLauncherResultRestart, {"window"}, 101},
      {Ok(), 2, {"window"}, 0},  // one value means a restart, the one the run answers
      {Ok(), 5, {"window"}, 0},
      {Ok(), Failure(28, "Flow failed"), {"window"}, Failure(28, "Flow failed")},
      {Failure(3, "No window"), 0, {"window"}, Failure(3, "NativeScreenManager failed to run: No window")},
  };
  for (const Case& c : cases) {
    window_ = WindowOutcome{c.run, c.launcherResult};
    steps_.clear();
    auto result = Run();
    EXPECT_EQ(steps_, c.steps);
    // Stops the test on a mismatch, because the branches below read the failure or the value, and
    // each exists in just one of the two states.
    ASSERT_EQ(result.Failed(), c.expected.Failed());
    if (result.Failed()) {
      EXPECT_STREQ(result.GetFailure().GetMessage(), c.expected.GetFailure().GetMessage());
      EXPECT_EQ(result.GetFailure().GetCode(), c.expected.GetFailure().GetCode());
    } else {
      EXPECT_EQ(result.GetValue(), c.expected.GetValue());
    }
  }
  // Without a window the run goes straight to the hand-over.
  seams_.runWindow = nullptr;
  steps_.clear();
  // window_ still holds the failure of the last case, so getting 42 also shows that the outcome is
  // not looked at when there is no window seam.
  EXPECT_EQ(Run().GetValue(), 42);
  EXPECT_EQ(steps_, std::vector<std::string>{"launch"});
}

// Each case sets up one reason to keep the old executable, runs the launcher to the hand-over and
// expects the file to be there still.
TEST_F(LauncherRunTest, TheOldExecutableIsKeptUntilTheUpdateIsSealed) {
  Paths::Folders& folders = inputs_.folders;
  folders.dataRoot = folder_ / "data";
  const std::string old = folders.applicationRoot + "/VellClientServices.old";
  const std::string executable = folders.applicationRoot + "/VellClientServices";
  const InstallMetadataPaths metadata = GetInstallMetadataPaths(folders.dataRoot, folders.applicationRoot);
  fs::create_directories(metadata.folder);
  const struct {
    const char* name;
    bool executable, sealed, updating;
    bool deleted;
  } cases[] = {
      // Without the executable the old one is all the installation has left.
      {"no executable", false, true, false, false},
      // An update that has not finished: the old one is the last whole release.
      {"no seal", true, false, false, false},
      {"another launcher updating", true, true, true, false},
      // A seal counts only beside the release the patch database holds as installed,
      // which this installation has none of (SelfUpdateTest has one that has).
      {"a seal the installation does not hold", true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folders are shared by all cases, so each round writes or removes all three files and
    // inherits nothing from the one before.
    Testing::WriteWholeFile(old, "old launcher");
    fs::remove(executable);
    if (c.executable) Testing::WriteWholeFile(executable, "launcher");
    fs::remove(metadata.base + ".ok");
    if (c.sealed) Testing::WriteWholeFile(metadata.base + ".ok", "https://host/releases/0123456789ABCDEF.manifest\r\n");
    // Held by the test while Run executes and released at the end of the round, so the next case
    // starts without another updater.
    std::shared_ptr<SelfUpdateLock> held =
        c.updating ? SelfUpdateLock::TryAcquire(*Testing::ReachMetadata(folders)) : nullptr;
    // If the lock could not be taken, the file might still be kept for another reason and the case
    // would pass without testing the lock.
    ASSERT_EQ(held != nullptr, c.updating);
    ASSERT_TRUE(Run().Succeeded());
    EXPECT_EQ(fs::exists(old), !c.deleted);
  }
}

}  // namespace
}  // namespace Vell
