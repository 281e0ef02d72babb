// Whole-file replacement by path, as ReplaceFileContentsIn does it in an open folder
// (base/platform/FileReplace.h): the folder is the one the system finds at the path's
// parent, so only for files in folders no other account may write.
#pragma once

#include <cstdint>
#include <string>

#include "base/platform/FileReplace.h"

namespace Vell::Platform {

// Replaces the file at `path` with `content`, creating it (and no folders) when missing.
// An existing file keeps its permission bits; a new one gets `newFileMode`.
uint32_t ReplaceFileContents(const std::string& path, const std::string& content,
                             uint32_t newFileMode = 0644);

}  // namespace Vell::Platform
