// Patch file systems (base/PatchFileSystem.h) that write only below a folder held open,
// for the code that may write nowhere else; base/PosixPatchFileSystem.h is the file layer
// underneath.
#pragma once

#include <memory>
#include <vector>

#include "base/PatchFileSystem.h"
#include "base/platform/Folder.h"

namespace Vell {

// Paths below `root.path` reach the folder held (through the resolver: no link, no mount
// point), whatever stands at that path now. It writes only strictly below that folder,
// below the paths (Platform::PathOfOpenFolder) of the open folders `openFolders` while
// each descriptor stays open on the same folder (the caller keeps them open while it
// writes), and into its own temporary files; anything else it refuses (AccessDenied),
// also a path through any other descriptor. It reads anywhere. `rootMade`: the caller
// made the folder held itself (exclusively, and it is still its own and empty), so that
// the patch run's write rule passes it (PosixPatchFileSystem::TakeAsMade); so too the
// folders of `madeFolders` (by identity), which the caller made itself on the way to the
// root or at it.
std::unique_ptr<PatchFileSystem> MakeHeldPatchFileSystem(Platform::HeldFolder root,
                                                         const std::vector<int>& openFolders = {},
                                                         bool rootMade = false,
                                                         const std::vector<Platform::FileIdentity>& madeFolders = {});

// A patch file system that only reads, every path as the system resolves it; every write
// fails (AccessDenied).
std::unique_ptr<PatchFileSystem> MakeReadingPatchFileSystem();
// The same, with paths below `root.path` reaching the folder held, as above.
std::unique_ptr<PatchFileSystem> MakeReadingPatchFileSystem(Platform::HeldFolder root);

}  // namespace Vell
