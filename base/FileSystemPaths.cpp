/*
 * Rewrites path separators in one pass over the text and fetches file times through the platform
 * layer.
 */
#include "base/FileSystemPaths.h"

#include "base/platform/LastWriteTime.h"

namespace Vell::FileSystem {

uint32_t NormalizePathChars(const char* source, char* destination, bool stripTrailing) {
  if (source == nullptr || destination == nullptr) return 0;
  uint32_t written = 0;
  for (const char* read = source; *read != '\0'; ++read) {
    const char c = *read == '\\' ? '/' : *read;
    // From the third character on, a repeated separator is dropped: `\\\a//b` becomes "//a/b".
    // Writing never overtakes reading, which is what allows `destination` to be `source`.
    if (c == '/' && written >= 2 && destination[written - 1] == '/') continue;
    destination[written++] = c;
  }
  // A lone "/" becomes the empty path here.
  if (stripTrailing && written > 0 && destination[written - 1] == '/') --written;
  destination[written] = '\0';
  return written;
}

void NormalizePath(std::string& path) {
  if (path.empty()) return;
  path.resize(NormalizePathChars(path.data(), path.data(), false));
}

bool GetLastWriteTime(const char* path, uint64_t* unixMilliseconds) {
  int64_t time = 0;
  if (unixMilliseconds == nullptr || !Platform::GetLastWriteTimeUnixMs(path, &time)) {
    return false;
  }
  *unixMilliseconds = static_cast<uint64_t>(time);
  return true;
}

}  // namespace Vell::FileSystem
