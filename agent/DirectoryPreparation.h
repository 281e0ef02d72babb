// Directory preparation: the agent gives folders the access "all users may modify"
// (products/FolderAccess.h) on request, through POST
// /agent/requests/prepare-directory-permissions or, in one-shot mode, for the paths of
// --agent-prepare-directory=.
//
// The agent may run as root and the paths come from another process, so a path is
// prepared only when it is given in canonical form (absolute, '/' separators, no empty,
// "." or ".." component, no trailing '/'), nothing on its way is a symbolic link or a
// file, and it lies at or below one of the roots the agent derives itself from its folder
// set (AgentPreparationRoots); anything else fails for that path and changes nothing. Of
// the folders that pass, the agent gives the access to those it makes itself, to an
// install that a record of its account names (products/FolderAccess.h,
// products/InstallPlaces.h), and to the program's own data folders as its folder set
// derives them (the folder that holds dataRoot, dataRoot and a metadata folder directly in
// it; each folder itself, FolderSource::kDerived) where they are root's and nobody else
// could have changed them or a folder on the way; a folder that stands already and is
// none of these keeps its rights, with a WARN line that names it. Below an install it
// changes, what others who may write there could not have removed keeps its rights
// (base/platform/FolderPermissions.h).
//
// Free functions; they run on the agent's main thread or its server's loop.
#pragma once

#include <string>
#include <vector>

#include "base/Folders.h"
#include "base/MaybeType.h"
#include "products/FolderAccess.h"

namespace Vell {

// The roots below which the agent prepares folders, none of them named by a file that
// another user can write: the folder that holds dataRoot, the install roots of the folder
// set (the default one among them), the shortcut folders, and the install locations the
// installer recorded in the key store of its own account or of root
// (InstallPermissions::ReadOwnInstallRoots; for an agent that pkexec made root, the store
// of the user who asked for it). Product settings files, which every member of the shared
// group may write, add no root: a product folder is prepared only below one of these.
// Roots that cannot serve (links, files, the file system's root) are left out with a WARN
// line.
AllowedRoots AgentPreparationRoots(const Paths::Folders& folders);

// For every path in order: a root of the file system is not prepared (logged at ERROR,
// "Not preparing root directory {path}", error_name "agent_prepare_root_directory") and
// does not count as a failure; any other path is prepared as the header says, with the
// installs that the records below the data root of `folders` (the agent's folder set)
// name and the data folders it derives, a failure logged at ERROR with the context
// "Failed preparing directory {path}". One path that failed fails the call with that
// failure (the folder and why); several with "Failed preparing {num} directories: " and
// each of theirs, joined by "; ". An empty list succeeds.
MaybeType<Failure, void> PrepareDirectories(const std::vector<std::string>& paths, const AllowedRoots& roots,
                                            const Paths::Folders& folders);

}  // namespace Vell
