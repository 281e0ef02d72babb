// How UninstallProductInstall goes, in order:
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
//      PatchDatabase::GetInstallFolder believes a record; a database that accounts
//      other than this one and root could have written, as a shared install's members
//      write it, proves only a folder they may write themselves, judged on the folder
//      found, and below it only what they too could have removed goes, as the self-update
//      believes such a record); without such a record (a
//      product installed by an earlier version) it is taken only where nobody but this
//      account and root may change the folders from that install root down to the one
//      that holds it. Any of these refuses the uninstall before anything is removed, with
//      the failure "Error uninstalling: <why>" (code 0); a folder at the name that is not
//      the one recorded is named and left whole. Nothing at the name (or on the way)
//      leaves the product folder out of the removal. A record is believed only where it
//      tells the folder from one made later at its number (Platform::FileIdentity::
//      MatchRecord); one that cannot counts as none. The folder at the metadata folder's
//      name is the product's only when it holds the database whose record is believed
//      (the record holds only where it was made; for a database others could have
//      written, a folder they may write); what it holds proves nothing else (a
//      rename takes any file along), and any other folder there is left whole with a
//      line naming it.
//   5. Then, each step logging its own failure and going on: the shortcut named by
//      "shortcut_name" (a ".lnk" name is the ".desktop" entry of that name) and the game
//      product's own; the members of the installs registry's "associated_client" named
//      after the product folder (compared ignoring ASCII case); the product folder and the
//      metadata folder, each only while the very folder found in step 4 stands at its
//      name; the emptied folders between the product folder and its recorded install
//      root, reached from the install root of this account that it was checked against;
//      the product's uninstall key and the game product's machine key; and the user data
//      folders when no "Vell Game" uninstall key remains. Below those folders, what the
//      other accounts who may write a folder there could not have removed themselves
//      stays (base/DirectoryRemoval.h), and the uninstall fails naming it. The metadata
//      folder, the keys and the user data go only once nothing of the product folder
//      stays: a product folder that keeps anything (an entry this account may not remove,
//      such as another account's file in a folder only that account may change, or one the
//      group could not have removed), or that another folder replaced meanwhile, keeps the
//      records that a later uninstall needs to find the product and prove its folder; the
//      failure says what settles it (the group given read, write and search on what stays,
//      "chmod -R g+rwX <product folder>", or what stays removed by hand); a folder this
//      account may not read is named as such.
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

#include "launcher/ProductUninstall.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/CString.h"
#include "base/FailureCodes.h"
#include "base/Paths.h"
#include "base/SafeNames.h"
#include "base/StringUtils.h"
#include "base/WriteCheck.h"
#include "products/Shortcuts.h"
#include "products/UninstallRegistry.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileHolders.h"
#include "base/platform/FileLock.h"
#include "base/platform/FileReplace.h"
#include "base/platform/KeyStore.h"
#include "base/platform/ShellFolders.h"
#include "base/platform/SharedFiles.h"
#include "binding/Json.h"
#include "binding/Yaml.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "patching/formats/PatchDatabase.h"
#include "products/FolderAccess.h"
#include "products/InstallPermissions.h"
#include "products/InstallsRegistry.h"
#include "products/MakerFolders.h"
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
bool IsProductRunning(const std::string& dataRoot, const ProductInstallKey& key) {
  const std::string lockFile = key.LockFilePath(dataRoot);
  const std::string lockName = Paths::GetFileName(lockFile);
  const Platform::OpenedFolder data = Platform::OpenTrustedFolder(dataRoot);
  if (data.error != 0) return false;
  const Platform::OpenedFolder metadata = Platform::OpenFolderIn(data.folder.Get(), key.Name());
  Platform::FileAttributes attributes;
  if (metadata.error != 0 || Platform::GetAttributesIn(metadata.folder.Get(), lockName, attributes) != 0) return false;
  // Released at once: releasing an exclusive lock deletes the file.
  if (FileLock::TryLockExclusiveIn(metadata.folder.Get(), lockName, lockFile).lock != nullptr) return false;
  Log::Write(Log::ERROR, Log::Channel::DBG, "Lockfile found at %s for product %s", lockFile.c_str(),
             key.Name().c_str());
  return true;
}

// The product folder to remove and the folders it is removed below.
struct ProductRemoval {
  std::string folder;       // canonical
  std::string root;         // the recorded install root: the folder itself, or a folder above it
  std::string trustedRoot;  // the install root of this account that the folder lies strictly below
  // The folder that must stand at `folder` for it to be removed: the one the product's
  // record names, or the one found there when nobody else could have put it there.
  std::optional<Platform::FileIdentity> identity;
  // Nothing stood at `folder` (or on the way) when it was checked: it is not removed, so
  // that no folder put at its name since is taken for it.
  bool gone = false;
  // The product's metadata folder, when the one at its name was shown to be the
  // product's (ProductRecords); none leaves whatever stands there.
  std::optional<Platform::FileIdentity> metadata;
  // The accounts other than this one and root that could have written the record the
  // product folder, and the metadata folder, rest on (a shared install's database): below
  // each the removal takes only what those accounts too could have removed.
  Platform::OthersOnTheWay above;
  Platform::OthersOnTheWay metadataAbove;
};

// How `folder` and `other` (both normalised) lie to each other.
enum class Overlap { kNone, kWithin, kHolds };

Overlap Compare(const std::string& folder, const std::string& other) {
  if (other.empty()) return Overlap::kNone;
  if (IsPathAtOrBelow(folder, other)) return Overlap::kWithin;
  if (IsPathAtOrBelow(other, folder)) return Overlap::kHolds;
  return Overlap::kNone;
}

// A folder of the client or of this program, which no removal may take.
struct OwnFolder {
  std::string path;
  const char* what;      // what a refusal calls it
  bool mayHoldUserData;  // this account's own data of the program
};

std::vector<OwnFolder> OwnFolders(const Paths::Folders& folders) {
  return {{folders.applicationRoot, "the client's folder", false}, {folders.dataRoot, "the program's folder", false},
          {folders.updateRoot, "the program's folder", false},     {folders.userDataRoot, "the program's folder", true},
          {folders.logRoot, "the program's folder", true},         {folders.configRoot, "the program's folder", true}};
}

// How `folder` (canonical) lies to `other`: by text, and else by identity, so that another
// name for it (a bind mount, a link above it or in it) does not hide it.
Overlap CompareFolder(const std::string& folder, const std::string& other) {
  const Overlap byText = Compare(folder, Paths::Normalize(other));
  if (byText != Overlap::kNone || other.empty()) return byText;
  switch (CompareFolders(folder, other)) {
    case FolderOverlap::kSame:
    case FolderOverlap::kWithin:
      return Overlap::kWithin;
    case FolderOverlap::kHolds:
      return Overlap::kHolds;
    case FolderOverlap::kNone:
      break;
  }
  return Overlap::kNone;
}

// Whether `folder` (canonical) is or holds `other`: by text, and else by identity, as
// CompareFolder compares.
bool IsOrHolds(const std::string& folder, const std::string& other) {
  if (other.empty()) return false;
  if (IsPathAtOrBelow(Paths::Normalize(other), folder)) return true;
  const FolderOverlap byIdentity = CompareFolders(folder, other);
  return byIdentity == FolderOverlap::kSame || byIdentity == FolderOverlap::kHolds;
}

// The failure for a product folder that is, lies in or holds `other`, or an empty one.
Failure RefuseOverlap(const std::string& folder, const std::string& other, const std::string& what) {
  switch (CompareFolder(folder, other)) {
    case Overlap::kWithin:
      return Failure("The product folder '{folder}' is or lies in {what} '{other}'", folder, what, other);
    case Overlap::kHolds:
      return Failure("The product folder '{folder}' holds {what} '{other}'", folder, what, other);
    case Overlap::kNone:
      break;
  }
  return Failure();
}

// The failure for a product folder that is, lies in or holds the client's folder or one
// of the program's, or an empty one.
Failure RefuseOwnFolders(const std::string& folder, const Paths::Folders& folders) {
  for (const OwnFolder& own : OwnFolders(folders)) {
    Failure refused = RefuseOverlap(folder, own.path, own.what);
    if (refused.HasMessage()) return refused;
  }
  return Failure();
}

// The install roots below which a product folder may go: the folder set's, which this
// process computed itself, and those that the installers of this account and of root
// recorded where nobody else can write.
AllowedRoots RemovalRoots(const Paths::Folders& folders) {
  AllowedRoots roots;
  std::vector<std::string> candidates = {folders.defaultInstallRoot, folders.installRoot};
  for (std::string& root : InstallPermissions::ReadOwnInstallRoots()) candidates.push_back(std::move(root));
  for (const std::string& root : candidates) {
    if (!root.empty() && !roots.Add(root)) {
      Log::Write(Log::WARN, Log::Channel::DBG, "Not removing product folders below '%s'", root.c_str());
    }
  }
  return roots;
}

// The client folders that the installs registry names: those of every patchline's client
// and of every product's client. Nothing when it cannot be read (its own step says why).
std::vector<std::string> RegistryClientFolders() {
  std::vector<std::string> clients;
  MaybeType<Failure, std::string> path = GetInstallsRegistryPath(std::nullopt);
  if (path.Failed()) return clients;
  MaybeType<Failure, std::optional<BindingProperty>> loaded = LoadInstallsRegistry(*path);
  if (loaded.Failed() || !loaded->has_value()) return clients;
  for (const char* member : {"patchlines", "associated_client"}) {
    const BindingProperty& entries = (*loaded)->Find(member);
    for (auto entry = entries.MembersBegin(); entries.IsStructure() && entry != entries.MembersEnd(); ++entry) {
      const std::string* executable = entry->Value().GetString(nullptr);
      if (executable != nullptr && Paths::IsAbsolute(*executable)) {
        clients.push_back(Paths::GetParentPath(Paths::Normalize(*executable)));
      }
    }
  }
  return clients;
}

// The folders of the products recorded here other than `except` (a product name, or
// empty), by name: the "InstallLocation" of their uninstall keys in this account's key
// store and the "product_install_full_path" of their settings files, which are there for
// the products of every account, with a key or without.
std::vector<std::pair<std::string, std::string>> OtherProductFolders(const std::string& dataRoot,
                                                                     const std::string& except) {
  std::vector<std::pair<std::string, std::string>> found;
  const Platform::KeyStore store = Platform::OpenRegistryRoot(UninstallRegistry::RootKey::CurrentUser);
  std::vector<std::string> names;
  const std::string prefix = std::string(UninstallRegistry::kPublisher) + " ";
  if (store.ListSubKeys(UninstallRegistry::kUninstallBaseKey, names) == 0) {
    for (const std::string& name : names) {
      if (name.rfind(prefix, 0) != 0 || name.substr(prefix.size()) == except) continue;
      std::string location;
      const std::string path = std::string(UninstallRegistry::kUninstallBaseKey) + "\\" + name;
      if (store.QueryValue(path, UninstallRegistry::kInstallLocation, location) == 0 && !location.empty()) {
        found.emplace_back(name.substr(prefix.size()), location);
      }
    }
  }
  const Platform::OpenedFolder data = Platform::OpenTrustedFolder(dataRoot);
  std::vector<Platform::FolderEntry> entries;
  if (data.error != 0 || Platform::ListIn(data.folder.Get(), entries) != 0) entries.clear();
  for (const Platform::FolderEntry& entry : entries) {
    if (!entry.attributes.isDirectory || entry.name == except) continue;
    MaybeType<Failure, ProductInstallKey> other = ProductInstallKey::FromName(entry.name);
    if (other.Failed()) continue;
    MaybeType<Failure, std::optional<ProductRecord>> record = ReadProductRecord(other->SettingsFile(dataRoot));
    if (record.Failed() || !record->has_value()) continue;
    const std::string& folder = (*record)->fullPath;
    if (!folder.empty()) found.emplace_back(other->Name(), folder);
  }
  return found;
}

// The product folder checked against everything that must survive its removal. The
// folder and its root come from the product settings file, which others can write, or
// from the product's uninstall key (`fromKey`).
MaybeType<Failure, ProductRemoval> CheckProductFolder(const Paths::Folders& folders, const std::string& dataRoot,
                                                      const ProductInstallKey& key,
                                                      const std::string& productId, const std::string& patchlineId,
                                                      const std::string& folder, const std::string& root,
                                                      bool fromKey) {
  if (!IsCanonicalAbsolutePath(root) || !IsCanonicalAbsolutePath(folder)) {
    return Failure("The product folder '{folder}' or its install root '{root}' is not an absolute path of plain components",
                   folder, root);
  }
  // Strictly below an install root of this account, reached from it without a link.
  const AllowedRoots roots = RemovalRoots(folders);
  MaybeType<Failure, AllowedRoots::Placement> placed = roots.CheckStrictlyBelow(folder);
  if (placed.Failed()) return placed.TakeFailure();
  if (root != folder) {
    MaybeType<Failure, AllowedRoots::Placement> rootPlaced = roots.Check(root);
    if (rootPlaced.Failed()) {
      return rootPlaced.TakeFailure().AddContext("The install root of the product folder '{folder}' is refused", folder);
    }
    if (!IsPathAtOrBelow(folder, root)) {
      return Failure("The product folder '{folder}' does not lie below its install root '{root}'", folder, root);
    }
  }
  for (const std::string& installRoot : roots.Roots()) {
    if (IsOrHolds(folder, installRoot)) {
      return Failure("The product folder '{folder}' holds the install root '{root}'", folder, installRoot);
    }
  }
  if (IsProtectedFolder(folder)) return Failure("The product folder '{folder}' is a protected folder", folder);
  // The client and the program's own folders.
  Failure refused = RefuseOwnFolders(folder, folders);
  if (refused.HasMessage()) return refused;
  for (const std::string& client : RegistryClientFolders()) {
    if (IsOrHolds(folder, client)) {
      return Failure("The product folder '{folder}' holds the client folder '{client}' that the installs registry names",
                     folder, client);
    }
  }
  // The records of the product agree, and no other product is recorded there.
  if (!fromKey) {
    MaybeType<Failure, std::string> location = UninstallRegistry::GetInstallLocation(productId, patchlineId);
    if (location.Succeeded() && !location->empty() && Paths::Normalize(*location) != folder) {
      return Failure("The product settings name the folder '{folder}' but the product's uninstall key names '{location}'",
                     folder, *location);
    }
  }
  for (const auto& [name, other] : OtherProductFolders(dataRoot, key.Name())) {
    refused = RefuseOverlap(folder, other, "the folder of the product " + name);
    if (refused.HasMessage()) return refused;
  }
  return ProductRemoval{folder, root, placed->root, std::nullopt, false, std::nullopt, {}, {}};
}

// What the product's metadata folder, as it stands at <dataRoot>/<p>.<l>, says of the
// product, each none when it says nothing this account can believe.
struct ProductRecords {
  // The folder the product's own patch database records as the one the product was
  // installed into, the database lying in the folder and at the name where it made its
  // record (PatchDatabase::GetRecordedInstallFolder).
  std::optional<Platform::FileIdentity> productFolder;
  // Who could have written that database besides this account and root, when anyone
  // could (a shared install's, which its group's members write): its record then proves
  // only a folder those accounts may write themselves (Platform::MayWriteFolder), and
  // what is removed below it is what they too could have removed.
  std::optional<Platform::AccessRights> writtenByOthers;
  // The folder at the metadata folder's name, when it is the product's: the one that
  // holds the database whose record is believed, the record telling its place from a
  // folder made later at its number (it holds only where it was made), and, for a
  // database others could have written, a folder they may write. What a folder holds
  // never proves it: a rename takes any file along.
  std::optional<Platform::FileIdentity> metadataFolder;
};

ProductRecords ReadProductRecords(const std::string& dataRoot, const ProductInstallKey& key) {
  ProductRecords records;
  const Platform::HeldFolderOrError data = Platform::HoldTrustedFolder(dataRoot);
  if (data.error != 0) return records;
  Platform::FileIdentity found;
  Platform::OpenedFolder opened = Platform::OpenFolderIn(data.held.folder.Get(), key.Name(), found);
  if (opened.error != 0) return records;
  const std::string folderShown = key.MetadataFolder(dataRoot);
  const Platform::HeldFolder metadata{folderShown, std::move(opened.folder)};
  const std::string name = key.Name() + kProductDatabaseSuffix;
  const std::string shown = Paths::Join(folderShown, name);
  Platform::FileAttributes attributes;
  const char* why = "it holds no record of the product's install";
  if (Platform::GetAttributesIn(metadata.folder.Get(), name, attributes) == 0) {
    MaybeType<Failure, std::unique_ptr<PatchDatabase>> database =
        PatchDatabase::OpenForVerify(PatchDatabase::Options(), metadata, name, true);
    // Anyone who could write the database could have put any folder there: a database
    // others could have written proves only what they could have changed themselves.
    if (database.Succeeded() && !database.GetValue()->WrittenOnlyByThisAccount()) {
      records.writtenByOthers = database.GetValue()->WrittenRights();
    }
    MaybeType<Failure, std::optional<Platform::FileIdentity>> recorded =
        database.Failed() ? MaybeType<Failure, std::optional<Platform::FileIdentity>>(database.TakeFailure())
                          : database.GetValue()->GetRecordedInstallFolder();
    if (recorded.Failed()) {
      Log::Write(Log::WARN, Log::Channel::DBG, "The product's database %s cannot be read: %s", shown.c_str(),
                 recorded.GetFailure().GetMessage());
    } else if (!recorded->has_value()) {
      Log::Write(Log::WARN, Log::Channel::DBG, "The product's database %s records no folder this account can believe",
                 shown.c_str());
    } else {
      records.productFolder = *recorded;
      // Opened inside the held folder, the database lies where it made its record, there,
      // unless the file system cannot tell that folder from one made later at its number
      // (the record then keeps the number alone).
      if (!(*recorded)->TellsFromLaterFiles()) {
        why = "neither the file system nor the product's record tells it from a folder made later at the number of "
              "a removed one";
      } else if (records.writtenByOthers && !Platform::MayWriteFolder(*records.writtenByOthers, metadata.folder.Get())) {
        why = "its database could have been written by accounts that may not write the folder themselves";
      } else {
        records.metadataFolder = found;
      }
    }
  }
  if (!records.metadataFolder) {
    Log::Write(Log::WARN, Log::Channel::DBG,
               "Not removing the folder %s: %s, so it may not be the product's metadata folder", folderShown.c_str(),
               why);
  }
  return records;
}

// Whether nobody but this account and root may add, remove or rename entries in the open
// folder: it is theirs, and neither its group nor others may write it (with an access
// list, the group bits are its mask, which bounds every named entry).
bool OnlyThisAccountMayChange(int folder) {
  Platform::FileAttributes attributes;
  if (Platform::GetAttributesOfOpen(folder, attributes) != 0) return false;
  const uint32_t self = Platform::GetEffectiveUserId();
  return (attributes.owner == self || attributes.owner == 0) && (attributes.mode & 022) == 0;
}

// The folder the removal must find at the product folder's name, checked before anything
// is removed. With a record, the folder there must be the one it names. Without one (a
// product installed by an earlier version, a record lost or made by another account, or
// one that cannot tell the folder from one made later at its number),
// the folder there is taken only where nobody but this account and root could have put
// it there: the install root of this account it lies below, and every folder from there
// down to the one that holds it, may be changed by them alone. A folder at the name that
// fails this is left whole, with a failure naming it. Nothing there (or on the way) marks
// the folder gone: nothing is removed at its name. A record that others could have
// written (`records.writtenByOthers`) proves the folder only where they may write it
// themselves, judged on the folder found, and they then count as writers above it.
MaybeType<Failure, void> FolderToRemove(ProductRemoval& removal, const ProductRecords& records) {
  const std::optional<Platform::FileIdentity>& recorded = records.productFolder;
  const Platform::HeldFolderOrError trusted = Platform::HoldTrustedFolder(removal.trustedRoot);
  if (trusted.error == Win32Error::FileNotFound || trusted.error == Win32Error::PathNotFound) {
    // The install root itself went (moved or removed): nothing stands on the way.
    removal.gone = true;
    return Ok();
  }
  if (trusted.error != 0) return Failure::FromWin32Error(trusted.error, "Failed to open {path}", removal.trustedRoot);
  // The folder lies strictly below the trusted root (CheckProductFolder).
  const std::string relative = removal.folder.substr(removal.trustedRoot.size() + 1);
  std::vector<std::string> steps;
  for (size_t start = 0; start <= relative.size();) {
    const size_t slash = relative.find('/', start);
    const size_t end = slash == std::string::npos ? relative.size() : slash;
    steps.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  const std::string name = steps.back();
  steps.pop_back();
  Platform::OwnedFolder holder = trusted.held.folder.Duplicate();
  std::string path = removal.trustedRoot;
  std::string changeable = OnlyThisAccountMayChange(holder.Get()) ? std::string() : path;
  for (const std::string& step : steps) {
    Platform::OpenedFolder next = Platform::OpenFolderIn(holder.Get(), step);
    path = Paths::Join(path, step);
    if (next.error == Win32Error::FileNotFound || next.error == Win32Error::PathNotFound) {
      removal.gone = true;
      return Ok();
    }
    if (next.error != 0) return Failure::FromWin32Error(next.error, "Failed to open {path}", path);
    holder = std::move(next.folder);
    if (changeable.empty() && !OnlyThisAccountMayChange(holder.Get())) changeable = path;
  }
  Platform::FileAttributes attributes;
  Platform::FileIdentity found;
  const uint32_t looked = Platform::GetAttributesIn(holder.Get(), name, attributes);
  if (looked == Win32Error::FileNotFound || looked == Win32Error::PathNotFound) {
    removal.gone = true;
    return Ok();
  }
  if (looked != 0 || Platform::GetIdentityIn(holder.Get(), name, found) != 0) {
    return Failure::FromWin32Error(looked, "Failed to examine {path}", removal.folder);
  }
  using Match = Platform::FileIdentity::Match;
  Match match = !recorded ? Match::kCannotTell : !attributes.isDirectory ? Match::kAnotherFile
                                                                        : found.MatchRecord(*recorded);
  bool writtenByStrangers = false;
  if (match == Match::kThisFile && records.writtenByOthers) {
    Platform::FileIdentity opened;
    const Platform::OpenedFolder folder = Platform::OpenFolderIn(holder.Get(), name, opened);
    writtenByStrangers = folder.error != 0 || !opened.IsSameFile(found) ||
                         !Platform::MayWriteFolder(*records.writtenByOthers, folder.folder.Get());
    if (writtenByStrangers) match = Match::kCannotTell;
  }
  if (match == Match::kThisFile && records.writtenByOthers) {
    removal.above = Platform::OthersOnTheWay::BegunBy(*records.writtenByOthers);
  }
  if (match == Match::kThisFile) {
    // The folder as it is seen now: the record may name its file system otherwise than the
    // device number it has by now.
    removal.identity = found;
    return Ok();
  }
  if (match == Match::kAnotherFile) {
    return Failure(
        "The folder '{folder}' is not the product's folder that its install recorded (its {part} differs from the "
        "record's): something else was put at its name, so it is left whole",
        removal.folder, std::string(Platform::FileIdentity::PartName(found.DifferingPart(*recorded))));
  }
  // No record, one that cannot tell the folder from one made later at its number, or one
  // that accounts who may not write the folder could have written.
  const char* const unproven =
      writtenByStrangers ? "the record of the product's install could have been written by accounts that may not "
                           "write the folder themselves"
      : recorded         ? "neither the file system nor the record of the product's install tells it from a folder "
                           "made later at the number of a removed one"
                         : "no record of the product's install names it";
  if (!changeable.empty()) {
    return Failure(
        "The folder '{folder}' is left whole: {why}, and other accounts may rename folders in '{parent}', so it may "
        "not be the product's. If it is, remove it yourself, then uninstall again",
        removal.folder, std::string(unproven), changeable);
  }
  removal.identity = found;
  return Ok();
}

// The shortcut's file name here: a ".lnk" name is the desktop entry of that name.
std::string ShortcutFileName(const std::string& name) {
  constexpr char kLink[] = ".lnk";
  if (name.size() > 4 && Platform::StrICmp(name.c_str() + name.size() - 4, kLink) == 0) {
    return name.substr(0, name.size() - 4) + ".desktop";
  }
  return name;
}

// Writes `document` over the installs registry at `path`, inside the folder that holds it,
// opened once: the file is made beside the name there and renamed over it, and stays the
// group's to write where the folder is a group's.
MaybeType<Failure, void> SaveInstallsRegistry(const std::string& path, const BindingProperty& document) {
  const std::string text = Json::Serialize(document, nullptr, "\r\n");
  if (text.empty()) return Failure("Failed to serialize BindingProperty.");
  std::string name;
  const Platform::OpenedFolder folder = Platform::OpenTrustedParent(path, name);
  if (folder.error != 0) return Failure::FromWin32Error(folder.error, "Couldn't open file: {filename}", path);
  const uint32_t error = Platform::ReplaceFileContentsIn(folder.folder.Get(), name, text, 0644, true);
  if (error != 0) return Failure::FromWin32Error(error, "Couldn't write file: {filename}", path);
  return Ok();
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
  MaybeType<Failure, void> saved = SaveInstallsRegistry(*path, document);
  if (saved.Failed()) {
    StructuredLogging::Log(Log::ERROR, saved.TakeFailure().AddContext(
                                           "Error serializing Direct Launch installs file! {#event_type!} {#error_name!}",
                                           "uninstall_fix_install_list", "uninstall_serialize_installs"));
  }
  return Ok();
}

// The product's settings file, or an empty tree (logged) when it cannot be read.
BindingProperty ReadSettingsOrEmpty(const std::string& dataRoot, const ProductInstallKey& key) {
  BindingProperty settings;
  MaybeType<Failure, std::optional<BindingProperty>> read = ReadProductSettings(key.SettingsFile(dataRoot));
  if (read.Failed()) {
    Log::Write(Log::WARN, Log::Channel::DBG, "Could not read the product settings of %s: %s", key.Name().c_str(),
               read.GetFailure().GetMessage());
  } else if (read->has_value()) {
    settings.MoveFrom(**read);
  }
  return settings;
}

// Why the product's records are not in this run's data root where the machine's data
// folder holds them but this account may not write it (a run then keeps its records in
// the account's own data folder instead): an account outside the group a shared install
// belongs to, say. None where that is not so.
std::optional<Failure> RecordedWhereThisAccountMayNotWrite(const std::string& dataRoot, const ProductInstallKey& key) {
  std::string common;
  if (Platform::GetShellFolderPath(Platform::ShellFolderId::CommonAppData, common) != Platform::kShellFolderOk) {
    return std::nullopt;
  }
  const std::string machine = Paths::Join(common, Paths::kMakerFolderName);
  const std::string machineData = Paths::Join(machine, "Metadata");
  if (Paths::Normalize(machineData) == Paths::Normalize(dataRoot)) return std::nullopt;
  const Platform::HeldFolderOrError data = Platform::HoldTrustedFolder(machineData);
  if (data.error != 0 || Platform::OpenFolderIn(data.held.folder.Get(), key.Name()).error != 0) return std::nullopt;
  const Platform::HeldFolderOrError held = Platform::HoldTrustedFolder(machine);
  if (held.error != 0) return std::nullopt;
  MaybeType<Failure, void> may = CheckMayWriteInto(held.held, "the machine's data folder");
  if (may.Succeeded()) return std::nullopt;
  Failure failure = may.TakeFailure();
  failure.AddContext("The product {product} is recorded in {folder}, where this account may not write, and so not "
                     "where this run looks for it",
                     key.Name(), Paths::Join(machineData, key.Name()));
  failure.SetCode(static_cast<int32_t>(Win32Error::AccessDenied));
  return failure;
}

// The product folder and root the record names, or, when it lacks either, those of the
// product's uninstall key; checked against everything that must survive
// (CheckProductFolder).
MaybeType<Failure, ProductRemoval> FindProductToRemove(const Paths::Folders& folders, const std::string& dataRoot,
                                                       const ProductInstallKey& key,
                                                       const std::string& productId, const std::string& patchlineId,
                                                       const ProductRecord& record) {
  std::string productFolder = record.fullPath;
  std::string installRoot = record.installRoot;
  bool fromKey = false;
  if (productFolder.empty() || installRoot.empty()) {
    Log::Write(Log::WARN, Log::Channel::DBG,
               "Could not find install path or install root from product settings Looking up install path from "
               "Windows Registry Key.");
    MaybeType<Failure, std::string> location = UninstallRegistry::GetInstallLocation(productId, patchlineId);
    if (location.Succeeded()) {
      productFolder = *location;
      installRoot = *location;
      fromKey = true;
    }
  }
  if (productFolder.empty() || installRoot.empty()) {
    if (std::optional<Failure> elsewhere = RecordedWhereThisAccountMayNotWrite(dataRoot, key)) return std::move(*elsewhere);
    return Failure(kCouldNotFindProductCode, kProductNotFound);
  }
  MaybeType<Failure, ProductRemoval> checked =
      CheckProductFolder(folders, dataRoot, key, productId, patchlineId, Paths::Normalize(productFolder),
                         Paths::Normalize(installRoot), fromKey);
  // A refusal is no product that could not be found, nor one that runs, whatever system
  // error it carries: the error screens tell those apart by the failure's code.
  if (checked.Failed()) return checked.TakeFailure().WithCode(0).AddContext("Error uninstalling");
  const ProductRecords records = ReadProductRecords(dataRoot, key);
  MaybeType<Failure, void> found = FolderToRemove(*checked, records);
  if (found.Failed()) return found.TakeFailure().WithCode(0).AddContext("Error uninstalling");
  checked->metadata = records.metadataFolder;
  if (records.writtenByOthers) checked->metadataAbove = Platform::OthersOnTheWay::BegunBy(*records.writtenByOthers);
  return checked;
}

// The record's shortcut and the game product's fixed one; failures are dropped.
void RemoveProductShortcuts(const ProductInstallKey& key, const ProductRecord& record,
                            const std::string& productId, const std::string& patchlineId) {
  if (!record.shortcutName.empty()) {
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "Removing shortcut '%s' for product %s, patchline %s",
               record.shortcutName.c_str(), productId.c_str(), patchlineId.c_str());
    (void)Shortcuts::Remove(ShortcutFileName(record.shortcutName));
  }
  if (const char* gameShortcut = GameShortcutName(key.Name())) (void)Shortcuts::Remove(gameShortcut);
}

// What RemoveProductFiles did.
struct FilesRemoved {
  MaybeType<Failure, void> result = Ok();
  // Something of the product folder stays where it stood: its records are kept.
  bool productStays = false;
};

// The product folder (only emptied when it is its own root), then its metadata folder,
// each only when it was found and shown to be the product's before anything was removed,
// then the emptied folders above the product folder. The metadata folder, which holds
// what an uninstall needs to find the product and to prove its folder, goes only once
// nothing of the product folder stays. Fails when either folder was left whole because it
// was refused, or because another folder stood at its name by the time it was removed,
// or when anything of the product folder stays (an entry the others who may write a
// folder there could not have removed themselves, or one this account may not remove):
// its files are then still somewhere. An entry of the metadata folder that cannot be
// removed otherwise is only logged.
FilesRemoved RemoveProductFiles(const ProductRemoval& removal, const ProductInstallKey& key,
                                const std::string& dataRoot, const std::string& productId,
                                const std::string& patchlineId, const RemovalProgress& progress) {
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Removing product and metadata files for product %s, patchline %s",
             productId.c_str(), patchlineId.c_str());
  FilesRemoved done;
  const bool keepFolder = removal.folder == removal.root;
  const bool product = !removal.gone && removal.identity;
  const Platform::HeldFolderOrError trusted =
      product ? Platform::HoldTrustedFolder(removal.trustedRoot) : Platform::HeldFolderOrError{{}, 0};
  const Platform::HeldFolderOrError data = Platform::HoldTrustedFolder(dataRoot);
  if (trusted.error != 0 || data.error != 0) {
    const bool root = trusted.error != 0;
    done.result = Failure::FromWin32Error(root ? trusted.error : data.error, "Failed to open {path}",
                                          root ? removal.trustedRoot : dataRoot);
    done.productStays = product;
    return done;
  }
  // Each only as the very folder checked before anything was removed.
  std::vector<RemovalRoot> roots;
  if (product) {
    roots.push_back(
        RemovalRoot{removal.folder, &trusted.held, keepFolder, removal.identity, &done.productStays, removal.above});
  }
  if (removal.metadata) {
    roots.push_back(
        RemovalRoot{key.MetadataFolder(dataRoot), &data.held, false, removal.metadata, nullptr, removal.metadataAbove});
  }
  done.result = RemoveDirectoryTreesBeneath(roots, progress);
  // Up to the recorded root, reached from the root of this account that the folder was
  // checked against, never through what the settings file names.
  if (!keepFolder && !done.productStays) {
    (void)RemoveEmptyParentDirectories(removal.folder, removal.root, removal.trustedRoot);
  }
  return done;
}

// The product's uninstall key and the game product's fixed one; a failure is logged. A
// product key that this account's key store does not hold is nothing to remove: the
// client writes it into the store of the account that installed the product, and another
// member may uninstall it.
void RemoveProductKeys(const ProductInstallKey& key, const std::string& productId,
                       const std::string& patchlineId) {
  if (UninstallRegistry::OpenKey(UninstallRegistry::RootKey::CurrentUser,
                                 UninstallRegistry::ProductKeyPath(productId, patchlineId))
          .Failed()) {
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "No uninstall registry key to remove for product: %s, patchline: %s",
               productId.c_str(), patchlineId.c_str());
  } else if (UninstallRegistry::DeleteProductKey(productId, patchlineId).Failed()) {
    Log::Write(Log::WARN, Log::Channel::DBG, "Failed to remove uninstall registry key for product: %s, patchline: %s",
               productId.c_str(), patchlineId.c_str());
  }
  if (const char* gameKey = GameUninstallKey(key.Name())) {
    (void)UninstallRegistry::DeleteKey(UninstallRegistry::RootKey::LocalMachine, gameKey);
  }
}

// What no user data folder may be, hold or lie in.
struct UserDataGuards {
  std::vector<OwnFolder> own;
  std::vector<std::string> installRoots;
  std::vector<std::pair<std::string, std::string>> products;  // name, folder
};

// Why the user data folder `folder` (canonical) must stay, or an empty failure. It must not
// be or hold the client's folder or the program's, nor lie in the client's folder or the
// program's shared ones (the metadata root and the update folder; the account's own data
// of the program may hold user data), and must not overlap an install root or a product's
// folder at all.
Failure CheckUserDataFolder(const std::string& folder, const UserDataGuards& guards) {
  for (const OwnFolder& own : guards.own) {
    if (own.path.empty()) continue;
    const std::string other = Paths::Normalize(own.path);
    const bool liesIn = CompareFolder(folder, other) == Overlap::kWithin;
    if (IsOrHolds(folder, other) || (liesIn && !own.mayHoldUserData)) {
      return Failure("Refusing folder '{path}': it is, holds or lies in {what} '{other}'", folder, own.what, other);
    }
  }
  for (const std::string& root : guards.installRoots) {
    if (CompareFolder(folder, root) != Overlap::kNone) {
      return Failure("Refusing folder '{path}': it is, holds or lies in the install root '{other}'", folder, root);
    }
  }
  for (const auto& [name, product] : guards.products) {
    if (CompareFolder(folder, product) != Overlap::kNone) {
      return Failure("Refusing folder '{path}': it is, holds or lies in the folder of the product {name} '{other}'",
                     folder, name, product);
    }
  }
  return Failure();
}

// The user data folders, once no product's uninstall key is left.
void RemoveUserDataAfterTheLastProduct(const Paths::Folders& folders, const std::string& dataRoot,
                                       const RemovalProgress& progress) {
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
}

// Removes the folder `path` when it holds nothing, reached from the tree's root without
// following a link, and only while it is the folder found empty. True when the folder
// went or was gone already; false when it holds anything or cannot be listed, since it
// may hold something.
bool RemoveIfEmpty(const Platform::HeldFolder& root, const std::string& path) {
  auto gone = [](uint32_t error) { return error == Win32Error::FileNotFound || error == Win32Error::PathNotFound; };
  // `path` lies strictly below the root: its parent is reached from there.
  const std::string relative = path.substr(root.path.size() + 1);
  const size_t slash = relative.rfind('/');
  const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  const Platform::OpenedFolder parent =
      Platform::ResolveFolder(root.folder.Get(), slash == std::string::npos ? std::string() : relative.substr(0, slash));
  if (parent.error != 0) return gone(parent.error);
  Platform::FileIdentity identity;
  const Platform::OpenedFolder folder = Platform::OpenFolderToListIn(parent.folder.Get(), name, identity);
  bool removed = folder.error != 0 && gone(folder.error);
  std::vector<Platform::FolderItem> entries;
  if (folder.error == 0 && Platform::ListKinds(folder.folder.Get(), entries) == 0 && entries.empty()) {
    // A failure (something put in it since) leaves the folder; the climb goes on as before.
    (void)Platform::RemoveListedIn(parent.folder.Get(), name, &identity);
    removed = true;
  }
  return removed;
}

}  // namespace

MaybeType<Failure, void> UninstallProductInstall(const std::string& productId, const std::string& patchlineId,
                                                 const std::string& dataRoot, const Paths::Folders& folders,
                                                 const RemovalProgress& progress,
                                                 const BindingProperty* productSettings) {
  MaybeType<Failure, ProductInstallKey> made = ProductInstallKey::Make(productId, patchlineId);
  if (made.Failed()) {
    Failure failure = made.TakeFailure();
    failure.AddContext(kProductNotFound);
    failure.SetCode(kCouldNotFindProductCode);
    return failure;
  }
  const ProductInstallKey& key = *made;
  if (IsProductRunning(dataRoot, key)) {
    return Failure(kProductIsRunningCode, "Cannot uninstall because the product is still running");
  }

  const ProductRecord record =
      ReadProductRecord(productSettings != nullptr ? *productSettings : ReadSettingsOrEmpty(dataRoot, key));
  MaybeType<Failure, ProductRemoval> checked = FindProductToRemove(folders, dataRoot, key, productId, patchlineId, record);
  if (checked.Failed()) return checked.TakeFailure();
  const ProductRemoval& removal = *checked;

  RemoveProductShortcuts(key, record, productId, patchlineId);
  MaybeType<Failure, void> registry = RemoveAssociatedClients(removal.folder);
  if (registry.Failed()) return registry;
  FilesRemoved files = RemoveProductFiles(removal, key, dataRoot, productId, patchlineId, progress);
  if (files.productStays) {
    // What a later uninstall needs to find the product and prove its folder stays with it:
    // the metadata folder (its settings file and database) and its uninstall key.
    // What stays goes once the group could have removed it, or once it is gone.
    Failure failure = files.result.Failed() ? files.result.TakeFailure() : Failure("The product folder stays");
    const StructuredLogging::FieldMap& fields = failure.GetFields();
    const auto unread = fields.find(kUnreadFolderField);
    const auto owner = fields.find(kUnreadOwnerField);
    if (unread != fields.end() && owner != fields.end()) {
      // A folder this account may not read is the cause: what it holds is its owner's to
      // open to the group (nothing this account does settles it), or root's to remove.
      const std::string folder = unread->second.text;
      const std::string whose = owner->second.text;
      failure.SetMessage("Error uninstalling: " + std::string(failure.GetMessage()) +
                         "; the product's records (its settings file, its database and its uninstall key) stay too; "
                         "to finish, its owner " + whose + " gives the group read, write and search on " + folder +
                         " (chmod -R g+rwX " + Text::ShellWord(folder) +
                         "), or root removes it, and the uninstall runs again");
      return failure.WithCode(0);
    }
    return failure.WithCode(0).AddContext(
        "Error uninstalling: the product folder {folder} stays, so its records (its settings file, its database and "
        "its uninstall key) stay too; to finish, the owner of what stays, or root, gives the group read, write and "
        "search on it ({command}) or removes it by hand, and the uninstall runs again",
        removal.folder, "chmod -R g+rwX " + Text::ShellWord(removal.folder));
  }
  RemoveProductKeys(key, productId, patchlineId);
  RemoveUserDataAfterTheLastProduct(folders, dataRoot, progress);
  // The uninstall has done all it can; the user learns which folder it could not take.
  if (files.result.Failed()) return files.result.TakeFailure().WithCode(0).AddContext("Error uninstalling");

  if (removal.gone) {
    // Removed by hand, or moved elsewhere: its files, if any, are wherever it went.
    Log::Write(Log::WARN, Log::Channel::DBG,
               "Product uninstall finished for product %s, patchline %s, without the product's files: no folder stood "
               "at the product folder's name %s, so nothing was removed there. If the folder was moved, remove it "
               "yourself",
               productId.c_str(), patchlineId.c_str(), removal.folder.c_str());
    return Ok();
  }
  Log::Write(Log::ALWAYS, Log::Channel::DBG, "Product uninstall was successful for product %s, patchline %s",
             productId.c_str(), patchlineId.c_str());
  return Ok();
}

MaybeType<Failure, void> RemoveEmptyParentDirectories(std::string path, std::string root, std::string trustedRoot) {
  if (path.empty() || root.empty() || trustedRoot.empty()) {
    Log::Write(Log::WARN, Log::Channel::DBG, "Failed to try to remove parent directories because of empty path or root");
    return Failure("Failed to try to remove parent directories: missing path or root parameters");
  }
  path = Paths::Normalize(path);
  root = Paths::Normalize(root);
  if (!Paths::IsAbsolute(root) || Paths::IsRoot(root) || !IsPathAtOrBelow(path, root)) {
    Log::Write(Log::WARN, Log::Channel::DBG,
               "Failed to try to remove parent directories because the path: %s is not a child of the root: %s",
               path.c_str(), root.c_str());
    return Failure("Failed to try to remove parent directories: the path provided is not a child of the root");
  }
  trustedRoot = Paths::Normalize(trustedRoot);
  if (!Paths::IsAbsolute(trustedRoot) || Paths::IsRoot(trustedRoot) || !IsPathAtOrBelow(root, trustedRoot)) {
    return Failure("Failed to try to remove parent directories: the root is not below the folder it is reached from");
  }
  // Every folder is reached from the trusted root through the resolver.
  const Platform::HeldFolderOrError held = Platform::HoldTrustedFolder(trustedRoot);
  if (held.error != 0) return Failure::FromWin32Error(held.error, "Failed to open {path}", trustedRoot);
  for (std::string current = path; current.size() > root.size() && !IsProtectedFolder(current);
       current = Paths::GetParentPath(current)) {
    if (!RemoveIfEmpty(held.held, current)) break;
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
  MaybeType<Failure, std::optional<BindingProperty>> loaded = ReadSharedDocument(
      dataRoot, path, kLargestGlobalSettingsFile, static_cast<BindingResult (*)(const std::string&)>(&Yaml::Parse));
  if (loaded.Succeeded() && !loaded->has_value()) loaded = Failure("Couldn't read file: {path}", path);
  if (loaded.Failed()) return loaded.TakeFailure().AddContext("Failed loading global settings");

  // The file lies in a folder every user may modify: what it names is removed only below
  // the maker's folder among this account's own application data, which the system names
  // for this account and which nobody else can write, and only when it is none of the
  // folders that must outlive the uninstall.
  std::string makerFolder;
  AllowedRoots roots;
  if (!Paths::GetUserDataFolder(makerFolder) || !roots.Add(makerFolder)) {
    Log::Write(Log::WARN, Log::Channel::DBG, "Not removing user data folders: no data folder of this account ('%s')",
               makerFolder.c_str());
    return Ok();
  }
  const UserDataGuards guards{OwnFolders(folders), RemovalRoots(folders).Roots(), OtherProductFolders(dataRoot, "")};
  std::vector<std::unique_ptr<Platform::HeldFolder>> held;
  std::vector<RemovalRoot> removals;
  const BindingProperty& listed = (*loaded)->Find("user_data_paths");
  for (size_t i = 0; listed.IsCollection() && i < listed.Size(); ++i) {
    const std::string folder = listed.At(i).ToString();
    MaybeType<Failure, AllowedRoots::Placement> placed = roots.CheckStrictlyBelow(folder);
    Failure refused;
    if (placed.Succeeded()) {
      refused = CheckUserDataFolder(placed->path, guards);
    } else if (IsCanonicalAbsolutePath(Paths::Normalize(folder)) &&
               (!IsPathAtOrBelow(folder, makerFolder) || IsPathAtOrBelow(makerFolder, folder))) {
      refused = Failure("Refusing folder '{path}': it does not lie below this account's data folder '{root}'", folder,
                        makerFolder);
    } else {
      refused = placed.TakeFailure();
    }
    if (refused.HasMessage()) {
      Log::Write(Log::WARN, Log::Channel::DBG, "Not removing user data folder: %s", refused.GetMessage());
      continue;
    }
    // Held for the removal's length, each at a place of its own that the list never moves.
    Platform::HeldFolderOrError root = Platform::HoldTrustedFolder(placed->root);
    if (root.error != 0) {
      Log::Write(Log::WARN, Log::Channel::DBG, "Not removing user data folder %s: %s cannot be opened",
                 placed->path.c_str(), placed->root.c_str());
      continue;
    }
    held.push_back(std::make_unique<Platform::HeldFolder>(std::move(root.held)));
    removals.push_back(RemovalRoot{placed->path, held.back().get()});
  }
  // A folder the removal refuses (protected, or a mount point on the way) is logged there.
  (void)RemoveDirectoryTreesBeneath(removals, progress);
  return Ok();
}

}  // namespace Vell
