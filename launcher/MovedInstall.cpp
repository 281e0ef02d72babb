// How a moved install's records follow it (see launcher/MovedInstall.h):
//   1. The client's folder is the one its patch database records as the install's (as the
//      self-update proves it), reached without a link from the folder that holds it, which
//      stays held: that folder is the install's place now.
//   2. A root of this account recorded at that very path: where no folder is recorded
//      for it yet, this one is (it holds the install's own folder, proven). Done.
//   3. Else a recorded root whose recorded folder this one is (birth time or generation
//      agreeing), whose path no longer leads to it, was moved here. Each product of the
//      data root whose settings file places its folder at or below the old root, and
//      whose own patch database records the folder found at the same place below the new
//      one, has its settings file (only as it was read) and its uninstall key's
//      "InstallLocation" moved; one whose folder nothing proves keeps its records, with a
//      line, and the old root stays recorded for them (the uninstall then finds nothing
//      there and says so). Then the installs registry and the uninstall strings, then the
//      root.

#include "launcher/MovedInstall.h"

#include <optional>
#include <string>
#include <vector>

#include "base/Paths.h"
#include "base/platform/Folder.h"
#include "launcher/InstallMetadata.h"
#include "launcher/SelfUpdateCheck.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "patching/formats/InstallFolderRecord.h"
#include "products/FolderAccess.h"
#include "products/InstallPermissions.h"
#include "products/InstallPlaces.h"
#include "products/InstallsRegistry.h"
#include "products/ProductSettings.h"
#include "products/UninstallRegistry.h"

namespace Vell {

namespace {

// `path`, at or below `from`, at the same place below `to`.
std::string Rebased(const std::string& path, const std::string& from, const std::string& to) {
  return to + Paths::Normalize(path).substr(from.size());
}

bool AtOrBelow(const std::string& path, const std::string& folder) {
  return !path.empty() && IsPathAtOrBelow(Paths::Normalize(path), folder);
}

// The product's uninstall key in this account's store, when its "InstallLocation" lies at
// or below `from`: moved below `to`.
void MoveInstallLocation(const std::string& name, const std::string& from, const std::string& to) {
  const std::string keyPath = std::string(UninstallRegistry::kUninstallBaseKey) + "\\" +
                              UninstallRegistry::kPublisher + " " + name;
  MaybeType<Failure, UninstallRegistry::Key> key =
      UninstallRegistry::OpenKey(UninstallRegistry::RootKey::CurrentUser, keyPath);
  if (key.Failed()) return;
  MaybeType<Failure, std::string> location = UninstallRegistry::GetValue(*key, UninstallRegistry::kInstallLocation);
  if (location.Failed() || !AtOrBelow(*location, from)) return;
  MaybeType<Failure, void> set =
      UninstallRegistry::SetValue(*key, UninstallRegistry::kInstallLocation, Rebased(*location, from, to));
  if (set.Failed()) {
    StructuredLogging::Log(Log::WARN, set.TakeFailure().AddContext("Could not move the install location of {name}",
                                                                    name));
  }
}

// The products whose records place them in the install moved from `from` to the held
// folder `to`. False when the records of one of them still name a place in `from`.
bool FollowProducts(const std::string& dataRoot, const std::string& from, const Platform::HeldFolder& to,
                    const InstallRecords& records) {
  const Platform::HeldFolderOrError data = Platform::HoldTrustedFolder(dataRoot);
  Platform::FileIdentity listed;
  const Platform::OpenedFolder listing =
      data.error != 0 ? Platform::OpenedFolder{Platform::OwnedFolder(), data.error}
                      : Platform::OpenFolderToListIn(data.held.folder.Get(), ".", listed);
  std::vector<Platform::FolderItem> entries;
  if (listing.error != 0 || Platform::ListKinds(listing.folder.Get(), entries) != 0) return true;
  bool followed = true;
  for (const Platform::FolderItem& entry : entries) {
    if (!entry.isDirectory) continue;
    MaybeType<Failure, ProductInstallKey> key = ProductInstallKey::FromName(entry.name);
    if (key.Failed()) continue;
    const ProductSettingsFile file = key->SettingsFile(dataRoot);
    MaybeType<Failure, std::optional<ProductRecord>> read = ReadProductRecord(data.held.folder.Get(), file);
    if (read.Failed() || !read->has_value()) continue;
    const ProductRecord& recorded = **read;
    // A run cut short may have moved the settings already, and not yet the key.
    const bool settingsMoved = !AtOrBelow(recorded.fullPath, from);
    if (settingsMoved && !AtOrBelow(recorded.fullPath, to.path)) continue;
    ProductRecord moved = recorded;
    if (!settingsMoved) {
      moved.fullPath = Rebased(recorded.fullPath, from, to.path);
      // A root above the old one stays where it was, and no longer holds the folder.
      if (!AtOrBelow(recorded.installRoot, from)) {
        Log::Write(Log::WARN, Log::Channel::DBG,
                   "The records of %s are left as they are: its install root %s does not lie in %s, which was moved "
                   "to %s",
                   key->Name().c_str(), recorded.installRoot.c_str(), from.c_str(), to.path.c_str());
        followed = false;
        continue;
      }
      moved.installRoot = Rebased(recorded.installRoot, from, to.path);
    }
    // The product's own record must name the folder at the new place.
    const std::string folder = Paths::Normalize(moved.fullPath);
    const Platform::OpenedFolder opened =
        folder == to.path ? Platform::OpenedFolder{to.folder.Duplicate(), 0}
                          : Platform::ResolveFolder(to.folder.Get(), folder.substr(to.path.size() + 1));
    if (opened.error != 0 || !records.RecordsInstall(key->Name(), folder, opened.folder.Get())) {
      Log::Write(Log::WARN, Log::Channel::DBG,
                 "The records of %s still name %s: its install was moved to %s, but no record of the product proves "
                 "that %s is its folder",
                 key->Name().c_str(), recorded.fullPath.c_str(), to.path.c_str(), folder.c_str());
      followed = followed && settingsMoved;
      continue;
    }
    if (!settingsMoved) {
      MaybeType<Failure, void> written = MoveProductSettings(data.held, file, recorded, moved);
      if (written.Failed()) {
        StructuredLogging::Log(Log::WARN, written.TakeFailure().AddContext(
                                              "The records of {name} still name {folder}", key->Name(),
                                              recorded.fullPath));
        followed = false;
        continue;
      }
    }
    MoveInstallLocation(key->Name(), from, to.path);
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "The records of %s name its folder at %s", key->Name().c_str(),
               folder.c_str());
  }
  return followed;
}

}  // namespace

void FollowMovedInstall(const Paths::Folders& folders) {
  const std::string client = Paths::Normalize(folders.applicationRoot);
  const std::string place = Paths::GetParentPath(client);
  if (folders.dataRoot.empty() || !IsCanonicalAbsolutePath(client) || !IsCanonicalAbsolutePath(place)) return;
  const Platform::HeldFolderOrError held = Platform::HoldTrustedFolder(place);
  if (held.error != 0) return;
  // The client's patch database is read only under its installation's update lock: a
  // reader holds the file's lock as long as it has it open, and another launcher's update
  // that writes the database meanwhile fails. That update's launcher lets the records
  // follow when it starts again; so does any later start.
  const std::string name = Paths::GetFileName(client);
  const Platform::HeldFolderOrError data = Platform::HoldTrustedFolder(folders.dataRoot);
  Platform::FileAttributes metadataFolder;
  if (data.error != 0 || Platform::GetAttributesIn(data.held.folder.Get(), name, metadataFolder) != 0 ||
      !metadataFolder.isDirectory) {
    return;  // no metadata folder: no record names the client's folder
  }
  auto metadata = InstallMetadataFolder::Reach(GetInstallMetadataPaths(folders.dataRoot, client));
  if (metadata.Failed()) return;
  const std::shared_ptr<SelfUpdateLock> lock = SelfUpdateLock::TryAcquire(*metadata.GetValue());
  if (lock == nullptr) {
    Log::Write(Log::ALWAYS, Log::Channel::DBG,
               "Not looking whether the install at %s was moved: its update lock is taken or cannot be made",
               place.c_str());
    return;
  }
  const Platform::OpenedFolder opened = Platform::OpenFolderIn(held.held.folder.Get(), name);
  const InstallRecords records(folders.dataRoot, ReadInstallFolderRecord);
  if (opened.error != 0 || !records.NamesInstall(client, opened.folder.Get())) return;
  Platform::FileIdentity here;
  if (Platform::GetIdentityOfOpen(held.held.folder.Get(), here) != 0) return;

  const std::vector<InstallPermissions::RecordedRoot> roots = InstallPermissions::ReadOwnRecordedRoots();
  for (const InstallPermissions::RecordedRoot& root : roots) {
    if (Paths::Normalize(root.path) != place) continue;
    if (!root.origin && here.TellsFromLaterFiles()) {
      MaybeType<Failure, void> recorded = InstallPermissions::RecordInstallRootOrigin(root.path, here);
      if (recorded.Failed()) StructuredLogging::Log(Log::WARN, recorded.TakeFailure());
    }
    return;
  }
  std::optional<std::string> from;
  for (const InstallPermissions::RecordedRoot& root : roots) {
    if (root.origin && here.MatchRecord(*root.origin) == Platform::FileIdentity::Match::kThisFile) {
      from = Paths::Normalize(root.path);
      break;
    }
  }
  if (!from || !IsCanonicalAbsolutePath(*from)) return;
  // Where the old path still leads to this folder (a second name for it), nothing moved.
  Platform::FileIdentity there;
  if (Platform::GetResolvedIdentity(*from, there) == 0 && there.IsSameFile(here)) return;

  Log::Write(Log::ALWAYS, Log::Channel::DBG, "The install at %s was moved to %s: its records follow it",
             from->c_str(), place.c_str());
  // A product whose records could not follow keeps the old root recorded: its uninstall
  // then finds nothing there, and says so.
  const bool productsFollowed = FollowProducts(folders.dataRoot, *from, held.held, records);
  MaybeType<Failure, std::string> registry = GetInstallsRegistryPath(std::nullopt);
  MaybeType<Failure, void> registryFollowed =
      registry.Failed() ? MaybeType<Failure, void>(registry.TakeFailure())
                        : FollowMovedInstallRoot(*registry, *from, place);
  if (registryFollowed.Failed()) {
    Failure failure = registryFollowed.TakeFailure();
    StructuredLogging::Log(Log::WARN, failure.AddContext("The installs registry still names {folder}", *from));
  }
  MaybeType<Failure, void> moved = InstallPermissions::MoveInstallRoot(*from, place, !productsFollowed);
  if (moved.Failed()) {
    StructuredLogging::Log(Log::WARN, moved.TakeFailure().AddContext("The install location {folder} stays recorded",
                                                                      *from));
  }
}

}  // namespace Vell
