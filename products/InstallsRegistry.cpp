/*
 * Reads the JSON registry of installs and keeps it in step with the uninstall strings in the
 * user's uninstall keys when a client folder or an install root moves. LoadInstallsRegistry and
 * both update functions turn file text into a document through RegistryOf, which keeps "no
 * document" apart from failure. Both updates work in one order: read and edit the document in
 * memory, rewrite the uninstall strings, then save the file, putting the strings back if the save
 * fails. UpdateInstallsRegistry removes the old client folder only after all of that has
 * succeeded.
 */
#include "products/InstallsRegistry.h"

#include <vector>

#include "base/Paths.h"
#include "base/StringPrintf.h"
#include "base/platform/ErrorText.h"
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
  // The trailing '/' marks the end of the folder name: "/a/old/" does not match inside
  // "/a/older/", as "/a/old" would.
  std::string form = Paths::Normalize(folder);
  if (form.empty() || form.back() != '/') form.push_back('/');
  return form;
}

// The registry document of a file's text as ReadSharedFile gave it.
MaybeType<Failure, std::optional<BindingProperty>> RegistryOf(MaybeType<Failure, std::optional<std::string>> text) {
  // There are three outcomes: a failure, an empty optional when the read gave no text, or a
  // document. Callers treat the empty optional differently, so it must not be merged with either
  // of the others.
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
  // Callers look up members by name, so an array or a bare value is refused even though it is
  // valid JSON.
  if (!parsed.IsStructure()) return Failure("The file does not hold a JSON object");
  BindingProperty document;
  document.MoveFrom(parsed);
  return std::optional<BindingProperty>(std::move(document));
}

// Puts back what RewriteUninstallStrings wrote.
void RestoreUninstallStrings(const std::vector<UninstallStringChange>& done) {
  for (const UninstallStringChange& change : done) {
    // The flag picks the direction: true puts the earlier string back, false writes the new one. A
    // key that fails is logged and the loop goes on, so the remaining keys still get their strings
    // back.
    if (ApplyUninstallStringChange(change, true).Failed()) {
      Log::Write(Log::WARN, Log::Channel::DBG, "Could not restore the uninstall key '%s'", change.key.c_str());
    }
  }
}

// Replaces `oldForm` by `newForm` in the "UninstallString" of every product uninstall key
// of the current user that holds it, all or none: every key is read before any is
// written, and a failed write puts back what was written before it. The changes made.
MaybeType<Failure, std::vector<UninstallStringChange>> RewriteUninstallStrings(const std::string& oldForm,
                                                                              const std::string& newForm) {
  std::vector<UninstallStringChange> changes;
  MaybeType<Failure, void> keys = UninstallRegistry::EnumerateKeys(
      UninstallRegistry::RootKey::CurrentUser, UninstallRegistry::kUninstallBaseKey,
      [&](UninstallRegistry::RootKey root, const std::string& subKey) -> MaybeType<Failure, bool> {
        // This pass only plans. A key that needs no change yields no value and is left out, so the
        // write loop and any later restore touch only the keys listed in `changes`.
        std::optional<UninstallStringChange> change =
            PlanMovedClientUninstallString(root, subKey, oldForm, newForm);
        if (change.has_value()) changes.push_back(std::move(*change));
        return true;
      });
  if (keys.Failed()) return keys.TakeFailure();
  for (size_t i = 0; i < changes.size(); ++i) {
    MaybeType<Failure, void> written = ApplyUninstallStringChange(changes[i], false);
    if (written.Failed()) {
      // Only the entries before index i were written. If the third write fails (i = 2), changes 0
      // and 1 are put back; if the first fails, the range is empty and nothing is restored.
      RestoreUninstallStrings({changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(i)});
      return written.TakeFailure();
    }
  }
  return changes;
}

// `path` with its leading `from` (a folder it lies at or below) replaced by `to`.
std::string Rebased(const std::string& path, const std::string& from, const std::string& to) {
  // The tail is cut by length alone, so the caller must have checked that the path lies at or
  // below `from`. With from "/a/old" (6 characters) and to "/b/new", "/a/old/x/y" keeps "/x/y" and
  // becomes "/b/new/x/y". A path equal to `from` leaves an empty tail and becomes `to`.
  return to + Paths::Normalize(path).substr(Paths::Normalize(from).size());
}

}  // namespace

MaybeType<Failure, std::optional<BindingProperty>> LoadInstallsRegistry(const std::string& path) {
  return RegistryOf(ReadSharedFile(Paths::GetParentPath(path), path, kLargestRegistryFile));
}

MaybeType<Failure, std::string> GetInstallsRegistryPath(const std::optional<std::string>& folder) {
  std::string base;
  // A folder that is given is used as it stands, even when empty; the persistent data folder is
  // asked for only when none is given.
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
  // The output parameter is set before anything else can fail, so the caller has the patchline
  // even when a later step returns a failure.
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
  // From here on an empty string is a success that means no usable client: no registry document,
  // no entry for this patchline, or an entry whose folder is not there. Failures are kept for a
  // missing patchline, a path that can't be determined and a registry that can't be read or
  // parsed.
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
  // A registry without a document is an error here, whereas FollowMovedInstallRoot accepts it and
  // still updates the uninstall strings.
  if (loaded.Failed() || !loaded->has_value()) {
    const std::string error = loaded.Failed() ? std::string(loaded.GetFailure().GetMessage())
                                              : "Couldn't read file: " + path;
    return Failure("Error deserializing VellClientInstalls.json: {error} {#event_type!} {#error_name!}", error,
                   "lifecycle_update_install_list", "lifecycle_deserializing_installs");
  }
  BindingProperty& document = **loaded;
  // Find tests for the member first, because operator[] is also what adds members to a structure,
  // as the renaming in FollowMovedInstallRoot relies on.
  if (document.Find("associated_client").IsStructure()) {
    BindingProperty& associated = document["associated_client"];
    const std::string executable = Paths::Join(newFolder, kClientExecutableName);
    for (auto member = associated.MembersBegin(); member != associated.MembersEnd(); ++member) {
      const std::string* value = member->Value().GetString(nullptr);
      // The whole value is replaced, not rebased: whatever path it held in the old folder, it now
      // names the client executable directly in the new one. Values that are not strings, or that
      // lie elsewhere, stay as they are.
      if (value != nullptr && IsPathAtOrBelow(*value, oldFolder)) member->Value() = executable;
    }
  }
  // The strings go first because they can be undone: `changes` holds what is needed to put them
  // back if the save below fails. If this step itself fails, it has already restored its own
  // writes and the file is untouched.
  MaybeType<Failure, std::vector<UninstallStringChange>> changes =
      RewriteUninstallStrings(FolderInValues(oldFolder), FolderInValues(newFolder));
  if (changes.Failed()) return changes.TakeFailure().AddContext("Failed updating registry keys");
  MaybeType<Failure, void> saved = Json::SaveFileIn(folder.held.folder.Get(), name, document, nullptr, "\r\n", true);
  if (saved.Failed()) {
    RestoreUninstallStrings(*changes);
    return saved.TakeFailure().AddContext(std::string("Error serializing VellClientInstall.json file {#error_name!}"));
  }

  // The new folder may be the old one or lie inside it, for example "/a/client/v2" in "/a/client".
  // Removing the old tree would then delete the client that the records now name.
  if (IsPathAtOrBelow(newFolder, oldFolder)) {
    Log::Write(Log::WARN, Log::Channel::DBG, "Not removing old client folder '%s': it holds the new one '%s'",
               oldFolder.c_str(), newFolder.c_str());
    return Ok();
  }
  // The records already point to the new folder at this stage, so a failed removal is logged and
  // the update still counts as done.
  MaybeType<Failure, void> removed = RemoveFolderTree(roots, oldFolder);
  if (removed.Failed()) {
    Log::Write(Log::WARN, Log::Channel::DBG, "Not removing old client folder: %s",
               removed.GetFailure().GetMessage());
  }
  return Ok();
}

MaybeType<Failure, void> FollowMovedInstallRoot(const std::string& path, const std::string& oldRoot,
                                                const std::string& newRoot) {
  if (!IsCanonicalAbsolutePath(oldRoot) || !IsCanonicalAbsolutePath(newRoot)) {
    return Failure("Invalid install root '{from}' or '{to}'", oldRoot, newRoot);
  }
  const Platform::HeldFolderOrError folder = Platform::HoldTrustedFolder(Paths::GetParentPath(path));
  const std::string name = Paths::GetFileName(path);
  // A missing folder means there is no registry to edit, which is not an error: the uninstall
  // strings may still name the old root. Any other error stops the move before anything is
  // written.
  MaybeType<Failure, std::optional<BindingProperty>> loaded =
      folder.error == Win32Error::FileNotFound || folder.error == Win32Error::PathNotFound
          ? MaybeType<Failure, std::optional<BindingProperty>>(std::optional<BindingProperty>())
      : folder.error != 0
          ? MaybeType<Failure, std::optional<BindingProperty>>(
                Failure::FromWin32Error(folder.error, "Failed to open {path}", folder.held.path))
          : RegistryOf(ReadSharedFileIn(folder.held.folder.Get(), name, path, kLargestRegistryFile));
  if (loaded.Failed()) return loaded.TakeFailure().AddContext("Failed to read {path}", path);
  // Every text at or below the old root, each member's name among them.
  bool changed = false;
  if (loaded->has_value()) {
    BindingProperty& document = **loaded;
    // Unlike UpdateInstallsRegistry, this keeps the part of the path below the root, since
    // everything under it moved together. `changed` records whether the file needs saving at all.
    auto rebase = [&](BindingProperty& value) {
      const std::string* text = value.GetString(nullptr);
      if (text != nullptr && IsPathAtOrBelow(Paths::Normalize(*text), oldRoot)) {
        value = Rebased(*text, oldRoot, newRoot);
        changed = true;
      }
    };
    if (document.Find("associated_client").IsStructure()) {
      BindingProperty& associated = document["associated_client"];
      // Names are collected here and changed after the loop, because removing and adding members
      // during the walk would alter the structure being iterated.
      std::vector<std::string> renamed;
      for (auto member = associated.MembersBegin(); member != associated.MembersEnd(); ++member) {
        rebase(member->Value());
        if (IsPathAtOrBelow(Paths::Normalize(member->Name()), oldRoot)) renamed.push_back(member->Name());
      }
      for (const std::string& member : renamed) {
        // A product folder's member keeps its trailing '/'.
        std::string moved = Rebased(member, oldRoot, newRoot);
        // With "/a/old" moved to "/b/new", the member "/a/old/game/" becomes "/b/new/game/",
        // whether or not normalising dropped its final '/'.
        if (!member.empty() && member.back() == '/') moved = FolderInValues(moved);
        // The value is copied before Remove takes its member away. The first loop has already
        // rebased it, so only the name changes here.
        const BindingProperty value = associated.Find(member);
        associated.Remove(member);
        associated[moved] = value;
        changed = true;
      }
    }
    if (document.Find("patchlines").IsStructure()) {
      BindingProperty& patchlines = document["patchlines"];
      // Only the values are paths here. The names are patchlines, which ReadDirectLaunchInstalls
      // looks up, so they stay as they are.
      for (auto member = patchlines.MembersBegin(); member != patchlines.MembersEnd(); ++member) {
        rebase(member->Value());
      }
    }
  }
  MaybeType<Failure, std::vector<UninstallStringChange>> changes =
      RewriteUninstallStrings(FolderInValues(oldRoot), FolderInValues(newRoot));
  if (changes.Failed()) return changes.TakeFailure().AddContext("Failed updating registry keys");
  // `changed` is set only inside the block that found a document, so getting past this line also
  // means that `loaded` holds one and that the folder was opened. When nothing changed, the
  // rewritten uninstall strings stand and the file is not touched.
  if (!changed) return Ok();
  MaybeType<Failure, void> saved = Json::SaveFileIn(folder.held.folder.Get(), name, **loaded, nullptr, "\r\n", true);
  if (saved.Failed()) {
    // The file still names the old root, so the strings are put back to agree with it.
    RestoreUninstallStrings(*changes);
    return saved.TakeFailure().AddContext("Failed to write {path}", path);
  }
  return Ok();
}

}  // namespace Vell
