// ChunkHasherPool: the "ChunkHasher" workers, which prove chunks that the plan executor
// reuses from files already on disk by computing their chunk IDs again.
//
// The executor hands in jobs (an expected ID and the chunk's bytes, which it keeps alive
// in its slice buffer), goes on writing, and calls WaitForIdle before it relies on the
// results. The workers take batches of about 1 MiB of jobs (WorkerPools.h) and record
// only the first mismatch ("Invalid chunk ID {id@hex} for chunk {chunkId@hex}",
// CorruptData); once one is recorded, every later WaitForIdle reports it.
//
// Ownership: the executor owns the pool for one plan execution; Shutdown (also run by
// the destructor) stops and joins the workers. Jobs still queued then are dropped
// without running: they own nothing. The manifest must outlive the pool.
//
// Thread-safety: AddWork and WaitForIdle may be called from any thread; Shutdown from
// any thread but a worker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "base/Thread.h"
#include "patching/Download/WorkerPools.h"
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
  // Starts the workers; returns when each of them runs. Fails with InvalidArgument for a
  // null manifest or a size of {0, 0}, or when a thread cannot start.
  static MaybeType<Failure, std::unique_ptr<ChunkHasherPool>> Create(const PoolSize& size,
                                                                      const ReleaseManifest* manifest);

  ~ChunkHasherPool() { Shutdown(); }
  ChunkHasherPool(const ChunkHasherPool&) = delete;
  ChunkHasherPool& operator=(const ChunkHasherPool&) = delete;

  // Queues the jobs in order.
  void AddWork(const std::vector<ChunkHashJob>& jobs);

  // Waits until every job queued so far is done; then the first recorded failure, or
  // success. After a shutdown that dropped jobs it fails with Cancelled instead of
  // waiting for them.
  MaybeType<Failure, void> WaitForIdle();

  // Stops and joins the workers; queued jobs are dropped. Harmless when repeated.
  void Shutdown();

  uint32_t WorkerCount() const { return static_cast<uint32_t>(threads_.size()); }
  const PoolSize& GetSize() const { return size_; }
  const ReleaseManifest* GetManifest() const { return manifest_; }

 private:
  ChunkHasherPool(const PoolSize& size, const ReleaseManifest* manifest, uint8_t chunkingVersion)
      : size_(size), manifest_(manifest), chunkingVersion_(chunkingVersion) {}

  void ThreadMain();

  const PoolSize size_;
  const ReleaseManifest* const manifest_;
  const uint8_t chunkingVersion_;  // of the manifest's parameter set 0
  std::vector<std::unique_ptr<Thread>> threads_;

  std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::condition_variable idle_;
  std::deque<ChunkHashJob> queue_;  // guarded by mutex_
  uint32_t queuedTotal_ = 0;        // guarded by mutex_
  uint32_t doneTotal_ = 0;          // guarded by mutex_
  Failure firstFailure_;            // guarded by mutex_; empty until a job fails
  bool stopRequested_ = false;      // guarded by mutex_
};

}  // namespace Vell
