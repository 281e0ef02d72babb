// Manifest download: fetching the release manifest of a release when no valid copy is on
// disk.
//
// DownloadManifest fetches the whole manifest file through the loader's download
// function, parses it with the loader's settings, makes sure it describes the release
// that was asked for, and, when a file name is given, stores exactly the downloaded bytes
// there (creating its folder, replacing an older file), so that the next run can read it
// from disk. A manifest that fails a check is never written.
//
// It runs on the caller's thread and blocks it until the download ends, looking at the
// cancellation token at least every 100 ms; a cancelled wait fails with Cancelled and
// leaves the download itself to the Downloader, which sees the same token.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/CancellationToken.h"
#include "base/MaybeType.h"
#include "base/platform/Folder.h"
#include "patching/download/ManifestLoader.h"
#include "patching/formats/ReleaseManifest.h"

namespace Vell::PatchDownloader {

// Failures: the download's own failure unchanged; a parse failure under "Error reading
// manifest"; another release's manifest as DownloadedCorruptData; the file steps under
// "Error creating manifest directory", "Error deleting manifest file", "Error creating
// manifest file" and "Error writing manifest to disk" (the first three retried as the
// loader's retry settings say). `token` may be null.
MaybeType<Failure, std::unique_ptr<ReleaseManifest>> DownloadManifest(
    const PatchEngine::ManifestLoader& loader, uint64_t releaseId, const std::string& url,
    const std::string& fileName, const CancellationToken* token);
// The same, storing the manifest as `name` in the held folder `folder` (StoreManifestIn),
// or, where `fetched` is given, keeping its bytes there for the caller to store once it
// knows it will (a run that the write rule refuses replaces no copy).
MaybeType<Failure, std::unique_ptr<ReleaseManifest>> DownloadManifestIn(
    const PatchEngine::ManifestLoader& loader, uint64_t releaseId, const std::string& url,
    const Platform::HeldFolder& folder, const std::string& name, const CancellationToken* token,
    std::optional<std::string>* fetched = nullptr);
// Stores `bytes` as `name` in the held folder `folder`: in one step, by a new file renamed
// over the name, flushed to the disk; retried as above, failing under "Error writing
// manifest to disk".
MaybeType<Failure, void> StoreManifestIn(const PatchEngine::ManifestLoader& loader, const Platform::HeldFolder& folder,
                                         const std::string& name, const std::string& bytes,
                                         const CancellationToken* token);

}  // namespace Vell::PatchDownloader
