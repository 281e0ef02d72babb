// The launcher's window: what the launcher run does when it neither hands over at once
// nor runs as the agent. On the main thread RunLauncherWindow loads the install theme,
// makes the screen set and the screen manager (first screen: the splash), sets the
// locales, runs the UI loop (UxLoop) inside the manager and tears the UI down again; the
// launcher result the flows left is then read. The client component runs only after the
// UI is gone.
//
// UxLoop starts the launcher thread, which runs the flow decision
// (launcher/FlowDecision.h), and pumps the window until a result is stored or the window
// is closed. A result that is no failure ends the loop; a failure is logged and shown on
// the error screen, and the result becomes 1 (exit) once the user leaves it. The result is
// acted on once. Every launcher thread is joined before UxLoop returns, so no flow runs
// after it. A window that nobody sees and nobody drives (headless, without the test
// interface and without a driver in this process) is never waited on: a failure is
// written to the standard error as the run's last line and stays the result, and a
// screen that asks a question takes its default answer. With VELL_UI_FRAMES naming a
// folder, a headless window's frames are written there as PNG files.
//
// Main thread only.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "base/Promise.h"
#include "launcher/LauncherRun.h"
#include "launcher/SelfUpdateCheck.h"

namespace Vell {

class FrameRecorder;
class LauncherScreens;
class NativeScreen;
class NativeScreenManager;
class StartedSelfUpdate;

// Steps above; the outcome's `run` fails when the window could not be made. When the
// run's role comes to the self-update check (and no other launcher-thread body is
// given, and no probe of the configuration lock is still under way), the check starts
// first. No window is made until one is needed. Unless a test
// interface is asked for (its client expects the window's screens), the check has a
// second (kWindowlessCheckTime):
//
//   - when it finds the installation current, the result is 0 (launch) at once, without
//     a window ("No update required, launching Corvane.");
//   - when it finds an update, the update starts at once (StartSelfUpdate,
//     launcher/SelfUpdate.h; where the window will be unattended, with its progress
//     lines from the start) and is waited for up to kProgressScreenDelay: one that has
//     ended and succeeded by then gives the result 101 (restart; LauncherResultAfterUpdate),
//     without a window. One
//     that failed or still runs gets the window, and the flow decision adopts it
//     (launcher/FlowDecision.h): it shows its progress screen, its failure, or the
//     installer on a full disk, and checks nothing again.
//
// Otherwise (a failure, a slower check, or a test interface) the window is made while
// the check goes on, and the flow decision takes its result.
WindowOutcome RunLauncherWindow(const LauncherContext& context, const LauncherSeams& seams);

// Replaces the two windowless waits above (kWindowlessCheckTime, kProgressScreenDelay):
// for a test program whose check and update end soon by the work they do, but not by the
// clock of a loaded machine. Called before the launcher runs.
void UseWindowlessWaits(std::chrono::milliseconds check, std::chrono::milliseconds update);

// Hands the screens the launcher's actions: closing the window on a screen that ends the
// run records the exit, the error screen's restart records the restart.
void ConnectScreenActions(LauncherScreens& screens);

// The UI loop; called by the screen manager's Run with the window up. `selfUpdateCheck`:
// the check, when it was started early, and `startedUpdate`, the update its answer
// started before the window; both go to the launcher thread.
// `agentController`: the controller, when its making was started early; without it the
// loop makes it (LauncherSeams::makeAgentController). `windowClosed` (made here when
// null) is cancelled when the loop ends, before the launcher thread is joined.
// `unattended`: nobody sees or drives the window (above). `otherUpdate` (made here when
// null): what the early check tells of its wait for another launcher's update.
void UxLoop(const LauncherContext& context, const LauncherSeams& seams,
            std::shared_future<SelfUpdateCheckResult> selfUpdateCheck = {},
            std::shared_ptr<StartedSelfUpdate> startedUpdate = nullptr,
            ResultFuture<std::shared_ptr<AgentController>> agentController = {},
            std::shared_ptr<CancellationToken> windowClosed = nullptr, bool unattended = false,
            std::shared_ptr<OtherUpdateWait> otherUpdate = nullptr);

// The UI loop's passes: a cycle's work without its sleep. A pass acts on a stored result
// (once), pumps the window and writes its frame; false when the loop is to end. UxLoop
// runs them about 60 times a second; benchmarks time them. The screen manager must live.
class UxLoopPasses {
 public:
  explicit UxLoopPasses(const BindingProperty& settings, bool unattended = false);
  ~UxLoopPasses();
  UxLoopPasses(const UxLoopPasses&) = delete;
  UxLoopPasses& operator=(const UxLoopPasses&) = delete;

  bool Pass();
  // Whether a stored result has been acted on.
  bool Handled() const { return handled_; }

 private:
  // Answers a screen that became current, when nobody else can; false when it cannot be.
  bool AnswerCurrentScreen();

  const BindingProperty& settings_;
  const bool unattended_;
  NativeScreenManager* manager_;
  const NativeScreen* answered_ = nullptr;
  std::unique_ptr<FrameRecorder> frames_;
  bool handled_ = false;
};

}  // namespace Vell
