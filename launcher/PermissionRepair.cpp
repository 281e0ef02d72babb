#include "launcher/PermissionRepair.h"

#include "agent/AgentController.h"
#include "products/InstallPermissions.h"

namespace Vell {

MaybeType<Failure, void> RepairPermissions(const LauncherContext& context, const FlowServices& services) {
  InstallPermissions::PermissionFolderSet folders = InstallPermissions::ResolvePermissionFolderSet(context.folders);
  // The client's own folder is prepared where a record of this account names it.
  folders.installFolder = context.folders.applicationRoot;
  return InstallPermissions::PrepareFolderSet(folders, false, "", context.primary,
                                              AgentElevatedPreparer(services.agentController));
}

}  // namespace Vell
