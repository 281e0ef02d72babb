// Folder permissions by path (base/platform/FolderPermissions.h): the folder is the one
// the system finds at the path, so only for folders no other account may change.
#pragma once

#include <cstdint>
#include <string>

#include "base/platform/FolderPermissions.h"

namespace Vell::Permissions {

// Grants `accessMask` on `path` to the group `groupSid`, and below it within the reach
// ApplyFolderPermissions (FolderPermissions.h) describes. With `keepInherited` the grant
// is added to what the tree allows already; without it the grant becomes the only access.
MaybeType<Failure, void> GrantAccess(const std::string& path, bool keepInherited,
                                     const std::u16string& groupSid, uint32_t accessMask);

// Creates `path` and its missing parents; the topmost folder created (or `path` itself
// when its parent exists) receives the grant of `mode`, and the folders below it take it
// on. Any other mode grants nothing. A symbolic link where that folder should be fails
// the grant rather than passing it on to the link's target.
MaybeType<Failure, void> CreateDirectoryWithPermissions(const std::string& path, uint32_t mode);

// Leaves the folder at `path` (as it resolves now) to its owner alone: the owner may
// list, change and enter it, nobody else anything. What the folder holds keeps its own
// rights; its owner and group stay as they are.
MaybeType<Failure, void> RestrictToOwner(const std::string& path);

}  // namespace Vell::Permissions
