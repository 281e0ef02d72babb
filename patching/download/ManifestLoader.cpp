#include "patching/download/ManifestLoader.h"

#include <cstdint>
#include <vector>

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
      auto manifest = ReadFile(fileName);
      if (manifest.Succeeded()) {
        const uint64_t existing = manifest.GetValue()->GetManifestId();
        if (existing == releaseId) return manifest;
        logger_.Info("Manifest on disk for release {existing@hex} doesn't match the target release of {id@hex}",
                     existing, releaseId);
      } else {
        logger_.Warn(manifest.TakeFailure().AddContext("Couldn't load release manifest"));
      }
    }
  }
  return PatchDownloader::DownloadManifest(*this, releaseId, url, fileName, token);
}

}  // namespace Vell::PatchEngine
