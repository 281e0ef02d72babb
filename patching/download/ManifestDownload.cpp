#include "patching/download/ManifestDownload.h"

#include <chrono>
#include <functional>

#include "base/PatchFileSystem.h"
#include "base/Paths.h"
#include "base/UrlRedaction.h"
#include "base/platform/FileReplace.h"
#include "patching/formats/RetryWithBackoff.h"
#include "patching/progress/PatchErrors.h"

namespace Vell::PatchDownloader {

namespace {

// A full disk is not mended by trying again: it ends the storing at once.
bool MayMend(const Failure& failure) { return !PatchErrors::IsNoDiskSpace(failure); }

// A failure of storing the copy in `folder`: a full disk names that folder as the one
// whose disk is full, as the install flows name it.
Failure StoreFailure(Failure failure, const std::string& folder) {
  if (PatchErrors::IsNoDiskSpace(failure) && !folder.empty()) {
    failure.SetStringField(PatchErrors::kFullFolderField, folder);
  }
  return failure;
}

// Writes the downloaded bytes to `fileName`, replacing what was there, and flushes them
// to the disk: what is kept beside the database is on the disk by the run's end, also
// where that folder lies on another volume than the install, which the run flushes whole.
MaybeType<Failure, void> StoreManifest(const PatchEngine::ManifestLoader& loader,
                                       const std::string& fileName, const std::string& bytes,
                                       const CancellationToken* token) {
  PatchFileSystem& fileSystem = *loader.GetFileSystem();
  const RetryOptions& retry = loader.GetRetry();
  const std::string folder = Paths::GetParentPath(fileName);
  if (!folder.empty()) {
    MaybeType<Failure, void> created =
        RetryWithBackoff<void>(retry, token, [&] { return fileSystem.CreateDirectories(folder); }, MayMend);
    if (created.Failed()) {
      return StoreFailure(created.TakeFailure().AddContext("Error creating manifest directory"), folder);
    }
  }
  MaybeType<Failure, void> deleted =
      RetryWithBackoff<void>(retry, token, [&] { return fileSystem.Delete(fileName); });
  if (deleted.Failed()) return deleted.TakeFailure().AddContext("Error deleting manifest file");
  MaybeType<Failure, FileHandle> opened =
      RetryWithBackoff<FileHandle>(retry, token, [&] { return fileSystem.OpenForWriting(fileName); }, MayMend);
  if (opened.Failed()) return StoreFailure(opened.TakeFailure().AddContext("Error creating manifest file"), folder);
  MaybeType<Failure, void> written = fileSystem.Write(opened.GetValue(), 0, bytes.data(), bytes.size());
  if (written.Succeeded()) {
    written = fileSystem.Sync(opened.GetValue());
    if (written.Failed()) written = written.TakeFailure().AddContext("Error flushing manifest to disk");
  } else {
    written = StoreFailure(written.TakeFailure().AddContext("Error writing manifest to disk"), folder);
  }
  fileSystem.Close(opened.GetValue());
  return written;
}

using Store = std::function<MaybeType<Failure, void>(const std::string& bytes)>;

// Downloads the manifest and hands its bytes to `store` (none: kept nowhere); `fileName`
// names where they go in the log.
MaybeType<Failure, std::unique_ptr<ReleaseManifest>> Download(const PatchEngine::ManifestLoader& loader,
                                                              uint64_t releaseId, const std::string& url,
                                                              const std::string& fileName, const Store& store,
                                                              const CancellationToken* token) {
  const PatchLogger& logger = loader.GetLogger();
  if (!fileName.empty()) {
    logger.Info("Downloading manifest for release ID {releaseId@hex} to {filename}", releaseId, fileName);
  } else {
    logger.Info("Downloading manifest for release ID {releaseId@hex}", releaseId);
  }
  if (!loader.GetDownload()) {
    return Failure(PatchErrors::InvalidArgument, "No download function to fetch the manifest with");
  }

  ResultFuture<std::string> future = loader.GetDownload()(url);
  if (!future.IsValid()) {
    return Failure(PatchErrors::InvalidArgument, "The download function gave no result to wait for");
  }
  while (future.WaitFor(std::chrono::milliseconds(100)) != kWaitReady) {
    if (token != nullptr && token->IsCancelled()) return MakeCancelledFailure();
  }
  MaybeType<Failure, std::string> body = future.Get();
  if (body.Failed()) return body.TakeFailure();

  const std::string& bytes = body.GetValue();
  auto manifest = ReleaseManifest::ParseData(ReleaseManifest::Options::FromSettings(loader.GetSettings()),
                                             bytes.data(), bytes.size());
  // Named by its URL: the line tells which server or file served what failed.
  if (manifest.Failed()) return manifest.TakeFailure().AddContext("Error reading the manifest {url}", RedactUrl(url));
  const uint64_t id = manifest.GetValue()->GetManifestId();
  if (id != releaseId) {
    return Failure(PatchErrors::DownloadedCorruptData,
                   "Downloaded release manifest has an unexpected ID of {id@hex}", id);
  }
  if (!store) return manifest;

  MaybeType<Failure, void> stored = store(bytes);
  if (stored.Failed()) return stored.TakeFailure();
  return manifest;
}

}  // namespace

MaybeType<Failure, std::unique_ptr<ReleaseManifest>> DownloadManifest(
    const PatchEngine::ManifestLoader& loader, uint64_t releaseId, const std::string& url,
    const std::string& fileName, const CancellationToken* token) {
  Store store;
  if (!fileName.empty()) {
    store = [&](const std::string& bytes) { return StoreManifest(loader, fileName, bytes, token); };
  }
  return Download(loader, releaseId, url, fileName, store, token);
}

MaybeType<Failure, std::unique_ptr<ReleaseManifest>> DownloadManifestIn(
    const PatchEngine::ManifestLoader& loader, uint64_t releaseId, const std::string& url,
    const Platform::HeldFolder& folder, const std::string& name, const CancellationToken* token,
    std::optional<std::string>* fetched) {
  const Store store = [&](const std::string& bytes) -> MaybeType<Failure, void> {
    if (fetched != nullptr) {
      *fetched = bytes;
      return Ok();
    }
    return StoreManifestIn(loader, folder, name, bytes, token);
  };
  return Download(loader, releaseId, url, Paths::Join(folder.path, name), store, token);
}

MaybeType<Failure, void> StoreManifestIn(const PatchEngine::ManifestLoader& loader, const Platform::HeldFolder& folder,
                                         const std::string& name, const std::string& bytes,
                                         const CancellationToken* token) {
  const std::string shown = Paths::Join(folder.path, name);
  return RetryWithBackoff<void>(
      loader.GetRetry(), token,
      [&]() -> MaybeType<Failure, void> {
        // Beside a shared install, the next member replaces it.
        const uint32_t error = Platform::ReplaceFileContentsIn(folder.folder.Get(), name, bytes, 0644, true);
        if (error == 0) return Ok();
        return StoreFailure(
            FailureFromWin32Error(error, shown).AddContext("Error writing manifest to disk at {path}", shown),
            folder.path);
      },
      MayMend);
}

}  // namespace Vell::PatchDownloader
