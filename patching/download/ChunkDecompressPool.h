// ChunkDecompressPool: the "ChunkDecompress" work of a seed downloader, which
// decompresses chunks read from local bundle files, proves them by their chunk IDs and
// completes the requesters' futures, or writes them straight to the requester's
// destination (ChunkSource::Place).
//
// A chunk whose local copy fails (no manifest, an unknown chunking version, a damaged
// frame, content of another ID) is asked for again from the pool's fallback source (to
// the same destination), and the requester receives whatever that delivers: the
// requester never sees the local failure. Nothing waits for a fallback: its future's
// continuation completes the requester's.
//
// The jobs run on the run's shared TaskPool (TaskPool.h), at most as many batches at once
// as the pool size asks for; a pool made without one starts "ChunkDecompress" threads of
// its own.
//
// Ownership: the seed downloader owns its pool. Shutdown (also run by the destructor)
// waits for the batches running; jobs still queued, and jobs still waiting for their
// fallback, end with Cancelled, so nobody waits for ever. The fallback source is called
// on the pool's threads and must not wait for this pool; it must stay callable until
// the pool is shut down, and the manifests of queued jobs, and a shared TaskPool, must
// outlive it.
//
// Thread-safety: AddWork may be called from any thread; Shutdown from any thread but a
// worker. Futures complete on the pool's threads or the fallback's (continuations run
// there).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/MaybeType.h"
#include "base/Mutex.h"
#include "base/Promise.h"
#include "patching/download/ChunkSource.h"
#include "patching/download/TaskPool.h"
#include "patching/download/WorkerPools.h"
#include "patching/formats/Bundle.h"
#include "patching/formats/ReleaseManifest.h"

namespace Vell {

// One decompression as queued.
struct ChunkDecompressJob {
  const ReleaseManifest* manifest = nullptr;
  uint64_t chunkId = 0;
  uint32_t uncompressedSize = 0;
  uint32_t compressedSize = 0;
  std::shared_ptr<const void> keep;  // owns what `bytes` points into
  const uint8_t* bytes = nullptr;    // the compressed bytes
  uint8_t* destination = nullptr;    // null: the result carries the bytes
  Promise<std::string> result;       // what the requester waits on
};

class ChunkDecompressPool {
 public:
  // What a requester hands in: the chunk's table entry and its compressed bytes, either
  // in `compressed` or at `bytes` inside a block that `keep` holds; and where it goes.
  struct Work {
    Work() = default;
    Work(const ReleaseManifest* manifest, const Bundle::ChunkEntry& entry, std::string compressed)
        : manifest(manifest), entry(entry), compressed(std::move(compressed)) {}

    const ReleaseManifest* manifest = nullptr;
    Bundle::ChunkEntry entry;
    std::string compressed;
    std::shared_ptr<const void> keep;
    const uint8_t* bytes = nullptr;
    uint8_t* destination = nullptr;
    // Completed with the result when valid (the future AddWork returns for it is then
    // that promise's); a new promise otherwise.
    Promise<std::string> result;
  };

  // Runs on `shared` when given, else starts workers of its own and returns when each
  // of them runs. Fails with InvalidArgument for a size of {0, 0}, or when a thread
  // cannot start.
  static MaybeType<Failure, std::unique_ptr<ChunkDecompressPool>> Create(const PoolSize& size,
                                                                          ChunkSource fallback,
                                                                          TaskPool* shared = nullptr);

  ~ChunkDecompressPool() { Shutdown(); }
  ChunkDecompressPool(const ChunkDecompressPool&) = delete;
  ChunkDecompressPool& operator=(const ChunkDecompressPool&) = delete;

  // Queues one job per work item and returns their futures in order (an empty string
  // for a placed chunk). After Shutdown the futures end with Cancelled at once.
  std::vector<ResultFuture<std::string>> AddWork(std::vector<Work> work);

  // Stops the work, then fails what is still queued or waiting for its fallback with
  // Cancelled. Harmless when repeated.
  void Shutdown();

  // The most batches that run at once.
  uint32_t WorkerCount() const { return work_ == nullptr ? 0 : work_->Limit(); }
  const PoolSize& GetSize() const { return size_; }

 private:
  // The jobs that went to their fallback, shared with the fallbacks' continuations,
  // which may come after the pool is gone.
  struct Waiting {
    Mutex mutex;
    std::unordered_map<uint64_t, Promise<std::string>> jobs GUARDED_BY(mutex);  // by serial number
    uint64_t nextSerial GUARDED_BY(mutex) = 0;
    bool closed GUARDED_BY(mutex) = false;
  };

  ChunkDecompressPool(const PoolSize& size, ChunkSource fallback)
      : size_(size), fallback_(std::move(fallback)) {}

  void Process(std::vector<ChunkDecompressJob>& batch);
  void Fallback(ChunkDecompressJob& job);

  const PoolSize size_;
  const ChunkSource fallback_;
  std::unique_ptr<PooledWork<ChunkDecompressJob>> work_;
  std::shared_ptr<Waiting> waiting_ = std::make_shared<Waiting>();
};

}  // namespace Vell
