// The launcher's flow decision: which of its flows a run performs (permission repair,
// install, uninstall, or the self-update check that ends in the hand-over to the client
// component), as the run's role, decided at start-up (launcher/LauncherContext.h),
// chooses.
//
// RunLauncherFlow is the body of the launcher thread that the UI loop starts; it returns
// what it decided to the loop, which records it. A window closed while it waits decides
// nothing: the process ends as after any closed window. A flow the program does not
// provide (an empty LauncherFlows function) fails the run saying so, as a failed flow
// would.
#pragma once

#include <future>
#include <memory>

#include "launcher/LauncherContext.h"
#include "launcher/SelfUpdateCheck.h"

namespace Vell {

class StartedSelfUpdate;

// The flows this program provides; the one place where they are filled.
LauncherFlows DefaultLauncherFlows();

// The flow decision, by the run's role:
//
//   1. kRepairPermissions: the permission repair; success gives the launcher result 1
//      (exit), a failure gets the context "Failed to repair permissions" and the error
//      code RepairPermissionsFailed.
//   2. kInstall: the installer flow, with InstallerFlags from the arguments.
//   3. kUninstall: the uninstaller flow.
//   4. Otherwise the self-update check (launcher/SelfUpdateCheck.h): its failure gets the
//      context "CheckForSelfUpdate failed."; an update runs on "UpdateThread" while this
//      thread waits, and this thread returns its result or, when the disk is full, runs
//      the installer flow (RunSelfUpdate, launcher/SelfUpdate.h); no update gives 0.
//      While the check waits for another launcher's update the user is told so
//      (ShowOtherUpdateWait, launcher/SelfUpdate.h). A check that stopped waiting for
//      another launcher's update because the window was closed decides nothing. An update
//      the launcher started before it made the window (launcher/LauncherWindow.h) is
//      adopted instead: nothing is checked or started again, and this thread finishes
//      that update as it would its own (FinishSelfUpdate: the progress screen while it
//      runs, its failure, or the installer on a full disk).
//
// Before any of them, a probe of the configuration lock that still waited for another
// launcher's probe mutex when the window was made (LauncherContext::configProbe) is
// waited for, and the wait shown as the wait for another launcher's update is
// (ShowWaitForAnotherLauncher). A held configuration lock gives 0 (launch) at once, with
// no flow; a window closed meanwhile decides nothing.
//
// `selfUpdateCheck`: the check, when it was started early (while the window was made)
// because the role was sure to come to it; the decision then takes its result.
// `startedUpdate`: the update that check's answer started before the window, which the
// decision finishes in the launch role.
FlowOutcome RunLauncherFlow(const LauncherContext& context, const FlowServices& services, const LauncherFlows& flows,
                            std::shared_future<SelfUpdateCheckResult> selfUpdateCheck = {},
                            std::shared_ptr<StartedSelfUpdate> startedUpdate = nullptr);

}  // namespace Vell
