// Install-folder access: which access a folder gets, and the allow-list of roots that
// every grant and every removal of a recorded folder must pass.
//
// Two kinds of access stand for the ones the install flows ask for: "all users may
// modify" makes a folder tree belong to the machine's shared group, group-writable with
// setgid folders (2775), and "administrators only" gives it to root alone (0700). Both are
// applied by Vell::Permissions (base/platform/FolderPermissions.h).
//
// The folders to grant or remove come partly from files that any member of the shared
// group may write (product settings files, the installs registry), while the grant or the
// removal may run as root. So nothing is granted or removed unless it passes AllowedRoots:
// the path must be absolute and canonical (no empty, "." or ".." components), no part of
// it that exists may be a symbolic link or something other than a folder, and it must lie
// at or below one of the roots, compared component by component ("/games/Vell" does not
// hold "/games/Vell Games"). Roots come from the folder set and from folders the running
// flow was given by its user, never from those shared files; the file system's root is
// never a root.
//
// Passing the allow-list lets a grant make the folder, not change one that stands: a
// folder the run did not make keeps its rights unless a record of this account names it
// as an install (products/InstallPlaces.h) or it is one of the program's own data folders
// that nobody else could have changed (FolderSource::kDerived), and no folder above it is
// ever changed.
//
// The check looks at the disk as it is when it runs; the grant then walks from the root
// down to the folder and below it without following a link (FolderPermissions.h), and
// removals reach every entry from the root without following links.
//
// An AllowedRoots is a plain value, built once per flow and read from one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "base/Folders.h"
#include "base/MaybeType.h"
#include "products/InstallPlaces.h"

namespace Vell {

class AccountFolders;

enum class FolderAccess {
  kAllUsersMayModify,  // the shared group may read, write and enter; setgid folders
  kAdministratorsOnly,  // root-owned, nobody else: folders 0700
};

class AllowedRoots {
 public:
  // A path that passed the check, in canonical form, and the root it lies under (the
  // outermost one when roots nest).
  struct Placement {
    std::string path;
    std::string root;
  };

  // The roots of a folder set: the machine-wide folder that holds dataRoot, installRoot
  // and defaultInstallRoot, as FromRoots adds them.
  static AllowedRoots FromFolders(const Paths::Folders& folders);
  // `roots`, each that is not empty added as Add does; those refused are logged at WARN.
  static AllowedRoots FromRoots(const std::vector<std::string>& roots);

  // Adds `root` in normalised form; false, with nothing added, when it is not absolute and
  // canonical, is the file system's root, or passes through a symbolic link or a file.
  bool Add(const std::string& root);

  const std::vector<std::string>& Roots() const { return roots_; }

  // `path` checked as the header says; the failure names the path and why it is refused.
  MaybeType<Failure, Placement> Check(const std::string& path) const;
  // Check, also refusing a path that is itself one of the roots.
  MaybeType<Failure, Placement> CheckStrictlyBelow(const std::string& path) const;

 private:
  std::vector<std::string> roots_;
};

// True when `path` begins with exactly one '/' and holds no empty, "." or ".." component
// ("/" itself is not such a path). Texts only.
bool IsCanonicalAbsolutePath(const std::string& path);

// True when `path` is `folder` or lies below it, both in normalised form and compared
// component by component: "/a/b/c" lies below "/a/b", "/a/bc" does not. Texts only; the
// disk is not consulted.
bool IsPathAtOrBelow(const std::string& path, const std::string& folder);

// Whether `folder` is or holds the folder of the program this process runs, compared by
// identity, for a process that runs as root: root runs only a program that no other
// account may change (base/platform/Elevation.h), so no such folder is given to others.
// False for any other process; true where the program's folder cannot be told.
bool HoldsRootsProgram(const std::string& folder);

// What a grant did with the folder it was given.
enum class FolderGrant {
  kMade,             // this call made it (and its missing parents below the root): those got the access
  kRecordedInstall,  // it stood already and is an install a record of this account names: it got the access
  kRecordedRoot,     // it stood already and is an install root this account's key store records by its
                     // identity, this account's or root's: it got the access, what it holds kept its own
  kOwnDerived,       // it stood already, is a folder the program derives itself, and nobody but this account
                     // and root could have changed it or a folder on its way: it got the access, what it
                     // holds kept its own
  kLeftAlone,        // it stood already and is none of these: nothing was changed
  kMissing,          // it was not there, and the caller asked for nothing to be made
};

// Where a folder to grant comes from, which decides what a grant may do with it.
enum class FolderSource {
  // A root, or a folder the flow was given: made when missing; one that stands is changed
  // only as an install a record names.
  kGiven,
  // A folder of the program's data that the program derives itself, never from a file
  // that others may write (the data folder and the folders of its own below it): as
  // kGiven, and one that stands is changed too, itself and not what it holds, where it is
  // this account's or root's and nobody else could have changed it or a folder on the way
  // to it (whatever other accounts may write, a sticky folder keeps them from renaming
  // out what is not theirs; a folder of this account's or root's in it is on the way only
  // where they may not write it, since they could have renamed in one they may write).
  kDerived,
  // Named by a file that others may write: never made; changed only as an install a
  // record names.
  kNamedByOthers,
};

// Gives `folder`, once it has passed `roots`, the access `access` where the folder is the
// program's own to change: a folder this call makes (with its missing parents below the
// root, each made here and only those) gets it, and so does an existing folder that
// `records` names as an install of this account's (with what lies below it within the
// reach base/platform/FolderPermissions.h describes), and so does an install root that
// `records` names by the identity this account recorded (the folder itself, not what it
// holds, and only where it is this account's or root's); any other folder that stands
// already keeps its rights, whoever named it, unless `source` says the program derives it
// itself (FolderSource). A folder named by others (`source`) is never made. A folder that
// is, lies in or holds one of
// `accounts` (an account's own folder, products/AccountFolders.h) is refused the shared
// group's access, and so, in a process that runs as root, is one that holds the program
// (HoldsRootsProgram). When the root does not exist yet, the root's missing parents are
// created without any grant, so that no folder above the root receives one. A preparation
// of several folders reads the account folders once and hands them to each grant.
MaybeType<Failure, FolderGrant> GrantFolderAccess(const AllowedRoots& roots, const std::string& folder,
                                                  FolderAccess access, const AccountFolders& accounts,
                                                  const InstallRecords& records = InstallRecords());
// The same for a single grant: the account folders are read for it.
MaybeType<Failure, FolderGrant> GrantFolderAccess(const AllowedRoots& roots, const std::string& folder,
                                                  FolderAccess access,
                                                  const InstallRecords& records = InstallRecords());
// The same for a folder that its caller placed already (AllowedRoots::Check): it is not
// checked again.
MaybeType<Failure, FolderGrant> GrantFolderAccess(const AllowedRoots::Placement& placed, FolderAccess access,
                                                  const AccountFolders& accounts,
                                                  const InstallRecords& records = InstallRecords(),
                                                  FolderSource source = FolderSource::kGiven);

// Removes `folder` and everything below it, once it has passed roots.CheckStrictlyBelow,
// as RemoveDirectoryTreesBeneath does from its root (base/DirectoryRemoval.h): entries
// are reached from the root without following links, a link is removed itself, never
// what it points to, and no mount point is crossed. An entry that cannot be removed is
// logged at WARN and passed over; only a refused folder is a failure, whether the check
// refuses it or the removal does (a protected folder, or a mount point at the folder or
// on the way to it), and then nothing is removed.
MaybeType<Failure, void> RemoveFolderTree(const AllowedRoots& roots, const std::string& folder);

}  // namespace Vell
