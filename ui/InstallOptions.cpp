#include "ui/InstallOptions.h"

#include "base/Paths.h"
#include "base/StringUtils.h"
#include "base/platform/FileFunctions.h"

namespace Vell {

std::string ApplyInstallFolderNameRule(const std::string& path) {
  if (Text::ToLower(path).find("vell games") != std::string::npos) return path;
  return Paths::Join(path, "Vell Games");
}

std::optional<std::string> NearestExistingFolder(const std::string& path) {
  std::string folder = Paths::Normalize(path);
  if (folder.empty() || folder.front() != '/') return std::nullopt;
  while (!FileSystem::IsDirectory(folder.c_str())) {
    if (Paths::IsRoot(folder)) return std::nullopt;
    folder = Paths::GetParentPath(folder);
  }
  return folder;
}

MaybeType<Failure, uint64_t> FreeSpaceOfFolder(const std::string& path) {
  if (path.empty()) return Failure("no folder is named");
  const std::optional<std::string> folder = NearestExistingFolder(path);
  if (!folder) return Failure("{path} is not an absolute path", path);
  uint32_t bytesPerCluster = 0, freeClusters = 0;
  if (!FileSystem::GetDiskFreeSpace(folder->c_str(), bytesPerCluster, &freeClusters, nullptr)) {
    return Failure::FromLastError("the volume of " + *folder + " cannot be queried");
  }
  return uint64_t{bytesPerCluster} * freeClusters;
}

}  // namespace Vell
