#include "launcher/PermissionRepair.h"

#include "agent/AgentController.h"
#include "base/Paths.h"
#include "base/platform/Folder.h"
#include "launcher/InstallLocation.h"
#include "logging/Log.h"
#include "patching/formats/InstallFolderRecord.h"
#include "products/InstallPermissions.h"
#include "products/InstallPlaces.h"

namespace Vell {

namespace {

// The client folder that this account's own key store records as one its install made,
// the latest that still stands as that very folder; the metadata folders recorded beside
// them lie in the data root. Empty when there is none.
std::string OwnRecordedClient(const Paths::Folders& folders) {
  const std::vector<InstallPermissions::RecordedRoot> recorded = InstallPermissions::ReadOwnInstallFolders();
  for (auto own = recorded.rbegin(); own != recorded.rend(); ++own) {
    if (Paths::GetParentPath(own->path) == Paths::Normalize(folders.dataRoot)) continue;
    const Platform::OpenedFolder opened = Platform::OpenTrustedFolder(own->path);
    Platform::FileIdentity identity;
    if (opened.error == 0 && Platform::GetIdentityOfOpen(opened.folder.Get(), identity) == 0 &&
        identity.MatchRecord(*own->origin) == Platform::FileIdentity::Match::kThisFile) {
      return own->path;
    }
  }
  return std::string();
}

// The client install whose folders the repair gives back: the program's own folder where
// the program is the client, else (a copy of the program kept apart from the install, as
// root keeps one) the client that the installs registry names, where a record of this
// account names it as that install, or, where the registry names none (the client writes
// it once it installs a product), the client that this account's own record names. A
// client the registry names without such a record keeps its rights, and the report says
// so.
std::string ClientToRepair(const LauncherContext& context) {
  if (!context.installer) return context.folders.applicationRoot;
  std::string patchline;
  std::string unrecorded;
  MaybeType<Failure, std::optional<RecordedClient>> found =
      FindRecordedClient(context.Settings(), context.folders, context.primary, patchline, &unrecorded);
  if (found.Succeeded() && found->has_value()) return (*found)->folder;
  if (!unrecorded.empty()) {
    Log::Write(Log::ALWAYS, Log::Channel::DBG,
               "InstallPermissions: Folder '%s' keeps its rights: the installs registry names it as the Vell Client "
               "for the patchline '%s', but no install record of this account names it as that client's install",
               unrecorded.c_str(), patchline.c_str());
    return context.folders.applicationRoot;
  }
  const std::string own = OwnRecordedClient(context.folders);
  return own.empty() ? context.folders.applicationRoot : own;
}

}  // namespace

MaybeType<Failure, void> RepairPermissions(const LauncherContext& context, const FlowServices& services) {
  InstallPermissions::PermissionFolderSet folders = InstallPermissions::ResolvePermissionFolderSet(context.folders);
  // The client's own folder is prepared where a record of this account names it.
  folders.installFolder = ClientToRepair(context);
  return InstallPermissions::PrepareFolderSet(folders, false, "", context.primary,
                                              InstallRecords(folders.dataRoot, ReadInstallFolderRecord),
                                              AgentElevatedPreparer(services.agentController));
}

}  // namespace Vell
