#include "products/FolderAccess.h"

#include <algorithm>
#include <optional>

#include "base/DirectoryRemoval.h"
#include "base/Paths.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileHolders.h"
#include "base/platform/FileReplace.h"
#include "base/platform/Folder.h"
#include "base/platform/FolderPermissions.h"
#include "base/platform/ProgramFolders.h"
#include "logging/Log.h"
#include "products/AccountFolders.h"

namespace Vell {

namespace {

// The components of a normalised absolute path; false when `path` does not begin with
// exactly one '/' or holds an empty, "." or ".." component.
bool CanonicalComponents(const std::string& path, std::vector<std::string>& components) {
  components.clear();
  if (path.size() < 2 || path[0] != '/' || path[1] == '/') return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string component = path.substr(start, end - start);
    if (component.empty() || component == "." || component == "..") return false;
    components.push_back(std::move(component));
    start = end + 1;
  }
  return true;
}

// Walks the existing part of `components` from the top, each folder reached in the one
// above it by its name: nothing there may be a link or anything but a folder. An empty
// failure when all is well.
Failure CheckOnDisk(const std::string& path, const std::vector<std::string>& components) {
  const auto gone = [](uint32_t error) { return error == Win32Error::FileNotFound || error == Win32Error::PathNotFound; };
  Platform::OpenedFolder at = Platform::OpenTrustedFolder("/");
  std::string prefix;
  for (const std::string& component : components) {
    prefix += "/" + component;
    Platform::FileAttributes attributes;
    const uint32_t error = at.error != 0 ? at.error : Platform::GetAttributesIn(at.folder.Get(), component, attributes);
    if (gone(error)) break;
    if (error != 0) {
      return Failure("Refusing folder '{path}': cannot examine '{entry}'", path, prefix);
    }
    if (attributes.isSymbolicLink) {
      return Failure("Refusing folder '{path}': '{entry}' is a symbolic link", path, prefix);
    }
    if (!attributes.isDirectory) {
      return Failure("Refusing folder '{path}': '{entry}' is not a folder", path, prefix);
    }
    at = Platform::OpenFolderIn(at.folder.Get(), component);
    if (gone(at.error)) break;
  }
  return Failure();
}

// Whether a folder of `attributes` is this account's or root's, and nobody else may add,
// remove or rename entries in it (with an access list, the group bits are its mask, which
// bounds every named entry).
bool OnlyOwnerMayChange(const Platform::FileAttributes& attributes) {
  const uint32_t self = Platform::GetEffectiveUserId();
  return (attributes.owner == self || attributes.owner == 0) && (attributes.mode & 022) == 0;
}

// The folder at the canonical `path`, open, when nobody but this account and root could
// have changed it or put it there: it is theirs and only they may change it, and so is
// every folder from "/" down to the one that holds it, except that a sticky one (as /tmp)
// may be written by others, who may not rename or remove in it what is this account's or
// root's. They may still rename into it, from a folder they may write elsewhere, a folder
// of this account's or root's that they may write (moving a folder into another asks for
// write on the folder itself), so in a sticky folder only a folder that they may not write
// is on the way. Each folder is reached in the one above it, never through a link; a
// folder closed (kNoFile) when any of it fails.
Platform::OwnedFolder OnlyOwnersOnTheWay(const std::string& path) {
  std::vector<std::string> components;
  if (!CanonicalComponents(path, components)) return Platform::OwnedFolder();
  Platform::OpenedFolder at = Platform::OpenTrustedFolder("/");
  Platform::FileAttributes holder;
  if (at.error != 0 || Platform::GetAttributesOfOpen(at.folder.Get(), holder) != 0) return Platform::OwnedFolder();
  const uint32_t self = Platform::GetEffectiveUserId();
  for (const std::string& component : components) {
    Platform::OpenedFolder next = Platform::OpenFolderIn(at.folder.Get(), component);
    Platform::FileAttributes attributes;
    if (next.error != 0 || Platform::GetAttributesOfOpen(next.folder.Get(), attributes) != 0) {
      return Platform::OwnedFolder();
    }
    const auto own = [self](uint32_t owner) { return owner == self || owner == 0; };
    if (!OnlyOwnerMayChange(holder) && !(holder.IsSticky() && own(holder.owner) && OnlyOwnerMayChange(attributes))) {
      return Platform::OwnedFolder();
    }
    holder = attributes;
    at = std::move(next);
  }
  if (!OnlyOwnerMayChange(holder)) return Platform::OwnedFolder();
  return std::move(at.folder);
}

bool Holds(const std::vector<std::string>& outer, const std::vector<std::string>& inner) {
  return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

MaybeType<Failure, AllowedRoots::Placement> Place(const std::vector<std::string>& roots,
                                                  const std::string& given, bool strictlyBelow) {
  const std::string path = Paths::Normalize(given);
  std::vector<std::string> components;
  if (!CanonicalComponents(path, components)) {
    return Failure("Refusing folder '{path}': not an absolute path of plain components", given);
  }
  const std::string* outermost = nullptr;
  size_t outermostDepth = 0;
  for (const std::string& root : roots) {
    std::vector<std::string> rootComponents;
    CanonicalComponents(root, rootComponents);
    if (!Holds(rootComponents, components)) continue;
    if (strictlyBelow && rootComponents.size() == components.size()) {
      return Failure("Refusing folder '{path}': it is an install root itself", path);
    }
    if (outermost == nullptr || rootComponents.size() < outermostDepth) {
      outermost = &root;
      outermostDepth = rootComponents.size();
    }
  }
  if (outermost == nullptr) {
    return Failure("Refusing folder '{path}': it lies outside the install folders", path);
  }
  Failure onDisk = CheckOnDisk(path, components);
  if (onDisk.HasMessage()) return onDisk;
  return AllowedRoots::Placement{path, *outermost};
}

}  // namespace

AllowedRoots AllowedRoots::FromFolders(const Paths::Folders& folders) {
  return FromRoots({Paths::GetParentPath(folders.dataRoot), folders.installRoot, folders.defaultInstallRoot});
}

AllowedRoots AllowedRoots::FromRoots(const std::vector<std::string>& given) {
  AllowedRoots roots;
  for (const std::string& root : given) {
    if (!root.empty() && !roots.Add(root)) {
      Log::Write(Log::WARN, Log::Channel::DBG, "InstallPermissions: Not granting access below '%s'",
                 root.c_str());
    }
  }
  return roots;
}

bool AllowedRoots::Add(const std::string& root) {
  const std::string path = Paths::Normalize(root);
  std::vector<std::string> components;
  if (!CanonicalComponents(path, components) || CheckOnDisk(path, components).HasMessage()) return false;
  if (std::find(roots_.begin(), roots_.end(), path) == roots_.end()) roots_.push_back(path);
  return true;
}

MaybeType<Failure, AllowedRoots::Placement> AllowedRoots::Check(const std::string& path) const {
  return Place(roots_, path, false);
}

MaybeType<Failure, AllowedRoots::Placement> AllowedRoots::CheckStrictlyBelow(const std::string& path) const {
  return Place(roots_, path, true);
}

bool IsCanonicalAbsolutePath(const std::string& path) {
  std::vector<std::string> components;
  return CanonicalComponents(path, components);
}

bool IsPathAtOrBelow(const std::string& path, const std::string& folder) {
  const std::string inner = Paths::Normalize(path);
  std::string outer = Paths::Normalize(folder);
  if (outer.empty() || inner.compare(0, outer.size(), outer) != 0) return false;
  // A normalised root ends with '/'; any other folder must be followed by one.
  return inner.size() == outer.size() || outer.back() == '/' || inner[outer.size()] == '/';
}

bool HoldsRootsProgram(const std::string& folder) {
  if (!Permissions::IsElevated()) return false;
  std::string program;
  Paths::GetExecutablePath(program);
  if (program.empty()) return true;
  const FolderOverlap overlap = CompareFolders(folder, Paths::GetParentPath(program));
  return overlap == FolderOverlap::kSame || overlap == FolderOverlap::kHolds;
}

MaybeType<Failure, FolderGrant> GrantFolderAccess(const AllowedRoots& roots, const std::string& folder,
                                                  FolderAccess access, const AccountFolders& accounts,
                                                  const InstallRecords& records) {
  MaybeType<Failure, AllowedRoots::Placement> placed = roots.Check(folder);
  if (placed.Failed()) return placed.TakeFailure();
  return GrantFolderAccess(*placed, access, accounts, records);
}

MaybeType<Failure, FolderGrant> GrantFolderAccess(const AllowedRoots& roots, const std::string& folder,
                                                  FolderAccess access, const InstallRecords& records) {
  return GrantFolderAccess(roots, folder, access, AccountFolders::OfThisMachine(), records);
}

MaybeType<Failure, FolderGrant> GrantFolderAccess(const AllowedRoots::Placement& placed, FolderAccess access,
                                                  const AccountFolders& accounts, const InstallRecords& records,
                                                  FolderSource source) {
  if (access == FolderAccess::kAllUsersMayModify) {
    if (std::optional<std::string> own = accounts.OwnFolderAt(placed.path)) {
      return Failure("Refusing folder '{path}': it is, lies in or holds '{folder}', an account's own folder",
                     placed.path, *own);
    }
    if (HoldsRootsProgram(placed.path)) {
      return Failure("Refusing folder '{path}': it holds the program that root runs, which no other account may "
                     "change",
                     placed.path);
    }
  }
  const uint32_t mode = access == FolderAccess::kAdministratorsOnly ? Permissions::kAdministratorsOnly
                                                                    : Permissions::kAllUsersMayModify;
  // From the root down, folders are reached without following a link, so one swapped in
  // since the check cannot take the grant elsewhere.
  Platform::HeldFolderOrError base = Platform::HoldTrustedFolder(placed.root);
  const bool rootMissing = base.error == Win32Error::FileNotFound || base.error == Win32Error::PathNotFound;
  if (!rootMissing) {
    if (base.error != 0) return Failure::FromWin32Error(base.error, "Failed to open {path}", base.held.path);
    // A folder that stands there is changed only as the install a record names.
    const std::string relative = placed.path.size() > placed.root.size() ? placed.path.substr(placed.root.size() + 1)
                                                                         : std::string();
    const Platform::OpenedFolder existing = Platform::ResolveFolder(base.held.folder.Get(), relative);
    if (existing.error == 0) {
      if (records.NamesInstall(placed.path, existing.folder.Get())) {
        MaybeType<Failure, void> applied =
            Permissions::ApplyFolderPermissions(existing.folder.Get(), placed.path, mode);
        if (applied.Failed()) return applied.TakeFailure();
        return FolderGrant::kRecordedInstall;
      }
      // The install root that this account's install made, as its key store records it:
      // the folder itself, where it is still this account's or root's.
      Platform::FileAttributes attributes;
      if (records.NamesInstallRoot(existing.folder.Get()) &&
          Platform::GetAttributesOfOpen(existing.folder.Get(), attributes) == 0 &&
          (attributes.owner == Platform::GetEffectiveUserId() || attributes.owner == 0)) {
        MaybeType<Failure, void> applied =
            Permissions::ApplyFolderPermissions(existing.folder.Get(), placed.path, mode, false);
        if (applied.Failed()) return applied.TakeFailure();
        return FolderGrant::kRecordedRoot;
      }
      if (source != FolderSource::kDerived) return FolderGrant::kLeftAlone;
      // Reached again from "/", each folder on the way looked at as it is reached.
      const Platform::OwnedFolder own = OnlyOwnersOnTheWay(placed.path);
      if (!own.IsOpen()) return FolderGrant::kLeftAlone;
      MaybeType<Failure, void> applied = Permissions::ApplyFolderPermissions(own.Get(), placed.path, mode, false);
      if (applied.Failed()) return applied.TakeFailure();
      return FolderGrant::kOwnDerived;
    }
  }
  if (source == FolderSource::kNamedByOthers) return FolderGrant::kMissing;
  if (rootMissing) {
    // The grant goes to the topmost folder it creates: that must be the root or below it.
    const std::string aboveRoot = Paths::GetParentPath(placed.root);
    base = Platform::HoldOrMakeTrustedFolder(aboveRoot);
    if (base.error != 0) return Failure::FromWin32Error(base.error, "Failed to create directory {path}", aboveRoot);
  }
  MaybeType<Failure, bool> made = Permissions::CreateDirectoryBelowWithPermissions(base.held, placed.path, mode);
  if (made.Failed()) return made.TakeFailure();
  return *made ? FolderGrant::kMade : FolderGrant::kLeftAlone;
}

MaybeType<Failure, void> RemoveFolderTree(const AllowedRoots& roots, const std::string& folder) {
  MaybeType<Failure, AllowedRoots::Placement> placed = roots.CheckStrictlyBelow(folder);
  if (placed.Failed()) return placed.TakeFailure();
  const Platform::HeldFolderOrError root = Platform::HoldTrustedFolder(placed->root);
  if (root.error != 0) return Failure::FromWin32Error(root.error, "Failed to open {path}", placed->root);
  return RemoveDirectoryTreesBeneath({RemovalRoot{placed->path, &root.held}});
}

}  // namespace Vell
