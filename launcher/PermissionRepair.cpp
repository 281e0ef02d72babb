#include "launcher/PermissionRepair.h"

#include "agent/AgentController.h"
#include "products/InstallPermissions.h"

namespace Vell {

MaybeType<Failure, void> RepairPermissions(const LauncherContext& context, const FlowServices& services) {
  const InstallPermissions::PermissionFolderSet folders =
      InstallPermissions::ResolvePermissionFolderSet(context.folders);
  return InstallPermissions::PrepareFolderSet(folders, false, "", context.primary,
                                              AgentElevatedPreparer(services.agentController));
}

}  // namespace Vell
