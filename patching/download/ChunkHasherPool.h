// ChunkHasherPool: the "ChunkHasher" workers, which prove chunks that the plan executor
// reuses from files already on disk by computing their chunk IDs again.
//
// The executor hands in jobs (an expected ID and the chunk's bytes, which it keeps alive
// in its slice buffer), goes on writing, and calls WaitForIdle before it relies on the
// results. The workers take batches of about 1 MiB of jobs (WorkerPools.h) and record
// only the first mismatch ("Invalid chunk ID {id@hex} for chunk {chunkId@hex}",
// CorruptData); once one is recorded, every later WaitForIdle reports it.
//
// The jobs run on the run's shared TaskPool (TaskPool.h), at most as many batches at once
// as the pool size asks for; a pool made without one starts "ChunkHasher" threads of its
// own.
//
// Ownership: the executor owns the pool for one plan execution; Shutdown (also run by
// the destructor) waits for the batches running. Jobs still queued then are dropped
// without running: they own nothing. The manifest, and a shared TaskPool, must outlive
// the pool.
//
// Thread-safety: AddWork and WaitForIdle may be called from any thread; Shutdown from
// any thread but a worker.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "base/Mutex.h"
#include "base/Thread.h"
#include "patching/download/TaskPool.h"
#include "patching/download/WorkerPools.h"
#include "patching/formats/ReleaseManifest.h"

namespace Vell {

// One hash check; the bytes are not owned.
struct ChunkHashJob {
  uint64_t expectedChunkId = 0;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

class ChunkHasherPool {
 public:
  // Runs on `shared` when given, else starts workers of its own and returns when each
  // of them runs. Fails with InvalidArgument for a null manifest or a size of {0, 0}, or
  // when a thread cannot start.
  static MaybeType<Failure, std::unique_ptr<ChunkHasherPool>> Create(const PoolSize& size,
                                                                      const ReleaseManifest* manifest,
                                                                      TaskPool* shared = nullptr);

  ~ChunkHasherPool() { Shutdown(); }
  ChunkHasherPool(const ChunkHasherPool&) = delete;
  ChunkHasherPool& operator=(const ChunkHasherPool&) = delete;

  // Queues the jobs in order.
  void AddWork(const std::vector<ChunkHashJob>& jobs);

  // Waits until every job queued so far is done; then the first recorded failure, or
  // success. After a shutdown that dropped jobs it fails with Cancelled instead of
  // waiting for them.
  MaybeType<Failure, void> WaitForIdle();

  // Stops the work; queued jobs are dropped. Harmless when repeated.
  void Shutdown();

  // The most batches that run at once.
  uint32_t WorkerCount() const { return work_ == nullptr ? 0 : work_->Limit(); }
  const PoolSize& GetSize() const { return size_; }
  const ReleaseManifest* GetManifest() const { return manifest_; }

 private:
  ChunkHasherPool(const PoolSize& size, const ReleaseManifest* manifest, uint8_t chunkingVersion)
      : size_(size), manifest_(manifest), chunkingVersion_(chunkingVersion) {}

  void Process(std::vector<ChunkHashJob>& batch);

  const PoolSize size_;
  const ReleaseManifest* const manifest_;
  const uint8_t chunkingVersion_;  // of the manifest's parameter set 0
  std::unique_ptr<PooledWork<ChunkHashJob>> work_;

  Mutex mutex_;
  ConditionVariable idle_;
  uint32_t queuedTotal_ GUARDED_BY(mutex_) = 0;
  uint32_t doneTotal_ GUARDED_BY(mutex_) = 0;
  Failure firstFailure_ GUARDED_BY(mutex_);  // empty until a job fails
  bool stopRequested_ GUARDED_BY(mutex_) = false;
};

}  // namespace Vell
