// Walking a folder through the file-system providers.
//
// OpenDirectory("logs/*.log", flags) asks every registered provider, in order, to list
// the path, and the native provider when none of them can. The entries of all providers
// that could come one provider after the other (an entry two providers both list comes
// twice); "." and ".." never come. The iterator owns the listing and answers with the
// entry's name and with its paths, joined onto the folder part of the opened path:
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

#include <cstdint>
#include <list>
#include <memory>

#include "base/FileSystemProvider.h"

namespace Vell::FileSystem {

inline constexpr uint32_t kMaxPathBytes = 260;

// The listings of several providers walked as one, provider after provider.
class DirectoryListing : public Directory {
 public:
  // Opens `path` with every provider. Returns the only listing when exactly one provider
  // could list the path (this listing is then empty); otherwise null, and this listing
  // holds the providers' listings (none or several).
  std::unique_ptr<Directory> Open(const char* path, uint32_t flags);

  bool IsOpen() const override { return !directories_.empty(); }
  void Next() override;
  const char* GetName() const override;
  bool IsDirectory() const override;
  bool IsReadOnly() const override;

 private:
  std::list<std::unique_ptr<Directory>> directories_;
};

class DirectoryIterator : public Directory {
 public:
  DirectoryIterator(std::shared_ptr<Directory> walked, const char* rootPath);

  bool IsValid() const;
  bool IsOpen() const override { return IsValid(); }
  void Next() override;
  const char* GetName() const override { return walked_->GetName(); }
  bool IsDirectory() const override { return walked_->IsDirectory(); }
  bool IsReadOnly() const override { return walked_->IsReadOnly(); }

  // The folder part of the opened path ("" when it had no '/').
  const char* GetRootPath() const { return rootPath_; }
  // The root joined with the relative folder (the root, as opened).
  const char* GetDirectoryPath() const { return directoryPath_; }
  // The current entry's path relative to the root.
  const char* GetRelativePath() const { return entryRelativePath_; }
  // The current entry's path: the directory path joined with its name.
  const char* GetFullPath() const { return entryFullPath_; }
  // The walked listing; valid while the iterator lives.
  Directory* GetDirectory() const { return walked_.get(); }

 private:
  bool LoadEntry();

  bool valid_ = false;
  char rootPath_[kMaxPathBytes] = {};
  char relativeFolder_[kMaxPathBytes] = {};
  char directoryPath_[kMaxPathBytes] = {};
  char entryRelativePath_[kMaxPathBytes] = {};
  char entryFullPath_[kMaxPathBytes] = {};
  std::shared_ptr<Directory> walked_;
};

// Never null; an iterator that is not valid when nothing can be listed.
std::shared_ptr<DirectoryIterator> OpenDirectory(const char* path, uint32_t flags);

}  // namespace Vell::FileSystem
