// DirectoryFind: lists the entries of one folder that match a wildcard pattern, the way
// the file-system providers (base/FileSystemProvider.h) walk folders.
//
// A search path is a folder and a pattern for the last component ("logs/*.log"); only
// '*' (any run of characters) and '?' (one character) are wildcards, every other
// character matches itself. A pattern without a folder searches the working folder.
// "." and ".." are never listed. Entries come in byte-wise order of their names.
//
// A DirectoryFind is used by one thread at a time; different finds are independent.
#pragma once

#include <cstdint>
#include <memory>

namespace Vell::Platform {

// Attribute bits of a found entry (the values the providers test).
inline constexpr uint32_t kFileAttributeReadOnly = 0x01;
inline constexpr uint32_t kFileAttributeDirectory = 0x10;

struct FindData {
  uint32_t attributes = 0;
  uint64_t size = 0;
  int64_t lastWriteUnixMs = 0;
  char fileName[260] = {};
};

class DirectoryFind {
 public:
  // Opens the search and fills `first` with the first match; null when the folder cannot
  // be read or nothing matches. With directoriesOnly only folders are listed.
  static std::unique_ptr<DirectoryFind> Open(const char* searchPath, bool directoriesOnly,
                                             FindData* first);

  ~DirectoryFind();
  DirectoryFind(const DirectoryFind&) = delete;
  DirectoryFind& operator=(const DirectoryFind&) = delete;

  // Fills `next` with the following match; false when there is none left.
  bool Next(FindData* next);

  struct State;

 private:
  explicit DirectoryFind(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The last-write time of a file or folder in milliseconds since 1970-01-01 UTC; false
// when the path cannot be examined.
bool GetLastWriteTimeUnixMs(const char* path, int64_t* unixMs);

}  // namespace Vell::Platform
