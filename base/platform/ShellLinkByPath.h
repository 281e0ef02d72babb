// Saving a shortcut by path (base/platform/ShellLink.h): the folder is the one the system
// finds at the path's parent, so only for folders no other account may write.
#pragma once

#include <cstdint>
#include <string>

#include "base/platform/ShellLink.h"

namespace Vell::Platform {

// Writes `link` to the link file at `linkPath` (ShellLink::SaveIn in the folder that holds
// it); 0 or the Win32 error of the failure.
uint32_t SaveShellLink(ShellLink& link, const std::string& linkPath);

}  // namespace Vell::Platform
