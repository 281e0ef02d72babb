/*
 * Collects the roots below which folders may be prepared, and takes requested paths through them
 * one by one. Each path is checked against the roots, compared with the form the check gives back,
 * classed as derived or given, and only then passed to GrantFolderAccess. The account folders and
 * install records are built once per call and shared by all its paths. A path that fails is logged
 * and remembered, and does not stop those after it.
 */
#include "agent/DirectoryPreparation.h"

#include <string>
#include <utility>
#include <vector>

#include "base/Paths.h"
#include "base/SafeNames.h"
#include "products/Shortcuts.h"
#include "logging/Log.h"
#include "logging/StructuredLogging.h"
#include "patching/formats/InstallFolderRecord.h"
#include "products/AccountFolders.h"
#include "products/InstallPermissions.h"
#include "products/InstallPlaces.h"

namespace Vell {

namespace {

// An empty root or the file system's root is passed over silently; one that AllowedRoots turns
// down is logged. Neither fails the caller, so a bad entry costs only itself.
void AddRoot(AllowedRoots& roots, const std::string& root) {
  if (root.empty() || Paths::IsRoot(root)) return;
  if (!roots.Add(root)) {
    Log::Write(Log::WARN, Log::Channel::DBG, "Not preparing folders below '%s'", root.c_str());
  }
}

// Where `path` (canonical) comes from: the program's own data folders as the agent's
// folder set derives them (the folder that holds dataRoot, dataRoot, and a metadata folder
// directly in it) are kDerived; whatever else a caller names is kGiven.
FolderSource SourceOf(const std::string& path, const Paths::Folders& folders) {
  const std::string dataRoot = Paths::Normalize(folders.dataRoot);
  // With a dataRoot of "/", the comparisons below would otherwise class folders directly under the
  // file system's root as the program's own.
  if (dataRoot.empty() || Paths::IsRoot(dataRoot)) return FolderSource::kGiven;
  if (path == dataRoot || path == Paths::GetParentPath(dataRoot)) return FolderSource::kDerived;
  // With a dataRoot of /srv/vell/data, the folders /srv/vell, /srv/vell/data and /srv/vell/data/x
  // are derived, but /srv/vell/data/x/y and /srv/vell/other are given: only a direct child with a
  // safe name counts.
  return Paths::GetParentPath(path) == dataRoot && IsSafePathComponent(Paths::GetFileName(path))
             ? FolderSource::kDerived
             : FolderSource::kGiven;
}

MaybeType<Failure, void> PrepareDirectory(const std::string& path, const AllowedRoots& roots,
                                          const AccountFolders& accounts, const Paths::Folders& folders,
                                          const InstallRecords& records) {
  MaybeType<Failure, AllowedRoots::Placement> placed = roots.Check(path);
  if (placed.Failed()) return placed.TakeFailure();
  // The grant acts on the checked placement, so a request spelled differently is refused instead
  // of being prepared under another name. SourceOf compares plain strings and relies on this too.
  if (placed->path != path) return Failure("Refusing folder '{path}': not in canonical form", path);
  MaybeType<Failure, FolderGrant> granted =
      GrantFolderAccess(*placed, FolderAccess::kAllUsersMayModify, accounts, records, SourceOf(path, folders));
  if (granted.Failed()) return granted.TakeFailure();
  // A folder left alone still counts as success for the caller; this warning is the only sign that
  // its rights did not change.
  if (*granted == FolderGrant::kLeftAlone) {
    Log::Write(Log::WARN, Log::Channel::DBG,
               "Folder %s keeps its rights: the agent did not make it, no install record names it, and it is no "
               "data folder of the program's that only root could have changed (to share it, give it to the group "
               "yourself)",
               path.c_str());
  }
  return Ok();
}

}  // namespace

AllowedRoots AgentPreparationRoots(const Paths::Folders& folders) {
  AllowedRoots roots = AllowedRoots::FromFolders(folders);
  MaybeType<Failure, std::vector<Shortcuts::ShortcutFolder>> shortcutFolders = Shortcuts::GetDirectories();
  // A failure here is not passed on: the set is returned without the shortcut folders, and paths
  // in them then fail the check unless another root covers them.
  if (shortcutFolders.Succeeded()) {
    for (const Shortcuts::ShortcutFolder& folder : *shortcutFolders) AddRoot(roots, folder.path);
  }
  // Product settings files and everything else below dataRoot are the shared group's to
  // write: a folder they name is prepared only where it lies below one of these roots.
  for (const std::string& root : InstallPermissions::ReadOwnInstallRoots()) AddRoot(roots, root);
  return roots;
}

MaybeType<Failure, void> PrepareDirectories(const std::vector<std::string>& paths, const AllowedRoots& roots,
                                            const Paths::Folders& folders) {
  // Each failure names its folder and why.
  std::vector<Failure> failures;
  const AccountFolders accounts = AccountFolders::OfThisMachine();
  const InstallRecords records(folders.dataRoot, ReadInstallFolderRecord);
  for (const std::string& path : paths) {
    if (Paths::IsRoot(path)) {
      StructuredLogging::Log(Log::ERROR, "Not preparing root directory {path}{#error_name!}", path,
                             std::string("agent_prepare_root_directory"));
      continue;
    }
    Log::Write(Log::ALWAYS, Log::Channel::DBG, "Preparing directory %s", path.c_str());
    MaybeType<Failure, void> prepared = PrepareDirectory(path, roots, accounts, folders, records);
    if (prepared.Failed()) {
      Failure failure = prepared.TakeFailure();
      failure.AddContext("Failed preparing directory {path}", path);
      StructuredLogging::Log(Log::ERROR, failure);
      // Logged above before the move, because the local failure must not be read after it.
      failures.push_back(std::move(failure));
    }
  }
  if (failures.size() == 1) return std::move(failures.front());
  if (!failures.empty()) {
    std::string each;
    for (const Failure& failure : failures) each += (each.empty() ? "" : "; ") + std::string(failure.GetMessage());
    return Failure("Failed preparing {num} directories: {failures}", static_cast<int32_t>(failures.size()), each);
  }
  return Ok();
}

}  // namespace Vell
