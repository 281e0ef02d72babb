/*
 * Chunks are hashed again on worker threads and compared with their expected IDs. AddWork queues
 * jobs and raises one running total; ThreadMain takes batches, hashes them and raises a second,
 * and WaitForIdle sleeps until the two are equal or Shutdown sets the stop flag. One mutex guards
 * the queue, the totals, the flag and the first failure.
 */
#include "patching/Download/ChunkHasherPool.h"

#include <utility>

#include "patching/formats/ChunkId.h"
#include "patching/progress/PatchErrors.h"

namespace Vell {

MaybeType<Failure, std::unique_ptr<ChunkHasherPool>> ChunkHasherPool::Create(
    const PoolSize& size, const ReleaseManifest* manifest) {
  if (manifest == nullptr) return Failure(PatchErrors::InvalidArgument, "Argument manifest can't be null");
  MaybeType<Failure, uint32_t> workers = CountWorkers(size);
  if (workers.Failed()) return workers.TakeFailure();
  // A manifest without parameter set 0 hashes with version 0, which matches no chunk:
  // every job then reports its mismatch.
  const ManifestChunkingParameterSet* set = manifest->FindChunkingParameterSet(0);
  // The workers hold a raw pointer to the pool, so if starting fails, destroying it here runs
  // Shutdown, which joins those already in threads_.
  std::unique_ptr<ChunkHasherPool> pool(
      new ChunkHasherPool(size, manifest, set == nullptr ? 0 : set->chunking_version()));
  MaybeType<Failure, void> started =
      StartWorkers(workers.GetValue(), "ChunkHasher", [raw = pool.get()] { raw->ThreadMain(); }, pool->threads_);
  if (started.Failed()) return started.TakeFailure();
  return pool;
}

void ChunkHasherPool::AddWork(const std::vector<ChunkHashJob>& jobs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.insert(queue_.end(), jobs.begin(), jobs.end());
    queuedTotal_ += static_cast<uint32_t>(jobs.size());
  }
  workAvailable_.notify_all();
}

MaybeType<Failure, void> ChunkHasherPool::WaitForIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  // An empty queue would not prove idleness, since a worker may still be hashing a batch it took
  // out.
  idle_.wait(lock, [this] { return doneTotal_ == queuedTotal_ || stopRequested_; });
  if (firstFailure_.HasMessage()) return firstFailure_;
  // With 10 jobs queued and 4 done at the stop, the totals differ and the wait ends as cancelled;
  // a recorded mismatch takes precedence.
  if (doneTotal_ != queuedTotal_) return MakeCancelledFailure();
  return Ok();
}

void ChunkHasherPool::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
  }
  workAvailable_.notify_all();
  idle_.notify_all();
  // Joined without the mutex, which a worker needs to finish its batch and see the stop flag.
  for (std::unique_ptr<Thread>& thread : threads_) thread->Join();
  threads_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
}

void ChunkHasherPool::ThreadMain() {
  std::vector<ChunkHashJob> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      workAvailable_.wait(lock, [this] { return stopRequested_ || !queue_.empty(); });
      if (stopRequested_) return;
      TakeBatch(queue_, batch, [](const ChunkHashJob& job) { return job.size; });
    }
    for (const ChunkHashJob& job : batch) {
      const uint64_t id = ComputeChunkId(job.data, job.size, chunkingVersion_);
      if (id == job.expectedChunkId) continue;
      Failure failure(PatchErrors::CorruptData, "Invalid chunk ID {id@hex} for chunk {chunkId@hex}", id,
                      job.expectedChunkId);
      std::lock_guard<std::mutex> lock(mutex_);
      if (!firstFailure_.HasMessage()) firstFailure_ = std::move(failure);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted after hashing, mismatches included, so a waiter that sees equal totals also sees any
    // failure from this batch.
    doneTotal_ += static_cast<uint32_t>(batch.size());
    if (doneTotal_ == queuedTotal_) idle_.notify_all();
  }
}

}  // namespace Vell
