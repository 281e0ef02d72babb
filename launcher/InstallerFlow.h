// The installer: the role the executable takes when no client component lies beside it
// and no uninstall is asked for (launcher/FlowDecision.h).
//
// RunInstallerFlow runs on the launcher thread (also after a self-update ran out of disk
// space: `fullDisk`). It works out what is to be installed, where and how large it is,
// starts the agent when the install needs administrator rights, and asks for the first
// screen: the install intro, or the move-install screen, which then names the folder of
// `fullDisk` and what the update met there. With --skip-to-install it starts the install
// at once instead. The install
// itself runs later on "InstallThread" (StartInstallThread), started by a screen button;
// the install threads copy their context and options. A declined elevation is the result,
// with DeclinedUAC; ids from the command line (--product-install-patchline) that are not
// one safe path component fail the installer.
//
// ApplyUpgradeLocales sets the locales for the upgrade flow that installs without
// screens: every locale of the settings and of their regions, the requested one as the
// default when it is among them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/CommandLineOptions.h"
#include "base/Folders.h"
#include "base/MaybeType.h"
#include "binding/BindingProperty.h"
#include "launcher/ClientConfig.h"
#include "launcher/ClientInstall.h"
#include "launcher/LauncherContext.h"
#include "products/ProductSettings.h"
#include "ui/InstallOptions.h"

namespace Vell {

class AgentController;
class Telemetry;


// The settings' "product_install" section: no value when it is not a structure; a
// failure naming the first of "product", "patchline", "shortcut_name", "install_dir"
// that is missing or no text.
MaybeType<Failure, std::optional<ProductInstall>> ReadProductInstallSection(const BindingProperty& settings);

// The flow (above); what it decided, or nothing when it handed on to a screen or to
// "InstallThread".
FlowOutcome RunInstallerFlow(const LauncherContext& context, const FlowServices& services, const InstallerFlags& flags,
                             const std::optional<FullDisk>& fullDisk);

void ApplyUpgradeLocales(const BindingProperty& settings, const std::string& locale);

// "InstallThread" with folder preparation (RunPreparedInstall). The context outlives the
// thread; the services and the request are copied.
void StartInstallThread(const LauncherContext& context, const FlowServices& services,
                        const ClientInstallRequest& request);
// Sends clientInstallResumedAfterDiskFull and starts "InstallThread" into
// request.options.chosenFolder (RunResumedInstall).
void StartResumedInstallThread(const LauncherContext& context, const FlowServices& services,
                               const ClientInstallRequest& request);
FlowOutcome RunPreparedInstall(const LauncherContext& context, const FlowServices& services,
                               const ClientInstallRequest& request);
// The request of an install resumed into request.options.chosenFolder: that folder as
// the install root, or, when it is the existing client folder the request names (the one
// a self-update ran out of space in), that client folder again.
ClientInstallRequest ResumedInstallRequest(const ClientInstallRequest& request);
FlowOutcome RunResumedInstall(const LauncherContext& context, const FlowServices& services,
                              const ClientInstallRequest& request);

}  // namespace Vell
