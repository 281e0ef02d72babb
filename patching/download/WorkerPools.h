// What the patcher's worker pools share: how many threads a pool starts, how its workers
// take work, and how they are started.
//
// A pool is sized by a PoolSize pair {count, maximum}: a count above 0 starts exactly
// that many workers; count 0 starts min(maximum, hardware threads), or 1 when the
// hardware thread count is unknown (base/platform/HardwareThreads.h). {0, 0} would start
// no worker on most machines and leave every job waiting for ever, so it is refused.
//
// Workers take jobs from the front of their pool's queue in batches of about
// kBatchBytes under the pool's lock and process them without it, so the lock is taken
// twice per batch instead of per job.
//
// The pools: ChunkDecompressPool (ChunkDecompressPool.h, one per seed downloader) and
// ChunkHasherPool (ChunkHasherPool.h, one per plan execution); the rechunker's workers
// use the same sizing and start-up. Pure functions and templates; safe on any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "base/MaybeType.h"
#include "base/ServiceThread.h"
#include "base/Thread.h"

namespace Vell {

struct PoolSize {
  uint8_t count = 0;    // workers; 0: automatic
  uint8_t maximum = 8;  // the most an automatic count starts
};

// A batch stops taking jobs once its sizes reach this total; its first job is always
// taken, and its last may carry it past.
inline constexpr uint64_t kBatchBytes = 1048576;

// The number of workers for `size` (see above); {0, 0} fails with InvalidArgument.
MaybeType<Failure, uint32_t> CountWorkers(const PoolSize& size);

// Moves a batch of jobs from the front of `queue` into `batch` (emptied first): while the
// queue has jobs and the sizes taken so far (sizeOf of each job) add up to less than
// kBatchBytes. The caller holds the pool's lock.
template <typename Job, typename SizeOf>
void TakeBatch(std::deque<Job>& queue, std::vector<Job>& batch, SizeOf sizeOf) {
  batch.clear();
  uint64_t taken = 0;
  while (!queue.empty() && taken < kBatchBytes) {
    taken += sizeOf(queue.front());
    batch.push_back(std::move(queue.front()));
    queue.pop_front();
  }
}

// Starts `count` threads named `name`, one after another, each running `body`, and
// appends each to `threads` once it runs. Stops at the first thread that cannot start
// and returns its failure; the threads started before it stay in `threads`, for the
// caller's shutdown to stop and join.
MaybeType<Failure, void> StartWorkers(uint32_t count, const char* name,
                                      const std::function<void()>& body,
                                      std::vector<std::unique_ptr<Thread>>& threads);

}  // namespace Vell
