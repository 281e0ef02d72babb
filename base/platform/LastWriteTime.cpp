/*
 * Turns the modification time that stat gives, or lstat once stat has failed, into whole
 * milliseconds; *unixMs is written only on success.
 */
#include "base/platform/LastWriteTime.h"

#include <sys/stat.h>

namespace Vell::Platform {

bool GetLastWriteTimeUnixMs(const char* path, int64_t* unixMs) {
  if (path == nullptr || unixMs == nullptr) return false;
  struct stat info;
  if (stat(path, &info) != 0 && lstat(path, &info) != 0) return false;
  *unixMs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 +
            static_cast<int64_t>(info.st_mtim.tv_nsec / 1000000);
  return true;
}

}  // namespace Vell::Platform
