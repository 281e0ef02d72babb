#include "launcher/LauncherContext.h"

#include <utility>

#include "base/PosixPatchFileSystem.h"

namespace Vell {

bool HasUninstallArgs(const Arguments& arguments) {
  return OptionValue(Option::kUninstallProduct, arguments).has_value() &&
         OptionValue(Option::kUninstallPatchline, arguments).has_value();
}

StartUpOptions ParseStartUpOptions(const Arguments& commandLine) {
  SplitArguments split = SplitAtPassThrough(commandLine);
  StartUpOptions options;
  options.primary = std::move(split.primary);
  options.passThrough = std::move(split.passThrough);
  const Arguments& primary = options.primary;
  options.loggedPrimary = RedactCommandLine(primary);
  options.loggedPassThrough = RedactCommandLine(options.passThrough);
  options.folders.appRoot = OptionValue(Option::kAppRoot, primary);
  options.folders.dataRoot = OptionValue(Option::kDataRoot, primary);
  options.folders.updateRoot = OptionValue(Option::kUpdateRoot, primary);
  options.folders.logRoot = OptionValue(Option::kLogRoot, primary);
  options.folders.userDataRoot = OptionValue(Option::kUserDataRoot, primary);
  options.sessionId = OptionValue(Option::kSessionId, primary);
  options.logCollectorUrl = OptionValue(Option::kLogCollectorUrl, primary);
  options.analyticsCollectorUrl = OptionValue(Option::kAnalyticsCollectorUrl, primary);
  options.upgradeFlow = HasOption(Option::kUpgradeFlow, primary);
  options.agent = HasOption(Option::kAgent, primary);
  options.removeUserData = HasOption(Option::kRemoveUserDataAndExit, primary);
  options.repairPermissions = HasOption(Option::kRepairPermissions, primary);
  options.uninstall = HasUninstallArgs(primary);
  return options;
}

bool ShouldInstall(const std::string& componentPath, const StartUpOptions& options) {
  if (options.uninstall) return false;
  PosixPatchFileSystem fileSystem;
  auto exists = fileSystem.Exists(componentPath);
  return exists.Failed() || !exists.GetValue();
}

LauncherRole DecideLauncherRole(const StartUpOptions& options, bool installer) {
  if (options.removeUserData) return LauncherRole::kRemoveUserData;
  if (options.agent) return LauncherRole::kAgent;
  if (options.repairPermissions) return LauncherRole::kRepairPermissions;
  if (installer) return LauncherRole::kInstall;
  if (options.uninstall) return LauncherRole::kUninstall;
  return LauncherRole::kLaunch;
}

InstallerFlags InstallerFlagsFor(const Arguments& arguments) {
  InstallerFlags flags;
  flags.upgrade = HasOption(Option::kUpgradeFlow, arguments);
  flags.elevate = !flags.upgrade && !HasOption(Option::kDisableElevation, arguments);
  flags.createShortcut = !flags.upgrade;
  flags.createUninstallKey = !flags.upgrade;
  return flags;
}

}  // namespace Vell
