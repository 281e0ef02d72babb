// Walking the entries of one folder that match a wildcard pattern, through the file layer.
//
// OpenDirectory("logs/*.log", flags) lists the folder part of the path with the file layer
// (base/PosixPatchFileSystem.h) and keeps the entries whose names match the last part:
// only '*' (any run of characters) and '?' (one character) are wildcards, every other
// character matches itself. A pattern without a folder lists the working folder. Entries
// come in byte-wise order of their names; "." and ".." never come. The iterator owns the
// listing and answers with the entry's name and with its paths, joined onto the folder
// part of the opened path:
//
//   auto it = FileSystem::OpenDirectory("logs/*.log", 0);
//   for (; it->IsValid(); it->Next()) Use(it->GetFullPath());   // "logs/a.log", ...
//
// The opened path is normalised ('\' becomes '/'), but an entry's name is taken as it
// stands: on this system '\' and ':' are ordinary characters in a name, so an entry
// "a\b" of "d" has the full path "d/a\b".
//
// Paths are limited to 260 bytes with their terminator: a longer opened path gives an
// iterator that is not valid, and entries whose paths would not fit are passed over.
//
// An iterator is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vell::FileSystem {

inline constexpr uint32_t kMaxPathBytes = 260;

// The flag of OpenDirectory that asks for folders only.
inline constexpr uint32_t kDirectoriesOnly = 4;

class DirectoryIterator {
 public:
  // One listed entry.
  struct Entry {
    std::string name;
    bool isDirectory = false;
  };

  // Walks `entries` in their order; `rootPath` is the folder they were listed in.
  DirectoryIterator(std::vector<Entry> entries, const char* rootPath);

  bool IsValid() const;
  void Next();
  const char* GetName() const;
  bool IsDirectory() const;

  // The folder part of the opened path ("" when it had no '/').
  const char* GetRootPath() const { return rootPath_; }
  // The root joined with the relative folder (the root, as opened).
  const char* GetDirectoryPath() const { return directoryPath_; }
  // The current entry's path relative to the root.
  const char* GetRelativePath() const { return entryRelativePath_; }
  // The current entry's path: the directory path joined with its name.
  const char* GetFullPath() const { return entryFullPath_; }

 private:
  bool LoadEntry();

  bool valid_ = false;
  char rootPath_[kMaxPathBytes] = {};
  char relativeFolder_[kMaxPathBytes] = {};
  char directoryPath_[kMaxPathBytes] = {};
  char entryRelativePath_[kMaxPathBytes] = {};
  char entryFullPath_[kMaxPathBytes] = {};
  std::vector<Entry> entries_;
  size_t current_ = 0;
};

// Never null; an iterator that is not valid when nothing can be listed.
std::shared_ptr<DirectoryIterator> OpenDirectory(const char* path, uint32_t flags);

}  // namespace Vell::FileSystem
