/*
 * Turns a run's role into one launcher result, or into no value when the window is closed during a
 * wait. RunLauncherFlow settles the configuration lock's probe first, since a held lock launches
 * the client without any flow, and then switches on the role. Repair, install and uninstall go
 * through the functions in LauncherFlows, which DefaultLauncherFlows fills. The remaining roles go
 * to CheckForUpdate, which finishes an update already started, takes the answer of an early check,
 * or makes the check itself.
 */
#include "launcher/FlowDecision.h"

#include "launcher/ComponentHandOver.h"
#include "launcher/InstallerFlow.h"
#include "launcher/LauncherFolders.h"
#include "products/LauncherErrors.h"
#include "launcher/PermissionRepair.h"
#include "launcher/SelfUpdate.h"
#include "launcher/UninstallerFlow.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"

namespace Vell {

namespace {

// How often a flow that waits for the configuration lock's probe looks at its window.
constexpr std::chrono::milliseconds kConfigProbePoll{50};

// An empty repairPermissions function is turned into a Failure, so a repair that is not provided
// and one that failed share the same context, log line and error code.
FlowOutcome RepairPermissions(const LauncherContext& context, const FlowServices& services,
                              const LauncherFlows& flows) {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Repair permissions argument detected, running repair code.");
  MaybeType<Failure, void> repaired =
      flows.repairPermissions ? flows.repairPermissions(context, services)
                              : MaybeType<Failure, void>(Failure("Permission repair is not available in this program"));
  if (repaired.Succeeded()) {
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "Repair permissions successful.");
    return LauncherResult(kLauncherResultExit);
  }
  // The context is added before logging, so that the log line and the launcher result both carry
  // it.
  Failure failure = repaired.TakeFailure();
  failure.AddContext("Failed to repair permissions{#error_name!}{#event_type!}{#event_subtype!}",
                     "repair_permissions_command_failed", "launcher", "repair_permissions_command_failed");
  StructuredLogging::Log(Log::ERROR, failure);
  return LauncherResult(SetLauncherErrorCode(LauncherErrorCode::RepairPermissionsFailed, failure));
}

FlowOutcome CheckForUpdate(const LauncherContext& context, const FlowServices& services, const LauncherFlows& flows,
                           const std::shared_future<SelfUpdateCheckResult>& early,
                           const std::shared_ptr<StartedSelfUpdate>& started) {
  // A started update wins over everything else: neither the early check's result nor a new check
  // is looked at.
  if (started != nullptr) return FinishSelfUpdate(*started, context, services, flows);
  // While the check waits for another launcher's update, the user is told so.
  struct Listening {
    OtherUpdateWait* wait;
    // Runs on each return below, including after RunSelfUpdate. The listener holds a reference to
    // `services`, so it must not stay registered once this call is over.
    ~Listening() {
      if (wait != nullptr) wait->Listen({});
    }
  } listening{services.otherUpdate.get()};
  if (listening.wait != nullptr) {
    listening.wait->Listen([&services](const std::string& installPath) { ShowOtherUpdateWait(services, installPath); });
  }
  // A default-constructed future is not valid and must not be asked for its result. An early check
  // that is still running is waited for here; its result is copied, so taking the failure out of
  // `checked` leaves the shared one alone.
  SelfUpdateCheckResult checked =
      early.valid() ? early.get()
                    : CheckForSelfUpdate(context.Settings(), context.folders, context.clientVersion, context.primary,
                                         context.installedRelease, services.windowClosed.get(),
                                         services.otherUpdate.get(), context.componentCheck);
  if (checked.Failed()) {
    // With the window closed, a failed check counts as no decision, so the user sees no error for
    // a run they ended themselves.
    if (services.windowClosed != nullptr && services.windowClosed->IsCancelled()) return std::nullopt;
    return LauncherResult(checked.TakeFailure().AddContext("CheckForSelfUpdate failed."));
  }
  if (checked.GetValue()) {
    return RunSelfUpdate(*checked.GetValue(), context, services, flows);
  }
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "No update required, launching Corvane.");
  return LauncherResult(kLauncherResultLaunch);
}

// The answer of a probe of the configuration lock that waited for another launcher's
// probe mutex as the window was made, shown while it waits; none when the window closes
// first.
std::optional<bool> AwaitConfigProbe(const ConfigLockProbe& probe, const FlowServices& services) {
  // A zero wait only asks whether the answer is already there, so that no waiting message is shown
  // for a probe that has finished.
  std::optional<bool> held = probe.WaitFor(std::chrono::milliseconds(0));
  if (held) return held;
  // Used for the message alone: 30000 ms reads as "30 seconds", 1500 ms as "1500 ms". The loop
  // below does not count time; it ends on the probe's answer or a closed window.
  const int64_t bound = probe.Wait().count();
  ShowWaitForAnotherLauncher(services, "Another launcher holds " + probe.MutexPath() +
                                           ", which a launcher holds only while it looks at the configuration "
                                           "lock; waiting up to " +
                                           (bound % 1000 == 0 ? std::to_string(bound / 1000) + " seconds"
                                                              : std::to_string(bound) + " ms") +
                                           " for it");
  // Tests whether there is an answer, not what it is: a lock found free (false) ends the loop as
  // well.
  while (!(held = probe.WaitFor(kConfigProbePoll))) {
    if (services.windowClosed != nullptr && services.windowClosed->IsCancelled()) return std::nullopt;
  }
  return held;
}

}  // namespace

LauncherFlows DefaultLauncherFlows() {
  LauncherFlows flows;
  // Qualified, because the unnamed namespace above has a three-argument function of the same name.
  flows.repairPermissions = Vell::RepairPermissions;
  flows.runUninstaller = RunUninstallerFlow;
  flows.runInstaller = RunInstallerFlow;
  flows.applyUpgradeLocales = ApplyUpgradeLocales;
  return flows;
}

FlowOutcome RunLauncherFlow(const LauncherContext& context, const FlowServices& services, const LauncherFlows& flows,
                            std::shared_future<SelfUpdateCheckResult> selfUpdateCheck,
                            std::shared_ptr<StartedSelfUpdate> startedUpdate) {
  if (context.configProbe != nullptr) {
    const std::optional<bool> held = AwaitConfigProbe(*context.configProbe, services);
    // No value means the window was closed; a value of false means the lock is free and the role
    // decides.
    if (!held) return std::nullopt;
    if (*held) {
      StructuredLogging::Log(Log::OKAY, "Self-update disabled due to command-line argument or discovered lockfile.");
      SayWhyComponentStaysAsItIs(ConfigLockHeldAdvice(context.folders));
      return LauncherResult(kLauncherResultLaunch);
    }
  }
  switch (context.role) {
    case LauncherRole::kRepairPermissions:
      return RepairPermissions(context, services, flows);
    case LauncherRole::kInstall:
      StructuredLogging::Log(Log::OKAY,
                             "Corvane not found at {path} and uninstall args not found, beginning install."
                             "{#event_type!}{#event_subtype!}",
                             context.componentPath, "installer", "install_begin");
      if (!flows.runInstaller) return LauncherResult(Failure("The installer is not available in this program"));
      return flows.runInstaller(context, services, InstallerFlagsFor(context.primary), std::nullopt);
    case LauncherRole::kUninstall:
      StructuredLogging::Log(Log::OKAY,
                             "Corvane not found at {path} and uninstall args found, beginning uninstall."
                             "{#event_type!}{#event_subtype!}",
                             context.componentPath, "uninstaller", "uninstall_begin");
      if (!flows.runUninstaller) return LauncherResult(Failure("The uninstaller is not available in this program"));
      return flows.runUninstaller(context);
    default:
      // Only this branch uses the early check and the started update; the other roles ignore both.
      return CheckForUpdate(context, services, flows, selfUpdateCheck, startedUpdate);
  }
}

}  // namespace Vell
