// Paths through a folder this process holds open: FileTree::PathOfOpenFolder's
// "/proc/self/fd/<n>", alone or followed by "/" and what lies below that folder. The
// system would need /proc to resolve one, and would follow any link on the way; so such a
// path is never handed to it: the calls of the platform layer act relative to descriptor
// <n> instead, without following links. Any thread.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

namespace Vell::Platform {

enum class OpenFolderPathForm {
  kOther,      // does not start with "/proc/self/fd/": a path for the system as it is
  kBelow,      // "/proc/self/fd/<n>", then nothing or "/" and more
  kMalformed,  // starts so, but no descriptor number follows as a whole component
};

// Splits `path`: for kBelow, `folder` is <n> and `below` points into `path` just after
// "<n>" (at its end for the folder itself, else at the "/" that follows).
OpenFolderPathForm SplitOpenFolderPath(const char* path, int& folder, const char*& below);

// For the single entry of an open folder that a path names: kBelow with `name` the entry
// (a pointer into `path`), or "." for the folder itself. kMalformed as well for a path
// through an open folder that names no single entry: "/proc/self/fd/<n>/", one with an
// empty, "." or ".." component, or more than one component.
OpenFolderPathForm EntryOfOpenFolderPath(const char* path, int& folder, const char*& name);

// open(path, flags, mode), except that a path through an open folder that names a single
// entry is opened relative to the folder's descriptor with O_NOFOLLOW added; any other
// path through an open folder fails with EINVAL.
int OpenPath(const char* path, int flags, mode_t mode = 0);

}  // namespace Vell::Platform
