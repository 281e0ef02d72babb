#include "patching/engine/Seeder.h"

#include <utility>

namespace Vell::PatchEngine {

MaybeType<Failure, void> Seeder::CheckOptions(const Options&) { return {}; }

Seeder::Seeder(const Options& settings, PatchLogger logger, PatchFileSystem* fileSystem, ChunkSource chunkSource)
    : settings_(settings),
      logger_(std::move(logger)),
      fileSystem_(fileSystem),
      retry_(settings.retry),
      eventLogger_(std::make_unique<const PatchLogger>(logger_)),
      chunkSource_(std::move(chunkSource)) {}

Seeder::~Seeder() = default;

MaybeType<Failure, void> Seeder::Seed(const SeedContext&, const CancellationToken*) { return {}; }

MaybeType<Failure, std::vector<Bundle::Layout>> Seeder::LayoutBundles(const ReleaseManifest*,
                                                                      const std::vector<uint64_t>&) const {
  return std::vector<Bundle::Layout>();
}

Bundle::Layout Seeder::MakeBundleLayout(const ReleaseManifest*, std::vector<Bundle::ChunkEntry>) { return {}; }

MaybeType<Failure, void> Seeder::WriteSeedBundle(const std::string&, std::vector<Bundle::Layout>&,
                                                 const ReleaseManifest*, const CancellationToken*) {
  return {};
}

}  // namespace Vell::PatchEngine
