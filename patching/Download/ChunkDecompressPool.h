// ChunkDecompressPool: the "ChunkDecompress" workers of a seed downloader, which
// decompress chunks read from local bundle files, prove them by their chunk IDs and
// complete the requesters' futures.
//
// A chunk whose local copy fails (no manifest, an unknown chunking version, a damaged
// frame, content of another ID) is asked for again from the pool's fallback source,
// and the requester receives whatever that delivers: the requester never sees the local
// failure. A worker never waits for a fallback: it keeps such jobs on a private list and
// looks at their futures on every pass of its loop, which comes at least every 100 ms.
//
// Ownership: the seed downloader owns its pool. Shutdown (also run by the destructor)
// stops and joins the workers; jobs still queued, and jobs still waiting for their
// fallback, end with Cancelled, so nobody waits for ever. The fallback source is
// called on the worker threads and must not wait for this pool; it must stay callable
// until the pool is shut down, and the manifests of queued jobs must outlive it.
//
// Thread-safety: AddWork may be called from any thread; Shutdown from any thread but a
// worker. Futures complete on the worker threads (continuations run there).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/MaybeType.h"
#include "base/Promise.h"
#include "base/Thread.h"
#include "patching/Download/ChunkSource.h"
#include "patching/Download/WorkerPools.h"
#include "patching/formats/Bundle.h"
#include "patching/formats/ReleaseManifest.h"

namespace Vell {

// One decompression as queued.
struct ChunkDecompressJob {
  const ReleaseManifest* manifest = nullptr;
  uint64_t chunkId = 0;
  uint32_t uncompressedSize = 0;
  uint32_t compressedSize = 0;
  std::string compressed;              // freed once the job goes to its fallback
  Promise<std::string> result;         // what the requester waits on
  ResultFuture<std::string> fallback;  // the second request, once the local copy failed
};

class ChunkDecompressPool {
 public:
  // What a requester hands in: the chunk's table entry and its compressed bytes.
  struct Work {
    const ReleaseManifest* manifest = nullptr;
    Bundle::ChunkEntry entry;
    std::string compressed;
  };

  // Starts the workers; returns when each of them runs. Fails with InvalidArgument for a
  // size of {0, 0}, or when a thread cannot start.
  static MaybeType<Failure, std::unique_ptr<ChunkDecompressPool>> Create(const PoolSize& size,
                                                                          ChunkSource fallback);

  ~ChunkDecompressPool() { Shutdown(); }
  ChunkDecompressPool(const ChunkDecompressPool&) = delete;
  ChunkDecompressPool& operator=(const ChunkDecompressPool&) = delete;

  // Queues one job per work item and returns their futures in order. After Shutdown the
  // futures end with Cancelled at once.
  std::vector<ResultFuture<std::string>> AddWork(std::vector<Work> work);

  // Stops and joins the workers, then fails what is still queued with Cancelled.
  // Harmless when repeated.
  void Shutdown();

  uint32_t WorkerCount() const { return workerCount_; }
  const PoolSize& GetSize() const { return size_; }

 private:
  ChunkDecompressPool(const PoolSize& size, ChunkSource fallback)
      : size_(size), fallback_(std::move(fallback)) {}

  void ThreadMain();

  const PoolSize size_;
  const ChunkSource fallback_;
  std::vector<std::unique_ptr<Thread>> threads_;
  uint32_t workerCount_ = 0;  // set before any work arrives

  std::mutex mutex_;
  std::condition_variable workAvailable_;
  std::deque<ChunkDecompressJob> queue_;  // guarded by mutex_
  bool stopRequested_ = false;            // guarded by mutex_
};

}  // namespace Vell
