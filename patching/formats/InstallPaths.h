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

#include <string>

#include "base/MaybeType.h"

namespace Vell {

// Succeeds for a path that stays inside any folder it is joined to; fails with
// InvalidArgument and "Unsafe install path {path}: {reason}" otherwise.
MaybeType<Failure, void> CheckInstallRelativePath(const std::string& path);

// The install root joined with a checked relative path (base/Paths.h Join).
MaybeType<Failure, std::string> JoinInstallPath(const std::string& root,
                                                const std::string& relative);

}  // namespace Vell
