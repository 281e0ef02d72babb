/*
 * Works out which chunks of a release a seed folder still lacks and stores them there as bundle
 * files. Seed runs the stages in order: plan, subtract the chunks found in local bundles, lay out
 * the remainder, then request and write. LayoutBundles decides sizes and IDs without starting a
 * download, and WriteSeedBundle fills each layout with chunk futures shortly before it is written.
 * The order of the chunk list is kept throughout, because it decides both the grouping and the
 * bundle IDs.
 */
#include "patching/engine/Seeder.h"

#include <xxhash.h>
#include <zstd.h>

#include <bit>
#include <memory>
#include <unordered_map>
#include <utility>

#include "base/Paths.h"
#include "patching/engine/PatchPlanner.h"
#include "patching/progress/PatchErrors.h"

namespace Vell::PatchEngine {

namespace {

// The largest bundle file: its size is a 32-bit field of the layout.
constexpr uint64_t kMaxBundleSize = 0xFFFFFFFFull;

// The seeding plan does not depend on the update settings.
constexpr PatchPlanner::Options kSeedPlanOptions{67108864, 255};

// The priority of every seeding request; it is also hashed into the bundle IDs.
constexpr uint8_t kSeedPriority = 0;

}  // namespace

// Both window bounds must be nonzero, and a bundle size of exactly 4294967295 bytes is still
// accepted, since that is the largest value a 32-bit size can hold.
MaybeType<Failure, void> Seeder::CheckOptions(const Options& settings) {
  if (settings.bundleSize == 0 || settings.bundleSize > kMaxBundleSize) {
    return Failure(PatchErrors::InvalidArgument, "Invalid seeder bundle size of {size} bytes", settings.bundleSize);
  }
  if (settings.maxInFlightBytes == 0 || settings.maxInFlightBundles == 0) {
    return Failure(PatchErrors::InvalidArgument, "Invalid seeder window of {bundles} bundles and {size} bytes",
                   settings.maxInFlightBundles, settings.maxInFlightBytes);
  }
  return Ok();
}

// The logger parameter is moved from, so eventLogger_ copies the member instead. Members are
// initialised in declaration order, so logger_ must stay declared before eventLogger_.
Seeder::Seeder(const Options& settings, PatchLogger logger, PatchFileSystem* fileSystem, ChunkSource chunkSource)
    : settings_(settings),
      logger_(std::move(logger)),
      fileSystem_(fileSystem),
      retry_(settings.retry),
      eventLogger_(std::make_unique<const PatchLogger>(logger_)),
      chunkSource_(std::move(chunkSource)) {}

Seeder::~Seeder() = default;

MaybeType<Failure, void> Seeder::Seed(const SeedContext& context, const CancellationToken* token) {
  if (context.database == nullptr) {
    return Failure(PatchErrors::InvalidArgument, "Argument database can't be null");
  }
  if (context.manifest == nullptr) {
    return Failure(PatchErrors::InvalidArgument, "Argument manifest can't be null");
  }
  if (fileSystem_ == nullptr) return Failure(PatchErrors::InvalidArgument, "Argument fileSystem can't be null");
  MaybeType<Failure, void> checked = CheckOptions(settings_);
  if (checked.Failed()) return checked;

  logger_.Info("Creating seeding plan");
  MaybeType<Failure, std::unique_ptr<PatchPlan>> plan =
      PatchPlanner::CreatePlan(kSeedPlanOptions, logger_, context.database, context.manifest,
                               context.installTags, context.updateTags);
  if (plan.Failed()) return plan.TakeFailure().AddContext("Error creating update plan");
  // A null plan and a plan with nothing to download both end the run here, before the seed folder
  // is searched or created.
  if (plan.GetValue() == nullptr || plan.GetValue()->downloadChunks.empty()) {
    logger_.Info("Product seed at {path} is up-to-date", context.seedPath);
    return Ok();
  }

  logger_.Info("Finding seeded chunks in {path}", context.seedPath);
  Bundle::LocalBundles seeded;
  MaybeType<Failure, Bundle::LocalBundles> found =
      Bundle::FindLocalBundles(logger_, *fileSystem_, context.seedPath, settings_.maxLocalBundleSize, token);
  if (found.Succeeded()) {
    // Cancellation must end the run, but another search failure only costs work: seeded stays
    // empty, so chunks that the folder may already hold are fetched and stored again.
    seeded = found.TakeValue();
  } else if (found.GetFailure().GetCode() == PatchErrors::Cancelled) {
    return found.TakeFailure();
  } else {
    logger_.Warn(found.TakeFailure().AddContext("Couldn't find seeded chunks in path {path}", context.seedPath));
  }

  // The plan's order is kept, since MakeBundleLayout hashes the chunk IDs in sequence and another
  // order would give other file names.
  std::vector<uint64_t> missing;
  for (uint64_t chunkId : plan.GetValue()->downloadChunks) {
    if (!seeded.chunks.contains(chunkId)) missing.push_back(chunkId);
  }
  if (missing.empty()) {
    logger_.Info("Product seed at {path} is up-to-date", context.seedPath);
    return Ok();
  }
  plan.GetValue()->downloadChunks = missing;
  logger_.Info("Starting seeding to {path}", context.seedPath);

  if (context.onBeginUpdate) {
    // The total adds up compressed chunk sizes and leaves out the bundles' tables and footers. A
    // chunk absent from the manifest is skipped here, but LayoutBundles then fails the run for it.
    uint64_t bytes = 0;
    for (uint64_t chunkId : missing) {
      const ReleaseManifest::ChunkIndexEntry* chunk = context.manifest->FindChunk(chunkId);
      if (chunk != nullptr) bytes += chunk->chunk->compressed_size();
    }
    // The callback takes non-const references, so each value needs a variable of its own; what it
    // writes to them is not read back.
    uint64_t existing = 0;
    uint64_t written = bytes;
    uint64_t downloaded = bytes;
    context.onBeginUpdate(existing, written, downloaded);
  }

  // The whole layout is made before the first write, so an unlisted chunk or an oversized bundle
  // fails the run while the folder is still untouched.
  MaybeType<Failure, std::vector<Bundle::Layout>> layouts = LayoutBundles(context.manifest, missing);
  if (layouts.Failed()) return layouts.TakeFailure();
  MaybeType<Failure, void> written = WriteSeedBundle(context.seedPath, layouts.GetValue(), context.manifest, token);
  if (written.Failed()) return written;

  logger_.Info("Seeding to release {releaseId@hex} completed successfully", context.manifest->GetManifestId());
  return Ok();
}

// Fills one bundle at a time and closes it after the chunk that reaches bundleSize, so a bundle
// may exceed that size by part of a chunk. With the default 16777216 and chunks of 6000000
// compressed bytes, the total goes from 20 to 6000036, 12000052 and 18000068, and the third chunk
// closes the bundle.
MaybeType<Failure, std::vector<Bundle::Layout>> Seeder::LayoutBundles(const ReleaseManifest* manifest,
                                                                      const std::vector<uint64_t>& chunkIds) const {
  if (manifest == nullptr) return Failure(PatchErrors::InvalidArgument, "Argument manifest can't be null");
  std::vector<Bundle::Layout> layouts;
  std::vector<Bundle::ChunkEntry> entries;
  uint64_t size = Bundle::kFooterSize;
  for (uint64_t chunkId : chunkIds) {
    const ReleaseManifest::ChunkIndexEntry* found = manifest->FindChunk(chunkId);
    // Without its sizes a chunk would make an entry that readers reject, and with it the
    // whole bundle.
    if (found == nullptr) {
      return Failure(PatchErrors::InvalidArgument, "Chunk {chunkId@hex} is not in the release manifest", chunkId);
    }
    const Bundle::ChunkEntry entry{chunkId, found->chunk->uncompressed_size(), found->chunk->compressed_size()};
    // The chunk is tested at its uncompressed size, although the total below grows by its
    // compressed size. Exceeding the limit fails the whole call; it does not close the current
    // bundle and start another.
    if (size + entry.uncompressedSize > kMaxBundleSize) {
      return Failure(PatchErrors::InvalidArgument, "Bundle size too large");
    }
    entries.push_back(entry);
    size += uint64_t{entry.compressedSize} + Bundle::kEntrySize;
    if (size >= settings_.bundleSize) {
      layouts.push_back(MakeBundleLayout(std::move(entries)));
      // The vector was moved from, so it is cleared to a known empty state before the next bundle
      // fills it.
      entries.clear();
      size = Bundle::kFooterSize;
    }
  }
  if (!entries.empty()) layouts.push_back(MakeBundleLayout(std::move(entries)));
  return layouts;
}

Bundle::Layout Seeder::MakeBundleLayout(std::vector<Bundle::ChunkEntry> entries) {
  // The IDs are hashed as little-endian 64-bit values, this machine's own order.
  static_assert(std::endian::native == std::endian::little);
  Bundle::Layout layout;
  uint64_t size = Bundle::kFooterSize;
  std::vector<uint64_t> chunkIds;
  chunkIds.reserve(entries.size());
  for (const Bundle::ChunkEntry& entry : entries) {
    size += uint64_t{entry.compressedSize} + Bundle::kEntrySize;
    chunkIds.push_back(entry.chunkId);
  }
  // LayoutBundles keeps every bundle within 32 bits.
  layout.size = static_cast<uint32_t>(size);
  // The zstd version is read from the library that runs, as the bundles' readers do.
  const uint32_t zstdVersion = ZSTD_versionNumber();
  // Each hash seeds the next, so the order of these three steps is part of the ID. Changing it, or
  // running with another zstd version, gives the same chunks a different file name, and existing
  // bundles would not be overwritten.
  uint64_t hash = XXH64(chunkIds.data(), chunkIds.size() * sizeof(uint64_t), 0);
  hash = XXH64(&zstdVersion, sizeof zstdVersion, hash);
  hash = XXH64(&kSeedPriority, sizeof kSeedPriority, hash);
  layout.bundleId = hash;
  layout.entries = std::move(entries);
  return layout;
}

// Moves two positions through the layouts: requested runs ahead to start downloads, and written
// follows, storing one bundle per pass. With the default bounds and layouts of 40000000 bytes, the
// second fits at 80000000, but a third would make 120000000, above 100663296, so two are in flight
// at a time.
MaybeType<Failure, void> Seeder::WriteSeedBundle(const std::string& folder, std::vector<Bundle::Layout>& layouts,
                                                 const ReleaseManifest* manifest, const CancellationToken* token) {
  if (fileSystem_ == nullptr) return Failure(PatchErrors::InvalidArgument, "Argument fileSystem can't be null");
  MaybeType<Failure, void> created =
      RetryWithBackoff<void>(retry_, token, [&] { return fileSystem_->CreateDirectories(folder); });
  if (created.Failed()) return created.TakeFailure().AddContext("Error creating seed directory");

  // Layouts [written, requested) have their chunks requested and not yet stored; their
  // sizes add up to inFlightBytes. The layout to be written next is always requested,
  // whatever its size, so that every window lets seeding go on.
  size_t requested = 0;
  uint64_t inFlightBytes = 0;
  for (size_t written = 0; written < layouts.size(); ++written) {
    while (requested < layouts.size() &&
           (requested == written ||
            (requested - written < settings_.maxInFlightBundles &&
             inFlightBytes + layouts[requested].size <= settings_.maxInFlightBytes))) {
      Bundle::Layout& layout = layouts[requested];
      // Layouts that already carry futures are not requested again, and the chunk source may be
      // empty as long as no layout needs it.
      if (layout.chunks.empty() && !layout.entries.empty()) {
        if (!chunkSource_) return Failure(PatchErrors::InvalidArgument, "Argument chunkSource can't be null");
        std::vector<uint64_t> chunkIds;
        chunkIds.reserve(layout.entries.size());
        for (const Bundle::ChunkEntry& entry : layout.entries) chunkIds.push_back(entry.chunkId);
        layout.chunks = chunkSource_(manifest, chunkIds, kSeedPriority);
      }
      inFlightBytes += layout.size;
      ++requested;
    }

    Bundle::Layout& layout = layouts[written];
    const std::string path = Paths::Join(folder, Bundle::FileName(layout.bundleId));
    MaybeType<Failure, void> stored = Bundle::Write(*fileSystem_, retry_, *eventLogger_, path, layout, token);
    if (stored.Failed()) return stored.TakeFailure().AddContext("Error writing bundle {filename}", path);
    // This takes back exactly what was added when the layout was requested, so layout.size must
    // not change in between, or the window's total would drift.
    inFlightBytes -= layout.size;
    // The chunks' buffers were moved into the file; drop the spent futures with them.
    std::vector<ResultFuture<std::string>>().swap(layout.chunks);
  }
  return Ok();
}

}  // namespace Vell::PatchEngine
