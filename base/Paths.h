// Path texts: normalising, joining and taking apart the UTF-8 paths that the patcher, the
// launcher and the agent build.
//
// Paths are std::string values with '/' between components; a '\' counts as a separator
// only where a function below says so. These rules are part of the program's contract:
// install-relative paths stored in the patch database, paths in log events and the names
// of files written beside an install all pass through them.
//
// Roots. A path is a root when it is "/", a drive ("C:" or "C:/"; only the ':' of the
// second byte is looked at) or a network root ("//server" or "//server/share", with or
// without one more '/'). A normalised root always ends with '/'.
// Normalised form. Every '\' becomes '/', a root gains its '/', and any other path loses
// one final '/' ("a//" becomes "a/"). Repeated separators and "." or ".." stay as they
// are; only MakeAbsolute resolves "." and "..".
//
// Two older helpers follow other rules and keep them for their callers:
// FileSystem::NormalizePath (base/FileSystemPaths.h) merges repeated separators and keeps
// a trailing one, and Platform::PathJoin (base/platform/PathBuffer.h) joins into fixed
// 260-byte buffers. Code of the patcher, the install flows and the agent uses the
// functions here.
//
// Every function is a pure function of its arguments except GetCurrentDirectory, which
// reads the process's working directory; none reports an error, every input has a
// defined result. Safe on any thread.
#pragma once

#include <string>

namespace Vell::Paths {

// True for "/", a drive root and a network root (see above); false for the empty path.
bool IsRoot(const std::string& path);

// The normalised copy (see above).
std::string Normalize(const std::string& path);

// True when `path`, as given, begins with '/' or '\' or has ':' as its second byte (so
// the drive-relative "C:file" counts as absolute). The empty path is not absolute.
bool IsAbsolute(const std::string& path);

// `second` appended to `first`, both normalised: an absolute `second` replaces `first`,
// an empty one leaves `first`, and one '/' goes between them unless `first` ends with
// one already.
std::string Join(const std::string& first, const std::string& second);

// The directory part of the normalised path: a root is its own parent, a path without
// '/' has the empty parent, and a parent that would be empty or a bare root ("/x",
// "C:/x") keeps its trailing '/'.
std::string GetParentPath(const std::string& path);

// The last component: empty for a root; the input exactly as given when its normalised
// form has no '/' ("b/" gives "b/").
std::string GetFileName(const std::string& path);

// The file name without its last extension: "a.b.c" gives "a.b", ".hidden" gives "".
std::string GetStem(const std::string& path);

// The normalised absolute form of `path` taken relative to the directory `base` (an
// absolute `path` ignores `base`), with "." dropped and ".." removing the component
// before it; ".." never climbs above the root or above the start of a relative result.
// The empty path gives the empty path.
std::string MakeAbsolute(const std::string& path, const std::string& base);

// The process's working directory as the system reports it, not normalised; empty when
// the system reports none.
std::string GetCurrentDirectory();

// The form of a path that the Windows file calls take for long paths: a path longer than
// 250 bytes whose second byte is ':' gets "\\?\" in front and '\' for every '/'; every
// other path comes back unchanged. This system's file calls take paths of any length, so
// nothing here applies it; it is kept for texts that travel to Windows peers.
std::string ToLongPath(const std::string& path);

}  // namespace Vell::Paths
