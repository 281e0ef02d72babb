#include "patching/engine/Rebuild.h"

namespace Vell::PatchEngine {

SubmitRechunkFunction BindRechunker(Rechunker& rechunker) {
  return [&rechunker](const std::string& path, const PatchChunker::ChunkingParameters& parameters,
                      uint8_t formatId, const std::vector<uint8_t>& key) {
    return CheckChunkingParameters(rechunker, path, parameters, formatId, key);
  };
}

RechunkPlan MarkUnsupportedFiles(const RepairContext&, const RebuildOptions&) { return {}; }

MaybeType<Failure, void> RebuildDatabase(const RepairContext&, RebuildOptions&,
                                         const CancellationToken*) {
  return Ok();
}

MaybeType<Failure, void> Rechunk(const RepairContext&, RebuildOptions&, const CancellationToken*) {
  return Ok();
}

MaybeType<Failure, void> DeleteFileWithRetry(PatchFileSystem*, const RetryOptions&,
                                             const std::string&, const CancellationToken*) {
  return Ok();
}

MaybeType<Failure, void> VerifyAndRebuild(const RetryOptions&, const RetryOptions&,
                                          const Rechunker::Options&, const PatchLogger&,
                                          PatchFileSystem*, const VerifyOptions&, PatchDatabase*,
                                          const ReleaseManifest*,
                                          std::function<void(uint64_t, uint64_t)>,
                                          const CancellationToken*) {
  return Ok();
}

}  // namespace Vell::PatchEngine
