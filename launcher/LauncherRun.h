// The launcher run: what the start-up does once the process is prepared. On the main
// thread it deletes the executable a self-update moved aside, reads the self-update
// switches of the embedded settings, and then either hands the process over to the
// client component at once, becomes the agent, or shows the launcher's window and lets
// its flows decide, after which it acts on their result.
//
//   1. "Launcher Build CL:..." is logged; <applicationRoot>/VellClientServices.old is
//      deleted when it is there beside the executable, no other launcher holds the
//      installation's update lock, and the seal counts as the self-update check counts
//      it (ReadInstallationState, launcher/SelfUpdateCheck.h: read without following a
//      link, naming a release the patch database holds as installed, over an
//      installation that verifies); the lock and the seal are looked at in the one
//      metadata folder reached for both (InstallMetadataFolder). A failure is logged,
//      never fatal.
//   2. When "enable_patching" or "enable_self_update" is false, or "app" >
//      "disable_self_update" is true, the component is launched at once.
//   3. In the agent role (--agent) the process runs as the agent (LauncherSeams::runAgent).
//   4. When another process holds the configuration lock (LockConfigDirectory), the
//      component is launched at once. The probe runs on a thread of its own
//      (ConfigLockProbe); one that has not answered within a second (it waits for
//      another launcher's probe mutex, kConfigProbeWait at most) goes on under the
//      window, whose flow decision waits for it and shows the wait
//      (LauncherContext::configProbe, launcher/FlowDecision.h). Without a window the run
//      waits for its answer here.
//   5. Otherwise the window runs (LauncherSeams::runWindow) and leaves the launcher
//      result: 0 launches the component, 101 restarts, a failure is the run's failure,
//      anything else gives 0. A window that could not run fails the run with
//      the context "NativeScreenManager failed to run" (which the start-up writes to
//      the standard error as every failure of the run, launcher/StartUp.h).
//
// The result is what RunMain acts on: a failure, 101 to restart, or the value the
// client component's Run returned (0 when it was not launched).
//
// The agent and the window are seams: the functions of LauncherSeams, filled by the
// parts of the launcher that provide them (DefaultLauncherSeams: the agent is RunAgent,
// agent/AgentHost.h; the window is launcher/LauncherWindow.h's with the flows of
// DefaultLauncherFlows). Without a window the
// run goes from the lock probe straight to the hand-over, as a window whose flows found
// nothing to do would.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/CommandLineOptions.h"
#include "base/Folders.h"
#include "base/MaybeType.h"
#include "binding/BindingProperty.h"
#include "launcher/LauncherContext.h"
#include "launcher/LauncherResult.h"

namespace Vell {

class AgentController;
class ComponentCheck;
class Telemetry;

using LauncherStep = std::function<MaybeType<Failure, int32_t>(const LauncherContext& context)>;

// What the window leaves behind: whether the window itself ran, and the launcher result
// the flows stored (1, exit, when they stored none).
struct WindowOutcome {
  MaybeType<Failure, void> run = Ok();
  MaybeType<Failure, int32_t> launcherResult = kLauncherResultExit;
};

struct LauncherSeams {
  // The agent role (--agent): its failure, or the value 0. Empty: this program has no
  // agent, and the run fails with "Agent mode is not available in this program".
  LauncherStep runAgent;
  // The window, its loop and the flows, given these seams. Empty: no window; the result
  // is kLauncherResultLaunch.
  std::function<WindowOutcome(const LauncherContext& context, const LauncherSeams& seams)> runWindow;
  // The hand-over to the client component; LaunchProductComponent when empty.
  LauncherStep launchComponent;

  // What the window's loop uses. The flows the flow decision chooses from.
  LauncherFlows flows;
  // Makes the agent controller the UI loop holds while it runs, with its link server
  // started; empty, or a null controller: the flows run without one.
  std::function<std::shared_ptr<AgentController>(const LauncherContext& context)> makeAgentController;
  // The launcher thread's body; the flow decision (RunLauncherFlow with `flows`) when
  // empty.
  std::function<FlowOutcome(const LauncherContext& context, const FlowServices& services)> launcherFlow;
};

// The seams this program fills.
LauncherSeams DefaultLauncherSeams();

MaybeType<Failure, int32_t> RunLauncher(const LauncherContext& context, const LauncherSeams& seams);

}  // namespace Vell
