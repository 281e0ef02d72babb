// Shortcuts: the client's desktop and application-menu shortcuts.
//
// The install flow gives the client a desktop shortcut and a menu shortcut; the uninstall
// flow removes a product's shortcuts by file name. Four shell folders can hold them, in
// this order: the all-users desktop, the all-users programs menu (in a "Vell Games"
// sub-folder), the user's desktop and the user's programs menu (sub-folder likewise). A
// shortcut goes to the all-users folder of its kind when the process may write there and
// to the user's folder when it may not. Shortcut files are desktop entries
// (base/platform/ShellLink.h) named "<base name><suffix>.desktop".
//
// The shell folders are the system's, taken as it names them (and made when missing); the
// menu's "Vell Games" sub-folder may be the shared group's to write, so it is reached in
// its shell folder by its name, anything else at that name moved aside. A shortcut is
// written into the folder held open, beside its name and renamed over it: a link at the
// name is replaced, never followed, and lends the new file no mode.
//
// Every operation returns a failure or its value; Create logs each folder it could not
// write to. Failure codes: 0 "No shortcut directories"; 43 no link could be made; 44 to
// 47 the target, working directory, icon or arguments were refused; 48 the link cannot
// be saved; 49 saving failed (field "error_code": the system error); 59 a shell folder
// is not available. Used from the install and uninstall threads, one call at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/MaybeType.h"

namespace Vell::Shortcuts {

inline constexpr char kSubFolder[] = "Vell Games";

// One of the four folders: its path (with the "Vell Games" sub-folder for the menu
// rows), the kind (0 desktop, 1 menu: the sub-folder flag) and whether it serves all users.
struct ShortcutFolder {
  std::string path;
  uint32_t kind = 0;
  bool allUsers = false;
};

// What a shortcut starts.
struct ShellLinkInfo {
  std::string targetPath;
  std::string workingDirectory;
  std::string iconPath;
  std::vector<std::string> arguments;  // may be empty
};

MaybeType<Failure, std::vector<ShortcutFolder>> GetDirectories();

// The shortcut file name: `baseName`, then " (...)" when the install folder's text holds
// a last '(' followed by a last ')', then the extension.
std::string MakeFileName(const std::string& baseName, const std::string& installFolder);

// Writes the shortcuts; the result is the shortcut's file name (no folder). The target is
// `targetFileName` in `installFolder`; the arguments launch the given product and
// patchline when both ids are given.
MaybeType<Failure, std::string> Create(const std::string& baseName, const std::string& targetFileName,
                                       const std::string& installFolder, const std::string& productId,
                                       const std::string& patchlineId,
                                       const std::optional<std::string>& iconPath = std::nullopt);
// Writes one shortcut file `fileName` (one name) into `folder`, creating the folder.
MaybeType<Failure, void> CreateShortcut(const std::string& targetFileName,
                                        const std::string& installFolder,
                                        const std::string& productId, const std::string& patchlineId,
                                        const ShortcutFolder& folder, const std::string& fileName,
                                        const std::optional<std::string>& iconPath = std::nullopt);
MaybeType<Failure, void> WriteShellLink(const ShortcutFolder& folder, const std::string& fileName,
                                        const ShellLinkInfo& info);
// Deletes the shortcut file `fileName` from all four folders; files that are not there
// or cannot be deleted are passed over. Below each shell folder nothing is reached
// through a link: a link at the menu's "Vell Games" sub-folder is left as it is, and one
// at the shortcut's name is removed itself.
MaybeType<Failure, void> Remove(const std::string& fileName);

}  // namespace Vell::Shortcuts
