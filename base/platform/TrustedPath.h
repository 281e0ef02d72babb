// How the trusted ways into a folder (ChaseMode::kTrusted, Folder.h) reach a path that the
// program's settings or the user name: component by component from "/" (a relative path
// from the current folder), as the system would, except at a symbolic link. A link is
// followed only where no account other than this one and root could have put it there:
// it is this account's or root's, has one name, and stands in a folder that no one else
// may write (by its mode and access list, as RemovableByOthers.h reads them). In a folder
// that other accounts may write, sticky or not, any of them could have put a link where
// the user expects a folder (made it, or renamed one there from elsewhere: a sticky bit
// keeps others from taking an entry out, not from putting one in) and steered this
// account's writes to a place of its choosing. Any other link stops the walk and is
// described (UntrustedLink), so that the user can name its target directly.
// A link's text goes on from the folder that holds it; ".." is the folder above the one
// reached so far (after a link, above the one it led to), as the system takes it; more
// than 40 links on one walk are too many, as for the system.
//
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/platform/Folder.h"

namespace Vell::Platform {

// A link that the walk did not follow.
struct UntrustedLink {
  enum class Why {
    kOwner,          // another account's
    kSecondName,     // this account's or root's, with a second name
    kFolderWritable, // in a folder that other accounts may write
    kFolderUnknown,  // in a folder whose writers cannot be told
  };
  std::string link;    // the link's path, the links before it followed
  std::string folder;  // the folder that holds it
  uint32_t owner = 0;
  Why why = Why::kOwner;
  // What the walk would have reached through it: the path with the link replaced by its
  // target (made absolute from the folder that holds it, "." and ".." taken by their text).
  std::string instead;
};

// The end of a walk.
struct TrustedPath {
  OwnedFile opened;    // what the path leads to, opened O_PATH (a folder or any other file)
  bool isFolder = false;
  std::string real;    // its path: absolute, the links followed, no "." or ".." left
  // 0; 5 where a link was not followed (`refused`); 1921 for too many links; else the
  // system's reason (2 or 3: nothing there).
  uint32_t error = 0;
  std::optional<UntrustedLink> refused;
};

// Walks `path` as the header says. The trusted ways take a path without a link in one
// call and walk only one with a link; this is also for a caller that needs the real path
// or the link that was not followed, to name it.
TrustedPath WalkTrustedPath(const std::string& path);

// What to say of a link that the walk did not follow, after "<what cannot be used>: ":
// "<link> is a link of <owner>'s <why>, so it is not followed: another account could have
// put it there; to use what it leads to, name that directly: <path>". Where the path came
// from the environment variable `variable`, what to do instead names it: "...; to use
// what it leads to, set <variable> to that directly: <path>".
std::string NotFollowedText(const UntrustedLink& link, const std::string& variable = {});
// The same for the first such link on the way to `path` (its own name included), with
// `below` (a path below it, if any) added to what to name instead; none where there is
// none (or the path cannot be walked so far).
std::optional<std::string> LinkNotFollowedOn(const std::string& path, const std::string& below = {},
                                             const std::string& variable = {});

// A folder that a user named, on the command line or in the environment (a data folder,
// the log folder, the folder of a key store), reached before anything is made or written
// there: held through the trusted ways (ChaseMode::kTrusted), which take the path as the
// system does but judge each link on the way by the rule above, and, with
// MissingFolders::kMake, make what is missing of it, each folder in the one above it as
// that is reached. A link that another account could have put on the way stops it before
// anything is made past the link, and `refused` is the line that names the link.
struct NamedFolder {
  HeldFolder held;
  uint32_t error = 0;   // 0, or the Win32 error (5 where a link was not followed)
  std::string refused;  // where a link was not followed, what to say of it (NotFollowedText)
};
NamedFolder ReachNamedFolder(const std::string& path, MissingFolders missing);

// Why the system takes no folder at `path`, where that is a thing of the path itself, to
// say where reaching it failed: a file on its way or at its end ("<file> is no folder:
// Not a directory"), or more links on its way than the system follows ("<path so far>:
// Too many levels of symbolic links"); empty for anything else, such as a folder this
// process may not search or nothing at the name.
std::string WhyNoFolderAt(const std::string& path);

// `path` (relative to the current folder, or absolute) as an absolute path without "."
// or "..", each ".." taken as the system takes it: the folder above the one the path has
// reached so far, through the links on the way that the walk follows (after a link, the
// folder above the one it leads to, not the one that holds it). Where the part before a
// ".." cannot be walked (nothing is there, no folder, or a link on it is not followed),
// the rest is given back as written from there, ".." and all, so that reaching it fails
// where the system's would, or names the link. Text alone where there is no "..".
std::string ResolveUpSteps(const std::string& path);

}  // namespace Vell::Platform
