#include "launcher/ProductUninstall.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/CString.h"
#include "base/FailureCodes.h"
#include "base/Paths.h"
#include "base/SafeNames.h"
#include "base/Shortcuts.h"
#include "base/UninstallRegistry.h"
#include "base/platform/FileLock.h"
#include "binding/Json.h"
#include "binding/Yaml.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "patching/formats/PosixPatchFileSystem.h"
#include "products/FolderAccess.h"
#include "products/InstallsRegistry.h"
#include "products/ProductSettings.h"
#include "products/SharedFile.h"

namespace Vell {

namespace {

constexpr char kProductNotFound[] = "Error uninstalling: could not find product install root or product install path";
// A global settings file is a few kilobytes; anything far larger is not read into memory.
constexpr uint64_t kLargestGlobalSettingsFile = 1 << 20;

// Whether the product's lock file is there and held by another process. The file is
// reached from dataRoot without following a link; one that cannot be examined counts as
// absent, one that cannot be locked (a link, or held) as held.
bool IsProductRunning(const std::string& dataRoot, const Products::ProductInstallKey& key) {
  const std::string lockFile = key.LockFilePath(dataRoot);
  PosixPatchFileSystem fileSystem(dataRoot);
  MaybeType<Failure, bool> exists = fileSystem.Exists(lockFile);
  if (exists.Failed() || !exists.GetValue()) return false;
  // Released at once: releasing an exclusive lock deletes the file.
  if (FileLock::TryLockExclusive(lockFile.c_str()) != nullptr) return false;
  Log::Write(Log::ERROR, Log::Channel::DBG, "Lockfile found at %s for product %s", lockFile.c_str(),
             key.Name().c_str());
  return true;
}

// Why the product folder cannot be removed below the install root, or an empty failure.
Failure RefuseProductFolder(const std::string& folder, const std::string& root) {
  if (!Products::IsCanonicalAbsolutePath(root) || !Products::IsCanonicalAbsolutePath(folder)) {
    return Failure("The product folder '{folder}' or its install root '{root}' is not an absolute path of plain components",
                   folder, root);
  }
  if (!Products::IsPathAtOrBelow(folder, root)) {
    return Failure("The product folder '{folder}' does not lie below its install root '{root}'", folder, root);
  }
  // Reached from the root, a link on the way fails the status; a link at the end is no
  // folder.
  PosixPatchFileSystem fileSystem(root);
  MaybeType<Failure, bool> exists = fileSystem.Exists(folder);
  if (exists.Succeeded() && !exists.GetValue()) return Failure();
  MaybeType<Failure, FileStatus> status = fileSystem.GetStatus(folder);
  if (status.Failed() || !status->isDirectory) {
    return Failure("The product folder '{folder}' is not a folder reached from '{root}' without a link", folder,
                   root);
  }
  return Failure();
}

// The shortcut's file name here: a ".lnk" name is the desktop entry of that name.
std::string ShortcutFileName(const std::string& name) {
  constexpr char kLink[] = ".lnk";
  if (name.size() > 4 && Platform::StrICmp(name.c_str() + name.size() - 4, kLink) == 0) {
    return name.substr(0, name.size() - 4) + ".desktop";
  }
  return name;
}

// Removes the members of "associated_client" named after the product folder. Fails only
// when the registry's path is unknown; everything else is logged.
MaybeType<Failure, void> RemoveAssociatedClients(const std::string& productFolder) {
  MaybeType<Failure, std::string> path = GetInstallsRegistryPath(std::nullopt);
  if (path.Failed()) {
    return path.TakeFailure().AddContext("Failed to get Vell Client installs file path when trying to read the file.");
  }
  MaybeType<Failure, std::optional<BindingProperty>> loaded = LoadInstallsRegistry(*path);
  if (loaded.Failed()) {
    StructuredLogging::Log(
        Log::ERROR,
        Failure("Unable to deserialize Direct Launch installs file at \"{path}\": {error} {#event_type!} {#error_name!}.",
                *path, std::string(loaded.GetFailure().GetMessage()), "uninstall_fix_install_list",
                "uninstall_deserialize_installs"));
    return Ok();
  }
  if (!loaded->has_value()) return Ok();
  Log::Write(Log::OKAY, Log::Channel::GEN, "Removing associated client entries for install path '%s'",
             productFolder.c_str());
  std::string name = productFolder;
  if (name.empty() || name.back() != '/') name.push_back('/');
  BindingProperty& document = **loaded;
  if (document.Find("associated_client").IsStructure()) {
    BindingProperty& associated = document["associated_client"];
    std::vector<std::string> matching;
    for (auto member = associated.MembersBegin(); member != associated.MembersEnd(); ++member) {
      if (Platform::CompareFolded(member->Name(), name) == 0) matching.push_back(member->Name());
    }
    for (const std::string& member : matching) associated.Remove(member);
  }
  MaybeType<Failure, void> saved = Json::SaveFile(*path, document, nullptr, "\r\n");
  if (saved.Failed()) {
    StructuredLogging::Log(Log::ERROR, saved.TakeFailure().AddContext(
                                           "Error serializing Direct Launch installs file! {#event_type!} {#error_name!}",
                                           "uninstall_fix_install_list", "uninstall_serialize_installs"));
  }
  return Ok();
}

}  // namespace

MaybeType<Failure, void> UninstallProductInstall(const std::string& productId, const std::string& patchlineId,
                                                 const std::string& dataRoot, const Paths::Folders& folders,
                                                 const RemovalProgress& progress,
                                                 const BindingProperty* productSettings) {
  MaybeType<Failure, Products::ProductInstallKey> made = Products::ProductInstallKey::Make(productId, patchlineId);
  if (made.Failed()) {
    Failure failure = made.TakeFailure();
    failure.AddContext(kProductNotFound);
    failure.SetCode(kCouldNotFindProductCode);
    return failure;
  }
  const Products::ProductInstallKey& key = *made;
  if (IsProductRunning(dataRoot, key)) {
    return Failure(kProductIsRunningCode, "Cannot uninstall because the product is still running");
  }

  BindingProperty settings;
  if (productSettings != nullptr) {
    settings = *productSettings;
  } else {
    MaybeType<Failure, std::optional<BindingProperty>> read = Products::ReadProductSettings(dataRoot, key);
    if (read.Failed()) {
      Log::Write(Log::WARN, Log::Channel::DBG, "Could not read the product settings of %s: %s", key.Name().c_str(),
                 read.GetFailure().GetMessage());
    } else if (read->has_value()) {
      settings.MoveFrom(**read);
    }
  }
  std::string productFolder = settings.Find("product_install_full_path").ToString();
  std::string installRoot = settings.Find("product_install_root").ToString();
  if (productFolder.empty() || installRoot.empty()) {
    Log::Write(Log::WARN, Log::Channel::DBG,
               "Could not find install path or install root from product settings Looking up install path from "
               "Windows Registry Key.");
    MaybeType<Failure, std::string> location = UninstallRegistry::GetInstallLocation(productId, patchlineId);
    if (location.Succeeded()) {
      productFolder = *location;
      installRoot = *location;
    }
  }
  if (productFolder.empty() || installRoot.empty()) return Failure(kCouldNotFindProductCode, kProductNotFound);
  productFolder = Paths::Normalize(productFolder);
  installRoot = Paths::Normalize(installRoot);
  Failure refused = RefuseProductFolder(productFolder, installRoot);
  if (refused.HasMessage()) return refused.AddContext("Error uninstalling");

  const std::string shortcut = settings.Find("shortcut_name").ToString();
  if (!shortcut.empty()) {
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "Removing shortcut '%s' for product %s, patchline %s", shortcut.c_str(),
               productId.c_str(), patchlineId.c_str());
    (void)Shortcuts::Remove(ShortcutFileName(shortcut));
  }
  if (const char* gameShortcut = Products::GameShortcutName(key.Name())) (void)Shortcuts::Remove(gameShortcut);

  MaybeType<Failure, void> registry = RemoveAssociatedClients(productFolder);
  if (registry.Failed()) return registry;

  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Removing product and metadata files for product %s, patchline %s",
             productId.c_str(), patchlineId.c_str());
  const bool folderIsRoot = productFolder == installRoot;
  (void)RemoveDirectoryTreesBeneath(
      {{productFolder, installRoot, folderIsRoot}, {key.MetadataFolder(dataRoot), dataRoot, false}}, progress);
  if (!folderIsRoot) (void)RemoveEmptyParentDirectories(productFolder, installRoot);

  if (UninstallRegistry::DeleteProductKey(productId, patchlineId).Failed()) {
    Log::Write(Log::WARN, Log::Channel::DBG, "Failed to remove uninstall registry key for product: %s, patchline: %s",
               productId.c_str(), patchlineId.c_str());
  }
  if (const char* gameKey = Products::GameUninstallKey(key.Name())) {
    (void)UninstallRegistry::DeleteKey(UninstallRegistry::RootKey::LocalMachine, gameKey);
  }

  MaybeType<Failure, uint64_t> remaining = UninstallRegistry::CountUninstallKeys();
  if (remaining.Failed()) {
    Log::Write(Log::WARN, Log::Channel::DBG,
               "Failed to get remaining Vell Game uninstall key count, will not clean up if this was the last product "
               "installed");
  } else if (remaining.GetValue() == 0) {
    MaybeType<Failure, void> userData = RemoveUserDataPaths(folders, dataRoot, progress);
    if (userData.Failed()) {
      Log::Write(Log::OKAY, Log::Channel::DBG, "User data kept: %s", userData.GetFailure().GetMessage());
    }
  }

  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Product uninstall was successful for product %s, patchline %s",
             productId.c_str(), patchlineId.c_str());
  return Ok();
}

MaybeType<Failure, void> RemoveEmptyParentDirectories(std::string path, std::string root) {
  if (path.empty() || root.empty()) {
    Log::Write(Log::WARN, Log::Channel::DBG, "Failed to try to remove parent directories because of empty path or root");
    return Failure("Failed to try to remove parent directories: missing path or root parameters");
  }
  path = Paths::Normalize(path);
  root = Paths::Normalize(root);
  if (!Paths::IsAbsolute(root) || Paths::IsRoot(root) || !Products::IsPathAtOrBelow(path, root)) {
    Log::Write(Log::WARN, Log::Channel::DBG,
               "Failed to try to remove parent directories because the path: %s is not a child of the root: %s",
               path.c_str(), root.c_str());
    return Failure("Failed to try to remove parent directories: the path provided is not a child of the root");
  }
  // Every folder is reached from the root without following a link.
  PosixPatchFileSystem fileSystem(root);
  std::string current = path;
  while (current.size() > root.size() && !IsProtectedFolder(current)) {
    MaybeType<Failure, std::vector<std::string>> entries = fileSystem.ListDirectoryPaths(current, true, false, nullptr);
    if (entries.Failed()) {
      // A folder already gone is passed; one that cannot be listed may hold something.
      if (entries.GetFailure().GetCode() != PatchErrors::FileNotFound) break;
    } else if (!entries->empty()) {
      break;
    } else {
      (void)fileSystem.Delete(current);
    }
    current = Paths::GetParentPath(current);
  }
  return Ok();
}

MaybeType<Failure, void> RemoveUserDataPaths(const Paths::Folders& folders, const std::string& dataRoot,
                                             const RemovalProgress& progress) {
  std::string name = Paths::GetFileName(Paths::Normalize(folders.applicationRoot));
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) name.resize(name.size() - 4);
  if (!IsSafePathComponent(name)) {
    return Failure("'{name}' cannot name a settings file", name).AddContext("Failed loading global settings");
  }
  const std::string path = Paths::Join(Paths::Join(dataRoot, name), name + ".settings.yaml");
  MaybeType<Failure, std::optional<BindingProperty>> loaded = Products::ReadSharedDocument(
      dataRoot, path, kLargestGlobalSettingsFile, static_cast<BindingResult (*)(const std::string&)>(&Yaml::Parse));
  if (loaded.Succeeded() && !loaded->has_value()) loaded = Failure("Couldn't read file: {path}", path);
  if (loaded.Failed()) return loaded.TakeFailure().AddContext("Failed loading global settings");

  // The file lies in a folder every user may modify: what it names is removed only below
  // the folder set's own roots.
  Products::AllowedRoots roots = Products::AllowedRoots::FromFolders(folders);
  if (!folders.userDataRoot.empty()) (void)roots.Add(Paths::GetParentPath(Paths::Normalize(folders.userDataRoot)));
  std::vector<RemovalRoot> removals;
  const BindingProperty& listed = (*loaded)->Find("user_data_paths");
  for (size_t i = 0; listed.IsCollection() && i < listed.Size(); ++i) {
    const std::string folder = listed.At(i).ToString();
    MaybeType<Failure, Products::AllowedRoots::Placement> placed = roots.CheckStrictlyBelow(folder);
    if (placed.Failed()) {
      Log::Write(Log::WARN, Log::Channel::DBG, "Not removing user data folder: %s", placed.GetFailure().GetMessage());
      continue;
    }
    removals.push_back({placed->path, placed->root, false});
  }
  return RemoveDirectoryTreesBeneath(removals, progress);
}

}  // namespace Vell
