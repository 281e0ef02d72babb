// Install-relative paths from outside (a release manifest, a patch database row) before
// they are joined to an install folder.
//
// A manifest or a database names files by their path inside the install. Such a path
// must not be able to leave the install once it is joined to the install root: every
// component is non-empty and not "." or "..", and no component holds '\' (a separator to
// the path helpers), ':' (read as a drive, which Join takes as absolute) or a NUL byte;
// the path itself is not absolute. Every later reader of such paths checks them here.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/MaybeType.h"

namespace Vell {

// Succeeds for a path that stays inside any folder it is joined to; fails with
// InvalidArgument and "Unsafe install path {path}: {reason}" otherwise.
MaybeType<Failure, void> CheckInstallRelativePath(const std::string& path);

// Succeeds for one component of such a path: a file or folder name that is not empty,
// "." or "..", and holds no '/', '\', ':' or NUL byte. Fails with InvalidArgument and
// "Unsafe install name {name}: {reason}" otherwise.
MaybeType<Failure, void> CheckInstallName(std::string_view name);

// Succeeds for the target text of a symbolic link that lies `linkDepth` folders below
// the install root and must resolve inside it: the target is relative, holds no NUL byte,
// and its ".." components (with '/' and '\' both taken as separators) never climb above
// the root on the way. Fails with InvalidArgument and "Unsafe link target {target}:
// {reason}" otherwise.
MaybeType<Failure, void> CheckInstallLinkTarget(std::string_view target, uint32_t linkDepth);

// The install root joined with a checked relative path (base/Paths.h Join).
MaybeType<Failure, std::string> JoinInstallPath(const std::string& root,
                                                const std::string& relative);

}  // namespace Vell
