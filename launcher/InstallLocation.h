// Where the installer puts the client, and where the running executable lies.
//
// The installs registry lies in a folder that every member of the shared group may
// write, so the folder it names is a stranger's input: the installer writes there only
// when it is the client install that a patch database of this account (or root) records
// (products/InstallPlaces.h), proven by the folder's identity, and it then works in the
// folder as the system names it, never through a link in the registry's text. Any other
// folder it names is left alone, with a line that names it and says how the user can
// choose it (the installer's advanced options).
//
// Free functions; any thread (the installer calls them on "InstallThread").
#pragma once

#include <optional>
#include <string>

#include "base/CommandLineOptions.h"
#include "base/Folders.h"
#include "base/MaybeType.h"
#include "base/platform/Folder.h"
#include "binding/BindingProperty.h"

namespace Vell {

// A client install that a record of this account names: its folder as the system names it
// (its links resolved, each one that no other account could have put there:
// base/platform/TrustedPath.h) and the folder's identity.
struct RecordedClient {
  std::string folder;
  Platform::FileIdentity identity;
};

// The client folder that the installs registry names for the build's patchline (`settings`
// "build" > "patchline", also stored into `patchline`), when the patch database of its
// name below folders.dataRoot records it as its install: no value when the registry names
// none, or names a folder that is not such a one (or leads there through a link that another
// account could have put on the way), which is then logged at WARN ("Not reusing the Vell
// Client folder '<folder>' ...", with how to choose it), or, where `unrecorded` is given,
// stored there instead. Fails as ReadDirectLaunchInstalls does.
MaybeType<Failure, std::optional<RecordedClient>> FindRecordedClient(const BindingProperty& settings,
                                                                    const Paths::Folders& folders,
                                                                    const Arguments& arguments,
                                                                    std::string& patchline,
                                                                    std::string* unrecorded = nullptr);

// Decides the install root under which the client gets its folder (the folder itself is
// named by the client install, launcher/SelfUpdate.h), when an install starts with folder
// preparation:
//
//   1. the parent of a client already installed for the build's patchline, which the
//      install then reuses: the folder the installs registry names (--install-tracker-dir
//      overriding its folder) when a record of this account names it as that client's
//      install (FindRecordedClient); or the parent of `existingClientFolder` when the
//      caller gives one;
//   2. else the parent of the known product folder, unless that is a root;
//   3. else `installLocation`, the location shown on the installer's screens.
//
// In the last two cases the folder-name rule applies: a path whose lower-cased text holds
// no "vell games" gains a last part "Vell Games" (ui/InstallOptions.h). The choice never
// fails: a registry that cannot be read is logged at ERROR and passed over.
//
// A copy of `folders` whose installRoot is the chosen location; `existingClientFolder`
// receives the reused client's folder and, when the registry named it,
// `existingClientIdentity` (when given) its identity, which the install then holds it to.
MaybeType<Failure, Paths::Folders> ChooseInstallLocation(
    BindingProperty settings, const Paths::Folders& folders, const Arguments& arguments,
    std::optional<std::string>& existingClientFolder, const std::string& installLocation,
    const std::optional<std::string>& productFolder,
    std::optional<Platform::FileIdentity>* existingClientIdentity = nullptr);

// The running executable's path, as the system names it (/proc/self/exe). Fails with
// "Failed getting executable name" when the system cannot tell.
MaybeType<Failure, std::string> GetRunningExecutablePath();

}  // namespace Vell
