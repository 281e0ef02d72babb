#include "launcher/PermissionRepair.h"

#include <string>
#include <vector>

#include "agent/AgentController.h"
#include "products/FolderAccess.h"
#include "products/InstallPermissions.h"

namespace Vell {

MaybeType<Failure, void> RepairPermissions(const LauncherContext& context, const FlowServices& services) {
  std::vector<std::string> folders = InstallPermissions::GetPermissionFolders(context.folders, false);
  // Roots come from the folder set and the account's own records, never from the product
  // records, which every member of the shared group may write.
  AllowedRoots roots = AllowedRoots::FromFolders(context.folders);
  for (const std::string& folder : folders) (void)roots.Add(folder);
  for (const std::string& root : InstallPermissions::ReadOwnInstallRoots()) (void)roots.Add(root);
  for (std::string& product : InstallPermissions::CollectProductInstallFolders(context.folders, roots)) {
    folders.push_back(std::move(product));
  }
  return InstallPermissions::PrepareFolderPermissions(folders, context.primary, roots,
                                                      AgentElevatedPreparer(services.agentController));
}

}  // namespace Vell
