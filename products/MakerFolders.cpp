#include "products/MakerFolders.h"

#include "base/platform/ProgramFolders.h"

namespace Vell::Paths {

bool GetPersistentDataFolder(std::string& out) {
  return GetPersistentDataFolderNamed(kMakerFolderName, out);
}

bool GetUserDataFolder(std::string& out) { return GetUserDataFolderNamed(kMakerFolderName, out); }

}  // namespace Vell::Paths
