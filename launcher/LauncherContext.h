// The launcher context: what the start-up knows about the run before the launcher
// starts, decided once and then only read. The start-up's options come first: the
// command line is read once, at the top of RunMain, into StartUpOptions, and every step
// of the start-up takes the fields it needs from there. RunMain makes it on the main thread; the
// launcher run, the window, the flow decision, every flow and the named threads they
// start read the same context (by reference: it outlives them all, since the UI loop
// joins every launcher thread before the run returns). The run's role is part of it: the
// client component is looked for once, at start-up, and no later step looks again.
//
// Beside it, FlowServices holds what the window's loop lends the flows while it runs
// (the agent controller and the token the closed window cancels), and the types the flow
// decision and the flows share (InstallerFlags, LauncherFlows) stand here too, so that a
// flow needs no header of the decision's.
//
// Plain data; any thread may read a context that is no longer written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/CancellationToken.h"
#include "base/CommandLineOptions.h"
#include "base/Failure.h"
#include "base/Folders.h"
#include "base/MaybeType.h"
#include "binding/BindingProperty.h"
#include "launcher/LauncherFolders.h"
#include "launcher/LauncherResult.h"

namespace Vell {

class AgentController;
class ComponentCheck;
class OtherUpdateWait;
class Telemetry;

// What a run does, in the order in which the tests decide it.
enum class LauncherRole {
  kRemoveUserData,     // --remove-user-data-and-exit: the user data folder goes, nothing else
  kAgent,              // --agent
  kRepairPermissions,  // --repair-permissions
  kInstall,            // no client component beside the executable and no uninstall asked
  kUninstall,          // --uninstall-product and --uninstall-patchline with values
  kLaunch,             // the self-update check, then the hand-over to the component
};

// The options the start-up reads, parsed once from the command line (without the program
// path) and then only read.
struct StartUpOptions {
  Arguments primary;      // before the first "--"; the flows read their own options here
  Arguments passThrough;  // after it, handed on unread
  // The same two lists as the log shows them, sensitive values redacted.
  Arguments loggedPrimary;
  Arguments loggedPassThrough;

  FolderOptions folders;  // --app-root, --data-root, --update-root, --log-root, --user-data-root
  std::optional<std::string> sessionId;              // --session-id
  std::optional<std::string> logCollectorUrl;        // --log-collector-url
  std::optional<std::string> analyticsCollectorUrl;  // --analytics-collector-url
  bool upgradeFlow = false;        // --upgrade-flow
  bool agent = false;              // --agent
  bool removeUserData = false;     // --remove-user-data-and-exit
  bool repairPermissions = false;  // --repair-permissions
  bool uninstall = false;          // HasUninstallArgs
  // --launcher-installed-release, when it is fresh (InstalledReleaseClaim).
  std::optional<std::string> installedRelease;
  // The names (without any "=value") of the primary arguments that are none of the
  // launcher's options nor of those it writes for the client (UnknownOptions).
  Arguments unknownOptions;
};

// Splits `commandLine` at "--" and reads every option of StartUpOptions from the primary
// arguments; an installed-release claim is judged fresh against the counter's time now,
// or against `nowMicroseconds` where given.
StartUpOptions ParseStartUpOptions(const Arguments& commandLine);
StartUpOptions ParseStartUpOptions(const Arguments& commandLine, int64_t nowMicroseconds);

// The primary arguments the launcher does not know, by name: every one that is neither an
// option of the launcher's vocabulary (base/CommandLineOptions.h, as a flag or with a
// value), nor one it writes on the client's command line (--launch-product, ...), nor
// the client's sign-in options that it hides in logs. The launcher never refuses them:
// its primary arguments are also the client's (the installer hands them to the client
// it installed, the launcher to the component), and the client's own options are not
// the launcher's to know. The start-up names each on standard error, so that a mistyped
// option does not pass unseen.
Arguments UnknownOptions(const Arguments& primary);

// A launcher that has just installed a release into an installation and starts the
// launcher there (the restart after a self-update, the installer's start of the client
// it installed) tells it which release it installed, and when:
// "--launcher-installed-release=<release>@<microseconds on the monotonic clock>". The
// started launcher's self-update check then takes the installation as current without
// asking the configuration service (and without loading the HTTP library) when the
// installation is sealed at that release and verifies (launcher/SelfUpdateCheck.h);
// anything else and it asks as usual. The claim only saves the question it answered a
// moment ago: one older than kInstalledReleaseFreshness, or from the future, or
// malformed, is ignored, so a command line kept and run again later checks again.
inline constexpr int64_t kInstalledReleaseFreshness = 60'000'000;  // microseconds
// The argument for `release`, installed at `nowMicroseconds`.
std::string InstalledReleaseArgument(const std::string& release, int64_t nowMicroseconds);
// The release a fresh claim among `arguments` names (the first one given), or none.
std::optional<std::string> InstalledReleaseClaim(const Arguments& arguments, int64_t nowMicroseconds);

struct LauncherContext {
  Arguments primary;
  Arguments passThrough;
  std::string clientVersion;
  // The embedded settings; owned by the start-up. Null in a test gives empty settings.
  const BindingProperty* settings = nullptr;
  Paths::Folders folders;
  std::string sessionId;
  std::string componentPath;
  int64_t startTime = 0;  // the process's start on the monotonic clock, nanoseconds
  Telemetry* telemetry = nullptr;
  // The component's check started ahead (launcher/ComponentHandOver.h), or null.
  ComponentCheck* componentCheck = nullptr;
  // The release the launcher that started this one had just installed here, from a fresh
  // claim (InstalledReleaseClaim), or none.
  std::optional<std::string> installedRelease;
  LauncherRole role = LauncherRole::kLaunch;
  // No client component lies beside the executable and no uninstall is asked for: the
  // executable is the installer (its folders are named after it, and a restart starts it
  // again), whatever role the options give the run.
  bool installer = false;
  // The probe of the configuration lock, when it still waited for another launcher's
  // probe mutex as the window was made (launcher/LauncherRun.h); the flow decision waits
  // for its answer, and shows that it waits, before anything else. Null: answered.
  ConfigLockProbe* configProbe = nullptr;

  const BindingProperty& Settings() const {
    return settings != nullptr ? *settings : BindingProperty::SharedEmpty();
  }
};

// True when both --uninstall-product and --uninstall-patchline have values (an option
// given without "=" does not count).
bool HasUninstallArgs(const Arguments& arguments);

// False for an uninstall (HasUninstallArgs); else true when the client component is
// missing at `componentPath`. A component that cannot be examined counts as missing and
// is not reported. It looks at the disk: the start-up asks it once (DecideLauncherRole).
bool ShouldInstall(const std::string& componentPath, const StartUpOptions& options);

// The role for these options, given whether the executable is the installer
// (ShouldInstall): the first that applies of remove-user-data, agent, repair, install,
// uninstall; else launch.
LauncherRole DecideLauncherRole(const StartUpOptions& options, bool installer);

// What the window's loop lends the flows while it runs.
struct FlowServices {
  // The agent controller; null when the program has none.
  std::shared_ptr<AgentController> agentController;
  // Cancelled once the window's loop has ended: a flow waiting for another launcher's
  // update stops waiting. Null: never.
  std::shared_ptr<CancellationToken> windowClosed;
  // Nobody sees the window and nobody drives it (headless, no test interface): the
  // flows skip what is there only for the eye, such as a progress bar's last stretch.
  bool unattended = false;
  // Tells of the self-update check's wait for another launcher's update
  // (launcher/SelfUpdateCheck.h); the flow decision listens to it. Null: none.
  std::shared_ptr<OtherUpdateWait> otherUpdate;
};

// The four switches the flow decision hands the installer flow.
struct InstallerFlags {
  bool upgrade = false;             // --upgrade-flow
  bool elevate = true;              // not upgrade and no --disable-elevation
  bool createShortcut = true;       // not upgrade
  bool createUninstallKey = true;   // not upgrade
};

// The installer's flags for these arguments (--upgrade-flow, --disable-elevation).
InstallerFlags InstallerFlagsFor(const Arguments& arguments);

// A run that ran out of disk space, for the installer's move-install screen: the folder
// it wrote, and the failure it met there.
struct FullDisk {
  std::string folder;
  Failure met;
};

// The flows the decision can choose besides the self-update check. Each returns what it
// decided, or nothing when it handed the run on to a screen or a named thread. They are
// filled by the parts of the launcher that provide them (DefaultLauncherFlows,
// launcher/FlowDecision.h); for an empty one the decision fails the run saying that the
// flow is not available in this program.
struct LauncherFlows {
  // --repair-permissions: prepares the install folders' access; its failure or success.
  std::function<MaybeType<Failure, void>(const LauncherContext&, const FlowServices&)> repairPermissions;
  // The client component is missing: the installer's screens and install thread. After a
  // self-update ran out of disk space, the launcher thread runs it at the move-install
  // screen, all flags clear, with `fullDisk` the folder that update wrote and what it met
  // (absent: the installer opens at its intro).
  std::function<FlowOutcome(const LauncherContext&, const FlowServices&, const InstallerFlags&,
                            const std::optional<FullDisk>& fullDisk)>
      runInstaller;
  // --uninstall-product and --uninstall-patchline: the uninstaller's screens and thread.
  std::function<FlowOutcome(const LauncherContext&)> runUninstaller;
  // The locales of the upgrade flow that installs without screens (--upgrade-flow with
  // --skip-to-install and a --locale value), set before the window opens: the settings
  // and the requested locale. Empty: the locales are set as for any other run.
  std::function<void(const BindingProperty& settings, const std::string& locale)> applyUpgradeLocales;
};

}  // namespace Vell
