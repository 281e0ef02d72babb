// Folder permissions: install folders that every user of the machine may modify, or
// that only administrators may touch.
//
// The rights are granted to groups named as the well-known group texts: Users
// ("S-1-5-32-545") stands for the shared group of the machine's players, the group named
// by $VELL_SHARED_GROUP or else "users"; Administrators ("S-1-5-32-544") stands for root.
// Granting Users the modify rights gives the folder tree to the shared group, so that its
// members may modify it and what is later created inside it; granting Administrators
// full access as the only entry gives the tree to root with no access for anyone else.
//
// The tree may be writable by the very group that gains rights, so a grant changes only
// what is the process's own to change (ApplyFolderPermissions says what that is), and
// every change is made on a descriptor of the very file, never through a link or a
// second name.
//
// Operations return failures as values; HasFolderPermissions logs a group it cannot
// resolve. Called from the launcher's and the agent's working threads, one call at a
// time per folder.
#pragma once

#include <cstdint>
#include <string>

#include "base/MaybeType.h"
#include "base/platform/Folder.h"

namespace Vell::Permissions {

inline constexpr char16_t kUsersSid[] = u"S-1-5-32-545";
inline constexpr char16_t kAdministratorsSid[] = u"S-1-5-32-544";
// Read, write, execute and delete: what "modify" means for a folder.
inline constexpr uint32_t kModifyMask = 0x1301BF;
inline constexpr uint32_t kFullAccess = 0x10000000;

// Modes of the folder creation below.
inline constexpr uint32_t kAllUsersMayModify = 0;
inline constexpr uint32_t kAdministratorsOnly = 1;

// Creates `path` and its missing parents at or below the trusted folder `base`, held
// open: every folder from it down to `path` is reached through the resolver (Folder.h),
// or made, one at a time, so a link or a mount point on the way fails the call instead of
// passing the grant on elsewhere. The folders this call made, and only those, receive the
// grant of `mode` (any other mode grants nothing); a folder that stood already keeps its
// rights, and so does whatever was put into a made one meanwhile. True when it made a
// folder, false when every folder existed (nothing is changed then). A folder taken for
// one it made must be this account's and empty when opened: another put at its name in
// between fails the call. (By path: base/platform/FolderPermissionsByPath.h.)
MaybeType<Failure, bool> CreateDirectoryBelowWithPermissions(const Platform::HeldFolder& base, const std::string& path,
                                                            uint32_t mode);

// The grant of a mode of the folder creation above, given to the open folder `folder`
// itself, whatever its path names by now, and, `withContents`, to what lies below it within
// the reach below, reached from it without following a link. For a folder its caller made
// or holds as one a trusted record names; `path` is where it lies, for the lines that name
// what keeps its rights. Without its contents, what the folder holds keeps its rights,
// and what is made in it later takes the grant's.
//
// The reach of a grant: below the folder, only what this process's account owns (root's
// own for root), only folders and regular files with one name, and only on the folder's
// own mount: another account's entry, a second name of a file (a hard link to one
// outside), a symbolic link, a pipe, a device and whatever a mount brings in keep their
// rights. A grant to the group, where accounts other than this one and root may write a
// folder on the way down (as it stood before the grant, its access list read as it is),
// leaves what they could not have removed themselves, with all it holds, and the folders
// that hold it, as they are (base/platform/RemovableByOthers.h): the account's private
// folder that they moved in with a folder of theirs is not given to them. A line names
// it, and the grant goes on.
MaybeType<Failure, void> ApplyFolderPermissions(int folder, const std::string& path, uint32_t mode,
                                                bool withContents = true);

// True when the process runs with administrator rights (effective user root).
bool IsElevated();

// The name of the shared group that Users stands for: $VELL_SHARED_GROUP, else "users".
std::string SharedGroupName();

}  // namespace Vell::Permissions

namespace Vell {

// True when the Users group may modify the folder at `path`.
bool HasFolderPermissions(const std::string& path);

}  // namespace Vell
