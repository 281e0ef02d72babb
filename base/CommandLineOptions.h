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

// Every option, as OPTION(<constant>, <name>): the one list from which both the constants
// below and kKnownOptions are made, so that an option added here is one the launcher
// knows. Those the launcher reads or writes for itself come first, then those it writes
// for the client.
#define VELL_COMMAND_LINE_OPTIONS(OPTION)                                              \
  OPTION(kLauncherTestPort, "--launcher-test-port")                                    \
  OPTION(kLauncherSyncWithSubscriber, "--launcher-sync-with-subscriber")               \
  OPTION(kSkipToInstall, "--skip-to-install")                                          \
  OPTION(kDisableElevation, "--disable-elevation")                                     \
  OPTION(kProductInstallPath, "--product-install-path")                                \
  OPTION(kProductInstallPatchline, "--product-install-patchline")                      \
  OPTION(kRepairPermissions, "--repair-permissions")                                   \
  OPTION(kLocale, "--locale")                                                          \
  OPTION(kRegion, "--region")                                                          \
  OPTION(kAgent, "--agent")                                                            \
  OPTION(kAgentBootstrap, "--agent-bootstrap")                                         \
  OPTION(kAgentCheckInstalls, "--agent-check-installs")                                \
  OPTION(kAgentPrepareDirectory, "--agent-prepare-directory")                          \
  OPTION(kAgentPort, "--agent-port")                                                   \
  OPTION(kAgentAuthToken, "--agent-auth-token")                                        \
  OPTION(kVellClientAppPort, "--vellclient-app-port")                                  \
  OPTION(kVellClientAuthToken, "--vellclient-auth-token")                              \
  OPTION(kSessionId, "--session-id")                                                   \
  OPTION(kInstallFlow, "--install-flow")                                               \
  OPTION(kUninstallProduct, "--uninstall-product")                                     \
  OPTION(kUninstallPatchline, "--uninstall-patchline")                                 \
  OPTION(kClientConfigUrl, "--client-config-url")                                      \
  OPTION(kLogCollectorUrl, "--log-collector-url")                                      \
  OPTION(kAnalyticsCollectorUrl, "--analytics-collector-url")                          \
  OPTION(kAppRoot, "--app-root")                                                       \
  OPTION(kDataRoot, "--data-root")                                                     \
  OPTION(kUpdateRoot, "--update-root")                                                 \
  OPTION(kLogRoot, "--log-root")                                                       \
  OPTION(kUserDataRoot, "--user-data-root")                                            \
  OPTION(kInstallTrackerDir, "--install-tracker-dir")                                  \
  OPTION(kUpgradeFlow, "--upgrade-flow")                                               \
  OPTION(kRestartTimestamp, "--restart-timestamp")                                     \
  /* "<release>@<microseconds on the monotonic clock>": the release a launcher */      \
  /* installed just before it started this one (launcher/LauncherContext.h). */        \
  OPTION(kInstalledRelease, "--launcher-installed-release")                            \
  OPTION(kRemoveUserDataAndExit, "--remove-user-data-and-exit")                        \
  /* The client's, which the installer and the shortcuts write on its command line. */ \
  OPTION(kLaunchProduct, "--launch-product")                                           \
  OPTION(kLaunchPatchline, "--launch-patchline")                                       \
  OPTION(kProductInstallRoot, "--product-install-root")                                \
  OPTION(kForceAutoPatch, "--force-auto-patch")                                        \
  OPTION(kAgentPid, "--agent-pid")

namespace Option {
#define VELL_OPTION_CONSTANT(constant, name) inline constexpr char constant[] = name;
VELL_COMMAND_LINE_OPTIONS(VELL_OPTION_CONSTANT)
#undef VELL_OPTION_CONSTANT
}  // namespace Option

// Every option above, in their order. The launcher names any other option on its command
// line as one it does not know (launcher/LauncherContext.h).
inline constexpr const char* kKnownOptions[] = {
#define VELL_OPTION_NAME(constant, name) Option::constant,
    VELL_COMMAND_LINE_OPTIONS(VELL_OPTION_NAME)
#undef VELL_OPTION_NAME
};
#undef VELL_COMMAND_LINE_OPTIONS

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
