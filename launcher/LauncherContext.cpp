#include "launcher/LauncherContext.h"

#include "base/PosixPatchFileSystem.h"

namespace Vell {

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

LauncherRole DecideLauncherRole(const Arguments& primary, bool installer) {
  if (HasOption(Option::kRemoveUserDataAndExit, primary)) return LauncherRole::kRemoveUserData;
  if (IsAgentMode(primary)) return LauncherRole::kAgent;
  if (HasOption(Option::kRepairPermissions, primary)) return LauncherRole::kRepairPermissions;
  if (installer) return LauncherRole::kInstall;
  if (HasUninstallArgs(primary)) return LauncherRole::kUninstall;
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
