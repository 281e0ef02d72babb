// Whole-file reads and replacements that never leave a half-written file behind, and
// stray names moved out of a file's way.
//
// ReplaceFileContentsIn writes the new bytes to a temporary file beside the target, checks
// every write, flushes it to disk and renames it over the target, so that readers see
// either the old file whole or the new one whole; a failed replacement leaves the old
// file untouched and reports why. ReadOwnFileContents reads a record that only this
// account (or root) can have written. MoveAsideIn renames what another user left at a
// name the program needs (a folder, a link, a pipe) out of the way, without following,
// opening or deleting it; ReachFolderIn reaches a folder at a name that way. The
// functions answer with a Win32 error number (0 on success), or a value that holds one,
// and may be called from any thread; callers that share a file between processes
// serialise their read-modify-write cycles themselves (FileLock).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/platform/Folder.h"

namespace Vell::Platform {

// Replaces the entry `name` of the open folder `folder` with `content`: the new file is
// made beside it in that folder, exclusively, and renamed over the name there. It takes
// the permission bits of the regular file found at the name (others never may write it);
// anything else there (a link, whatever it leads to) is replaced, and the new file gets
// `newFileMode`. With `forFolderGroup`, a folder that is a group's leaves it that group's
// to write and replace too (ShareWithFolderGroup, SharedFiles.h): for the files a program
// keeps beside a shared install. (By path: base/platform/FileReplaceByPath.h.)
uint32_t ReplaceFileContentsIn(int folder, const std::string& name, const std::string& content,
                               uint32_t newFileMode = 0644, bool forFolderGroup = false);

// Removes from the open folder `folder` the temporary files that replacements of its
// entry `name` (ReplaceFileContentsIn) cut short left there: "<name>.tmp-" and six
// letters or digits, each only where it is this account's own regular file with one link
// and the accounts who may write the folder could have removed it themselves
// (JudgeRemoval, RemovableByOthers.h); anything else at such a name stays. For a caller
// that alone replaces that entry (one holding the lock of what the entry belongs to): a
// replacement under way would lose its file. `removed` receives the names removed. 0, or
// the Win32 error of listing the folder.
uint32_t RemoveLeftReplacementsIn(int folder, const std::string& name, std::vector<std::string>& removed);

// Reads the whole file at `path` into `content`. A file larger than `maxBytes` is not
// read and gives the Win32 error 223 (file too large); a folder, pipe, device or socket
// is not opened for reading and gives 5 (access denied), without waiting.
uint32_t ReadFileContents(const std::string& path, uint64_t maxBytes, std::string& content);
// ReadFileContents for the regular file `name` of the open folder `folder`: a link there
// is not followed and gives 5 (access denied), like anything else but a regular file.
uint32_t ReadFileContentsIn(int folder, const std::string& name, uint64_t maxBytes, std::string& content);
// ReadFileContents for a file that must lie at `path` itself: a symbolic link there (also
// one that leads nowhere) is not followed and gives 5 (access denied), like a folder.
uint32_t ReadFileContentsNoFollow(const std::string& path, uint64_t maxBytes, std::string& content);

// ReadFileContents for a file that nobody but root and the process's effective user can
// have written: not a symbolic link, with no second name (one link), owned by root or by
// the effective user, and writable by neither its group nor others (with an access list,
// the group bits bound every named entry). A file that someone else put in its place,
// even in a folder other users may write to, fails these checks; any file that does
// gives 5 (access denied). The checks are made on the descriptor that is then read.
uint32_t ReadOwnFileContents(const std::string& path, uint64_t maxBytes, std::string& content);
// The same for a file that nobody but root and the user with the id `account` can have
// written (the file of a user this process acts for, Elevation.h).
uint32_t ReadOwnFileContents(const std::string& path, uint64_t maxBytes, std::string& content,
                             uint32_t account);

// Renames the entry `name` of the open folder `folder` (a descriptor, FileTree's kind),
// whatever it is (a file, folder, symbolic link, pipe, anything), to a new name beside
// it, "<name>.stale-" and six random letters or digits, in one step that neither
// follows, opens nor deletes it; `movedTo` receives that name. 2 (or 3) when nothing is
// there, else 0 or the Win32 error of the rename.
uint32_t MoveAsideIn(int folder, const std::string& name, std::string& movedTo);
// MoveAsideIn for anything at the name but a regular file: a regular file, or nothing,
// stays as it is (0, `movedTo` empty). For a name where the program keeps a file of its
// own.
uint32_t MoveAsideUnlessRegularFileIn(int folder, const std::string& name, std::string& movedTo);

// How ReachFolderIn ended.
enum class FolderReach {
  kOpened,           // the folder is open
  kNotMade,          // nothing stood at the name, and the folder could not be made there
  kNotLooked,        // what stands at the name could not be looked at
  kFolderNotOpened,  // a folder stands at the name that this process cannot open; it stays
  kNotMovedAside,    // something else than a folder stands at the name and cannot be moved
  kKeepsChanging,    // something new stood at the name at every attempt
};

// What ReachFolderIn met at the name and did there.
struct ReachedFolder {
  FolderReach outcome = FolderReach::kKeepsChanging;
  // The folder, opened as OpenFolderIn opens it (one this call made, as MakeFolderIn opens
  // it); else not open, with the Win32 error of the step `outcome` names (0 for
  // kKeepsChanging).
  OpenedFolder folder;
  FileIdentity identity;  // the folder opened (device and inode; no mount mark)
  // This call made the folder it opened (from nothing at the name), as the open folder
  // shows (MakeFolderIn.made): never a folder renamed to the name between the making and
  // the opening, whoever's it is ...
  bool made = false;
  // ... and it held nothing when opened. Only looked at when `made`.
  bool emptyWhenOpened = false;
  // The names inside the parent that stray entries were moved to, in the order moved.
  std::vector<std::string> movedAside;
};

// Reaches the folder `name` inside the open folder `parent` without following a link:
// where nothing is, it is made (mode 0777 less the umask); where anything but a folder
// is (a link, whatever it leads to, a file, a pipe), that is moved aside whole
// (MoveAsideIn) and the name tried again. A folder at the name is taken as it is,
// whoever's it is. At most `attempts` opens of the name are tried: only someone who
// keeps putting things there, or taking the folder away, makes it try again.
ReachedFolder ReachFolderIn(int parent, const std::string& name, int attempts);

}  // namespace Vell::Platform
