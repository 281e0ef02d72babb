/*
 * Supplies the maker's folder name to two general lookup functions, which do the work and decide
 * the result.
 */
#include "products/MakerFolders.h"

#include "base/platform/ProgramFolders.h"

namespace Vell::Paths {

bool GetPersistentDataFolder(std::string& out, std::string* refused) {
  return GetPersistentDataFolderNamed(kMakerFolderName, out, refused);
}

bool GetUserDataFolder(std::string& out, std::string* refused) {
  return GetUserDataFolderNamed(kMakerFolderName, out, refused);
}

}  // namespace Vell::Paths
