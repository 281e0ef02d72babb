#include "ui/InstallOptions.h"

#include "base/Paths.h"
#include "base/StringUtils.h"
#include "base/platform/FileFunctions.h"
#include "patching/progress/PatchErrors.h"
#include "ui/NativeText.h"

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

namespace {

// A size as the screens' figures have it (FormatByteSize: multiples of 1024), named as
// such for a text that is read rather than drawn.
std::string BinaryByteSize(uint64_t bytes) {
  std::string shown = FormatByteSize(bytes);
  const size_t unit = shown.size() - 2;
  return shown.substr(0, unit + 1) + "i" + shown.substr(unit + 1);
}

}  // namespace

std::string FullDiskFigures(const std::string& folder, const MaybeType<Failure, uint64_t>& free,
                            const MaybeType<Failure, uint64_t>& needed, const MaybeType<Failure, uint64_t>& fullFree,
                            const Failure& met) {
  // A figure that cannot be known says why, and the failure met says what the disk
  // refused (a full volume, or a full quota on one with room).
  const auto figure = [](const MaybeType<Failure, uint64_t>& bytes) {
    if (bytes.Succeeded()) return BinaryByteSize(*bytes);
    return "unknown (" + std::string(bytes.GetFailure().GetMessage()) + ")";
  };
  const std::string named = folder.empty() ? std::string("none is named") : folder;
  std::string text;
  // The disk that filled may be another than the install folder's: the one that keeps the
  // install's records. Both are named, as either may be the one to free.
  const std::string full = PatchErrors::FullFolderOf(met);
  if (!full.empty() && full != folder) {
    text = "Folder: " + full + " (it keeps the install's records); free: " + figure(fullFree) +
           ", needed: unknown (what the records need was not worked out); the install folder " + named +
           ": free: " + figure(free) + ", needed: " + figure(needed);
  } else {
    text = "Folder: " + named + "; free: " + figure(free) + ", needed: " + figure(needed);
  }
  if (met.HasMessage()) text += "; the error met: " + std::string(met.GetMessage());
  return text;
}

}  // namespace Vell
