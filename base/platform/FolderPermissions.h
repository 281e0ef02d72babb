// Folder permissions: install folders that every user of the machine may modify, or
// that only administrators may touch.
//
// The rights are granted to groups named as the well-known group texts: Users
// ("S-1-5-32-545") stands for the shared group of the machine's players, the group named
// by $VELL_SHARED_GROUP or else "users"; Administrators ("S-1-5-32-544") stands for root.
// Granting Users the modify rights makes the folder tree belong to the shared group,
// group-readable and -writable, with setgid folders so that what is created inside stays
// in the group, and with a default access list on each folder so that what is created
// inside is group-writable too, whatever the creating process's umask (where the file
// system keeps access lists). Granting Administrators full access as the only entry gives the tree to
// root with no access for anyone else (folders 0700). Grants apply to the folder and to
// everything below it, as inherited entries would; below the named folder, symbolic links
// are never followed, since the tree may be writable by the very group that gains rights.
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
// passing the grant on elsewhere. The topmost folder created (or `path` itself when its
// parent exists) receives the grant of `mode`, and the folders below it take it on; any other
// mode grants nothing. (By path: base/platform/FolderPermissionsByPath.h.)
MaybeType<Failure, void> CreateDirectoryBelowWithPermissions(const Platform::HeldFolder& base, const std::string& path,
                                                            uint32_t mode);

// The grant of a mode of the folder creation above, given to the open folder `folder`
// itself, whatever its path names by now, and to everything below it, reached from it
// without following a link.
MaybeType<Failure, void> ApplyFolderPermissions(int folder, uint32_t mode);

// True when the process runs with administrator rights (effective user root).
bool IsElevated();

}  // namespace Vell::Permissions

namespace Vell {

// True when the Users group may modify the folder at `path`.
bool HasFolderPermissions(const std::string& path);

}  // namespace Vell
