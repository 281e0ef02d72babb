// ManifestLoader: where a patch run and the launcher get the release manifest of a
// release: from a file on disk when that file holds the release, otherwise downloaded
// from the content servers (PatchDownloader::DownloadManifest, ManifestDownload.h) and
// stored in the file for the next run. A file on disk is only a cache: a damaged,
// foreign or unreadable one is logged (a warning that names the copy and says that the
// manifest is fetched anew) and replaced by a download, never a failure by itself.
//
// The loader holds the manifest settings every manifest it reads is parsed with (key,
// size limit, opt-outs; patching/formats/ReleaseManifest.h), the retry settings of its
// file operations, a patcher logger, the file system it reads and writes through (not
// owned) and the download function that fetches one whole file (bound to the run's
// Downloader; tests pass a fake). It keeps no state between calls, so one loader may
// serve several threads as long as its file system and download function may.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/CancellationToken.h"
#include "base/MaybeType.h"
#include "base/Promise.h"
#include "base/PatchFileSystem.h"
#include "base/platform/Folder.h"
#include "patching/formats/ReleaseManifest.h"
#include "patching/formats/RetryWithBackoff.h"
#include "patching/progress/PatchLogger.h"

namespace Vell::PatchEngine {

class ManifestLoader {
 public:
  // Fetches the file at `url` whole; the future ends with its bytes or the failure of
  // the download.
  using DownloadFunction = std::function<ResultFuture<std::string>(const std::string& url)>;

  ManifestLoader(const ManifestSettings& settings, const RetryOptions& retry, PatchLogger logger,
                 PatchFileSystem* fileSystem, DownloadFunction download)
      : settings_(settings),
        retry_(retry),
        logger_(std::move(logger)),
        fileSystem_(fileSystem),
        download_(std::move(download)) {}

  // Reads and parses the manifest file at `path`; the settings' maxSize limits the file
  // as well as the body.
  MaybeType<Failure, std::unique_ptr<ReleaseManifest>> ReadFile(const std::string& path) const;

  // The manifest of release `releaseId`: read from `fileName` when that file holds it,
  // otherwise downloaded from `url` and, when `fileName` is not empty, written there.
  // Fails only when the download does. `token` may be null.
  MaybeType<Failure, std::unique_ptr<ReleaseManifest>> LoadReleaseManifest(
      uint64_t releaseId, const std::string& url, const std::string& fileName,
      const CancellationToken* token) const;

  // The same for the manifest copy `name` in the held folder `folder`, read and written
  // by its name there; messages name "<folder path>/<name>". Where `fetched` is given, a
  // downloaded manifest's bytes go there rather than into the copy, for the caller to
  // store (PatchDownloader::StoreManifestIn) once it knows it will.
  MaybeType<Failure, std::unique_ptr<ReleaseManifest>> LoadReleaseManifestIn(
      uint64_t releaseId, const std::string& url, const Platform::HeldFolder& folder, const std::string& name,
      const CancellationToken* token, std::optional<std::string>* fetched = nullptr) const;
  const ManifestSettings& GetSettings() const { return settings_; }
  const RetryOptions& GetRetry() const { return retry_; }
  const PatchLogger& GetLogger() const { return logger_; }
  PatchFileSystem* GetFileSystem() const { return fileSystem_; }
  const DownloadFunction& GetDownload() const { return download_; }

 private:
  // The manifest `read` from the disk (the copy `shown`) when it is release `releaseId`'s;
  // else null, with why logged (a download from `url` then gives the caller a manifest).
  std::unique_ptr<ReleaseManifest> KeptIfOfRelease(MaybeType<Failure, std::unique_ptr<ReleaseManifest>> read,
                                                   uint64_t releaseId, const std::string& shown,
                                                   const std::string& url) const;
  // The warning for a copy `shown` that cannot be used, for `why`: it names the copy, and
  // says that the manifest is fetched from `url` instead.
  static Failure CopyNotUsed(Failure why, const std::string& shown, const std::string& url);

  ManifestSettings settings_;
  RetryOptions retry_;
  PatchLogger logger_;
  PatchFileSystem* fileSystem_;
  DownloadFunction download_;
};

}  // namespace Vell::PatchEngine
