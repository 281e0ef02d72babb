#include "products/InstallsRegistry.h"

#include <vector>

#include "base/Paths.h"
#include "base/StringPrintf.h"
#include "base/platform/FileQueries.h"
#include "base/platform/Folder.h"
#include "base/platform/PathBuffer.h"
#include "binding/Json.h"
#include "logging/Log.h"
#include "products/MakerFolders.h"
#include "products/ProductSettings.h"
#include "products/SharedFile.h"
#include "products/UninstallRegistry.h"

namespace Vell {

namespace {

// The registry holds one member per product and patchline; a file far larger was not
// written by a client and is not read into memory.
constexpr uint64_t kLargestRegistryFile = 16 << 20;

// A client folder as it appears in uninstall strings: '/' separators and a trailing '/'.
std::string FolderInValues(const std::string& folder) {
  std::string form = Paths::Normalize(folder);
  if (form.empty() || form.back() != '/') form.push_back('/');
  return form;
}

// The registry document of a file's text as ReadSharedFile gave it.
MaybeType<Failure, std::optional<BindingProperty>> RegistryOf(MaybeType<Failure, std::optional<std::string>> text) {
  if (text.Failed()) return text.TakeFailure();
  if (!text->has_value()) return std::optional<BindingProperty>();
  const std::string& content = **text;
  // No installs yet: the document is written afresh.
  if (content.find_first_not_of(" \t\r\n") == std::string::npos) {
    BindingProperty empty;
    empty.MakeStructure();
    return std::optional<BindingProperty>(std::move(empty));
  }
  // The reader stops at a NUL byte: what follows one would be lost on the next write.
  if (content.find('\0') != std::string::npos) return Failure("The file holds a NUL byte");
  BindingResult parsed = Json::Parse(content);
  if (!parsed.Succeeded()) {
    Failure failure;
    failure.SetMessage(parsed.GetError());
    return failure;
  }
  if (!parsed.IsStructure()) return Failure("The file does not hold a JSON object");
  BindingProperty document;
  document.MoveFrom(parsed);
  return std::optional<BindingProperty>(std::move(document));
}

}  // namespace

MaybeType<Failure, std::optional<BindingProperty>> LoadInstallsRegistry(const std::string& path) {
  return RegistryOf(ReadSharedFile(Paths::GetParentPath(path), path, kLargestRegistryFile));
}

MaybeType<Failure, std::string> GetInstallsRegistryPath(const std::optional<std::string>& folder) {
  std::string base;
  if (folder.has_value()) {
    base = *folder;
  } else if (!Paths::GetPersistentDataFolder(base)) {
    return Failure("Error getting global application support directory");
  }
  return Paths::Join(base, kInstallsRegistryFileName);
}

MaybeType<Failure, std::string> ReadDirectLaunchInstalls(const BindingProperty& settings,
                                                         const std::optional<std::string>& folder,
                                                         std::string& patchline) {
  patchline = settings.Find("build").Find("patchline").ToString();
  if (patchline.empty()) return Failure("Patchline not found in system settings.");
  MaybeType<Failure, std::string> path = GetInstallsRegistryPath(folder);
  if (path.Failed()) {
    return path.TakeFailure().AddContext(
        "Failed to get Vell Client installs file path when trying to read the file.");
  }
  MaybeType<Failure, std::optional<BindingProperty>> document = LoadInstallsRegistry(*path);
  if (document.Failed()) {
    Failure failure;
    failure.SetMessage(StringPrintf("Unable to deserialize Direct Launch installs file at \"%s\".", path->c_str()));
    return failure;
  }
  if (!document->has_value()) return std::string();
  const std::string executable = (*document)->Find("patchlines").Find(patchline).ToString();
  if (executable.empty()) return std::string();
  const std::string clientFolder = Platform::PathParent(executable);
  if (clientFolder.empty() || !FileSystem::IsDirectory(clientFolder.c_str())) return std::string();
  return clientFolder;
}

MaybeType<Failure, void> UpdateInstallsRegistry(const std::string& path, const std::string& newFolder,
                                                const std::string& oldFolder,
                                                const AllowedRoots& roots) {
  // Every path lies below a root: nothing could tell the moved client's texts apart.
  if (oldFolder.empty() || Paths::IsRoot(oldFolder)) {
    return Failure("Invalid old client folder '{folder}'", oldFolder);
  }
  // The file's folder is held from the read to the write, and the file reached in it by its
  // name. Every record is read and checked before any is rewritten.
  const Platform::HeldFolderOrError folder = Platform::HoldTrustedFolder(Paths::GetParentPath(path));
  const std::string name = Paths::GetFileName(path);
  MaybeType<Failure, std::optional<BindingProperty>> loaded =
      folder.error != 0
          ? MaybeType<Failure, std::optional<BindingProperty>>(
                Failure::FromWin32Error(folder.error, "Failed to open {path}", folder.held.path))
          : RegistryOf(ReadSharedFileIn(folder.held.folder.Get(), name, path, kLargestRegistryFile));
  if (loaded.Failed() || !loaded->has_value()) {
    const std::string error = loaded.Failed() ? std::string(loaded.GetFailure().GetMessage())
                                              : "Couldn't read file: " + path;
    return Failure("Error deserializing VellClientInstalls.json: {error} {#event_type!} {#error_name!}", error,
                   "lifecycle_update_install_list", "lifecycle_deserializing_installs");
  }
  BindingProperty& document = **loaded;
  if (document.Find("associated_client").IsStructure()) {
    BindingProperty& associated = document["associated_client"];
    const std::string executable = Paths::Join(newFolder, kClientExecutableName);
    for (auto member = associated.MembersBegin(); member != associated.MembersEnd(); ++member) {
      const std::string* value = member->Value().GetString(nullptr);
      if (value != nullptr && IsPathAtOrBelow(*value, oldFolder)) member->Value() = executable;
    }
  }
  const std::string oldForm = FolderInValues(oldFolder);
  const std::string newForm = FolderInValues(newFolder);
  std::vector<UninstallStringChange> changes;
  MaybeType<Failure, void> keys = UninstallRegistry::EnumerateKeys(
      UninstallRegistry::RootKey::CurrentUser, UninstallRegistry::kUninstallBaseKey,
      [&](UninstallRegistry::RootKey root, const std::string& subKey) -> MaybeType<Failure, bool> {
        std::optional<UninstallStringChange> change =
            PlanMovedClientUninstallString(root, subKey, oldForm, newForm);
        if (change.has_value()) changes.push_back(std::move(*change));
        return true;
      });
  if (keys.Failed()) return keys.TakeFailure().AddContext("Failed updating registry keys");

  // Then all or none: a failed write puts back what was written before it.
  auto restore = [](const std::vector<UninstallStringChange>& done) {
    for (const UninstallStringChange& change : done) {
      if (ApplyUninstallStringChange(change, true).Failed()) {
        Log::Write(Log::WARN, Log::Channel::DBG, "Could not restore the uninstall key '%s'", change.key.c_str());
      }
    }
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    MaybeType<Failure, void> written = ApplyUninstallStringChange(changes[i], false);
    if (written.Failed()) {
      restore({changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(i)});
      return written.TakeFailure().AddContext("Failed updating registry keys");
    }
  }
  MaybeType<Failure, void> saved = Json::SaveFileIn(folder.held.folder.Get(), name, document, nullptr, "\r\n");
  if (saved.Failed()) {
    restore(changes);
    return saved.TakeFailure().AddContext(std::string("Error serializing VellClientInstall.json file {#error_name!}"));
  }

  if (IsPathAtOrBelow(newFolder, oldFolder)) {
    Log::Write(Log::WARN, Log::Channel::DBG, "Not removing old client folder '%s': it holds the new one '%s'",
               oldFolder.c_str(), newFolder.c_str());
    return Ok();
  }
  MaybeType<Failure, void> removed = RemoveFolderTree(roots, oldFolder);
  if (removed.Failed()) {
    Log::Write(Log::WARN, Log::Channel::DBG, "Not removing old client folder: %s",
               removed.GetFailure().GetMessage());
  }
  return Ok();
}

}  // namespace Vell
