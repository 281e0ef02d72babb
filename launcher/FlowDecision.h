// The launcher's flow decision: which of its flows a run performs (permission repair,
// install, uninstall, or the self-update check that ends in the hand-over to the client
// component), and the two predicates the decision and the start-up share.
//
// Stateless; any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/CommandLineOptions.h"
#include "base/Folders.h"
#include "base/MaybeType.h"
#include "binding/BindingProperty.h"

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
  // The client component is missing: the installer's screens and install thread.
  std::function<void(const LauncherThreadArguments&, const InstallerFlags&)> runInstaller;
  // --uninstall-product and --uninstall-patchline: the uninstaller's screens and thread.
  std::function<void(const LauncherThreadArguments&)> runUninstaller;
};

// True when both --uninstall-product and --uninstall-patchline have values (an option
// given without "=" does not count).
bool HasUninstallArgs(const Arguments& arguments);

// False for an uninstall (HasUninstallArgs); else true when the client component is
// missing at `componentPath`. A component that cannot be examined counts as missing and
// is not reported.
bool ShouldInstall(const std::string& componentPath, const Arguments& arguments);

}  // namespace Vell
