// Questions about paths that change nothing on the disk: existence, kind, access, free
// space and the current folder. The UTF-8 and narrow families, errors and threads are as
// in base/platform/FileFunctions.h, whose writers sit beside these.
#pragma once

#include <cstdint>
#include <string>

namespace Vell::FileSystem {

// True when something (file, folder, link) exists at the path.
bool Exists(const char* path);
// True when the path names a folder (or a link to one).
bool IsDirectory(const char* path);
// True when something exists at the path and it is not a folder.
bool IsFile(const char* path);

// The narrow family: texts passed on unchanged.
bool ExistsA(const char* path);
// A UTF-16 path; false (1113) when it is not valid UTF-16.
bool ExistsW(const char16_t* path);
// `mode`: 0 existence, 2 write, 4 read, 6 read and write; other values fail (87).
bool AccessA(const char* path, int mode);

// The free space of the volume that holds `root` (any path on it) as clusters: the
// free clusters (those this user may fill) and total clusters times bytesPerCluster
// give bytes. Large volumes report larger clusters so the counts fit 32 bits. The
// outputs are untouched when the volume cannot be queried (false). Null counts are not
// stored.
bool GetDiskFreeSpace(const char* root, uint32_t& bytesPerCluster, uint32_t* freeClusters,
                      uint32_t* totalClusters);

// How many files (inodes) the volume that holds `path` (any path on it) can hold, and how
// many more this process may make there (root's share included for root); false when the
// volume cannot be queried. A file system that keeps no count of its own (it makes them
// as it needs them) reports a total of 0.
bool GetFileCounts(const char* path, uint64_t& total, uint64_t& free);

// The process's current directory as UTF-8; empty when it cannot be read or is longer
// than 259 bytes.
std::string GetCurrentDirectory();

}  // namespace Vell::FileSystem
