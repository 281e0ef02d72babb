// One-off patcher jobs: one file, or one release's signed manifest and the size of its
// install, fetched without a patch run. The installer sizes an install with it, the
// agent fetches a dependency's installer with it, and the self-update's run takes its
// name servers from here, so that every resolver of the program falls back alike.
//
// OneOffFetcher owns a resolver ("Resolver" thread) and a downloader ("Downloader" and
// its HTTP loop threads) made from one set of options; destroying it stops the
// downloader first, then the resolver. A signed manifest comes back with the very bytes
// that were checked, so that a later patch run can take them in place of a second
// download (Request::fetchedManifest, PatchEngine.h) and check them again itself. It is
// asked for as two ranges, as a patch run asks for its own, and comes back with what the
// answer showed of how its server takes several ranges, for the run to start from
// (Request::fetchedManifestRanges).
//
// Thread-safety: one caller at a time per fetcher; the fetches block the caller until
// the download has ended, and the token (may be null) ends a download early.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "base/CancellationToken.h"
#include "base/MaybeType.h"
#include "patching/download/DownloaderOptions.h"
#include "patching/download/PatchDownloader.h"
#include "patching/download/PatchResolver.h"
#include "patching/formats/ReleaseManifest.h"
#include "patching/progress/PatchLogger.h"

namespace Vell::PatchEngine {

// The public name servers the program's resolvers ask when the system's resolver fails:
// "1.1.1.1", "8.8.8.8", "208.67.222.222", in this order.
const std::vector<std::string>& PublicFallbackNameservers();

// A release manifest as it was fetched: its signed bytes, unchanged, and what they hold;
// and how its server takes a request for several ranges, when the answer showed it
// (none for a manifest read from a file).
struct SignedManifest {
  std::shared_ptr<const std::string> bytes;
  std::unique_ptr<ReleaseManifest> manifest;
  std::optional<PatchDownloader::ServerRangeSupport> rangeSupport;
};

class OneOffFetcher {
 public:
  struct Options {
    Options();
    // The downloader's own defaults; the caller adds trust anchors, headers, limits.
    PatchDownloader::Options downloader;
    // Addresses fresh for 60 s, PublicFallbackNameservers() as the first fallback.
    PatchResolver::Options resolver;
  };

  // Starts the resolver and the downloader; fails with "Error starting the downloader".
  static MaybeType<Failure, std::unique_ptr<OneOffFetcher>> Create(const Options& options,
                                                                   const PatchLogger& logger);
  ~OneOffFetcher();
  OneOffFetcher(const OneOffFetcher&) = delete;
  OneOffFetcher& operator=(const OneOffFetcher&) = delete;

  // The whole body of a GET of `url`, or the download's failure.
  MaybeType<Failure, std::string> FetchFile(const std::string& url, const CancellationToken* token);

  // The release manifest at `manifestUrl`, whose file name is the release ID in
  // hexadecimal: signed with `key` (null refuses every manifest), at most 64 MiB, and
  // the manifest of that release. Asked for as two ranges
  // (Downloader::StartFileDownloadLearningRanges). Failures: the release ID's (ReleaseIdFromUrl), the
  // download's, a parse or signature failure under "Error reading manifest", another
  // release's manifest as DownloadedCorruptData.
  MaybeType<Failure, SignedManifest> LoadSignedManifest(const std::string& manifestUrl, EVP_PKEY* key,
                                                        const CancellationToken* token);

 private:
  OneOffFetcher() = default;

  std::unique_ptr<PatchResolver> resolver_;
  std::unique_ptr<PatchDownloader::Downloader> downloader_;
};

// The bytes an install of `manifest` (all its tags) writes into an empty folder: the sum
// of its plan's slices. Fails with the planner's failure.
MaybeType<Failure, uint64_t> InstallSize(const ReleaseManifest& manifest, const PatchLogger& logger);

}  // namespace Vell::PatchEngine
