/*
 * Turns the command line into the decisions the launcher starts with. ParseStartUpOptions splits
 * off the pass-through arguments and reads folders, session values and mode switches from the
 * primary ones alone. ShouldInstall then checks for the client component on disk, and
 * DecideLauncherRole combines such an answer with the parsed switches into one role.
 * InstalledReleaseArgument and InstalledReleaseClaim are the writing and reading halves of one
 * timestamped argument, so their format must change together.
 */
#include "launcher/LauncherContext.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

#include "base/HeldPatchFileSystem.h"
#include "base/StringPrintf.h"
#include "base/platform/Clock.h"

namespace Vell {

Arguments UnknownOptions(const Arguments& primary) {
  Arguments unknown;
  for (const std::string& argument : primary) {
    // Without '=' find gives npos and substr keeps the whole argument. Only the name is reported,
    // so "--x=1" yields "--x" and its value stays out of the result.
    const std::string name = argument.substr(0, argument.find('='));
    const bool known = std::any_of(std::begin(kKnownOptions), std::end(kKnownOptions),
                                   [&](const char* option) { return name == option; }) ||
                       std::any_of(std::begin(kSensitiveOptionPrefixes), std::end(kSensitiveOptionPrefixes),
                                   [&](const char* prefix) { return argument.rfind(prefix, 0) == 0; });
    if (!known) unknown.push_back(name);
  }
  return unknown;
}

bool HasUninstallArgs(const Arguments& arguments) {
  // One of the two options alone does not count as an uninstall.
  return OptionValue(Option::kUninstallProduct, arguments).has_value() &&
         OptionValue(Option::kUninstallPatchline, arguments).has_value();
}

StartUpOptions ParseStartUpOptions(const Arguments& commandLine) {
  // InstalledReleaseClaim subtracts a stamp from this value, so the stamp must come from the same
  // clock in the same unit.
  return ParseStartUpOptions(commandLine, Clock::QueryCounter() / 1000);
}

StartUpOptions ParseStartUpOptions(const Arguments& commandLine, int64_t nowMicroseconds) {
  SplitArguments split = SplitAtPassThrough(commandLine);
  StartUpOptions options;
  options.primary = std::move(split.primary);
  options.passThrough = std::move(split.passThrough);
  // Refers to the moved-to member, since split.primary no longer holds the arguments.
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
  options.installedRelease = InstalledReleaseClaim(primary, nowMicroseconds);
  options.unknownOptions = UnknownOptions(primary);
  return options;
}

std::string InstalledReleaseArgument(const std::string& release, int64_t nowMicroseconds) {
  return StringPrintf("%1=%2@%3", Option::kInstalledRelease, release, nowMicroseconds);
}

std::optional<std::string> InstalledReleaseClaim(const Arguments& arguments, int64_t nowMicroseconds) {
  const std::optional<std::string> value = OptionValue(Option::kInstalledRelease, arguments);
  if (!value) return std::nullopt;
  // The last '@' separates the time, so a release may itself contain one. An empty release is
  // refused.
  const size_t at = value->rfind('@');
  if (at == std::string::npos || at == 0) return std::nullopt;
  int64_t installedAt = 0;
  const char* first = value->data() + at + 1;
  const char* last = value->data() + value->size();
  const auto [stop, error] = std::from_chars(first, last, installedAt);
  // The time must be a whole number up to the end: "5000x", an empty text and an overflowing value
  // all give no claim.
  if (error != std::errc() || stop != last || first == last) return std::nullopt;
  const int64_t age = nowMicroseconds - installedAt;
  // A stamp from the future is refused like a stale one. For "1.2@5000" read at 7000 the age is
  // 2000, and "1.2" is returned if the limit is at least that.
  if (age < 0 || age > kInstalledReleaseFreshness) return std::nullopt;
  return value->substr(0, at);
}

bool ShouldInstall(const std::string& componentPath, const StartUpOptions& options) {
  if (options.uninstall) return false;
  auto exists = MakeReadingPatchFileSystem()->Exists(componentPath);
  // A failed check counts as an absent component and leads to an install.
  return exists.Failed() || !exists.GetValue();
}

LauncherRole DecideLauncherRole(const StartUpOptions& options, bool installer) {
  // The order is the precedence when several switches are given. ShouldInstall is false for an
  // uninstall, so passing its result as `installer` still reaches kUninstall.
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
  // An upgrade never elevates, whatever the other option says.
  flags.elevate = !flags.upgrade && !HasOption(Option::kDisableElevation, arguments);
  flags.createShortcut = !flags.upgrade;
  flags.createUninstallKey = !flags.upgrade;
  return flags;
}

}  // namespace Vell
