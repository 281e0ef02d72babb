// Where the installer puts the client, and where the running executable lies.
//
// ChooseInstallLocation decides the install root under which the client gets its folder
// (the folder itself is named by the client install, launcher/SelfUpdate.h), when an
// install starts with folder preparation:
//
//   1. the parent of a client already installed for the build's patchline (read from the
//      installs registry, --install-tracker-dir overriding its folder), which the install
//      then reuses; or the parent of `existingClientFolder` when the caller gives one;
//   2. else the parent of the known product folder, unless that is a root;
//   3. else `installLocation`, the location shown on the installer's screens.
//
// In the last two cases the folder-name rule applies: a path whose lower-cased text holds
// no "vell games" gains a last part "Vell Games" (ui/InstallOptions.h). The choice never
// fails: a registry that cannot be read is logged at ERROR and passed over.
//
// GetRunningExecutablePath is the running executable's path, as the system names it
// (/proc/self/exe).
//
// Free functions; any thread (the installer calls them on "InstallThread").
#pragma once

#include <optional>
#include <string>

#include "base/CommandLineOptions.h"
#include "base/Folders.h"
#include "base/MaybeType.h"
#include "binding/BindingProperty.h"

namespace Vell {

// A copy of `folders` whose installRoot is the chosen location; `existingClientFolder`
// receives the reused client's folder.
MaybeType<Failure, Paths::Folders> ChooseInstallLocation(BindingProperty settings, const Paths::Folders& folders,
                                                         const Arguments& arguments,
                                                         std::optional<std::string>& existingClientFolder,
                                                         const std::string& installLocation,
                                                         const std::optional<std::string>& productFolder);

// Fails with "Failed getting executable name" when the system cannot tell.
MaybeType<Failure, std::string> GetRunningExecutablePath();

}  // namespace Vell
