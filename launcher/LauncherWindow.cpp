// The launcher's window and its UI loop in detail (see launcher/LauncherWindow.h).
//
// UxLoop titles the window, takes the agent controller (when the program provides one;
// RunLauncherWindow has it made on a thread of its own while the window is made), starts
// the launcher thread, which records what the flow decision returns, hands the screens
// their actions (ConnectScreenActions: the window closed on a screen that ends the run
// records 1, the error screen's restart records 101), and pumps the window about 60 times
// a second (16 ms a cycle, at least 1 ms of sleep, cut short when a result is stored):
//
//   - a result that is no failure ends the loop;
//   - a failure is logged with the "launcher_error" fields and shown on the error screen
//     (the failure's error code, products/LauncherErrors.h, picks the screen; the support
//     link is the settings' "player_support_url" of the current locale); the result
//     becomes 1 (exit) and the loop goes on until the user leaves through the screen's
//     buttons or closes the window.
//
// The result is acted on once; later stores only change what the launcher run reads.
// After the loop the launcher thread and every named launcher thread are joined.
//
// A headless window (ui/platform/HeadlessWindow.h) is one because no display is named or
// VELL_UI_HEADLESS asked for one. Without the test interface and without a driver in
// this process nobody sees or drives it, so it is never waited on: a failure is written
// to the standard error ("VellClientServices: <error screen heading>: <failure>",
// launcher/FailureLine.h: the run's last line) and stays the result, so the launcher
// exits with its code; a screen that asks a question takes its default answer
// (NativeScreen::AnswerUnattended), and one whose question has none tells its own
// heading and text the same way and ends the run with its failure
// (NativeScreen::DescribeUnanswered: the move-install screen's is the full drive, its
// folder, the space free and needed or why either is not known, and the error met, code
// NoDiskSpace).
//
// With VELL_UI_FRAMES naming a folder, a headless window's frames are written there as
// PNG files (frame-00001.png, ..., numbered on from the frames already there), at most
// ten a second, whenever the picture changed: how a run without a display shows what it
// showed.

#include "launcher/LauncherWindow.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "base/Paths.h"
#include "base/PlatformString.h"
#include "base/platform/Environment.h"
#include "base/platform/FileReplace.h"
#include "launcher/FlowDecision.h"
#include "launcher/LauncherTestRemoting.h"
#include "launcher/LauncherThreads.h"
#include "launcher/SelfUpdate.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "launcher/FailureLine.h"
#include "ui/ErrorScreen.h"
#include "ui/LauncherScreens.h"
#include "ui/Localization.h"
#include "ui/NativeResourceManager.h"
#include "ui/NativeScreenManager.h"
#include "ui/platform/HeadlessWindow.h"

namespace Vell {

namespace {

constexpr int64_t kCycleMilliseconds = 16;
// How long the launcher waits for its self-update check before it makes its window.
constexpr auto kWindowlessCheckTime = std::chrono::seconds(1);
// The windowless waits in milliseconds (UseWindowlessWaits).
std::atomic<int64_t> gWindowlessCheck{std::chrono::milliseconds(kWindowlessCheckTime).count()};
std::atomic<int64_t> gWindowlessUpdate{std::chrono::milliseconds(kProgressScreenDelay).count()};
constexpr auto kFrameInterval = std::chrono::milliseconds(100);

void SetLocales(const LauncherContext& inputs, const LauncherSeams& seams) {
  const BindingProperty& settings = inputs.Settings();
  const std::optional<std::string> locale = OptionValue(Option::kLocale, inputs.primary);
  if (HasOption(Option::kUpgradeFlow, inputs.primary) && HasOption(Option::kSkipToInstall, inputs.primary) && locale &&
      seams.flows.applyUpgradeLocales) {
    seams.flows.applyUpgradeLocales(settings, *locale);
  } else if (settings.Has("locale_data")) {
    Localization::SetAvailableLocales(settings.Find("locale_data").Find("available_locales"));
    Localization::SetDefaultLocale(settings.Find("locale_data").Find("default_locale").GetText());
  } else {
    Localization::SetDefaultLocale(
        settings.Find("region_data").Find(settings.Find("default_region").GetText()).Find("default_locale").GetText());
  }
  if (locale) Localization::SetLocale(*locale);
}

void LogFailure(Failure& failure) {
  failure.AddContext("Launcher error {#error_name!}{#event_type!}{#event_subtype!}", "launcher_error", "launcher",
                     "launcher_error");
  StructuredLogging::Log(Log::ERROR, failure);
}

// Shows a failure the flows stored on the error screen.
void ShowFailure(Failure failure, const BindingProperty& settings) {
  LogFailure(failure);
  const std::string supportUrl = settings.Find("player_support_url").Find(Localization::GetCurrentLocale()).GetText();
  const bool installer = failure.GetFields().count("installer") != 0;
  LauncherScreens* screens = LauncherScreens::Get();
  if (screens != nullptr && screens->error) screens->error->BuildErrorScreenContent(failure, installer, supportUrl);
  SetLauncherResult(kLauncherResultExit);
  NativeScreenManager* manager = NativeScreenManager::Get();
  if (manager != nullptr && screens != nullptr) manager->SetNextScreen(screens->error.get());
}

// What a window that nobody sees does with a failure: the heading of its screen and the
// failure's text go to the standard error, and the failure stays the launcher's result,
// so the process exits with its code.
void ReportUnattended(Failure failure, const std::string& headingKey = "") {
  Failure logged = failure;
  LogFailure(logged);
  WriteFailureLine(failure, headingKey);
  SetLauncherResult(LauncherResult(std::move(failure)));
}

}  // namespace

// Writes a headless window's changed frames to the folder VELL_UI_FRAMES names.
class FrameRecorder {
 public:
  FrameRecorder() {
    PlatformString folder;
    if (!GetEnvironmentVariable("VELL_UI_FRAMES", folder)) return;
    // The folder the tests name, trusted: held once, and every frame written in it.
    Platform::HeldFolderOrError held = Platform::HoldTrustedFolder(folder.Data());
    if (held.error != 0) return;
    folder_ = std::move(held.held);
    // A launcher started after another (a restart) numbers its frames on from the last.
    std::vector<Platform::FolderEntry> entries;
    if (Platform::ListIn(folder_.folder.Get(), entries) == 0) {
      for (const Platform::FolderEntry& entry : entries) written_ += entry.name.rfind("frame-", 0) == 0 ? 1 : 0;
    }
  }

  void AfterPump(NativeScreenManager& manager) {
    if (!folder_.folder.IsOpen()) return;
    const auto* window = dynamic_cast<const WindowSystem::HeadlessWindow*>(manager.GetWindow());
    const auto now = std::chrono::steady_clock::now();
    if (window == nullptr || window->PresentCount() == presented_ || now - lastWritten_ < kFrameInterval) return;
    presented_ = window->PresentCount();
    lastWritten_ = now;
    const std::vector<uint8_t> png = window->ImageAsPng();
    char name[32];
    std::snprintf(name, sizeof name, "frame-%05d.png", ++written_);
    if (Platform::ReplaceFileContentsIn(folder_.folder.Get(), name, std::string(png.begin(), png.end())) != 0) {
      Log::Write(Log::WARN, Log::Channel::DBG, "Could not write the frame %s; no more frames are written",
                 Paths::Join(folder_.path, name).c_str());
      folder_.folder = Platform::OwnedFolder();
    }
  }

 private:
  Platform::HeldFolder folder_;
  int32_t presented_ = 0;
  int written_ = 0;
  std::chrono::steady_clock::time_point lastWritten_;
};

UxLoopPasses::UxLoopPasses(const BindingProperty& settings, bool unattended)
    : settings_(settings),
      unattended_(unattended),
      manager_(NativeScreenManager::Get()),
      frames_(std::make_unique<FrameRecorder>()) {}

UxLoopPasses::~UxLoopPasses() = default;

bool UxLoopPasses::Pass() {
  if (!handled_ && IsLauncherResultReady()) {
    handled_ = true;
    LauncherResult result = GetLauncherResult();
    if (result.Succeeded()) {
      Log::Write(Log::ALWAYS, Log::Channel::DBG, "Detected success result; exiting launcher thread");
      return false;
    }
    if (unattended_) {
      ReportUnattended(result.TakeFailure());
      return false;
    }
    ShowFailure(result.TakeFailure(), settings_);
  }
  if (!manager_->PumpOnce()) return false;
  frames_->AfterPump(*manager_);
  return !unattended_ || AnswerCurrentScreen();
}

bool UxLoopPasses::AnswerCurrentScreen() {
  NativeScreen* screen = manager_->GetCurrentScreen();
  if (screen == nullptr || screen == answered_) return true;
  answered_ = screen;
  if (screen->AnswerUnattended() != NativeScreen::UnattendedAnswer::kNoDefault) return true;
  handled_ = true;
  NativeScreen::Unanswered unanswered = screen->DescribeUnanswered();
  ReportUnattended(std::move(unanswered.failure), unanswered.headingKey);
  return false;
}

void ConnectScreenActions(LauncherScreens& screens) {
  screens.SetQuitAction([] { SetLauncherResult(kLauncherResultExit); });
  if (screens.error) screens.error->SetRestartAction([] { SetLauncherResult(kLauncherResultRestart); });
}

void UxLoop(const LauncherContext& context, const LauncherSeams& seams,
            std::shared_future<SelfUpdateCheckResult> selfUpdateCheck, std::shared_ptr<StartedSelfUpdate> startedUpdate,
            ResultFuture<std::shared_ptr<AgentController>> agentController,
            std::shared_ptr<CancellationToken> windowClosed, bool unattended,
            std::shared_ptr<OtherUpdateWait> otherUpdate) {
  NativeScreenManager* manager = NativeScreenManager::Get();
  auto title = Localization::TryGetText("title.vellClient");
  manager->SetWindowTitle(title.Succeeded() ? title.GetValue() : "Vell Client");

  FlowServices services;
  services.windowClosed = windowClosed != nullptr ? std::move(windowClosed) : std::make_shared<CancellationToken>();
  services.unattended = unattended;
  services.otherUpdate = otherUpdate != nullptr ? std::move(otherUpdate) : std::make_shared<OtherUpdateWait>();
  if (agentController.IsValid()) {
    MaybeType<Failure, std::shared_ptr<AgentController>> made = agentController.Get();
    if (made.Succeeded()) services.agentController = made.TakeValue();
  } else if (seams.makeAgentController) {
    services.agentController = seams.makeAgentController(context);
  }
  // The services live in this frame, which outlives the thread: it is joined below. What
  // the flow decides is recorded here, the one place for the launcher thread.
  auto launcherThread = LaunchThread(ThreadName("LauncherThread"), [&context, &services, &seams,
                                                                     check = std::move(selfUpdateCheck),
                                                                     started = std::move(startedUpdate)] {
    RecordFlowOutcome(seams.launcherFlow ? seams.launcherFlow(context, services)
                                         : RunLauncherFlow(context, services, seams.flows, check, started));
  });
  if (launcherThread.Failed()) SetLauncherResult(launcherThread.GetFailure());

  UxLoopPasses passes(context.Settings(), unattended);
  for (;;) {
    const auto cycleStart = std::chrono::steady_clock::now();
    if (!passes.Pass()) break;
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cycleStart).count();
    const std::chrono::milliseconds pause(std::max<int64_t>(1, kCycleMilliseconds - elapsed));
    // Until a result is stored, the pause ends early for it: the flows' end is not held up
    // by the rest of a cycle.
    if (passes.Handled()) {
      std::this_thread::sleep_for(pause);
    } else {
      WaitForLauncherResult(pause);
    }
  }

  // A flow that still waits for another launcher's update stops.
  services.windowClosed->Cancel();
  if (launcherThread.Succeeded()) launcherThread.GetValue()->Join();
  WaitForLauncherThreads();
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "UxLoop complete.");
  services.agentController.reset();
}

void UseWindowlessWaits(std::chrono::milliseconds check, std::chrono::milliseconds update) {
  gWindowlessCheck.store(check.count());
  gWindowlessUpdate.store(update.count());
}

WindowOutcome RunLauncherWindow(const LauncherContext& inputs, const LauncherSeams& seams) {
  const BindingProperty& settings = inputs.Settings();
  const BindingProperty& productInstall = settings.Find("product_install");
  NativeResourceManager* resources = NativeResourceManager::Get();
  if (productInstall.IsStructure() && productInstall.Has("install_theme") && resources != nullptr) {
    (void)resources->LoadTheme(productInstall.Find("install_theme").GetText());  // a theme that fails is dropped
  }

  const auto windowClosed = std::make_shared<CancellationToken>();
  const auto otherUpdate = std::make_shared<OtherUpdateWait>();
  std::shared_future<SelfUpdateCheckResult> check;
  std::optional<SelfUpdateCheckTask> early;
  std::shared_ptr<StartedSelfUpdate> started;
  // A configuration lock still being probed may yet say that no check is to run.
  if (!seams.launcherFlow && inputs.role == LauncherRole::kLaunch && inputs.configProbe == nullptr) {
    early.emplace(settings, inputs.folders, inputs.clientVersion, inputs.primary, inputs.installedRelease,
                  windowClosed.get(), otherUpdate.get(), inputs.componentCheck);
    check = early->Result();
    // No window until one is needed: a check that soon finds the installation current
    // hands over without one, and an update that soon succeeds restarts without one. A
    // test interface's client expects the window's screens.
    if (!OptionValue(Option::kLauncherTestPort, inputs.primary) &&
        check.wait_for(std::chrono::milliseconds(gWindowlessCheck.load())) == std::future_status::ready) {
      const SelfUpdateCheckResult& checked = check.get();
      if (checked.Succeeded() && !checked.GetValue()) {
        Log::Write(Log::ALWAYS, Log::Channel::DBG, "No update required, launching Corvane.");
        WindowOutcome current;
        current.launcherResult = kLauncherResultLaunch;
        return current;
      }
      if (checked.Succeeded()) {
        // Where nobody will watch the window, the update's progress lines begin with it,
        // in the language the window will have.
        std::optional<std::string> linesHeading;
        if (WindowSystem::Window::CreatesUnattended()) {
          SetLocales(inputs, seams);
          linesHeading = Localization::GetText(kUpdatingHeading);
        }
        started = StartSelfUpdate(*checked.GetValue(), inputs.folders, linesHeading);
        const std::optional<StartedSelfUpdate::Result> ended =
            started->WaitFor(std::chrono::milliseconds(gWindowlessUpdate.load()));
        if (ended && ended->Succeeded()) {
          // "UpdateThread" has done its work; it is joined before the restart.
          WaitForLauncherThreads();
          WindowOutcome updated;
          updated.launcherResult = LauncherResultAfterUpdate(ended->GetValue());
          return updated;
        }
      }
    }
  }
  // The controller's link server (its TLS identity, its socket) is made while the window is.
  NamedTask<std::shared_ptr<AgentController>> controller;
  if (seams.makeAgentController) {
    controller = NamedTask<std::shared_ptr<AgentController>>(
        "AgentController", [&inputs, &seams]() -> MaybeType<Failure, std::shared_ptr<AgentController>> {
          return seams.makeAgentController(inputs);
        });
  }
  WindowOutcome outcome;
  LauncherTestRemoting testRemoting;
  StartLauncherTestRemoting(testRemoting, inputs.primary);
  {
    LauncherScreens screens;
    ConnectScreenActions(screens);
    NativeScreenManager::Options options;
    options.initialScreen = screens.splash.get();
    options.eventSink = testRemoting.IsRunning() ? &testRemoting : nullptr;
    SetLocales(inputs, seams);
    NativeScreenManager manager(options);
    testRemoting.Attach(&manager, &screens);
    outcome.run = manager.Run([&inputs, &seams, &check, &started, &controller, &windowClosed, &otherUpdate, &manager,
                               &testRemoting] {
      // Nobody sees a headless window, and without the test interface nobody drives it
      // either: the launcher answers its screens itself.
      const bool unattended = manager.GetWindow()->IsUnattended() && !testRemoting.IsRunning();
      if (unattended) {
        Log::Write(Log::ALWAYS, Log::Channel::DBG,
                   "Headless window and no test interface: screens are answered with their defaults.");
      }
      UxLoop(inputs, seams, check, started, controller.Future(), windowClosed, unattended, otherUpdate);
    });
    // Also when the window could not be made: the check must not wait on.
    windowClosed->Cancel();
    testRemoting.Detach();
    testRemoting.Stop();
  }
  // A window that could not be made ran no loop to join an update started before it.
  if (started != nullptr && outcome.run.Failed()) WaitForLauncherThreads();
  outcome.launcherResult = GetLauncherResult();
  return outcome;
}

}  // namespace Vell
