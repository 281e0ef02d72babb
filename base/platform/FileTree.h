// FileTree: the files and folders of one tree, reached by path without being led out of
// it by symbolic links, and positional transfers on the files it opens. The patcher's
// file system (base/PosixPatchFileSystem.h) is built on it.
//
// A tree may have a root folder (an install folder). A path below the root is reached
// from the root one component at a time, and no symbolic link is followed on the way or
// at the end: a link where a folder of the path should be, or a link as the file to
// open, is refused with AccessDenied (5), and a ".." component that would climb out is
// refused the same way. The root itself, and paths elsewhere, are taken as the system
// resolves them, except that opening for writing never follows a link in the last
// component (refused with 5 as well). Status, removal and link creation always act on a
// link itself, never on what it points to.
//
// Paths are UTF-8 with '/' separators as the patcher writes them (base/Paths.h); empty
// components and "." are skipped. Errors are returned as Win32 numbers (0 = success;
// base/platform/ErrorText.h maps errno into that numbering, and GetErrorText gives the
// text); nothing here sets a thread's last error for later reading or logs anything.
//
// A caller that reaches many paths below the root may keep the folders on the way open
// (OpenRoot, OpenParent, OpenFolderIn) and act on the entries inside them (the "In"
// operations), so that each folder is walked to once rather than once a path; a folder
// reached that way is reached exactly as a path below the root is. What happens to a
// folder kept open is the caller's to follow: one removed since is seen by FolderRemoved,
// one moved elsewhere is still the folder the descriptor names, and the identity an open
// returns tells whether the folder now at a name is the one met there before.
//
// Descriptors are the system's file descriptors, opened close-on-exec; the caller owns
// each one it receives and closes it with CloseFile. A FileTree keeps only its root's
// text, so one instance serves any number of threads at once; concurrent operations on
// the same paths behave as the system's own calls do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Vell::Platform {

// The descriptor value that stands for no open file.
inline constexpr int kNoFile = -1;

// What the system reports of one file, folder or link, never following a link.
struct FileAttributes {
  uint64_t size = 0;
  // Last modification (st_mtim) in 100-nanosecond ticks since 1601-01-01 00:00 UTC; 0
  // for times before then.
  uint64_t lastWriteTime = 0;
  uint32_t mode = 0;  // st_mode: type and permission bits
  uint32_t owner = 0;
  uint32_t group = 0;
  bool isDirectory = false;
  bool isRegularFile = false;
  bool isSymbolicLink = false;
  std::string linkTarget;  // the text stored in a symbolic link
};

struct OpenedFile {
  int descriptor = kNoFile;
  uint32_t error = 0;  // Win32 number; 0 when `descriptor` is open
};

struct Transferred {
  uint64_t bytes = 0;
  uint32_t error = 0;  // Win32 number; 0 when the call succeeded (bytes may be 0 at the end)
};

struct FolderEntry {
  std::string name;
  FileAttributes attributes;
};

// Which file a path leads to, whatever the path: the file system it lies on and its number
// there. Two paths name the same file exactly when their identities are the same, so a
// second name for a folder (a bind mount, a link on the way) does not hide it. A folder
// that is the root of a mount is marked: one of another file system shows by its device
// too, one mounted again from the same file system only by the mark, which the system
// gives from Linux 5.8 on.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool isMountRoot = false;

  bool IsSameFile(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};

// What RemoveListedIn did: `error` 0 when the entry went or was left as `replaced`, 2
// (or 3) when nothing is there, else the Win32 number of the failure.
struct RemovalResult {
  uint32_t error = 0;
  bool replaced = false;  // another folder than the one met there before stands at the name
};

// A folder entry's name and kind only, and a folder's identity.
struct FolderItem {
  std::string name;
  bool isDirectory = false;     // a folder, not a link to one
  bool isSymbolicLink = false;
  FileIdentity identity;        // folders only
};

class FileTree {
 public:
  // `root`: the folder below which no link is followed; empty for a tree without one.
  explicit FileTree(std::string root = std::string());

  const std::string& Root() const { return root_; }

  // Opens an existing regular file for reading. Another kind of file is refused (5).
  OpenedFile OpenForReading(const std::string& path) const;
  // Opens a regular file for reading and writing, creating it (mode 0666 less the umask)
  // when missing and keeping its contents. An existing file without its owner's write
  // bit (read-only here) gains that bit first.
  OpenedFile OpenForWriting(const std::string& path) const;
  // Creates a new, empty file "<prefix>" and six random letters or digits in the folder
  // `directory`, mode 0600, open for reading and writing; `path` receives its path.
  OpenedFile CreateUniqueFile(const std::string& directory, const char* prefix,
                              std::string& path) const;

  uint32_t GetAttributes(const std::string& path, FileAttributes& attributes) const;
  // The identity of what `path` names (a link's own), reached as GetAttributes reaches it.
  uint32_t GetIdentity(const std::string& path, FileIdentity& identity) const;
  // Removes a file, a link or an empty folder. 2 (or 3) when nothing is there.
  uint32_t Remove(const std::string& path) const;
  // Creates one folder (mode 0777 less the umask); 183 when something is there already.
  uint32_t MakeDirectory(const std::string& path) const;
  // Stores `target` as given in a new symbolic link; 183 when something is there.
  uint32_t MakeSymbolicLink(const std::string& path, const std::string& target) const;
  // Renames the file or link at `from` to `to` in one step, replacing what `to` names
  // (a file or link; a folder there is an error), so that `to` names the old file or the
  // new one at every moment, never nothing. Both lie on one volume. The folder of `to`
  // is then flushed to the disk, so that the rename outlasts a crash.
  uint32_t Rename(const std::string& from, const std::string& to) const;
  // The entries of one folder, "." and ".." left out, in the order the system gives.
  // Entries that disappear while the folder is read are left out.
  uint32_t List(const std::string& directory, std::vector<FolderEntry>& entries) const;
  // As List, with each entry's kind only: taken from the listing itself where the file
  // system records it there, so that a large tree is listed without a status call per
  // file; each folder's identity takes one status call.
  uint32_t ListKinds(const std::string& directory, std::vector<FolderItem>& entries) const;

  // For a path strictly below the root: true, with its components below the root
  // (empty ones and "." left out) in `components`, none of them "..". A path that names
  // the root itself, lies elsewhere or would climb out with "..", or a tree without a
  // root: false.
  bool ComponentsBelowRoot(const std::string& path, std::vector<std::string>& components) const;
  // Opens the root folder as the system resolves its path, to reach paths from.
  OpenedFile OpenRoot() const;
  // Opens the folder that holds `path`, reached as every path is (below the root no link
  // is followed on the way; elsewhere the folder is taken as the system resolves it), to
  // reach paths from; `name` receives the last component of `path`, which is not
  // followed whatever it is. A path without a last component to act on ("/", one ending
  // in "." or "..") is refused with 87.
  OpenedFile OpenParent(const std::string& path, std::string& name) const;

  // The folder `name` inside the open folder `folder`, opened to reach paths from (not
  // to read); a link there is refused with 5, something else than a folder with 3.
  static OpenedFile OpenFolderIn(int folder, const std::string& name);
  // The same, with the identity of the folder opened (device and inode; no mount mark).
  static OpenedFile OpenFolderIn(int folder, const std::string& name, FileIdentity& identity);
  // The folder `name` inside `folder` opened as OpenFolderIn opens it, to reach paths from
  // and to read its entries once (ListKindsIn); `identity` receives what was opened,
  // with the mount mark. Needs the right to read the folder.
  static OpenedFile OpenFolderToListIn(int folder, const std::string& name, FileIdentity& identity);
  // The entries of a folder opened by OpenFolderToListIn, read from its descriptor, which
  // stays open; kinds as ListKinds gives them, no identities. "." and ".." are left out.
  static uint32_t ListKindsIn(int folder, std::vector<FolderItem>& entries);
  // The identity of the entry `name` of the open folder, a link's own.
  static uint32_t GetIdentityIn(int folder, const std::string& name, FileIdentity& identity);
  // The identity of what the descriptor holds open, with the mount mark.
  static uint32_t GetIdentityOfOpen(int descriptor, FileIdentity& identity);
  // The entries of the open folder (OpenRoot, OpenFolderIn), as List gives them: read from
  // the folder itself, whatever its path names by now. Needs the right to read it.
  static uint32_t ListIn(int folder, std::vector<FolderEntry>& entries);
  // Whether the open folder has been removed since it was opened.
  static bool FolderRemoved(int folder);
  // A path that leads to the open folder itself, for code that takes only paths: a name
  // joined to it reaches that entry of this very folder, however the folder's own path
  // has changed since it was opened (moved, or its name taken by a link). Valid in this
  // process while the descriptor stays open.
  static std::string PathOfOpenFolder(int folder);
  // The operations above on the entry `name` of an open folder (OpenRoot, OpenFolderIn),
  // exactly as they act on a path below the root: no link is followed.
  static OpenedFile OpenForReadingIn(int folder, const std::string& name);
  static OpenedFile OpenForWritingIn(int folder, const std::string& name);
  static uint32_t GetAttributesIn(int folder, const std::string& name, FileAttributes& attributes);
  static uint32_t RemoveIn(int folder, const std::string& name);
  // Removes the entry `name` of the open folder as it was met there before: a file or link
  // (`listedFolder` null), else the empty folder of that identity. A file or link now
  // where a folder was goes as well: only its name is lost. A folder now where a file or
  // link was, or another folder where the listed one was, stays (`replaced`): it is not
  // what was met there. One system call for a file, two for a folder.
  static RemovalResult RemoveListedIn(int folder, const std::string& name, const FileIdentity* listedFolder);
  // Removes the entry `name` of the open folder where a file is expected: a regular file,
  // or a symbolic link (itself, never what it leads to). Anything else there (a folder, a
  // pipe, a device, a socket) stays as it is and gives 5 (access denied), a folder put
  // there meanwhile too; 2 when nothing is there, 87 for a name that is no single entry.
  static uint32_t RemoveFileIn(int folder, const std::string& name);
  static uint32_t MakeDirectoryIn(int folder, const std::string& name);
  // Gives the regular file `name` of the open folder the permission bits a file made in
  // that folder now gets (0666 less what this process's umask, or the folder's default
  // access list, takes away), with the execute bits SetExecutable sets when `executable`;
  // set-id and sticky bits go. A link is not followed; only this account's own regular
  // file with one link is changed, anything else is refused with 5. Where those bits
  // cannot be told, the file keeps its own and only the execute bits are set.
  static uint32_t SetNewFileModeIn(int folder, const std::string& name, bool executable);
  // Rename of the entry `fromName` of the open folder `fromFolder` to `toName` in
  // `toFolder`, flushing `toFolder` as Rename flushes the folder of `to`.
  static uint32_t RenameIn(int fromFolder, const std::string& fromName, int toFolder, const std::string& toName);
  static uint32_t MakeSymbolicLinkIn(int folder, const std::string& name, const std::string& target);

 private:
  std::string root_;
};

// The identity of the file that `path` names once the system has followed every link in
// it; a Win32 number on failure (2 or 3 when nothing is there).
uint32_t GetResolvedIdentity(const std::string& path, FileIdentity& identity);

// One pread / pwrite of at most `size` bytes at `offset`, resumed after interruptions.
// Offsets beyond 2^63 - 1 fail with 87.
Transferred ReadAt(int descriptor, uint64_t offset, void* data, uint64_t size);
Transferred WriteAt(int descriptor, uint64_t offset, const void* data, uint64_t size);
// Sets the file's length, cutting or extending it.
uint32_t SetFileSize(int descriptor, uint64_t size);
// Flushes the file's data and size to the disk.
uint32_t SyncFile(int descriptor);
// Sets the owner's execute bit, and the group's and others' where they may read; or
// clears every execute bit.
uint32_t SetExecutable(int descriptor, bool executable);
// Gives the open file the permission bits of `model` (FileAttributes::mode: who may read,
// write and run it; other bits are ignored), or without a model keeps its own; either way
// others may not write it.
uint32_t SetPermissionBits(int descriptor, std::optional<uint32_t> model);
// Closes the descriptor; kNoFile is ignored, and so is the result.
void CloseFile(int descriptor);

}  // namespace Vell::Platform
