// Saving a settings file (base/SettingsFile.h) at its path: in the folder the system finds
// at the path's parent, so only for folders no other account may write.
#pragma once

#include "base/SettingsFile.h"

namespace Vell {

// SettingsFile::SaveIn in the folder that holds the file's path. False as SaveIn is, and
// for an empty path, one that is not UTF-8 (1113) and a folder that cannot be opened.
bool SaveSettingsFile(SettingsFile& file);

}  // namespace Vell
