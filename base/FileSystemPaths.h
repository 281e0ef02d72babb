// Path spelling and file times for the file-system providers.
//
// Paths inside the program use '/' between components. NormalizePathChars rewrites a
// path that way: every '\' becomes '/' and every run of separators becomes one, except
// that a leading "//" (a network share) survives. The patcher's and the install flows'
// path rules differ (repeated separators stay, a root keeps its '/'): those are
// Vell::Paths (base/Paths.h).
//
// All functions are stateless and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Vell::FileSystem {

// Writes the normalised form of `source` to `destination` (which may be `source`
// itself; it needs room for the source and its terminator) and returns its length.
// With stripTrailing one trailing '/' is removed. Null arguments give 0.
uint32_t NormalizePathChars(const char* source, char* destination, bool stripTrailing);

// Normalises `path` in place, keeping a trailing separator.
void NormalizePath(std::string& path);

// The last-write time of `path` in milliseconds since 1970-01-01 UTC; false when the
// path cannot be examined.
bool GetLastWriteTime(const char* path, uint64_t* unixMilliseconds);

}  // namespace Vell::FileSystem
