#include "launcher/PermissionRepair.h"

#include "agent/AgentController.h"
#include "patching/formats/InstallFolderRecord.h"
#include "products/InstallPermissions.h"
#include "products/InstallPlaces.h"

namespace Vell {

MaybeType<Failure, void> RepairPermissions(const LauncherContext& context, const FlowServices& services) {
  InstallPermissions::PermissionFolderSet folders = InstallPermissions::ResolvePermissionFolderSet(context.folders);
  // The client's own folder is prepared where a record of this account names it.
  folders.installFolder = context.folders.applicationRoot;
  return InstallPermissions::PrepareFolderSet(folders, false, "", context.primary,
                                              InstallRecords(folders.dataRoot, ReadInstallFolderRecord),
                                              AgentElevatedPreparer(services.agentController));
}

}  // namespace Vell
