// The install folder an install's patch database records as its own, read for those who
// decide what a folder below the install roots may be given (products/InstallPlaces.h).
#pragma once

#include <optional>
#include <string>

#include "base/platform/Folder.h"

namespace Vell {

// The install folder that the patch database of the install `name` below `dataRoot`
// (<dataRoot>/<name>/<name>.db, as the launcher keeps an install's metadata) records, as
// PatchDatabase::GetInstallFolder gives it: the folder <name> is reached inside the held
// data root (a link there is refused). None when `name` is no single name, nothing can be
// opened there or no record is believed.
std::optional<Platform::FileIdentity> ReadInstallFolderRecord(const std::string& dataRoot, const std::string& name);

}  // namespace Vell
