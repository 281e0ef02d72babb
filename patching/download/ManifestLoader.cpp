/*
 * Gets a release's manifest from a local copy when that copy parses and carries the wanted ID, and
 * otherwise from a download. Both load paths, one by file path and one by name in a held folder,
 * pass what they read through the same check, which turns an unusable copy into a log line and a
 * null. A null, like an absent copy, lets control fall through to the download functions, which
 * receive this loader and take its settings, logger and file access from it. No member is changed
 * along the way.
 */
#include "patching/download/ManifestLoader.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/Paths.h"
#include "base/UrlRedaction.h"
#include "base/platform/FileReplace.h"
#include "patching/download/ManifestDownload.h"
#include "patching/progress/PatchErrors.h"

namespace Vell::PatchEngine {

// Tries each step once, without the retry settings, and returns failures to the caller;
// LoadReleaseManifest turns them into a warning and a download.
MaybeType<Failure, std::unique_ptr<ReleaseManifest>> ManifestLoader::ReadFile(
    const std::string& path) const {
  MaybeType<Failure, FileHandle> opened = fileSystem_->OpenForReading(path);
  if (opened.Failed()) return opened.TakeFailure().AddContext("Error opening file");
  const FileHandle handle = opened.GetValue();

  // The steps run inside a lambda so that its early returns all still reach the Close below;
  // returning directly from this function would leave the handle open.
  MaybeType<Failure, std::unique_ptr<ReleaseManifest>> result = [&]()
      -> MaybeType<Failure, std::unique_ptr<ReleaseManifest>> {
    MaybeType<Failure, FileStatus> status = fileSystem_->GetStatus(path);
    if (status.Failed()) return status.TakeFailure().AddContext("Error getting file size");
    const uint64_t size = status.GetValue().size;
    // Checked before the buffer is allocated, so an oversized file costs no memory. A maxSize of 0
    // lifts only the configured limit: a file of 4294967295 bytes still passes, one byte more is
    // refused.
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
      logger_.Warn(CopyNotUsed(exists.TakeFailure(), fileName, url));
    } else if (exists.GetValue()) {
      logger_.Info("Loading manifest {filename} for release ID {releaseId@hex}", fileName, releaseId);
      if (std::unique_ptr<ReleaseManifest> kept = KeptIfOfRelease(ReadFile(fileName), releaseId, fileName, url)) {
        return kept;
      }
    }
  }
  // The result covers storing too: with a file name given, a failed write is returned in place of
  // the manifest.
  return PatchDownloader::DownloadManifest(*this, releaseId, url, fileName, token);
}

MaybeType<Failure, std::unique_ptr<ReleaseManifest>> ManifestLoader::LoadReleaseManifestIn(
    uint64_t releaseId, const std::string& url, const Platform::HeldFolder& folder, const std::string& name,
    const CancellationToken* token, std::optional<std::string>* fetched) const {
  const std::string shown = Paths::Join(folder.path, name);
  // Same bounds as in ReadFile, folded into one number for the read: maxSize 0 gives 4294967295,
  // maxSize 1000 gives 1000.
  const uint64_t limit = settings_.maxSize != 0 ? std::min<uint64_t>(settings_.maxSize, UINT32_MAX) : UINT32_MAX;
  std::string content;
  const uint32_t error = Platform::ReadFileContentsIn(folder.folder.Get(), name, limit, content);
  if (error == 0) {
    logger_.Info("Loading manifest {filename} for release ID {releaseId@hex}", shown, releaseId);
    auto parsed = ReleaseManifest::ParseData(ReleaseManifest::Options::FromSettings(settings_),
                                             reinterpret_cast<const uint8_t*>(content.data()), content.size());
    if (parsed.Failed()) parsed = parsed.TakeFailure().AddContext("Error reading manifest");
    if (std::unique_ptr<ReleaseManifest> kept = KeptIfOfRelease(std::move(parsed), releaseId, shown, url)) {
      // Returning here leaves `fetched` untouched, so it is filled only when a download took
      // place.
      return kept;
    }
  } else if (error == 223 /* too large */) {
    // The copy is already refused; its attributes are fetched only to put the size in the warning.
    Platform::FileAttributes attributes;
    (void)Platform::GetAttributesIn(folder.folder.Get(), name, attributes);
    logger_.Warn(CopyNotUsed(Failure(PatchErrors::CorruptData, "Manifest file too large at {size} bytes", attributes.size),
                             shown, url));
  } else if (error != 2 && error != 3 /* not there */) {
    // Whatever stands in the way of reading it, a download gives the caller a manifest.
    logger_.Warn(CopyNotUsed(Failure::FromWin32Error(error, "Error opening file {path}", shown), shown, url));
  }
  return PatchDownloader::DownloadManifestIn(*this, releaseId, url, folder, name, token, fetched);
}

// The URL goes through RedactUrl because this text ends up in the log.
Failure ManifestLoader::CopyNotUsed(Failure why, const std::string& shown, const std::string& url) {
  return std::move(why.AddContext(
      "The local copy of the release manifest {path} cannot be used, so the manifest is fetched anew from {url}", shown,
      RedactUrl(url)));
}

std::unique_ptr<ReleaseManifest> ManifestLoader::KeptIfOfRelease(
    MaybeType<Failure, std::unique_ptr<ReleaseManifest>> read, uint64_t releaseId, const std::string& shown,
    const std::string& url) const {
  if (read.Failed()) {
    logger_.Warn(CopyNotUsed(read.TakeFailure(), shown, url));
    return nullptr;
  }
  const uint64_t existing = read.GetValue()->GetManifestId();
  // The ID decides, not the file name: a copy with ID 0x2A when 0x2B is wanted gives null, logged
  // as information since the copy itself was readable.
  if (existing == releaseId) return read.TakeValue();
  logger_.Info("Manifest on disk for release {existing@hex} doesn't match the target release of {id@hex}", existing,
               releaseId);
  return nullptr;
}

}  // namespace Vell::PatchEngine
