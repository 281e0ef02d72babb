#include "products/Shortcuts.h"

#include "base/CommandLineOptions.h"
#include "base/LogHook.h"
#include "base/SafeNames.h"
#include "base/StringPrintf.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileReplace.h"
#include "base/platform/PathBuffer.h"
#include "base/platform/ShellFolders.h"
#include "base/platform/ShellLink.h"
#include "base/platform/TrustedPath.h"

namespace Vell::Shortcuts {

namespace {

struct FolderRow {
  uint32_t id;
  uint32_t kind;
  bool allUsers;
};

constexpr FolderRow kRows[] = {
    {Platform::ShellFolderId::CommonDesktop, 0, true},
    {Platform::ShellFolderId::CommonPrograms, 1, true},
    {Platform::ShellFolderId::UserDesktop, 0, false},
    {Platform::ShellFolderId::UserPrograms, 1, false},
};

// Shell folders may be deeper than the 260-byte joins allow; a join that does not fit
// gives the empty path, which names nothing, rather than a cut one.
std::string Joined(const std::string& folder, const std::string& name) {
  char joined[4096];
  if (!Platform::PathJoin(joined, sizeof(joined), folder.c_str(), name.c_str())) return std::string();
  return joined;
}

Failure InvalidName(const std::string& fileName) {
  return Failure("Invalid shortcut name '{name}'", fileName);
}

// How often the sub-folder's name is tried while something new keeps standing there.
constexpr int kReachAttempts = 8;

// The folder a shortcut goes into, held open and made when missing: a desktop is taken as
// the system names it, as a folder a user names is (a link on the way that another account
// could have put there makes nothing past it, and `refused` says what of it); the menu's
// sub-folder is reached in the menu by its name, and anything else than a folder there is
// moved aside (logged). 0 or the Win32 error.
uint32_t HoldShortcutFolder(const ShortcutFolder& folder, Platform::OwnedFolder& held, std::string& refused) {
  if (folder.kind != 1) {
    Platform::NamedFolder desktop = Platform::ReachNamedFolder(folder.path, Platform::MissingFolders::kMake);
    held = std::move(desktop.held.folder);
    refused = std::move(desktop.refused);
    return desktop.error;
  }
  const std::string menu = Platform::PathParent(folder.path);
  Platform::NamedFolder parent = Platform::ReachNamedFolder(menu, Platform::MissingFolders::kMake);
  refused = std::move(parent.refused);
  if (parent.error != 0) return parent.error;
  Platform::ReachedFolder reached = Platform::ReachFolderIn(parent.held.folder.Get(), kSubFolder, kReachAttempts);
  for (const std::string& aside : reached.movedAside) {
    LogHook::Write(Log::WARN, Log::Channel::DBG, "Moved '%s', which was no folder, out of the way to '%s'",
                   folder.path.c_str(), Joined(menu, aside).c_str());
  }
  if (reached.outcome != Platform::FolderReach::kOpened) {
    return reached.folder.error != 0 ? reached.folder.error : Win32Error::AccessDenied;
  }
  held = std::move(reached.folder.folder);
  return 0;
}

}  // namespace

MaybeType<Failure, std::vector<ShortcutFolder>> GetDirectories() {
  std::vector<ShortcutFolder> folders;
  for (const FolderRow& row : kRows) {
    std::string path;
    const int32_t result = Platform::GetShellFolderPath(row.id, path);
    if (result != Platform::kShellFolderOk) {
      return Failure(59, "SHGetFolderPath failed with HRESULT 0x%08x", static_cast<uint32_t>(result));
    }
    if (row.kind == 1) path = Joined(path, kSubFolder);
    folders.push_back({path, row.kind, row.allUsers});
  }
  return folders;
}

std::string MakeFileName(const std::string& baseName, const std::string& installFolder) {
  std::string suffix;
  const size_t open = installFolder.rfind('(');
  const size_t close = installFolder.rfind(')');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    suffix = " " + installFolder.substr(open, close - open + 1);
  }
  return StringPrintf("%1%2.desktop", baseName, suffix);
}

MaybeType<Failure, std::string> Create(const std::string& baseName, const std::string& targetFileName,
                                       const std::string& installFolder, const std::string& productId,
                                       const std::string& patchlineId,
                                       const std::optional<std::string>& iconPath) {
  auto folders = GetDirectories();
  if (folders.Failed()) return folders.TakeFailure();
  const std::string fileName = MakeFileName(baseName, installFolder);
  if (!IsSafePathComponent(fileName)) return InvalidName(fileName);

  MaybeType<Failure, std::string> result = Failure(0, "No shortcut directories");
  bool written_for_all_users[2] = {false, false};
  for (const ShortcutFolder& folder : folders.GetValue()) {
    if (!folder.allUsers && written_for_all_users[folder.kind]) continue;
    const std::string linkPath = Joined(folder.path, fileName);
    auto created = CreateShortcut(targetFileName, installFolder, productId, patchlineId, folder, fileName,
                                  iconPath);
    if (created.Succeeded()) {
      result = fileName;
      if (folder.allUsers) written_for_all_users[folder.kind] = true;
      continue;
    }
    Failure failure = created.TakeFailure();
    failure.AddContext("Writing shortcut '{path}'", linkPath);
    LogHook::WriteFailure(Log::ERROR, failure);
    if (result.Failed()) result = std::move(failure);
  }
  return result;
}

MaybeType<Failure, void> CreateShortcut(const std::string& targetFileName,
                                        const std::string& installFolder,
                                        const std::string& productId, const std::string& patchlineId,
                                        const ShortcutFolder& folder, const std::string& fileName,
                                        const std::optional<std::string>& iconPath) {
  ShellLinkInfo info;
  info.targetPath = Joined(installFolder, targetFileName);
  info.workingDirectory = installFolder;
  info.iconPath = iconPath ? *iconPath : info.targetPath;
  if (!productId.empty() && !patchlineId.empty()) {
    info.arguments = {std::string(Option::kLaunchProduct) + "=" + productId,
                      std::string(Option::kLaunchPatchline) + "=" + patchlineId};
  }
  return WriteShellLink(folder, fileName, info);
}

MaybeType<Failure, void> WriteShellLink(const ShortcutFolder& folder, const std::string& fileName,
                                        const ShellLinkInfo& info) {
  const std::string linkPath = Joined(folder.path, fileName);
  if (!IsSafePathComponent(fileName)) return InvalidName(fileName);
  auto link = Platform::CreateShellLink();
  if (!link) return Failure(43, "CoCreateInstance failed");
  if (!link->SetPath(info.targetPath)) {
    return Failure(44, "SetPath failed for %s", info.targetPath);
  }
  if (!link->SetWorkingDirectory(info.workingDirectory)) {
    return Failure(45, "SetWorkingDirectory failed for %s", info.workingDirectory);
  }
  if (!link->SetIconLocation(info.iconPath, 0)) {
    return Failure(46, "SetIconLocation failed for %s", info.iconPath);
  }
  if (!info.arguments.empty() && !link->SetArguments(info.arguments)) {
    std::string text;
    for (const std::string& argument : info.arguments) text += (text.empty() ? "" : " ") + argument;
    return Failure(47, "SetArguments failed for '%s'", text);
  }
  if (!link->CanSave()) return Failure(48, "QueryInterface failed");
  Platform::OwnedFolder held;
  std::string refused;
  uint32_t error = HoldShortcutFolder(folder, held, refused);
  if (!refused.empty()) return Failure(49, "Cannot write the shortcut {path}: {link}", linkPath, refused);
  if (error == 0) error = link->SaveIn(held.Get(), fileName);
  if (error != 0) {
    return Failure(49, "Save failed for %s: Result {error_code}", linkPath, error);
  }
  return Ok();
}

MaybeType<Failure, void> Remove(const std::string& fileName) {
  auto folders = GetDirectories();
  if (folders.Failed()) return folders.TakeFailure();
  if (!IsSafePathComponent(fileName)) return InvalidName(fileName);
  for (const ShortcutFolder& folder : folders.GetValue()) {
    // The shell folder is taken as the system gives it; the menu's sub-folder, which the
    // shared group may write, and the shortcut are reached inside it without following a
    // link, so a link put there leads the removal nowhere.
    const bool inSubFolder = folder.kind == 1;
    Platform::OpenedFolder at =
        Platform::OpenTrustedFolder(inSubFolder ? Platform::PathParent(folder.path) : folder.path);
    if (at.error == 0 && inSubFolder) at = Platform::OpenFolderIn(at.folder.Get(), kSubFolder);
    if (at.error != 0) continue;
    (void)Platform::RemoveIn(at.folder.Get(), fileName);
  }
  return Ok();
}

}  // namespace Vell::Shortcuts
