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
// data root (a link there is refused). A shared install's database, which other accounts
// (its group's members) could have written, is believed only as the proof of the open
// folder `folder`, and only where those accounts may write it themselves
// (Platform::MayWriteFolder). None when `name` is no single name, nothing can be opened
// there or no record is believed.
std::optional<Platform::FileIdentity> ReadInstallFolderRecord(const std::string& dataRoot, const std::string& name,
                                                              int folder = Platform::kNoFile);

}  // namespace Vell
