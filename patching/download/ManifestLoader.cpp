#include "patching/download/ManifestLoader.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/Paths.h"
#include "base/platform/FileReplace.h"
#include "patching/download/ManifestDownload.h"
#include "patching/progress/PatchErrors.h"

namespace Vell::PatchEngine {

MaybeType<Failure, std::unique_ptr<ReleaseManifest>> ManifestLoader::ReadFile(
    const std::string& path) const {
  MaybeType<Failure, FileHandle> opened = fileSystem_->OpenForReading(path);
  if (opened.Failed()) return opened.TakeFailure().AddContext("Error opening file");
  const FileHandle handle = opened.GetValue();

  MaybeType<Failure, std::unique_ptr<ReleaseManifest>> result = [&]()
      -> MaybeType<Failure, std::unique_ptr<ReleaseManifest>> {
    MaybeType<Failure, FileStatus> status = fileSystem_->GetStatus(path);
    if (status.Failed()) return status.TakeFailure().AddContext("Error getting file size");
    const uint64_t size = status.GetValue().size;
    if ((settings_.maxSize != 0 && size > settings_.maxSize) || size > UINT32_MAX) {
      return Failure(PatchErrors::CorruptData, "Manifest file too large at {size} bytes", size);
    }
    std::vector<uint8_t> data(size);
    MaybeType<Failure, void> read = fileSystem_->Read(handle, 0, data.data(), size);
    if (read.Failed()) return read.TakeFailure().AddContext("Error reading file data");
    auto parsed = ReleaseManifest::ParseData(ReleaseManifest::Options::FromSettings(settings_),
                                             data.data(), data.size());
    if (parsed.Failed()) return parsed.TakeFailure().AddContext("Error reading manifest");
    return parsed;
  }();
  fileSystem_->Close(handle);
  return result;
}

MaybeType<Failure, std::unique_ptr<ReleaseManifest>> ManifestLoader::LoadReleaseManifest(
    uint64_t releaseId, const std::string& url, const std::string& fileName,
    const CancellationToken* token) const {
  if (!fileName.empty()) {
    MaybeType<Failure, bool> exists = fileSystem_->Exists(fileName);
    if (exists.Failed()) {
      // Whatever stands in the way of looking, a download gives the caller a manifest.
      logger_.Warn(exists.TakeFailure().AddContext("Couldn't load release manifest"));
    } else if (exists.GetValue()) {
      logger_.Info("Loading manifest {filename} for release ID {releaseId@hex}", fileName, releaseId);
      if (std::unique_ptr<ReleaseManifest> kept = KeptIfOfRelease(ReadFile(fileName), releaseId)) return kept;
    }
  }
  return PatchDownloader::DownloadManifest(*this, releaseId, url, fileName, token);
}

MaybeType<Failure, std::unique_ptr<ReleaseManifest>> ManifestLoader::LoadReleaseManifestIn(
    uint64_t releaseId, const std::string& url, const Platform::HeldFolder& folder, const std::string& name,
    const CancellationToken* token) const {
  const std::string shown = Paths::Join(folder.path, name);
  const uint64_t limit = settings_.maxSize != 0 ? std::min<uint64_t>(settings_.maxSize, UINT32_MAX) : UINT32_MAX;
  std::string content;
  const uint32_t error = Platform::ReadFileContentsIn(folder.folder.Get(), name, limit, content);
  if (error == 0) {
    logger_.Info("Loading manifest {filename} for release ID {releaseId@hex}", shown, releaseId);
    auto parsed = ReleaseManifest::ParseData(ReleaseManifest::Options::FromSettings(settings_),
                                             reinterpret_cast<const uint8_t*>(content.data()), content.size());
    if (parsed.Failed()) parsed = parsed.TakeFailure().AddContext("Error reading manifest");
    if (std::unique_ptr<ReleaseManifest> kept = KeptIfOfRelease(std::move(parsed), releaseId)) return kept;
  } else if (error == 223 /* too large */) {
    Platform::FileAttributes attributes;
    (void)Platform::GetAttributesIn(folder.folder.Get(), name, attributes);
    logger_.Warn(Failure(PatchErrors::CorruptData, "Manifest file too large at {size} bytes", attributes.size)
                     .AddContext("Couldn't load release manifest"));
  } else if (error != 2 && error != 3 /* not there */) {
    // Whatever stands in the way of reading it, a download gives the caller a manifest.
    logger_.Warn(Failure::FromWin32Error(error, "Error opening file {path}", shown)
                     .AddContext("Couldn't load release manifest"));
  }
  return PatchDownloader::DownloadManifestIn(*this, releaseId, url, folder, name, token);
}

std::unique_ptr<ReleaseManifest> ManifestLoader::KeptIfOfRelease(
    MaybeType<Failure, std::unique_ptr<ReleaseManifest>> read, uint64_t releaseId) const {
  if (read.Failed()) {
    logger_.Warn(read.TakeFailure().AddContext("Couldn't load release manifest"));
    return nullptr;
  }
  const uint64_t existing = read.GetValue()->GetManifestId();
  if (existing == releaseId) return read.TakeValue();
  logger_.Info("Manifest on disk for release {existing@hex} doesn't match the target release of {id@hex}", existing,
               releaseId);
  return nullptr;
}

}  // namespace Vell::PatchEngine
