#include "products/InstallPlaces.h"

#include <algorithm>
#include <optional>

#include "base/Paths.h"
#include "base/platform/Folder.h"
#include "patching/formats/PatchDatabase.h"
#include "products/InstallPermissions.h"

namespace Vell {

bool InstallRecords::NamesInstall(const std::string& path, int folder) const {
  if (dataRoot_.empty() || folder == Platform::kNoFile) return false;
  const std::string name = Paths::GetFileName(Paths::Normalize(path));
  if (!Platform::IsSingleName(name)) return false;
  const std::string database = Paths::Join(Paths::Join(dataRoot_, name), name) + ".db";
  MaybeType<Failure, std::unique_ptr<PatchDatabase>> opened =
      PatchDatabase::OpenForVerify(PatchDatabase::Options(), database, true);
  if (opened.Failed()) return false;
  // None from a database that others could have written, or that no longer lies where it
  // recorded the folder.
  MaybeType<Failure, std::optional<Platform::FileIdentity>> recorded = opened.GetValue()->GetInstallFolder();
  Platform::FileIdentity identity;
  return recorded.Succeeded() && recorded->has_value() && Platform::GetIdentityOfOpen(folder, identity) == 0 &&
         **recorded == identity;
}

RecordedLocations RecordedLocations::Read(const Paths::Folders& folders) {
  std::vector<std::string> locations = {folders.installRoot, folders.defaultInstallRoot};
  for (std::string& root : InstallPermissions::ReadOwnInstallRoots()) locations.push_back(std::move(root));
  return RecordedLocations(std::move(locations));
}

RecordedLocations::RecordedLocations(std::vector<std::string> locations) {
  for (const std::string& location : locations) {
    if (!location.empty()) locations_.push_back(Paths::Normalize(location));
  }
}

bool RecordedLocations::Names(const std::string& place) const {
  if (place.empty()) return false;
  return std::find(locations_.begin(), locations_.end(), Paths::Normalize(place)) != locations_.end();
}

}  // namespace Vell
