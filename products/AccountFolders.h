// Account folders: the folders that belong to one account of the machine rather than to
// every account, which the shared group's access (FolderAccess.h) never reaches.
//
// They are every account's home folder, as the user database records it
// (Platform::GetAccountHomeFolders) and as $HOME names it for this process, and this
// process's own shell folders: its desktop, its programs menu and its application data
// (base/platform/ShellFolders.h). The file system's root is no account's. A folder is an
// account's own when it is one of them, lies inside one, or holds one (a grant to it
// would pass on to what it holds).
//
// Folders are compared by what they are, not only by their text: where they exist, by
// identity (device and inode), so that a second name for one of them (a "common" desktop
// that is this user's desktop through a link or a bind mount, a path spelt otherwise) is
// still seen as what it is; a folder not made yet is judged by the nearest folder above
// it that exists and the names below that.
//
// This process's own folders are looked at on disk when the value is made. The other
// accounts' homes are not: where homes are mounted from a server as they are used, looking
// at every one would mount them all, and wait for ever on a server that does not answer.
// A home is compared with a folder by the texts first; it is looked at on disk only when
// its text lies on a file system (by the mount table, Platform::ReadMountTable) that the
// folder, or a folder above it, lies on too, the only way a second name can join them.
// Where no mount table can be read, every home is looked at.
//
// A plain value: const methods may be called from any thread. One value serves a whole
// preparation.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/platform/Folder.h"
#include "base/platform/MountTable.h"

namespace Vell {

class AccountFolders {
 public:
  // The folders of every account of this machine and this process's own, as the header
  // names them.
  static AccountFolders OfThisMachine();
  // `own` (this process's folders, looked at now) and the accounts' `homes`, judged by the
  // mount table `mounts`; absolute paths only (others are passed over).
  AccountFolders(const std::vector<std::string>& own, const std::vector<std::string>& homes,
                 std::vector<Platform::MountEntry> mounts);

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
  // A home of the account list, by its text, and the device its text lies on.
  struct Home {
    std::string path;
    std::optional<uint64_t> device;
  };
  static std::optional<Located> Locate(const std::string& folder);
  // Whether `inner` is `outer` or lies below it.
  static bool AtOrBelow(const Located& inner, const Located& outer);
  // Whether `a` and `b` share a folder, one being or holding the other.
  static bool Related(const Located& a, const Located& b);
  // The device of the mount whose mount point is the longest at or above `path` (the
  // last of those at one point); no value without a mount table.
  std::optional<uint64_t> DeviceByText(const std::string& path) const;

  std::vector<Located> own_;
  std::vector<Home> homes_;
  std::vector<Platform::MountEntry> mounts_;
};

}  // namespace Vell
