#include "launcher/PermissionRepair.h"

#include <string>
#include <vector>

#include "agent/AgentController.h"
#include "products/FolderAccess.h"
#include "products/InstallPermissions.h"

namespace Vell {

MaybeType<Failure, void> RepairPermissions(const LauncherThreadArguments& arguments) {
  std::vector<std::string> folders = InstallPermissions::GetPermissionFolders(arguments.folders, false);
  // Roots come from the folder set and the account's own records, never from the product
  // records, which every member of the shared group may write.
  Products::AllowedRoots roots = Products::AllowedRoots::FromFolders(arguments.folders);
  for (const std::string& folder : folders) (void)roots.Add(folder);
  for (const std::string& root : InstallPermissions::ReadOwnInstallRoots()) (void)roots.Add(root);
  for (std::string& product : InstallPermissions::CollectProductInstallFolders(arguments.folders, roots)) {
    folders.push_back(std::move(product));
  }
  return InstallPermissions::PrepareFolderPermissions(folders, arguments.primary, roots,
                                                      AgentElevatedPreparer(arguments.agentController));
}

}  // namespace Vell
