// FileTree: files and folders reached by path, for the code of the base that takes paths
// (the patcher's file system, base/PosixPatchFileSystem.h, and the removal of folder
// trees). Everything else reaches folders through Folder.h, one name at a time.
//
// A tree may have a root: a folder held open, given as a handle, or a folder opened at its
// path, as the system resolves it, for each operation. A path below the root's path is
// reached from that open folder through the resolver (Folder.h): no symbolic link is
// followed on the way or at the end, no mount point is crossed, and ".." is refused (5). A
// path that PathOfOpenFolder began is reached from that open folder the same way, never
// through /proc. Every other path, and the root's own, is taken as the system resolves
// it, except that opening for writing never follows a link at the end (5). Status,
// removal and link creation act on a link itself, never on what it leads to.
//
// Paths are UTF-8 with '/' separators (base/Paths.h); empty components and "." are
// skipped. Errors are Win32 numbers (0 = success). One instance serves any number of
// threads at once; concurrent operations on the same paths behave as the system's own
// calls do.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/platform/Folder.h"

namespace Vell::Platform {

class FileTree {
 public:
  // A tree without a root: every path is taken as the system resolves it.
  FileTree() = default;
  // `rootPath`: the folder below which no link is followed, opened for each operation.
  explicit FileTree(std::string rootPath);
  // The same with the root already open: the folder held, whatever is at its path (a
  // root that is not open fails every path below it with 6, the invalid handle).
  FileTree(std::string rootPath, OwnedFolder root);
  ~FileTree();
  FileTree(const FileTree&) = delete;
  FileTree& operator=(const FileTree&) = delete;

  const std::string& Root() const { return rootPath_; }

  // Opens an existing regular file for reading. Another kind of file is refused (5).
  OpenedFile OpenForReading(const std::string& path) const;
  // Opens a regular file for reading and writing (OpenForWritingIn).
  OpenedFile OpenForWriting(const std::string& path) const;
  // CreateUniqueFileIn in the folder `directory`; `path` receives the file's path.
  OpenedFile CreateUniqueFile(const std::string& directory, const char* prefix, std::string& path) const;

  uint32_t GetAttributes(const std::string& path, FileAttributes& attributes) const;
  // The identity of what `path` names (a link's own), reached as GetAttributes reaches it.
  uint32_t GetIdentity(const std::string& path, FileIdentity& identity) const;
  // Removes a file, a link or an empty folder. 2 (or 3) when nothing is there.
  uint32_t Remove(const std::string& path) const;
  // Creates one folder (mode 0777 less the umask); 183 when something is there already.
  uint32_t MakeDirectory(const std::string& path) const;
  // Stores `target` as given in a new symbolic link; 183 when something is there.
  uint32_t MakeSymbolicLink(const std::string& path, const std::string& target) const;
  // Renames the file or link at `from` to `to` in one step, replacing what `to` names (a
  // file or link; a folder there is an error), then flushes the folder of `to`.
  uint32_t Rename(const std::string& from, const std::string& to) const;
  // The entries of one folder, "." and ".." left out, in the order the system gives.
  uint32_t List(const std::string& directory, std::vector<FolderEntry>& entries) const;

  // For a path strictly below the root: true, with its components below the root (empty
  // ones and "." left out), none of them "..". Otherwise false.
  bool ComponentsBelowRoot(const std::string& path, std::vector<std::string>& components) const;
  // The root folder the tree holds; kNoFile, with the error, when it holds none: 87 for a
  // root given by its path, 6 for one given as a handle that is not open.
  int RootFolder(uint32_t& error) const;
  // The root folder opened for the caller: a second descriptor of the one held, or the
  // folder at the root's path.
  OpenedFolder DuplicateRoot() const;
  // Opens the folder that holds `path`, reached as every path is; `name` receives the last
  // component, which is not followed whatever it is. A path without a last component
  // ("/", one ending in "." or "..") is refused with 87.
  OpenedFolder OpenParent(const std::string& path, std::string& name) const;

 private:
  std::string rootPath_;
  bool rootGiven_ = false;
  OwnedFolder root_;
};

}  // namespace Vell::Platform
