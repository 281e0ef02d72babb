#include "launcher/FlowDecision.h"

#include "launcher/InstallerFlow.h"

#include "products/LauncherErrors.h"
#include "launcher/PermissionRepair.h"
#include "launcher/SelfUpdate.h"
#include "launcher/SelfUpdateCheck.h"
#include "launcher/UninstallerFlow.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "base/PosixPatchFileSystem.h"
#include "ui/LauncherResult.h"

namespace Vell {

namespace {

const BindingProperty& SettingsOf(const LauncherThreadArguments& arguments) {
  return arguments.settings != nullptr ? *arguments.settings : BindingProperty::SharedEmpty();
}

void RepairPermissions(const LauncherThreadArguments& arguments, const LauncherFlows& flows) {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Repair permissions argument detected, running repair code.");
  MaybeType<Failure, void> repaired = flows.repairPermissions
                                          ? flows.repairPermissions(arguments)
                                          : MaybeType<Failure, void>(Failure("Permission repair is not available in this program"));
  if (repaired.Succeeded()) {
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "Repair permissions successful.");
    SetLauncherResult(kLauncherResultExit);
    return;
  }
  Failure failure = repaired.TakeFailure();
  failure.AddContext("Failed to repair permissions{#error_name!}{#event_type!}{#event_subtype!}",
                     "repair_permissions_command_failed", "launcher", "repair_permissions_command_failed");
  StructuredLogging::Log(Log::ERROR, failure);
  SetLauncherResult(SetLauncherErrorCode(LauncherErrorCode::RepairPermissionsFailed, failure));
}

void CheckForUpdate(const LauncherThreadArguments& arguments, const LauncherFlows& flows) {
  SelfUpdateCheckResult checked =
      arguments.selfUpdateCheck.valid()
          ? arguments.selfUpdateCheck.get()
          : CheckForSelfUpdate(SettingsOf(arguments), arguments.folders, arguments.clientVersion, arguments.primary,
                               arguments.windowClosed.get());
  if (checked.Failed()) {
    if (arguments.windowClosed != nullptr && arguments.windowClosed->IsCancelled()) return;
    SetLauncherResult(checked.TakeFailure().AddContext("CheckForSelfUpdate failed."));
    return;
  }
  if (checked.GetValue()) {
    RunSelfUpdate(*checked.GetValue(), arguments, flows);
    return;
  }
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "No update required, launching Corvane.");
  SetLauncherResult(kLauncherResultLaunch);
}

}  // namespace

bool HasUninstallArgs(const Arguments& arguments) {
  return OptionValue(Option::kUninstallProduct, arguments).has_value() &&
         OptionValue(Option::kUninstallPatchline, arguments).has_value();
}

bool ShouldInstall(const std::string& componentPath, const Arguments& arguments) {
  if (HasUninstallArgs(arguments)) return false;
  PosixPatchFileSystem fileSystem;
  auto exists = fileSystem.Exists(componentPath);
  return exists.Failed() || !exists.GetValue();
}

InstallerFlags InstallerFlagsFor(const Arguments& arguments) {
  InstallerFlags flags;
  flags.upgrade = HasOption(Option::kUpgradeFlow, arguments);
  flags.elevate = !flags.upgrade && !HasOption(Option::kDisableElevation, arguments);
  flags.createShortcut = !flags.upgrade;
  flags.createUninstallKey = !flags.upgrade;
  return flags;
}

LauncherFlows DefaultLauncherFlows() {
  LauncherFlows flows;
  flows.repairPermissions = [](const LauncherThreadArguments& arguments) {
    return Vell::RepairPermissions(arguments);
  };
  flows.runUninstaller = RunUninstallerFlow;
  flows.runInstaller = RunInstallerFlow;
  flows.applyUpgradeLocales = ApplyUpgradeLocales;
  return flows;
}

bool ComesToSelfUpdateCheck(const std::string& componentPath, const Arguments& arguments) {
  return !HasOption(Option::kRepairPermissions, arguments) && !ShouldInstall(componentPath, arguments) &&
         !HasUninstallArgs(arguments);
}

void RunLauncherFlow(const LauncherThreadArguments& arguments, const LauncherFlows& flows) {
  const Arguments& primary = arguments.primary;
  // A check started early was started because the decision came to it.
  if (arguments.selfUpdateCheck.valid()) {
    CheckForUpdate(arguments, flows);
    return;
  }
  if (HasOption(Option::kRepairPermissions, primary)) {
    RepairPermissions(arguments, flows);
    return;
  }
  if (ShouldInstall(arguments.componentPath, primary)) {
    StructuredLogging::Log(Log::OKAY,
                           "Corvane not found at {path} and uninstall args not found, beginning install."
                           "{#event_type!}{#event_subtype!}",
                           arguments.componentPath, "installer", "install_begin");
    if (!flows.runInstaller) {
      SetLauncherResult(Failure("The installer is not available in this program"));
      return;
    }
    flows.runInstaller(arguments, InstallerFlagsFor(primary), false);
    return;
  }
  if (HasUninstallArgs(primary)) {
    StructuredLogging::Log(Log::OKAY,
                           "Corvane not found at {path} and uninstall args found, beginning uninstall."
                           "{#event_type!}{#event_subtype!}",
                           arguments.componentPath, "uninstaller", "uninstall_begin");
    if (!flows.runUninstaller) {
      SetLauncherResult(Failure("The uninstaller is not available in this program"));
      return;
    }
    flows.runUninstaller(arguments);
    return;
  }
  CheckForUpdate(arguments, flows);
}

}  // namespace Vell
