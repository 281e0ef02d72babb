// Seeder: fills a seed folder with bundle files holding every chunk a release needs for
// some tags, so that later installs and updates read chunks from that folder (a
// SeedDownloader) instead of downloading them.
//
// Seed plans against the context's database as an update would, takes the plan's
// download list, drops the chunks the folder's bundles already hold, groups the rest into
// bundles of about Options::bundleSize bytes (LayoutBundles, MakeBundleLayout) and writes
// them one after another (WriteSeedBundle). A bundle's ID, and so its file name
// "%016llX.bundle" in the seed folder, depends only on its chunk list, so running again
// over the same missing chunks writes the same files; old bundles are kept, and a run
// that fails part way leaves the bundles written before the failure for the next run.
//
// Chunk bytes come from the chunk source given (the chunk downloader's compressed
// chunks), always at priority 0. The chunks of a bundle are requested only when the
// bundle enters the window of bundles in flight (at most maxInFlightBundles bundles and
// maxInFlightBytes bytes, though always the bundle being written), so the network stays
// busy while earlier bundles are stored, and the chunk bytes held stay within that window
// whatever the release's size; the plan and the bundles' layout, which list every chunk
// to store, grow with the release.
//
// Ownership: the seeder copies its settings, logger and chunk source; the file system and
// whatever the chunk source calls must outlive it. Thread-safety: one Seed at a time, on
// the caller's thread; the chunk futures complete on the source's threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/CancellationToken.h"
#include "base/MaybeType.h"
#include "patching/download/ChunkSource.h"
#include "patching/formats/Bundle.h"
#include "patching/formats/PatchDatabase.h"
#include "base/PatchFileSystem.h"
#include "patching/formats/ReleaseManifest.h"
#include "patching/formats/RetryWithBackoff.h"
#include "patching/progress/PatchLogger.h"

namespace Vell::PatchEngine {

// One seeding run, filled by the run driver. The pointers are not owned and must outlive
// the call.
struct SeedContext {
  PatchDatabase* database = nullptr;
  const ReleaseManifest* manifest = nullptr;
  std::set<std::string> installTags, updateTags;
  std::string seedPath;
  // Called once with the bytes about to be seeded: (0, bytes, bytes). May be empty.
  std::function<void(uint64_t& existing, uint64_t& written, uint64_t& downloaded)> onBeginUpdate;
};

class Seeder {
 public:
  struct Options {
    // A bundle is closed once its size reaches this; at most 4 GiB - 1 (one bundle file).
    uint64_t bundleSize = 16777216;
    // Local bundle files larger than this are not indexed.
    uint64_t maxLocalBundleSize = 67108864;
    // Creating the seed folder, deleting and creating bundle files.
    RetryOptions retry;
    // Not read: the seeding plan always uses 64 MiB slices and stage 255.
    uint64_t sliceSize = 67108864;
    uint8_t maxStage = 255;
    // The window of bundles whose chunks are requested and not yet written: at most this
    // many bundles and bytes (bundle sizes), though the bundle being written always is.
    uint64_t maxInFlightBytes = 100663296;
    uint32_t maxInFlightBundles = 4;
  };

  // Refuses, with code 13, settings under which seeding can make no progress: a bundle
  // size of 0 or above 4 GiB - 1, a zero window bound. The run checks before it starts
  // any thread.
  static MaybeType<Failure, void> CheckOptions(const Options& settings);

  Seeder(const Options& settings, PatchLogger logger, PatchFileSystem* fileSystem, ChunkSource chunkSource);
  ~Seeder();
  Seeder(const Seeder&) = delete;
  Seeder& operator=(const Seeder&) = delete;

  // Seeds `context.seedPath` for the context's release and tags. Failures: code 13 for a
  // null database, manifest or file system, for settings CheckOptions refuses and
  // "Bundle size too large"; planning under "Error creating update plan"; the writing's
  // failures (WriteSeedBundle); Cancelled. A seed folder that cannot be listed is only
  // logged (WARN) and counts as empty.
  MaybeType<Failure, void> Seed(const SeedContext& context, const CancellationToken* token);

  // Groups `chunkIds` in order into bundles: a bundle is closed once its size (compressed
  // sizes, 16 bytes of table per chunk and the 20-byte footer) reaches bundleSize. Fails
  // with code 13 "Bundle size too large" when a bundle's size with a chunk's uncompressed
  // size would exceed 4 GiB - 1, and for an ID the manifest does not list (its sizes are
  // unknown). Starts no download: the layouts' chunk futures stay empty until
  // WriteSeedBundle requests them.
  MaybeType<Failure, std::vector<Bundle::Layout>> LayoutBundles(const ReleaseManifest* manifest,
                                                                const std::vector<uint64_t>& chunkIds) const;

  // The layout of one bundle of `entries`: its size and ID (XXH64 of the chunk IDs as
  // little-endian u64s, chained with the zstd library's run-time version number as a
  // little-endian u32 and with the priority byte 0). No chunk futures.
  static Bundle::Layout MakeBundleLayout(std::vector<Bundle::ChunkEntry> entries);

  // Creates `folder` (retried) and writes every layout in order as
  // folder/"%016llX.bundle". A layout without chunk futures gets them from the chunk
  // source (for `manifest`, priority 0) when it enters the window; a written layout's
  // chunks are released. Failures: "Error creating seed directory", "Error writing
  // bundle {filename}"; the bundles written before a failure stay.
  MaybeType<Failure, void> WriteSeedBundle(const std::string& folder, std::vector<Bundle::Layout>& layouts,
                                           const ReleaseManifest* manifest, const CancellationToken* token);

 private:
  const Options settings_;
  const PatchLogger logger_;
  PatchFileSystem* const fileSystem_;
  const RetryOptions retry_;
  const std::unique_ptr<const PatchLogger> eventLogger_;
  const ChunkSource chunkSource_;
};

}  // namespace Vell::PatchEngine
