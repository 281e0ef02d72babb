// The program's command-line vocabulary: the option names every role reads or writes,
// the split at "--", the two ways an option is read, and the redaction of secrets
// before arguments reach a log.
//
// Arguments are UTF-8 texts in command-line order, without the program path. The
// start-up splits them at the first argument that is exactly "--": options are read
// from the primary arguments only; the pass-through arguments after the "--" are only
// logged and handed on (to the client component and to a restarted launcher).
//
// An option is a flag, present when an argument equals its name exactly, or a valued
// option written as one argument: the name, "=" and the value. The value is everything
// after that first "=", so it may itself hold "="; the first matching argument wins.
//
// The launcher, the agent and the processes they start share these names, which is why
// they live here rather than with either of them.
//
// Pure functions of their arguments; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/Folders.h"
#include "base/platform/CommandLine.h"

namespace Vell {

namespace Option {
inline constexpr char kLauncherTestPort[] = "--launcher-test-port";
inline constexpr char kLauncherSyncWithSubscriber[] = "--launcher-sync-with-subscriber";
inline constexpr char kSkipToInstall[] = "--skip-to-install";
inline constexpr char kDisableElevation[] = "--disable-elevation";
inline constexpr char kProductInstallPath[] = "--product-install-path";
inline constexpr char kProductInstallPatchline[] = "--product-install-patchline";
inline constexpr char kRepairPermissions[] = "--repair-permissions";
inline constexpr char kLocale[] = "--locale";
inline constexpr char kRegion[] = "--region";
inline constexpr char kAgent[] = "--agent";
inline constexpr char kAgentBootstrap[] = "--agent-bootstrap";
inline constexpr char kAgentCheckInstalls[] = "--agent-check-installs";
inline constexpr char kAgentPrepareDirectory[] = "--agent-prepare-directory";
inline constexpr char kAgentPort[] = "--agent-port";
inline constexpr char kAgentAuthToken[] = "--agent-auth-token";
inline constexpr char kVellClientAppPort[] = "--vellclient-app-port";
inline constexpr char kVellClientAuthToken[] = "--vellclient-auth-token";
inline constexpr char kSessionId[] = "--session-id";
inline constexpr char kInstallFlow[] = "--install-flow";
inline constexpr char kUninstallProduct[] = "--uninstall-product";
inline constexpr char kUninstallPatchline[] = "--uninstall-patchline";
inline constexpr char kClientConfigUrl[] = "--client-config-url";
inline constexpr char kLogCollectorUrl[] = "--log-collector-url";
inline constexpr char kAnalyticsCollectorUrl[] = "--analytics-collector-url";
inline constexpr char kAppRoot[] = "--app-root";
inline constexpr char kDataRoot[] = "--data-root";
inline constexpr char kUpdateRoot[] = "--update-root";
inline constexpr char kLogRoot[] = "--log-root";
inline constexpr char kUserDataRoot[] = "--user-data-root";
inline constexpr char kInstallTrackerDir[] = "--install-tracker-dir";
inline constexpr char kUpgradeFlow[] = "--upgrade-flow";
inline constexpr char kRestartTimestamp[] = "--restart-timestamp";
// "<release>@<microseconds on the monotonic clock>": the release a launcher installed
// just before it started this one (launcher/LauncherContext.h).
inline constexpr char kInstalledRelease[] = "--launcher-installed-release";
inline constexpr char kRemoveUserDataAndExit[] = "--remove-user-data-and-exit";
// The client's, which the installer and the shortcuts write on its command line.
inline constexpr char kLaunchProduct[] = "--launch-product";
inline constexpr char kLaunchPatchline[] = "--launch-patchline";
inline constexpr char kProductInstallRoot[] = "--product-install-root";
inline constexpr char kForceAutoPatch[] = "--force-auto-patch";
inline constexpr char kAgentPid[] = "--agent-pid";
}  // namespace Option

// Every option above, in their order: those the launcher reads or writes for itself and
// those it writes for the client. The launcher names any other option on its command line
// as one it does not know (launcher/LauncherContext.h), so an option added above joins
// this list.
inline constexpr const char* kKnownOptions[] = {
    Option::kLauncherTestPort, Option::kLauncherSyncWithSubscriber, Option::kSkipToInstall,
    Option::kDisableElevation, Option::kProductInstallPath, Option::kProductInstallPatchline,
    Option::kRepairPermissions, Option::kLocale, Option::kRegion, Option::kAgent, Option::kAgentBootstrap,
    Option::kAgentCheckInstalls, Option::kAgentPrepareDirectory, Option::kAgentPort, Option::kAgentAuthToken,
    Option::kVellClientAppPort, Option::kVellClientAuthToken, Option::kSessionId, Option::kInstallFlow,
    Option::kUninstallProduct, Option::kUninstallPatchline, Option::kClientConfigUrl, Option::kLogCollectorUrl,
    Option::kAnalyticsCollectorUrl, Option::kAppRoot, Option::kDataRoot, Option::kUpdateRoot, Option::kLogRoot,
    Option::kUserDataRoot, Option::kInstallTrackerDir, Option::kUpgradeFlow, Option::kRestartTimestamp,
    Option::kInstalledRelease, Option::kRemoveUserDataAndExit, Option::kLaunchProduct, Option::kLaunchPatchline,
    Option::kProductInstallRoot, Option::kForceAutoPatch, Option::kAgentPid,
};

// Arguments whose values are hidden in logs, matched as prefixes in this order: the
// sign-in values the client receives through the launcher, and the one-time tokens of
// the agent link (a token option added later joins this list).
inline constexpr const char* kSensitiveOptionPrefixes[] = {
    "--login.appId",          "--login.userId",       "--login.gameSignature",
    "--login.sessionKey",     "--login.accountType",  "--partner-plus-token",
    "--landing-token",        "--vso-auth.password",  Option::kVellClientAuthToken,
    Option::kAgentAuthToken,
};

using Arguments = std::vector<std::string>;

struct SplitArguments {
  Arguments primary;      // before the first "--"
  Arguments passThrough;  // after it; empty when there is none
};

// Splits at the first argument that is exactly "--", which belongs to neither list.
SplitArguments SplitAtPassThrough(const Arguments& arguments);

// The value of the first argument that begins with `name` followed by "="; else a copy
// of `defaultValue`.
std::optional<std::string> OptionValue(const char* name, const Arguments& arguments,
                                       const std::optional<std::string>& defaultValue = {});

// True when some argument equals `name` exactly.
bool HasOption(const char* name, const Arguments& arguments);

// HasOption of --agent.
bool IsAgentMode(const Arguments& arguments);

// The argument, or, when it begins with a sensitive prefix, that prefix followed by
// "=<redacted>" (whatever followed the prefix is dropped).
std::string RedactArgumentValues(const std::string& argument);
// RedactArgumentValues applied to every argument, order kept.
Arguments RedactCommandLine(const Arguments& arguments);

// The five folder options with which a started process receives the folder set, in
// this order: --app-root, --data-root, --update-root, --log-root, --user-data-root.
Arguments FolderArguments(const Paths::Folders& folders);

// Removes every argument in which `text` occurs anywhere, keeping the order of the rest.
void RemoveArgumentsContaining(Arguments& arguments, const std::string& text);

// Appends copies of `arguments` to the list: each a block of length + 1 bytes from the
// program's allocator, stored at the list's next slot, the count raised by one. The
// caller made `list->values` large enough; FreeCommandLineArgs releases the copies.
// False when memory ran out (the list then holds the copies made so far).
bool ArgumentsToArgv(CommandLineArgs* list, const Arguments& arguments);

}  // namespace Vell
