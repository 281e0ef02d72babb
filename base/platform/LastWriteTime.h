// The last-write time of a file or folder, as the file-name helpers of
// base/FileSystemPaths.h report it. Stateless; any thread.
#pragma once

#include <cstdint>

namespace Vell::Platform {

// The last-write time of a file or folder in milliseconds since 1970-01-01 UTC; false
// when the path cannot be examined. A symbolic link reports its target's time, or its
// own when the target is missing.
bool GetLastWriteTimeUnixMs(const char* path, int64_t* unixMs);

}  // namespace Vell::Platform
