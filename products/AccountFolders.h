// Account folders: the folders that belong to one account of the machine rather than to
// every account, which the shared group's access (FolderAccess.h) never reaches.
//
// They are every account's home folder, as the user database records it and as $HOME
// names it for this process, and this process's own shell folders: its desktop, its
// programs menu and its application data (base/platform/ShellFolders.h). The file
// system's root is no account's. A folder is an account's own when it is one of them,
// lies inside one, or holds one (a grant to it would pass on to what it holds).
//
// Folders are compared by what they are, not by their text: where they exist, by
// identity (device and inode), so that a second name for one of them (a "common" desktop
// that is this user's desktop through a link or a bind mount, a path spelt otherwise)
// is still seen as what it is; a folder not made yet is judged by the nearest folder
// above it that exists and the names below that.
//
// The disk is read when the value is made and when a folder is compared. A plain value:
// const methods may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/platform/FileTree.h"

namespace Vell {

class AccountFolders {
 public:
  // The folders of every account of this machine and this process's own, as the header
  // names them.
  static AccountFolders OfThisMachine();
  // Exactly `folders` (absolute paths; others are passed over).
  explicit AccountFolders(const std::vector<std::string>& folders);

  // The account's folder that `folder` is, lies in or holds; no value for a folder that
  // shares nothing with any of them.
  std::optional<std::string> OwnFolderAt(const std::string& folder) const;

 private:
  // A folder as the system resolves it: the real path of the nearest folder that exists
  // at or above it, followed by the names that do not exist yet, and the identity of
  // that folder and of each one above it, nearest first.
  struct Located {
    std::string given;
    std::string real;
    bool exists = false;
    std::vector<Platform::FileIdentity> identities;
  };
  static std::optional<Located> Locate(const std::string& folder);
  // Whether `inner` is `outer` or lies below it.
  static bool AtOrBelow(const Located& inner, const Located& outer);

  std::vector<Located> folders_;
};

}  // namespace Vell
