// Product uninstall: removes one installed product, named by its product id and patchline
// id, with everything the installer and the client recorded about it: its shortcuts, its
// members of the installs registry, its files and its metadata folder, its uninstall keys
// and, when it was the maker's last product here, the user data folders that the global
// settings name.
//
// UninstallProductInstall first checks the ids, that the product is not running, and
// that the product's own records place its folders; nothing is removed before all of that
// holds. Ids that are not each one safe path component, or a product whose folders no
// record gives, fail with kCouldNotFindProductCode; a running product with
// kProductIsRunningCode ("Cannot uninstall because the product is still running"); a
// folder the records do not prove the product's with "Error uninstalling: <why>" (code
// 0). Then each removal logs its own failure and goes on; what the others who may write a
// shared folder could not have removed themselves stays, and the uninstall fails naming
// it. The uninstall succeeds only once the product folder is gone: when anything of it
// stays (what this account may not remove, or what those others could not have), or
// another folder replaced it meanwhile, the uninstall fails naming it and why, and what
// settles it ("chmod -R g+rwX <product folder>", or removing what stays by hand), and keeps
// what a later uninstall needs to finish the job (the metadata folder with the settings
// file and the product's database, and the uninstall key). An uninstall that found no folder at the product folder's name (nor its
// install root) ends with a line that says so, not with "Product uninstall was
// successful". Progress: (percent, entries
// in all, entries handled) after every entry; the user data removal, when it happens,
// reports from 0 again.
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
// ".app") that lie strictly below the maker's folder in this account's own application
// data and overlap none of the program's folders, no install and no recorded product.
// Fails with the context "Failed loading global settings" when that file cannot be read;
// refused folders are only logged ("Not removing user data folder: ...").
MaybeType<Failure, void> RemoveUserDataPaths(const Paths::Folders& folders, const std::string& dataRoot,
                                             const RemovalProgress& progress = {});

}  // namespace Vell
