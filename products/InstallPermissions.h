// Install-folder permissions: every folder the client and its products live in, and the
// machine-wide data folder, are to be modifiable by all users of the machine (the shared
// group, products/FolderAccess.h). These routines collect those folders, give them that
// access directly where this process may, and hand the rest to an elevated helper (the
// agent, which applies the same rule through the same allow-list). The install runs them
// before the client is installed, and the permission-repair mode runs them alone:
//
//   repair:  GetPermissionFolders(folders, false) + CollectProductInstallFolders(folders, roots)
//   install: GetPermissionFolders(folders, elevate) + the install location
//            + CollectProductInstallFolders(folders, roots)
//
// Every grant passes `roots` (AllowedRoots::FromFolders of the folder set, plus the
// folders of GetPermissionFolders and, for an install, the install location its user
// chose). Product folders come from product settings files that any member of the shared
// group may write, so they are never roots themselves: one outside the roots is dropped
// with a WARN line.
//
// Log lines begin with "InstallPermissions:". The routines run on the install thread or
// the launcher thread; the elevated helper is called on that thread and blocks it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/Folders.h"
#include "base/MaybeType.h"
#include "products/FolderAccess.h"

namespace Vell::InstallPermissions {

// Asks an elevated helper to give the shared group access to `paths`. The launcher's
// helper starts the agent when its link is not connected and calls the agent's
// prepare-directory-permissions route; its failure is returned as it is.
using ElevatedPreparer = std::function<MaybeType<Failure, void>(const std::vector<std::string>& paths)>;

// The folder that holds dataRoot, then installRoot; then, when `includeShortcutFolders` or
// the process is elevated, the shortcut folders in the order Shortcuts::GetDirectories
// gives them. When those cannot be read the failure is logged at ERROR with the context
// "Failed getting shortcut folders" and only the first two are returned.
std::vector<std::string> GetPermissionFolders(const Paths::Folders& folders, bool includeShortcutFolders);

// A product folder as a product settings file below dataRoot records it.
struct RecordedProductFolder {
  std::string folder;
  std::string settingsPath;
};

// The folder of every product recorded below dataRoot: for each folder X of dataRoot
// holding X.product_settings.yaml, its "product_install_full_path" when not empty, else
// its "product_install_root". Settings files that cannot be read, name no folder or name
// a root of the file system are passed over with a WARN line; so is a dataRoot that
// cannot be listed. The folders are as written: checked against no roots.
std::vector<RecordedProductFolder> ReadRecordedProductFolders(const Paths::Folders& folders);

// ReadRecordedProductFolders less the folders that `roots` refuses (each with a WARN
// line), in the canonical form that `roots` gives them.
std::vector<std::string> CollectProductInstallFolders(const Paths::Folders& folders,
                                                      const Products::AllowedRoots& roots);

// The install locations that users chose in the installer, recorded twice before the
// installer asks the agent to prepare them:
//   - below dataRoot in kInstallRootsFileName (one absolute path a line), from which the
//     agent derives its roots itself, together with its folder set and the product
//     settings files, and applies the allow-list's checks to each. That folder is one
//     every user may modify, so this record says only where folders may be prepared;
//   - in the key store of the account that runs the installer (the machine's store for
//     root, the user's own otherwise), value kInstallRootsValue of kInstallRootsKey, one
//     path a line. Only that account can write there, so these are the roots below which
//     a product's folder may be removed (ReadOwnInstallRoots).
// A location that is not an absolute canonical path, or that AllowedRoots refuses, is not
// recorded (the failure says why); one recorded already is kept once.
inline constexpr char kInstallRootsFileName[] = "VellClientInstallRoots.txt";
inline constexpr char kInstallRootsKey[] = "Software\\Vell Games\\Vell Client";
inline constexpr char kInstallRootsValue[] = "InstallRoots";
MaybeType<Failure, void> RecordInstallRoot(const Paths::Folders& folders, const std::string& root);
// The locations recorded below dataRoot, as written (checked by the caller's
// AllowedRoots); nothing for a missing, unreadable or oversized file.
std::vector<std::string> ReadRecordedInstallRoots(const Paths::Folders& folders);
// The locations recorded in the machine's key store and in this account's, as written,
// each store only when nobody but root and this account can have written its file
// (Platform::KeyStore::QueryOwnValue); a store refused for that is logged at WARN.
std::vector<std::string> ReadOwnInstallRoots();

// Gives each folder of `folders` (repeats allowed) the shared group's access, as the
// header describes, and logs one report line per folder:
//   "is a drive root" / "already has permissions" (left alone),
//   "prepared permissions successfully" (granted here),
//   "prepared permissions with elevation" (granted by `elevated`),
//   or, at ERROR, "InstallPermissions: Failed to prepare folder '<path>': <error>".
// Folders this process could not prepare go to `elevated` in one call, unless `arguments`
// hold "--disable-elevation"; folders that `roots` refuses never do. Fails with the
// failure of the first folder left unprepared, or, when the elevated helper fails, with
// its failure and the context "Failed preparing directories with agent" (no report then).
MaybeType<Failure, void> PrepareFolderPermissions(const std::vector<std::string>& folders,
                                                  const std::vector<std::string>& arguments,
                                                  const Products::AllowedRoots& roots,
                                                  const ElevatedPreparer& elevated);

}  // namespace Vell::InstallPermissions
