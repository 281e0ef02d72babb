#include "patching/engine/Rechunker.h"

#include "patching/progress/PatchErrors.h"

namespace Vell {

MaybeType<Failure, void> Rechunker::CheckOptions(const Options&) { return Ok(); }

Rechunker::Rechunker(const Options& options, PatchLogger logger, std::string installPath,
                     PatchFileSystem* fileSystem)
    : options_(options), logger_(std::move(logger)), installPath_(std::move(installPath)),
      fileSystem_(fileSystem) {}

Rechunker::~Rechunker() { StopWorkers(); }

size_t Rechunker::WorkerCount() const { return threads_.size(); }

ResultFuture<std::vector<PatchDatabase::ChunkRecord>> Rechunker::Submit(Job job) {
  ResultFuture<std::vector<PatchDatabase::ChunkRecord>> future = job.promise.GetFuture();
  job.promise.SetFailure(MakeCancelledFailure());
  return future;
}

void Rechunker::StopWorkers() {}

Rechunker::Result Rechunker::RechunkFile(const Job&) { return MakeCancelledFailure(); }

void Rechunker::WorkerMain() {}

namespace PatchEngine {

ResultFuture<std::vector<PatchDatabase::ChunkRecord>> CheckChunkingParameters(
    Rechunker& rechunker, const std::string& path,
    const PatchChunker::ChunkingParameters& parameters, uint8_t formatId,
    const std::vector<uint8_t>& key) {
  Rechunker::Job job{path, parameters, formatId, key,
                     Promise<std::vector<PatchDatabase::ChunkRecord>>::MakeState()};
  return rechunker.Submit(std::move(job));
}

}  // namespace PatchEngine
}  // namespace Vell
