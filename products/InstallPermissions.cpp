#include "products/InstallPermissions.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_map>

#include "base/Paths.h"
#include "base/SafeNames.h"
#include "base/platform/ErrorText.h"
#include "base/platform/FileHolders.h"
#include "base/platform/FileQueries.h"
#include "base/platform/Folder.h"
#include "base/platform/FolderPermissions.h"
#include "base/platform/KeyStore.h"
#include "base/platform/SharedFiles.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "products/AccountFolders.h"
#include "products/ProductSettings.h"
#include "products/Shortcuts.h"

namespace Vell::InstallPermissions {

namespace {

enum Status : int {
  kLeftAlone = 0,
  kPrepared = 1,
  kPreparedWithElevation = 2,
  kFailed = 3,
};

// What happened to each folder, one entry per folder in the order first met; a repeated
// folder keeps the last status written.
class StatusReport {
 public:
  // Whether `folder` has an entry already.
  bool Has(const std::string& folder) const { return index_.count(folder) != 0; }

  void Set(const std::string& folder, Status status, std::string message, Failure failure = Failure()) {
    auto [at, added] = index_.emplace(folder, entries_.size());
    if (added) entries_.push_back(Entry{folder, kLeftAlone, std::string(), Failure()});
    Entry& entry = entries_[at->second];
    entry.status = status;
    entry.message = std::move(message);
    entry.failure = std::move(failure);
  }

  // Logs every entry and gives the failure of the first one left unprepared.
  MaybeType<Failure, void> Report() const {
    const Failure* first = nullptr;
    for (const Entry& entry : entries_) {
      if (entry.status == kFailed) {
        StructuredLogging::Log(Log::ERROR,
                               "InstallPermissions: Failed to prepare folder '{#path}': "
                               "{error}{#error_name!}{#event_type!}{#event_subtype!}",
                               entry.folder, entry.message, "prepare_folder_permissions_failure", "launcher",
                               "prepare_folder_permissions_failure");
        if (first == nullptr) first = &entry.failure;
      } else {
        Log::Write(Log::ALWAYS, Log::Channel::DBG, "InstallPermissions: Folder '%s' %s", entry.folder.c_str(),
                   entry.message.c_str());
      }
    }
    if (first != nullptr) return *first;
    return Ok();
  }

 private:
  struct Entry {
    std::string folder;
    Status status = kLeftAlone;
    std::string message;
    Failure failure;
  };

  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;
};

// The folder a product settings file records, or no value (with a WARN line) when it
// names none.
std::optional<std::string> RecordedFolder(const ProductRecord& record, const std::string& path) {
  std::string folder = record.fullPath.empty() ? record.installRoot : record.fullPath;
  if (folder.empty()) {
    StructuredLogging::Log(Log::WARN, "InstallPermissions: no product_install_full_path or product_install_root for {path}",
                           path);
    return std::nullopt;
  }
  if (Paths::IsRoot(folder)) {
    StructuredLogging::Log(Log::WARN,
                           "InstallPermissions: product_install_full_path or product_install_root is {folder} "
                           "(settings file: {path})",
                           folder, path);
    return std::nullopt;
  }
  return folder;
}

}  // namespace

PermissionFolderSet ResolvePermissionFolderSet(const Paths::Folders& folders) {
  return PermissionFolderSet{Paths::GetParentPath(folders.dataRoot), folders.dataRoot, folders.installRoot,
                             folders.defaultInstallRoot, std::string()};
}

std::vector<std::string> GetPermissionFolders(const PermissionFolderSet& folders, bool includeShortcutFolders) {
  std::vector<std::string> list = {folders.machineFolder, folders.installRoot};
  if (!includeShortcutFolders && !Permissions::IsElevated()) return list;
  MaybeType<Failure, std::vector<Shortcuts::ShortcutFolder>> shortcutFolders = Shortcuts::GetDirectories();
  if (shortcutFolders.Failed()) {
    StructuredLogging::Log(Log::ERROR, shortcutFolders.TakeFailure().AddContext("Failed getting shortcut folders"));
    return list;
  }
  for (const Shortcuts::ShortcutFolder& folder : *shortcutFolders) list.push_back(folder.path);
  return list;
}

std::vector<RecordedProductFolder> ReadRecordedProductFolders(const std::string& dataRoot) {
  std::vector<RecordedProductFolder> found;
  // The data root is held once; every product's folder and file is reached in it by name.
  const Platform::HeldFolderOrError root = Platform::HoldTrustedFolder(dataRoot);
  Platform::FileIdentity identity;
  const Platform::OpenedFolder listing =
      root.error != 0 ? Platform::OpenedFolder{Platform::OwnedFolder(), root.error}
                      : Platform::OpenFolderToListIn(root.held.folder.Get(), ".", identity);
  std::vector<Platform::FolderItem> entries;
  // A data root not made yet (a first install) records no product.
  if (listing.error == Win32Error::FileNotFound || listing.error == Win32Error::PathNotFound) return found;
  if (listing.error != 0 || Platform::ListKinds(listing.folder.Get(), entries) != 0) {
    StructuredLogging::Log(Log::WARN, "InstallPermissions: Failed enumerating directory {directory}", dataRoot);
    return found;
  }
  for (const Platform::FolderItem& entry : entries) {
    if (!entry.isDirectory) continue;
    MaybeType<Failure, ProductInstallKey> key = ProductInstallKey::FromName(entry.name);
    if (key.Failed()) continue;
    const ProductSettingsFile file = key->SettingsFile(dataRoot);
    MaybeType<Failure, std::optional<ProductRecord>> record = ReadProductRecord(root.held.folder.Get(), file);
    if (record.Failed()) {
      StructuredLogging::Log(Log::WARN, record.TakeFailure().AddContext(
                                            "InstallPermissions: failed to deserialize {path}", file.path));
      continue;
    }
    if (!record->has_value()) continue;
    std::optional<std::string> folder = RecordedFolder(**record, file.path);
    if (folder.has_value()) found.push_back(RecordedProductFolder{std::move(*folder), file.path});
  }
  return found;
}

namespace {

constexpr uint64_t kInstallRootsLimit = 64 * 1024;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The roots recorded in `store`, when only root and the user `account` (without one, this
// process's) can have written it.
std::vector<std::string> ReadOwnStoreRoots(const Platform::KeyStore& store,
                                           std::optional<uint32_t> account = std::nullopt) {
  std::string text;
  const uint32_t error = account ? store.QueryOwnValue(kInstallRootsKey, kInstallRootsValue, text, *account)
                                 : store.QueryOwnValue(kInstallRootsKey, kInstallRootsValue, text);
  if (error == 0) return SplitLines(text);
  if (error == Win32Error::AccessDenied) {
    Log::Write(Log::WARN, Log::Channel::DBG,
               "Install locations recorded in '%s' are not used: another account can have written it",
               store.GetPath().c_str());
  } else if (error != Win32Error::FileNotFound) {
    StructuredLogging::Log(Log::WARN, Failure::FromWin32Error(error, "Install locations recorded in '" +
                                                                         store.GetPath() + "' cannot be read"));
  }
  return {};
}

// The key store of the account that runs this process, where it records its roots.
Platform::KeyStore OwnStore() {
  return Platform::OpenRegistryRoot(Permissions::IsElevated() ? Platform::RegistryRoot::LocalMachine
                                                              : Platform::RegistryRoot::CurrentUser);
}

// Writes `lines` as the value `name` of the roots' key.
MaybeType<Failure, void> WriteLines(Platform::KeyStore& store, const char* name, const std::vector<std::string>& lines,
                                    const std::string& what) {
  const std::string text = JoinLines(lines);
  if (text.size() > kInstallRootsLimit) return Failure("Too many install locations are recorded");
  uint32_t error = store.CreateKey(kInstallRootsKey);
  if (error == 0) error = store.SetValue(kInstallRootsKey, name, text);
  if (error == 0) return Ok();
  if (error == Win32Error::AccessDenied) {
    if (std::optional<std::string> link = store.LinkNotFollowed()) {
      return Failure("Failed recording {what} in {store}: {link}", what, store.GetPath(), *link);
    }
  }
  return Failure::FromWin32Error(error, "Failed recording " + what + " in " + store.GetPath());
}

// Adds `root` to the roots recorded in the key store of the account that runs this
// process. Only what that store held as a record of this account's is kept beside it.
MaybeType<Failure, void> RecordOwnInstallRoot(const std::string& root) {
  Platform::KeyStore store = OwnStore();
  std::vector<std::string> roots = ReadOwnStoreRoots(store);
  if (std::find(roots.begin(), roots.end(), root) != roots.end()) return Ok();
  roots.push_back(root);
  return WriteLines(store, kInstallRootsValue, roots, "install location '" + root + "'");
}

// One origin line: "<device>[:<file system>] <inode> <birth time or -> <generation or ->
// <root>", the file system's lasting identity where it has one (a line without it, as
// programs before wrote, is compared by the device number).
std::string OriginLine(const std::string& root, const Platform::FileIdentity& origin) {
  return std::to_string(origin.device) + (origin.fileSystem ? ":" + std::to_string(*origin.fileSystem) : "") + " " +
         std::to_string(origin.inode) + " " +
         (origin.birthTime ? std::to_string(*origin.birthTime) : std::string("-")) + " " +
         (origin.generation ? std::to_string(*origin.generation) : std::string("-")) + " " + root;
}

// An origin line read back; none for a line that is not one (the store is this account's
// own, but a line is still read as bytes that may be anything).
std::optional<RecordedRoot> ParseOriginLine(const std::string& line) {
  std::string fields[4];
  size_t at = 0;
  for (std::string& field : fields) {
    const size_t blank = line.find(' ', at);
    if (blank == std::string::npos || blank == at) return std::nullopt;
    field = line.substr(at, blank - at);
    at = blank + 1;
  }
  auto number = [](const std::string& text, auto& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
  };
  Platform::FileIdentity origin;
  const size_t colon = fields[0].find(':');
  if (colon != std::string::npos) {
    uint64_t system = 0;
    if (!number(fields[0].substr(colon + 1), system)) return std::nullopt;
    origin.fileSystem = system;
    fields[0].resize(colon);
  }
  if (!number(fields[0], origin.device) || !number(fields[1], origin.inode)) return std::nullopt;
  if (fields[2] != "-") {
    int64_t birth = 0;
    if (!number(fields[2], birth)) return std::nullopt;
    origin.birthTime = birth;
  }
  if (fields[3] != "-") {
    uint32_t generation = 0;
    if (!number(fields[3], generation)) return std::nullopt;
    origin.generation = generation;
  }
  if (!origin.TellsFromLaterFiles() || at >= line.size()) return std::nullopt;
  return RecordedRoot{line.substr(at), origin};
}

// The origin lines of the value `name` of `store` (by default the roots' origins), when
// only root and this account can have written it.
std::vector<RecordedRoot> ReadOrigins(const Platform::KeyStore& store, const char* name = kInstallRootOriginsValue) {
  std::string text;
  std::vector<RecordedRoot> origins;
  if (store.QueryOwnValue(kInstallRootsKey, name, text) != 0) return origins;
  for (const std::string& line : SplitLines(text)) {
    if (std::optional<RecordedRoot> parsed = ParseOriginLine(line)) origins.push_back(std::move(*parsed));
  }
  return origins;
}

MaybeType<Failure, void> WriteOrigins(Platform::KeyStore& store, const std::vector<RecordedRoot>& origins) {
  std::vector<std::string> lines;
  for (const RecordedRoot& root : origins) {
    if (root.origin) lines.push_back(OriginLine(root.path, *root.origin));
  }
  return WriteLines(store, kInstallRootOriginsValue, lines, "the folders of the install locations");
}

// What this process did for one folder; `elevate` when the elevated helper is to try it.
struct FolderOutcome {
  Status status = kLeftAlone;
  std::string message;
  Failure failure;
  bool elevate = false;
};

FolderOutcome Outcome(Status status, std::string message) {
  return FolderOutcome{status, std::move(message), Failure(), false};
}

FolderOutcome Failed(const Failure& failure, bool elevate) {
  return FolderOutcome{kFailed, failure.GetMessage(), failure, elevate};
}

// What a folder that stands already and that no record names is told, and how the user
// can have it otherwise: the commands that give it to the group hold where the installer
// shows no options too.
std::string KeepsItsRights(const std::string& path) {
  const std::string quoted = "'" + path + "'";
  const std::string give = "chgrp " + Permissions::SharedGroupName() + " " + quoted + " && chmod 2775 " + quoted;
  // A root of this account's installs recorded by its path alone: the path does not tell
  // this folder from one put there since.
  for (const std::string& root : ReadOwnInstallRoots()) {
    if (Paths::Normalize(root) != path) continue;
    return "keeps its rights: this account recorded it as an install location, but by its path alone, which does "
           "not prove that this folder is the one its install made (an install by an earlier version recorded no "
           "more); to share it with the group, give it to the group yourself (" + give + ")";
  }
  return "keeps its rights: this run did not make it, and no install record of this account names it (to share "
         "it, give it to the group yourself (" + give + "), or choose a new install folder in the installer's "
         "advanced options)";
}

// One folder, prepared here where this process may: a root, an account's own folder and
// a folder that has the access already are left alone; the others get the access once
// `roots` placed them, when this run makes them or `records` names them as an install
// (FolderAccess.h); any other folder keeps its rights. A folder the allow-list refuses is
// refused by the elevated helper too.
FolderOutcome PrepareHere(const FolderToPrepare& folder, const AllowedRoots& roots, const AccountFolders& accounts,
                          const InstallRecords& records) {
  const std::string& path = folder.path;
  if (Paths::IsRoot(path)) return Outcome(kLeftAlone, "is a drive root");
  if (accounts.OwnFolderAt(path)) return Outcome(kLeftAlone, "is an account's own folder");
  if (HoldsRootsProgram(path)) {
    return Outcome(kLeftAlone, "keeps its rights: it holds the program that root runs, which no other account may "
                               "change");
  }
  if (HasFolderPermissions(path)) return Outcome(kLeftAlone, "already has permissions");
  if (folder.inStandingFolder) {
    const std::string parent = Paths::GetParentPath(Paths::Normalize(path));
    const uint32_t error = Platform::OpenTrustedFolder(parent).error;
    if (error == Win32Error::FileNotFound || error == Win32Error::PathNotFound) {
      return Outcome(kLeftAlone, "is not made: the folder " + parent + " that would hold it is not there");
    }
  }
  MaybeType<Failure, AllowedRoots::Placement> placed = roots.Check(path);
  if (placed.Failed()) return Failed(placed.GetFailure(), false);
  MaybeType<Failure, FolderGrant> granted =
      GrantFolderAccess(*placed, FolderAccess::kAllUsersMayModify, accounts, records, folder.source);
  if (granted.Failed()) return Failed(granted.GetFailure(), true);
  switch (*granted) {
    case FolderGrant::kMade:
    case FolderGrant::kRecordedInstall:
    case FolderGrant::kRecordedRoot:
    case FolderGrant::kOwnDerived: return Outcome(kPrepared, "prepared permissions successfully");
    case FolderGrant::kLeftAlone: return Outcome(kLeftAlone, KeepsItsRights(placed->path));
    case FolderGrant::kMissing: break;
  }
  return Outcome(kLeftAlone, "is not there");
}

}  // namespace

std::vector<std::string> ReadOwnInstallRoots() {
  std::vector<std::string> roots = ReadOwnStoreRoots(Platform::OpenRegistryRoot(Platform::RegistryRoot::LocalMachine));
  const Platform::ActingUserKeyStore user = Platform::OpenActingUserRegistryRoot();
  for (std::string& root : ReadOwnStoreRoots(user.store, user.account)) roots.push_back(std::move(root));
  return roots;
}

std::vector<RecordedRoot> ReadOwnRecordedRoots() {
  const Platform::KeyStore store = OwnStore();
  const std::vector<RecordedRoot> origins = ReadOrigins(store);
  std::vector<RecordedRoot> roots;
  for (std::string& path : ReadOwnStoreRoots(store)) {
    RecordedRoot root{std::move(path), std::nullopt};
    for (const RecordedRoot& origin : origins) {
      if (origin.path == root.path) root.origin = origin.origin;
    }
    roots.push_back(std::move(root));
  }
  return roots;
}

MaybeType<Failure, void> RecordInstallRootOrigin(const std::string& root, const Platform::FileIdentity& origin) {
  Platform::KeyStore store = OwnStore();
  const std::vector<std::string> roots = ReadOwnStoreRoots(store);
  if (std::find(roots.begin(), roots.end(), root) == roots.end()) {
    return Failure("'{path}' is no install location recorded in {store}", root, store.GetPath());
  }
  if (!origin.TellsFromLaterFiles()) {
    return Failure("The file system does not tell the folder '{path}' from one made later at its number", root);
  }
  std::vector<RecordedRoot> origins = ReadOrigins(store);
  origins.erase(std::remove_if(origins.begin(), origins.end(), [&](const RecordedRoot& other) {
                  return other.path == root || std::find(roots.begin(), roots.end(), other.path) == roots.end();
                }),
                origins.end());
  origins.push_back(RecordedRoot{root, origin});
  return WriteOrigins(store, origins);
}

MaybeType<Failure, void> MoveInstallRoot(const std::string& from, const std::string& to, bool keepFrom) {
  AllowedRoots probe;
  if (!IsCanonicalAbsolutePath(to) || !probe.Add(to)) {
    return Failure("Install location '{path}' cannot be recorded as a root", to);
  }
  Platform::KeyStore store = OwnStore();
  std::vector<std::string> roots = ReadOwnStoreRoots(store);
  if (std::find(roots.begin(), roots.end(), from) == roots.end()) {
    return Failure("'{path}' is no install location recorded in {store}", from, store.GetPath());
  }
  std::vector<RecordedRoot> origins = ReadOrigins(store);
  for (RecordedRoot& origin : origins) {
    if (origin.path == from) origin.path = to;
  }
  origins.erase(std::remove_if(origins.begin(), origins.end(),
                               [&](const RecordedRoot& other) {
                                 return other.path != to &&
                                        std::find(roots.begin(), roots.end(), other.path) == roots.end();
                               }),
                origins.end());
  MaybeType<Failure, void> written = WriteOrigins(store, origins);
  if (written.Failed()) return written;
  if (!keepFrom) roots.erase(std::remove(roots.begin(), roots.end(), from), roots.end());
  if (std::find(roots.begin(), roots.end(), to) == roots.end()) roots.push_back(to);
  return WriteLines(store, kInstallRootsValue, roots, "install location '" + to + "'");
}

MaybeType<Failure, void> RecordInstallFolder(const std::string& folder, const Platform::FileIdentity& identity) {
  const std::string path = Paths::Normalize(folder);
  if (!IsCanonicalAbsolutePath(path)) return Failure("Install folder '{path}' cannot be recorded", folder);
  if (!identity.TellsFromLaterFiles()) {
    return Failure("The file system does not tell the folder '{path}' from one made later at its number", path);
  }
  Platform::KeyStore store = OwnStore();
  std::vector<RecordedRoot> folders = ReadOrigins(store, kInstallFoldersValue);
  std::erase_if(folders, [&](const RecordedRoot& other) { return other.path == path; });
  folders.push_back(RecordedRoot{path, identity});
  std::vector<std::string> lines;
  for (const RecordedRoot& recorded : folders) lines.push_back(OriginLine(recorded.path, *recorded.origin));
  return WriteLines(store, kInstallFoldersValue, lines, "the install folder '" + path + "'");
}

std::vector<RecordedRoot> ReadOwnInstallFolders() { return ReadOrigins(OwnStore(), kInstallFoldersValue); }

MaybeType<Failure, void> RecordInstallRoot(const std::string& root) {
  AllowedRoots probe;
  if (!IsCanonicalAbsolutePath(root) || !probe.Add(root)) {
    return Failure("Install location '{path}' cannot be recorded as a root", root);
  }
  return RecordOwnInstallRoot(probe.Roots().front());
}

std::vector<std::string> CollectProductInstallFolders(const std::string& dataRoot, const AllowedRoots& roots) {
  std::vector<std::string> found;
  for (const RecordedProductFolder& recorded : ReadRecordedProductFolders(dataRoot)) {
    MaybeType<Failure, AllowedRoots::Placement> placed = roots.Check(recorded.folder);
    if (placed.Failed()) {
      StructuredLogging::Log(Log::WARN, placed.TakeFailure().AddContext(
                                            "InstallPermissions: not preparing the folder of {path}",
                                            recorded.settingsPath));
      continue;
    }
    found.push_back(placed->path);
  }
  return found;
}

MaybeType<Failure, void> PrepareFolderPermissions(const std::vector<FolderToPrepare>& folders,
                                                  const std::vector<std::string>& arguments,
                                                  const AllowedRoots& roots, const InstallRecords& records,
                                                  const ElevatedPreparer& elevated) {
  StatusReport report;
  std::vector<std::string> elevate;
  const AccountFolders accounts = AccountFolders::OfThisMachine();
  for (const FolderToPrepare& folder : folders) {
    // A folder met again (a root that a product's record names too) was prepared as the
    // first source named it, which trusts it no less: its line says what that did.
    if (report.Has(folder.path)) continue;
    FolderOutcome outcome = PrepareHere(folder, roots, accounts, records);
    if (outcome.elevate && std::find(elevate.begin(), elevate.end(), folder.path) == elevate.end()) {
      elevate.push_back(folder.path);
    }
    report.Set(folder.path, outcome.status, std::move(outcome.message), std::move(outcome.failure));
  }

  if (!elevate.empty()) {
    if (std::find(arguments.begin(), arguments.end(), "--disable-elevation") != arguments.end()) {
      std::string listed;
      for (const std::string& folder : elevate) listed += (listed.empty() ? "'" : " '") + folder + "'";
      StructuredLogging::Log(Log::WARN,
                             "InstallPermissions: Some folders lack permissions, but --disable-elevation was "
                             "used. Folders: {list_of_paths}",
                             listed);
    } else {
      MaybeType<Failure, void> prepared =
          elevated ? elevated(elevate) : MaybeType<Failure, void>(Failure("No elevated helper"));
      if (prepared.Failed()) return prepared.TakeFailure().AddContext("Failed preparing directories with agent");
      for (const std::string& folder : elevate) {
        if (HasFolderPermissions(folder)) report.Set(folder, kPreparedWithElevation, "prepared permissions with elevation");
      }
    }
  }
  return report.Report();
}

MaybeType<Failure, void> PrepareFolderPermissions(const std::vector<std::string>& folders,
                                                  const std::vector<std::string>& arguments,
                                                  const AllowedRoots& roots,
                                                  const ElevatedPreparer& elevated) {
  std::vector<FolderToPrepare> list;
  for (const std::string& folder : folders) list.push_back(FolderToPrepare{folder});
  return PrepareFolderPermissions(list, arguments, roots, InstallRecords(), elevated);
}

bool InstallIsSharedByAGroup(const std::string& installFolder) {
  if (installFolder.empty()) return false;
  for (const std::string& folder : {Paths::Normalize(installFolder), Paths::GetParentPath(Paths::Normalize(installFolder))}) {
    const Platform::OpenedFolder opened = Platform::OpenTrustedFolder(folder);
    if (opened.error == Win32Error::FileNotFound || opened.error == Win32Error::PathNotFound) continue;
    return opened.error == 0 && Platform::GroupThatMayWrite(opened.folder.Get()).has_value();
  }
  return false;
}

void KeepMetadataFolderOwn(int dataRoot, const std::string& name, const Platform::FileIdentity& made,
                           const std::string& installFolder) {
  if (InstallIsSharedByAGroup(installFolder)) return;
  // Changed on the folder made, opened so that its mode may be changed.
  Platform::FileIdentity opened;
  const Platform::OpenedFolder folder = Platform::OpenFolderToListIn(dataRoot, name, opened);
  Platform::FileAttributes attributes;
  if (folder.error != 0 || !opened.IsSameFile(made) || Platform::GetAttributesOfOpen(folder.folder.Get(), attributes) != 0 ||
      Platform::SetPermissionBits(folder.folder.Get(), attributes.mode & ~0022u) != 0) {
    Log::Write(Log::WARN, Log::Channel::DBG, "Could not keep the group's write off the metadata folder %s of %s",
               name.c_str(), installFolder.c_str());
  }
}

namespace {

// Whether nothing stands at `path` (or on the way to it).
bool Missing(const std::string& path) {
  const uint32_t error = Platform::OpenTrustedFolder(path).error;
  return error == Win32Error::FileNotFound || error == Win32Error::PathNotFound;
}

// Whether the install is a group's, or is to be given to the group by this pass: the pass
// makes the install root that is to hold it, on a fresh machine where neither stands, or
// its own folder stands where the roots place it, and an install record names it.
bool InstallToBeShared(const PermissionFolderSet& folders, const AllowedRoots& roots, const InstallRecords& records) {
  const std::string& installFolder = folders.installFolder;
  if (InstallIsSharedByAGroup(installFolder)) return true;
  const std::string folder = Paths::Normalize(installFolder);
  const std::string root = Paths::Normalize(folders.installRoot);
  if (Paths::GetParentPath(folder) == root && Missing(root)) return true;
  const Platform::OpenedFolder opened = Platform::OpenTrustedFolder(folder);
  // Asked of a copy: the folder becomes a root only after the product folders are placed.
  AllowedRoots withIt = roots;
  return opened.error == 0 && withIt.Add(folder) && records.NamesInstall(folder, opened.folder.Get());
}

// Records, beside the install location `root` that this account's key store records, the
// identity of the folder this pass made there, this account's own, so that the record
// proves that very folder to its later passes whatever becomes of its rights. A failure
// is logged.
void RecordMadeRoot(const std::string& root) {
  const std::string path = Paths::Normalize(root);
  const std::vector<RecordedRoot> recorded = ReadOwnRecordedRoots();
  if (std::none_of(recorded.begin(), recorded.end(), [&](const RecordedRoot& own) { return own.path == path; })) {
    return;
  }
  const Platform::OpenedFolder made = Platform::OpenTrustedFolder(path);
  Platform::FileAttributes attributes;
  Platform::FileIdentity identity;
  if (made.error != 0 || Platform::GetAttributesOfOpen(made.folder.Get(), attributes) != 0 ||
      attributes.owner != Platform::GetEffectiveUserId() ||
      Platform::GetIdentityOfOpen(made.folder.Get(), identity) != 0 || !identity.TellsFromLaterFiles()) {
    return;
  }
  MaybeType<Failure, void> written = RecordInstallRootOrigin(path, identity);
  if (written.Failed()) {
    StructuredLogging::Log(Log::WARN, written.TakeFailure().AddContext("Not recording the install location's folder"));
  }
}

}  // namespace

MaybeType<Failure, void> PrepareFolderSet(const PermissionFolderSet& folders, bool includeShortcutFolders,
                                          const std::string& chosenLocation,
                                          const std::vector<std::string>& arguments,
                                          const InstallRecords& records, const ElevatedPreparer& elevated) {
  const std::vector<std::string> permissionFolders = GetPermissionFolders(folders, includeShortcutFolders);
  // Roots come from the folder set and the account's own records, never from the product
  // records, which every member of the shared group may write.
  AllowedRoots roots =
      AllowedRoots::FromRoots({folders.machineFolder, folders.installRoot, folders.defaultInstallRoot});
  for (const std::string& folder : permissionFolders) (void)roots.Add(folder);
  for (const std::string& root : ReadOwnInstallRoots()) (void)roots.Add(root);
  std::vector<FolderToPrepare> list;
  // The program's own data folders, which it names itself: the deepest first. The
  // install's metadata folder is the group's only with the install.
  const std::string installName =
      folders.installFolder.empty() ? std::string() : Paths::GetFileName(Paths::Normalize(folders.installFolder));
  if (IsSafePathComponent(installName) && InstallToBeShared(folders, roots, records)) {
    list.push_back(FolderToPrepare{Paths::Join(folders.dataRoot, installName), FolderSource::kDerived});
  }
  list.push_back(FolderToPrepare{folders.dataRoot, FolderSource::kDerived});
  // The machine folder, the install root, then the shortcut folders (GetPermissionFolders).
  for (size_t at = 0; at < permissionFolders.size(); ++at) {
    const std::string& folder = permissionFolders[at];
    list.push_back(FolderToPrepare{
        folder, folder == folders.machineFolder ? FolderSource::kDerived : FolderSource::kGiven, at >= 2});
  }
  if (!chosenLocation.empty()) {
    (void)roots.Add(chosenLocation);
    list.push_back(FolderToPrepare{chosenLocation});
  }
  // What product settings files name is prepared only as an install a record names, and
  // never made; so is the install's own folder, which the run that installs it makes.
  for (std::string& product : CollectProductInstallFolders(folders.dataRoot, roots)) {
    list.push_back(FolderToPrepare{std::move(product), FolderSource::kNamedByOthers});
  }
  if (!folders.installFolder.empty() && FileSystem::IsDirectory(folders.installFolder.c_str()) &&
      roots.Add(folders.installFolder)) {
    list.push_back(FolderToPrepare{Paths::Normalize(folders.installFolder), FolderSource::kNamedByOthers});
  }
  const bool rootMissing = Missing(folders.installRoot);
  MaybeType<Failure, void> prepared = PrepareFolderPermissions(list, arguments, roots, records, elevated);
  if (rootMissing && !Missing(folders.installRoot)) RecordMadeRoot(folders.installRoot);
  return prepared;
}

}  // namespace Vell::InstallPermissions
