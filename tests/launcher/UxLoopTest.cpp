// The launcher's window and UI loop in this process, with a headless window: the loop
// ends on a result the flows store and the run acts on it; a failure shows the error
// screen that its launcher error code picks, and the user leaves it by closing the
// window or by the retry button.
#include "launcher/LauncherWindow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/FailureCodes.h"
#include "base/platform/FileLockByPath.h"
#include "launcher/ClientConfig.h"
#include "launcher/LauncherFolders.h"
#include "patching/progress/PatchErrors.h"
#include "tests/base/ScratchFolder.h"
#include "tests/base/TestEnvironment.h"
#include "tests/launcher/LauncherTestSupport.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/ui/ReferenceImages.h"
#include "ui/InstallOptions.h"
#include "ui/InstallScreens.h"
#include "ui/LauncherScreens.h"
#include "ui/MoveInstallScreen.h"
#include "ui/UninstallScreens.h"
#include "ui/Localization.h"
#include "ui/NativeResourceManager.h"
#include "ui/NativeScreenManager.h"
#include "ui/platform/HeadlessWindow.h"

namespace Vell {
namespace {

using Testing::ScriptedHttpServer;

WindowSystem::HeadlessWindow* Window() {
  return static_cast<WindowSystem::HeadlessWindow*>(NativeScreenManager::Get()->GetWindow());
}

// Waits until the UI loop has taken a failure stored by the flow (it then stores 1).
void WaitUntilShown() {
  while (GetLauncherResult().Failed()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

class UxLoopTest : public ::testing::Test {
 protected:
  UxLoopTest() : headless_("VELL_UI_HEADLESS", "1"), resources_("") {
    ResetLauncherResult();
    settings_ = Testing::SettingsFromYaml(
        "locale_data: {default_locale: en_US, available_locales: [en_US, de_DE]}\n"
        "player_support_url: {en_US: 'https://help.example/ticket'}\n");
    inputs_.settings = &settings_;
    seams_.runWindow = RunLauncherWindow;
    seams_.launchComponent = [this](const LauncherContext&) -> MaybeType<Failure, int32_t> {
      ++launched_;
      return 42;
    };
  }
  ~UxLoopTest() override {
    manager_.reset();
    screens_.reset();
    ResetLauncherResult();
  }

  // The loop in a window of the test's own, as RunLauncherWindow makes it; the screens
  // and the window stay for the checks.
  void RunLoop() {
    EXPECT_TRUE(Localization::LoadLocale("en_US"));
    screens_ = std::make_unique<LauncherScreens>();
    ConnectScreenActions(*screens_);
    manager_ = std::make_unique<NativeScreenManager>(NativeScreenManager::Options{screens_->splash.get(), nullptr});
    ASSERT_TRUE(manager_->Run([this] { UxLoop(inputs_, seams_); }).Succeeded());
  }
  // A flow that records `failure` early, as a named thread of the flow would, and closes
  // the window once it is shown.
  void FailWith(const Failure& failure) {
    seams_.launcherFlow = [failure](const LauncherContext&, const FlowServices&) -> FlowOutcome {
      SetLauncherResult(failure);
      WaitUntilShown();
      Window()->InjectClose();
      return std::nullopt;
    };
  }

  Testing::ScopedEnvironmentVariable headless_;
  // The tests drive their headless windows themselves, unless they let go of it.
  std::optional<WindowSystem::HeadlessDriver> driver_{std::in_place};
  NativeResourceManager resources_;
  BindingProperty settings_;
  LauncherContext inputs_;
  LauncherSeams seams_;
  int launched_ = 0;
  std::unique_ptr<LauncherScreens> screens_;
  std::unique_ptr<NativeScreenManager> manager_;
};

TEST_F(UxLoopTest, TheFlowsResultEndsTheLoopAndTheRunActsOnIt) {
  const struct {
    int32_t result;
    int32_t runValue;
    int launches;
  } cases[] = {{kLauncherResultLaunch, 42, 1}, {kLauncherResultExit, 0, 0}, {kLauncherResultRestart, 101, 0}};
  for (const auto& c : cases) {
    ResetLauncherResult();
    launched_ = 0;
    int controllers = 0;
    seams_.makeAgentController = [&controllers](const LauncherContext&) {
      ++controllers;
      return std::shared_ptr<AgentController>();
    };
    std::string title;
    seams_.launcherFlow = [&c, &title](const LauncherContext&, const FlowServices& services) -> FlowOutcome {
      EXPECT_EQ(services.agentController, nullptr);
      title = Window()->Title();
      return LauncherResult(c.result);
    };
    auto run = RunLauncher(inputs_, seams_);
    ASSERT_TRUE(run.Succeeded()) << run.GetFailure().GetMessage();
    EXPECT_EQ(run.GetValue(), c.runValue);
    EXPECT_EQ(launched_, c.launches);
    EXPECT_EQ(controllers, 1);
    EXPECT_EQ(title, "Vell Client");
  }
}

TEST_F(UxLoopTest, AWindowClosedBeforeAnyResultWaitsForTheFlowAndExits) {
  bool flowEnded = false;
  seams_.launcherFlow = [&flowEnded](const LauncherContext&, const FlowServices&) -> FlowOutcome {
    Window()->InjectClose();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flowEnded = true;
    return std::nullopt;
  };
  auto run = RunLauncher(inputs_, seams_);
  EXPECT_TRUE(flowEnded);
  EXPECT_EQ(run.GetValue(), 0);
  EXPECT_EQ(launched_, 0);
  EXPECT_FALSE(IsLauncherResultReady());
}

TEST_F(UxLoopTest, TheLauncherErrorCodesShowTheirScreens) {
  // Each failure as the configuration query makes it, and an update's as the patch run
  // marks it.
  ScriptedHttpServer silent([](const ScriptedHttpServer::Request&) {
    ScriptedHttpServer::Reply reply;
    reply.after = ScriptedHttpServer::Reply::After::kStall;
    return reply;
  });
  auto answering = [](int status, const std::string& body) {
    return std::make_unique<ScriptedHttpServer>([status, body](const ScriptedHttpServer::Request&) {
      ScriptedHttpServer::Reply reply;
      reply.bytes = ScriptedHttpServer::Response(status, {}, body);
      return reply;
    });
  };
  auto failing = answering(500, "");
  auto missing = answering(200, "{\"anvelo.self_update.http_cookie\": \"c\", \"anvelo.self_update.manifest_url\": \"u\"}");
  auto notJson = answering(200, "<html>sign in to this network</html>");
  std::string closed;
  {
    auto gone = answering(200, "");
    closed = gone->Url("/");
  }
  HttpClient client(BuildLauncherHttpOptions("1"));
  SelfUpdateConfig noRelease;
  noRelease.manifestUrl = "host/0123456789ABCDEF.manifest";
  Failure locked(12, "Error opening target file");
  SetErrorCodeText(PatchErrorsToString(locked.GetCode()), locked).AddContext("Update failed");
  const Failure failures[] = {
      QueryClientConfig(BuildLauncherHttpOptions("1"), BindingProperty(), {}, std::nullopt).GetFailure(),
      FetchUrl(silent.Url("/"), client, 1, std::chrono::milliseconds(1)).GetFailure(),
      FetchUrl(closed, client, 1).GetFailure(),
      FetchUrl(failing->Url("/"), client, 1).GetFailure(),
      QueryClientConfig(BuildLauncherHttpOptions("1"), Testing::QuerySettings(missing->Url("")), {}, std::nullopt)
          .GetFailure(),
      // No configuration-service URL at all, and an answer that is no JSON: nothing to
      // repair on this machine.
      QueryClientConfig(BuildLauncherHttpOptions("1"), Testing::QuerySettings(""), {}, std::nullopt).GetFailure(),
      QueryClientConfig(BuildLauncherHttpOptions("1"), Testing::QuerySettings(notJson->Url("")), {}, std::nullopt)
          .GetFailure(),
      ValidateUrl(noRelease).GetFailure(),
      locked,
  };
  const struct {
    const char* code;
    const char* headerKey;
    const char* heading;
    bool retry;
    const char* reference;
  } expected[] = {
      {"LauncherErrorCode::SystemSettingsMissing", "selfUpdateError.repair.header", "REPAIR NEEDED", true, "error_repair"},
      {"LauncherErrorCode::ClientConfigRequestTimeout", "selfUpdateError.noInternet.header", "NO INTERNET FOUND", true,
       "error_retry_or_exit"},
      {"LauncherErrorCode::ClientConfigNoInternet", "selfUpdateError.noInternet.header", "NO INTERNET FOUND", true,
       "error_retry_or_exit"},
      {"LauncherErrorCode::ClientConfigRequestFailed", "selfUpdateError.updateServerDown.header", "UPDATE SERVER DOWN",
       true, "error_update_server_down"},
      {"LauncherErrorCode::ClientConfigMissing", "selfUpdateError.couldNotUpdate.header", "COULDN'T UPDATE", false,
       "error_exit"},
      {"LauncherErrorCode::ClientConfigMissing", "selfUpdateError.couldNotUpdate.header", "COULDN'T UPDATE", false,
       "error_exit"},
      {"LauncherErrorCode::ClientConfigMissing", "selfUpdateError.couldNotUpdate.header", "COULDN'T UPDATE", false,
       "error_exit"},
      {"LauncherErrorCode::ClientConfigInvalid", "selfUpdateError.repair.header", "REPAIR NEEDED", true, "error_repair"},
      {"PatchErrors::FileLocked", "selfUpdateError.unableToAccess.header", "PROCESS ALREADY RUNNING", true,
       "error_unable_to_access"},
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    const auto& e = expected[i];
    ResetLauncherResult();
    ASSERT_EQ(Testing::ErrorCodeOf(failures[i]), e.code) << failures[i].GetMessage();
    FailWith(failures[i]);
    RunLoop();
    const ErrorScreen& error = *screens_->error;
    EXPECT_EQ(manager_->GetCurrentScreen(), &error) << e.code;
    EXPECT_EQ(error.GetHeaderKey(), e.headerKey);
    EXPECT_EQ(Localization::GetText(error.GetHeaderKey()), e.heading);
    EXPECT_EQ(error.HasSecondaryButton(), e.retry);
    EXPECT_EQ(error.GetLinkUrl(), "https://help.example/ticket");
    EXPECT_FALSE(error.IsInstallerStyle());
    EXPECT_TRUE(Testing::MatchesReference(*Window(), e.reference)) << e.code;
    // The user saw the failure: the run exits.
    EXPECT_EQ(GetLauncherResult().GetValue(), kLauncherResultExit);
    manager_.reset();
    screens_.reset();
  }
}

TEST_F(UxLoopTest, TheRetryButtonRestartsTheLauncher) {
  Failure failure(7, "Request of URL failed");
  SetLauncherErrorCode(LauncherErrorCode::ClientConfigNoInternet, failure);
  seams_.launcherFlow = [failure](const LauncherContext&, const FlowServices&) -> FlowOutcome {
    SetLauncherResult(failure);
    WaitUntilShown();
    // The retry button (the primary one, left of the exit button): once the screen is
    // up, a press and a release on it.
    WindowSystem::HeadlessWindow* window = Window();
    for (int kind : {WindowSystem::kMouseMove, WindowSystem::kMouseDown, WindowSystem::kMouseUp}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      window->InjectMouse(kind, 110, 432);
    }
    return std::nullopt;
  };
  auto run = RunLauncher(inputs_, seams_);
  EXPECT_EQ(run.GetValue(), kLauncherResultRestart);
  EXPECT_EQ(launched_, 0);
}

// A launcher whose probe of the configuration lock finds another launcher's probe mutex
// held (a launcher stuck in its probe) makes its window while it waits, and the flows
// wait for the probe first, showing the wait as they show the wait for another
// launcher's update: on the window, and on the standard error when nobody sees it. The
// wait ends within its bound; then the flows go on, or, when the configuration lock is
// held, the client is launched at once.
TEST_F(UxLoopTest, AProbeThatWaitsForAnotherLaunchersMutexIsShownAndEnds) {
  Testing::ScratchFolder folder;
  inputs_.folders.configRoot = folder / "Config";
  std::filesystem::create_directories(inputs_.folders.configRoot);
  Testing::LockHolderProcess stuck(ConfigProbeMutexPath(inputs_.folders), folder / "holder.txt");
  ASSERT_TRUE(stuck.Holding());
  inputs_.role = LauncherRole::kRepairPermissions;
  int repairs = 0;
  seams_.flows.repairPermissions = [&repairs](const LauncherContext&, const FlowServices&) -> MaybeType<Failure, void> {
    ++repairs;
    return Ok();
  };
  ASSERT_TRUE(Localization::LoadLocale("en_US"));
  const std::string told = "VellClientServices: WAITING FOR ANOTHER UPDATE: Another launcher holds " +
                           ConfigProbeMutexPath(inputs_.folders) +
                           ", which a launcher holds only while it looks at the configuration lock; waiting up to ";
  const auto Lines = [&told](const std::string& written) {
    size_t lines = 0;
    for (size_t at = written.find(told); at != std::string::npos; at = written.find(told, at + 1)) ++lines;
    return lines;
  };

  // The whole run, as the program makes it, with nobody to see the window.
  driver_.reset();
  ::testing::internal::CaptureStderr();
  // The holder never lets go: the run ending at all shows that the wait ended.
  auto run = RunLauncher(inputs_, seams_);
  const std::string written = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(run.Succeeded()) << run.GetFailure().GetMessage();
  EXPECT_EQ(run.GetValue(), 0);
  EXPECT_EQ(repairs, 1);
  EXPECT_EQ(Lines(written), 1u) << written;
  EXPECT_NE(written.find(told + "5 seconds for it\n"), std::string::npos) << written;

  // The window's loop, with a probe that the test stops once the wait is shown: it goes on
  // without the mutex then, as at the end of its bound, which here is far enough that the
  // flows see the probe still waiting however slowly the loop starts.
  const struct {
    const char* what;
    bool unattended;
    bool held;
    int32_t result;
  } cases[] = {{"a window", false, false, kLauncherResultExit},
               {"nobody sees the window", true, false, kLauncherResultExit},
               {"the configuration lock is held", false, true, kLauncherResultLaunch}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetLauncherResult();
    repairs = 0;
    std::unique_ptr<FileLock> configuration;
    if (c.held) configuration = FileLockAtPath::TryLockExclusive((inputs_.folders.configRoot + "/lockfile").c_str());
    ConfigLockProbe probe(inputs_.folders, std::chrono::minutes(2));
    LauncherContext probing = inputs_;
    probing.configProbe = &probe;
    manager_.reset();  // before the screens it shows
    screens_ = std::make_unique<LauncherScreens>();
    ConnectScreenActions(*screens_);
    manager_ = std::make_unique<NativeScreenManager>(NativeScreenManager::Options{screens_->splash.get(), nullptr});
    std::atomic<bool> shown{false};
    std::atomic<bool> ended{false};
    std::thread watch([this, &shown, &ended, &probe] {
      while (!ended && !(shown = screens_->progress->GetTexts().header == "WAITING FOR ANOTHER UPDATE")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      probe.Stop();
    });
    ::testing::internal::CaptureStderr();
    const auto ran = manager_->Run([&] { UxLoop(probing, seams_, {}, nullptr, {}, nullptr, c.unattended); });
    const std::string loopWritten = ::testing::internal::GetCapturedStderr();
    ended = true;
    watch.join();
    ASSERT_TRUE(ran.Succeeded()) << ran.GetFailure().GetMessage();
    EXPECT_TRUE(shown);
    const LauncherResult result = GetLauncherResult();
    ASSERT_TRUE(result.Succeeded()) << result.GetFailure().GetMessage();
    EXPECT_EQ(result.GetValue(), c.result);
    EXPECT_EQ(repairs, c.held ? 0 : 1);
    EXPECT_EQ(Lines(loopWritten), c.unattended ? 1u : 0u) << loopWritten;
  }
  EXPECT_TRUE(stuck.Holding());
}

// A headless window without the test interface and without a driver in the process
// (no display is named, or VELL_UI_HEADLESS asked for it) has nobody to answer it: each
// screen that asks takes its default answer; a failure, or a question without a
// default, ends the run with its failure's code and writes its screen's heading and
// text to the standard error: for a full drive, its folder, the space free and needed
// (or why a figure is not known) and the error the install met; where that names the
// folder of the install's records as the one whose disk filled, that folder first.
TEST_F(UxLoopTest, AWindowThatNobodyDrivesTakesTheDefaultsOrEndsSayingWhy) {
  driver_.reset();
  ASSERT_TRUE(Localization::LoadLocale("en_US"));
  int installs = 0;
  auto show = [&installs](const std::string& which) {
    return [which, &installs](const LauncherContext&, const FlowServices& services) -> FlowOutcome {
      if (!services.unattended) {
        ADD_FAILURE() << "the window waits for an answer that nobody gives";
        return LauncherResult(kLauncherResultExit);
      }
      LauncherScreens& screens = *LauncherScreens::Get();
      InstallScreenModel model;
      model.onInstall = [&installs](InstallOptions) {
        ++installs;
        SetLauncherResult(kLauncherResultExit);
      };
      NativeScreen* screen = nullptr;
      if (which == "intro") {
        screens.installIntro->SetModel(model);
        screen = screens.installIntro.get();
      } else if (which == "finished") {
        screen = screens.finished.get();
      } else if (which == "full drive") {
        screens.moveInstall->SetModel(model);
        screens.moveInstall->SetPathText("/mnt/small disk/Vell Games");
        screens.moveInstall->SetRequiredSize(uint64_t{3} << 30);
        screens.moveInstall->SetFailureMet(Failure(PatchErrors::NoDiskSpace, "Error code 112: No space left on device"));
        screens.moveInstall->SetFreeSpaceQuery(
            [](const std::string&) { return MaybeType<Failure, uint64_t>(uint64_t{512} << 20); });
        screen = screens.moveInstall.get();
      } else if (which == "full records drive") {
        screens.moveInstall->SetModel(model);
        screens.moveInstall->SetPathText("/mnt/big disk/Vell Games");
        screens.moveInstall->SetRequiredSize(uint64_t{3} << 30);
        Failure met(PatchErrors::NoDiskSpace, "The disk of the patch database /data/Vell Client/Vell Client.db is "
                                              "full: SQL error: 13 - database or disk is full");
        met.SetStringField(PatchErrors::kFullFolderField, std::string("/data/Vell Client"));
        screens.moveInstall->SetFailureMet(met);
        screens.moveInstall->SetFreeSpaceQuery([](const std::string& path) {
          return MaybeType<Failure, uint64_t>(path == "/data/Vell Client" ? uint64_t{12} << 10 : uint64_t{40} << 30);
        });
        screen = screens.moveInstall.get();
      } else if (which == "full drive, figures unknown") {
        screens.moveInstall->SetModel(model);
        screens.moveInstall->SetPathText("/mnt/small disk/Vell Games");
        screens.moveInstall->SetRequiredSize(
            MaybeType<Failure, uint64_t>(Failure("Failed getting install size: the server did not answer")));
        screens.moveInstall->SetFailureMet(Failure());
        screens.moveInstall->SetFreeSpaceQuery([](const std::string&) -> MaybeType<Failure, uint64_t> {
          return Failure("the volume cannot be queried");
        });
        screen = screens.moveInstall.get();
      } else {
        Failure failure(7, "Request of URL failed");
        SetLauncherErrorCode(LauncherErrorCode::ClientConfigNoInternet, failure);
        return LauncherResult(failure);
      }
      NativeScreenManager::Get()->SetNextScreen(screen);
      return std::nullopt;
    };
  };
  const struct {
    const char* screen;
    int32_t code;  // the run's failure code; 0: the run succeeds
    const char* line;
    int installs;
  } cases[] = {
      {"intro", 0, "", 1},
      {"finished", 0, "", 0},
      {"full drive", PatchErrors::NoDiskSpace,
       "VellClientServices: THE DRIVE LOOKS FULL: There is not enough disk space to complete this action. Folder: "
       "/mnt/small disk/Vell Games; free: 512.0 MiB, needed: 3.0 GiB; the error met: Error code 112: No space left on "
       "device\n",
       0},
      {"full records drive", PatchErrors::NoDiskSpace,
       "VellClientServices: THE DRIVE LOOKS FULL: There is not enough disk space to complete this action. Folder: "
       "/data/Vell Client (it keeps the install's records); free: 12 KiB, needed: unknown (what the records need was "
       "not worked out); the install folder /mnt/big disk/Vell Games: free: 40.0 GiB, needed: 3.0 GiB; the error "
       "met: The disk of the patch database /data/Vell Client/Vell Client.db is full: SQL error: 13 - database or "
       "disk is full\n",
       0},
      {"full drive, figures unknown", PatchErrors::NoDiskSpace,
       "VellClientServices: THE DRIVE LOOKS FULL: There is not enough disk space to complete this action. Folder: "
       "/mnt/small disk/Vell Games; free: unknown (the volume cannot be queried), needed: unknown (Failed getting "
       "install size: the server did not answer)\n",
       0},
      {"failure", 7, "VellClientServices: NO INTERNET FOUND: Request of URL failed\n", 0},
  };
  const struct {
    const char* what;
    std::optional<std::string> headless;
    std::optional<std::string> display;
  } windows[] = {{"no display", std::nullopt, std::nullopt}, {"asked for", "1", ":7177"}};
  for (const auto& w : windows) {
    Testing::ScopedEnvironmentVariable headless("VELL_UI_HEADLESS", w.headless);
    Testing::ScopedEnvironmentVariable display("DISPLAY", w.display);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(w.what) + ", " + c.screen);
      ResetLauncherResult();
      installs = 0;
      seams_.launcherFlow = show(c.screen);
      ::testing::internal::CaptureStderr();
      auto run = RunLauncher(inputs_, seams_);
      const std::string written = ::testing::internal::GetCapturedStderr();
      if (c.code != 0) {
        ASSERT_TRUE(run.Failed());
        EXPECT_EQ(run.GetFailure().GetCode(), c.code) << run.GetFailure().GetMessage();
        EXPECT_NE(written.find(c.line), std::string::npos) << written;
      } else {
        ASSERT_TRUE(run.Succeeded()) << run.GetFailure().GetMessage();
        EXPECT_EQ(run.GetValue(), 0);
        EXPECT_EQ(written.find("VellClientServices: "), std::string::npos) << written;
      }
      EXPECT_EQ(installs, c.installs);
      EXPECT_EQ(launched_, 0);
    }
  }
}

}  // namespace
}  // namespace Vell
