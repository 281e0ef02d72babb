// Product uninstall: removes one installed product, named by its product id and patchline
// id, with everything the installer and the client recorded about it: its shortcuts, its
// members of the installs registry, its files and its metadata folder, its uninstall keys
// and, when it was the maker's last product here, the user data folders that the global
// settings name.
//
// UninstallProductInstall, in order:
//   1. The ids must each be one safe path component (products/ProductSettings.h); others
//      name no product: code 2.
//   2. When "<name>.lockfile" is in the metadata folder and another process holds it, the
//      product is running: "Cannot uninstall because the product is still running", code
//      1. A lock file nobody holds is taken and, on release, deleted.
//   3. The product folder and install root come from the product settings file
//      ("product_install_full_path", "product_install_root"), or, when either is missing,
//      both from the "InstallLocation" of the product's uninstall key. Without them:
//      "Error uninstalling: could not find product install root or product install
//      path", code 2.
//   4. The product settings file lies in a folder that every user of the machine may
//      modify, so the folder it names is checked against what only this account or root
//      can have written. It must be an absolute path of plain components, lie strictly
//      below an install root (the folder set's own, or one that the installer of this
//      account or of root recorded in its key store, products/InstallPermissions.h) and
//      be reached from it without a link; the install root it is recorded with must lie
//      at or below such a root and hold it. It must not be, hold or lie in the client's
//      folder or the program's own folders, compared by text and by identity (another
//      name for them, such as a bind mount, does not hide them), nor be or hold a client
//      folder that the installs registry names or an install root, compared the same
//      way, nor be a protected folder (base/DirectoryRemoval.h). When the product's
//      uninstall key records another "InstallLocation" than the settings file, or
//      another product is recorded in, at or above the folder (by an uninstall key in
//      this account's key store, or by a settings file, which every account's products
//      have), the records disagree. The folder at the product folder's name must be the
//      one the product's own patch database records (kProductDatabaseSuffix, as
//      PatchDatabase::GetInstallFolder believes a record); without such a record (a
//      product installed by an earlier version) it is taken only where nobody but this
//      account and root may change the folders from that install root down to the one
//      that holds it. Any of these refuses the uninstall before anything is removed, with
//      the failure "Error uninstalling: <why>" (code 0); a folder at the name that is not
//      the one recorded is named and left whole. Nothing at the name (or on the way)
//      leaves the product folder out of the removal. A record is believed only where it
//      tells the folder from one made later at its number (Platform::FileIdentity::
//      MatchRecord); one that cannot counts as none. The folder at the metadata folder's
//      name is the product's only when it holds the database whose record is believed
//      (the record holds only where it was made); what it holds proves nothing else (a
//      rename takes any file along), and any other folder there is left whole with a
//      line naming it.
//   5. Then, each step logging its own failure and going on: the shortcut named by
//      "shortcut_name" (a ".lnk" name is the ".desktop" entry of that name) and the game
//      product's own; the members of the installs registry's "associated_client" named
//      after the product folder (compared ignoring ASCII case); the product folder and the
//      metadata folder, each only while the very folder found in step 4 stands at its
//      name; the emptied folders between the product folder and its recorded
//      install root, reached from the install root of this account that it was checked
//      against; the product's uninstall key and the
//      game product's machine key; and the user data folders when no "Vell Game"
//      uninstall key remains. Below those folders, what the other accounts who may write
//      a folder there could not have removed themselves stays (base/DirectoryRemoval.h),
//      and the uninstall fails naming it. An uninstall that found no folder at the
//      product folder's name ends with a line that says so, not with "Product uninstall
//      was successful".
//
// A product folder that is its own install root (as with a folder taken from the
// uninstall key) loses what it holds and stays. Folders are reached from the install
// root of this account (the metadata folder from dataRoot) without following a link on
// the way or inside them, and a link inside is removed itself, never what it points to
// (base/DirectoryRemoval.h), and no removal crosses a mount point.
//
// The global settings file lies in a folder every user may modify, so a folder named in
// its "user_data_paths" is removed only when it lies strictly below the maker's folder in
// this account's own application data (Paths::GetUserDataFolder, products/MakerFolders.h:
// named by the system for this account, and nobody else's to write), is reached from
// there without a link, is not and holds neither the client's folder nor one of the
// program's, lies neither in the client's folder nor in the metadata or update folder,
// and overlaps no install root and no recorded product's folder, each compared by text
// and by identity. Every other is refused and logged ("Not removing user data folder:
// ...").
//
// Progress: the removals report (percent, entries in all, entries handled) after every
// entry; the user data removal, when it happens, reports from 0 again.
//
// Runs on the calling thread (the uninstall thread), one uninstall at a time.
#pragma once

#include <cstdint>
#include <string>

#include "base/DirectoryRemoval.h"
#include "base/Folders.h"
#include "base/MaybeType.h"
#include "binding/BindingProperty.h"

namespace Vell {

// The product's own patch database lies in its metadata folder, named after the product
// and patchline with this suffix: <dataRoot>/<p>.<l>/<p>.<l>.db. The client that installs
// the product keeps it there, recording the folder it installed into
// (PatchDatabase::SetInstallFolder).
inline constexpr char kProductDatabaseSuffix[] = ".db";

// The failure codes that the uninstaller's error screens tell apart.
inline constexpr int32_t kProductIsRunningCode = 1;
inline constexpr int32_t kCouldNotFindProductCode = 2;

// `productSettings`, when given, stands for the product settings file, which is then not
// read.
MaybeType<Failure, void> UninstallProductInstall(const std::string& productId, const std::string& patchlineId,
                                                 const std::string& dataRoot, const Paths::Folders& folders,
                                                 const RemovalProgress& progress = {},
                                                 const BindingProperty* productSettings = nullptr);

// Removes the folders from `path` up to, not including, `root` for as long as each is
// empty; stops at the first that holds anything, cannot be listed, or is a protected
// folder (base/DirectoryRemoval.h). Every folder is reached without following a link from
// `trustedRoot`, which must hold `root`: the folder of this account that the path was
// checked against, where `root` is one a settings file names. Fails (code 0), removing
// nothing, when any of the three is empty ("Failed to try to remove parent directories:
// missing path or root parameters"), when `path` does not lie at or below an absolute
// `root` that is not the file system's root, compared component by component ("Failed to
// try to remove parent directories: the path provided is not a child of the root"), or
// when `trustedRoot` is not such a folder holding `root`.
MaybeType<Failure, void> RemoveEmptyParentDirectories(std::string path, std::string root,
                                                      std::string trustedRoot);

// Removes the folders listed in "user_data_paths" of the global settings file
// (<dataRoot>/<A>/<A>.settings.yaml, A the last component of applicationRoot less a final
// ".app") that pass the guards above. Fails with the context "Failed loading global
// settings" when that file cannot be read; refused folders are only logged.
MaybeType<Failure, void> RemoveUserDataPaths(const Paths::Folders& folders, const std::string& dataRoot,
                                             const RemovalProgress& progress = {});

}  // namespace Vell
