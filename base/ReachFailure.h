// Why a folder could not be reached at its name (Platform::ReachFolderIn), as a failure.
#pragma once

#include <string>

#include "base/Failure.h"
#include "base/platform/FileReplace.h"

namespace Vell {

// The failure of `reached` (not opened) at `path`; `what` names the folder in the text ("the
// log folder"): "Failed to create {path}", "Failed to open {path}", "Failed to move {path},
// which is no folder, out of the way of <what>" or "Something new keeps standing at {path},
// where <what> belongs".
Failure ReachFailure(const Platform::ReachedFolder& reached, const std::string& path, const std::string& what);

}  // namespace Vell
