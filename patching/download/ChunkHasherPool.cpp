/*
 * Recomputes the IDs of chunks handed in by address on pooled workers and compares them with the
 * expected ones. AddWork raises queuedTotal_, Process raises doneTotal_ batch by batch, and
 * WaitForIdle blocks until the two agree or a shutdown begins. One mutex guards both totals, the
 * stop flag and the first failure.
 */
#include "patching/download/ChunkHasherPool.h"

#include <utility>

#include "patching/formats/ChunkId.h"
#include "patching/progress/PatchErrors.h"

namespace Vell {

MaybeType<Failure, std::unique_ptr<ChunkHasherPool>> ChunkHasherPool::Create(
    const PoolSize& size, const ReleaseManifest* manifest, TaskPool* shared) {
  if (manifest == nullptr) return Failure(PatchErrors::InvalidArgument, "Argument manifest can't be null");
  MaybeType<Failure, uint32_t> workers = CountWorkers(size);
  if (workers.Failed()) return workers.TakeFailure();
  // A manifest without parameter set 0 hashes with version 0, which matches no chunk:
  // every job then reports its mismatch.
  const ManifestChunkingParameterSet* set = manifest->FindChunkingParameterSet(0);
  std::unique_ptr<ChunkHasherPool> pool(
      new ChunkHasherPool(size, manifest, set == nullptr ? 0 : set->chunking_version()));
  auto work = PooledWork<ChunkHashJob>::Create(
      shared, workers.GetValue(), "ChunkHasher", [](const ChunkHashJob& job) { return uint64_t{job.size}; },
      [raw = pool.get()](std::vector<ChunkHashJob>& batch) { raw->Process(batch); });
  if (work.Failed()) return work.TakeFailure();
  pool->work_ = work.TakeValue();
  return pool;
}

void ChunkHasherPool::AddWork(const std::vector<ChunkHashJob>& jobs) {
  {
    MutexLock lock(mutex_);
    if (stopRequested_) return;
    // Counted before Add, since a batch that finished ahead of its count would leave doneTotal_
    // above queuedTotal_.
    queuedTotal_ += static_cast<uint32_t>(jobs.size());
  }
  (void)work_->Add(jobs);
}

MaybeType<Failure, void> ChunkHasherPool::WaitForIdle() {
  MutexLock lock(mutex_);
  idle_.Wait(mutex_, [this]() REQUIRES(mutex_) { return doneTotal_ == queuedTotal_ || stopRequested_; });
  if (firstFailure_.HasMessage()) return firstFailure_;
  // The totals differ here only when a stop ended the wait, as dropped jobs never reach
  // doneTotal_.
  if (doneTotal_ != queuedTotal_) return MakeCancelledFailure();
  return Ok();
}

void ChunkHasherPool::Shutdown() {
  {
    MutexLock lock(mutex_);
    stopRequested_ = true;
  }
  idle_.NotifyAll();
  // work_ is still null when Create fails before assigning it and the destructor runs this.
  if (work_ != nullptr) (void)work_->Stop();
}

void ChunkHasherPool::Process(std::vector<ChunkHashJob>& batch) {
  for (const ChunkHashJob& job : batch) {
    const uint64_t id = ComputeChunkId(job.data, job.size, chunkingVersion_);
    if (id == job.expectedChunkId) continue;
    Failure failure(PatchErrors::CorruptData, "Invalid chunk ID {id@hex} for chunk {chunkId@hex}", id,
                    job.expectedChunkId);
    MutexLock lock(mutex_);
    if (!firstFailure_.HasMessage()) firstFailure_ = std::move(failure);
  }
  MutexLock lock(mutex_);
  // Added after the batch's mismatches are recorded, so a waiter that sees equal totals sees them
  // too. With 5 jobs in batches of 3 and 2, the total goes to 3, then 5, and only 5 wakes the
  // waiters.
  doneTotal_ += static_cast<uint32_t>(batch.size());
  if (doneTotal_ == queuedTotal_) idle_.NotifyAll();
}

}  // namespace Vell
