// The launcher run: what the start-up does once the process is prepared. On the main
// thread RunLauncher deletes the executable a self-update moved aside, reads the
// self-update switches of the embedded settings, and then either hands the process over
// to the client component at once, becomes the agent (--agent), or shows the launcher's
// window and lets its flows decide, after which it acts on their result. The result is
// what RunMain acts on: a failure, 101 to restart, or the value the client component's
// Run returned (0 when it was not launched). A window that could not run fails the run
// with the context "NativeScreenManager failed to run".
//
// The agent and the window are seams: the functions of LauncherSeams, filled by the
// parts of the launcher that provide them (DefaultLauncherSeams: the agent is RunAgent,
// agent/AgentHost.h; the window is launcher/LauncherWindow.h's with the flows of
// DefaultLauncherFlows).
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
