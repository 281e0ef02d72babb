// The launcher's flow decision: which of its flows a run performs (permission repair,
// install, uninstall, or the self-update check that ends in the hand-over to the client
// component), and the two predicates the decision and the start-up share.
//
// RunLauncherFlow is the body of the launcher thread that the UI loop starts. The first
// test that applies decides:
//
//   1. --repair-permissions: the permission repair; success stores the launcher result 1
//      (exit), a failure is stored with the context "Failed to repair permissions" and
//      the error code RepairPermissionsFailed.
//   2. ShouldInstall: the installer flow, with InstallerFlags from the arguments; it
//      stores the result itself.
//   3. HasUninstallArgs: the uninstaller flow; it stores the result itself.
//   4. The self-update check (launcher/SelfUpdateCheck.h): its failure is stored with the
//      context "CheckForSelfUpdate failed."; an update runs on "UpdateThread" while this
//      thread waits, and this thread stores its result or, when the disk is full, runs
//      the installer flow (RunSelfUpdate, launcher/SelfUpdate.h); no update stores 0. A
//      check that stopped waiting for another launcher's update because the window was
//      closed stores nothing: the process ends as after any closed window.
//
// A flow the program does not provide (an empty LauncherFlows function) stores a failure
// saying so, as a failed flow would.
//
// RunLauncherFlow runs on the launcher thread; the predicates are stateless, any thread.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "base/CancellationToken.h"
#include "base/CommandLineOptions.h"
#include "base/Folders.h"
#include "base/MaybeType.h"
#include "binding/BindingProperty.h"
#include "launcher/SelfUpdateCheck.h"

namespace Vell {

class AgentController;
class Telemetry;

// What the launcher thread receives, and what the flows it chooses are given. The
// settings and the telemetry object belong to the start-up and outlive every flow.
struct LauncherThreadArguments {
  Arguments primary;
  std::string clientVersion;
  Paths::Folders folders;
  std::string componentPath;
  const BindingProperty* settings = nullptr;
  Telemetry* telemetry = nullptr;
  std::shared_ptr<AgentController> agentController;
  // The self-update check, when it was started early (while the window was made) because
  // the decision was sure to come to it: the decision then takes its result.
  std::shared_future<SelfUpdateCheckResult> selfUpdateCheck;
  // Cancelled once the window's loop has ended: a flow waiting for another launcher's
  // update stops waiting (the early check was given it too). Null: never.
  std::shared_ptr<CancellationToken> windowClosed;
};

// The four switches the flow decision hands the installer flow.
struct InstallerFlags {
  bool upgrade = false;             // --upgrade-flow
  bool elevate = true;              // not upgrade and no --disable-elevation
  bool createShortcut = true;       // not upgrade
  bool createUninstallKey = true;   // not upgrade
};

// The flows the decision can choose besides the self-update check. Each stores the
// launcher result itself (or starts the thread that will). They are filled by the parts
// of the launcher that provide them (DefaultLauncherFlows); an empty one stores a failure
// saying that the flow is not available in this program.
struct LauncherFlows {
  // --repair-permissions: prepares the install folders' access; its failure or success.
  std::function<MaybeType<Failure, void>(const LauncherThreadArguments&)> repairPermissions;
  // The client component is missing: the installer's screens and install thread. After a
  // self-update ran out of disk space, the launcher thread runs it at the move-install
  // screen (`startAtMoveInstall`, all flags clear).
  std::function<void(const LauncherThreadArguments&, const InstallerFlags&, bool startAtMoveInstall)>
      runInstaller;
  // --uninstall-product and --uninstall-patchline: the uninstaller's screens and thread.
  std::function<void(const LauncherThreadArguments&)> runUninstaller;
  // The locales of the upgrade flow that installs without screens (--upgrade-flow with
  // --skip-to-install and a --locale value), set before the window opens: the settings
  // and the requested locale. Empty: the locales are set as for any other run.
  std::function<void(const BindingProperty& settings, const std::string& locale)> applyUpgradeLocales;
};

// The flows this program provides; the one place where they are filled.
LauncherFlows DefaultLauncherFlows();

// The flow decision (see above): the launcher thread's body.
void RunLauncherFlow(const LauncherThreadArguments& arguments, const LauncherFlows& flows);

// Whether the decision comes to the self-update check for these arguments and component.
bool ComesToSelfUpdateCheck(const std::string& componentPath, const Arguments& arguments);

// The installer's flags for these arguments (--upgrade-flow, --disable-elevation).
InstallerFlags InstallerFlagsFor(const Arguments& arguments);

// True when both --uninstall-product and --uninstall-patchline have values (an option
// given without "=" does not count).
bool HasUninstallArgs(const Arguments& arguments);

// False for an uninstall (HasUninstallArgs); else true when the client component is
// missing at `componentPath`. A component that cannot be examined counts as missing and
// is not reported.
bool ShouldInstall(const std::string& componentPath, const Arguments& arguments);

}  // namespace Vell
