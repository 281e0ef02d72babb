// SeedDownloader: a chunk source that serves chunks from the bundle files of a local
// seed folder and passes every chunk it cannot serve to the source behind it.
//
// On its first request it indexes the folder (Bundle::FindLocalBundles) once for its
// whole life; files added or changed later are not seen. Every chunk it serves is proven
// by its chunk ID; a damaged one, and every chunk of a read that fails, is fetched from
// the fallback instead. When the cancellation token is cancelled, chunks of reads not yet
// made fail with Cancelled. A run chains seed downloaders, one per seed folder, in front
// of the chunk downloader: the folder listed last is asked first (see ChunkSource.h).
//
// Ownership: the run owns its seed downloaders. The file system, the token and whatever
// the fallback calls must outlive it. Destroying it shuts the pool down: chunks still
// queued there, or waiting for their fallback, fail with Cancelled.
//
// Thread-safety: DownloadChunks (and the source bound to it) is called by one thread at
// a time; futures complete on the pool's threads, on the fallback's threads, or on the
// caller's thread for chunks failed at once. A fallback source may be called on the
// pool's threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/CancellationToken.h"
#include "base/MaybeType.h"
#include "base/Promise.h"
#include "patching/download/ChunkDecompressPool.h"
#include "patching/download/ChunkSource.h"
#include "patching/download/TaskPool.h"
#include "patching/download/WorkerPools.h"
#include "patching/formats/Bundle.h"
#include "base/PatchFileSystem.h"
#include "patching/formats/ReleaseManifest.h"
#include "patching/progress/PatchLogger.h"

namespace Vell {

class SeedDownloader {
 public:
  struct Options {
    uint64_t maxReadSize = 16777216;         // bytes one read gathers (its first chunk may exceed it)
    uint64_t maxLocalBundleSize = 67108864;  // larger bundle files are not indexed
    PoolSize decompressThreads{0, 8};
  };

  // Starts the decompression work (on `shared` when given); reads nothing from disk.
  // Fails for a pool size of {0, 0}, a null file system or fallback, or when a thread
  // cannot start.
  static MaybeType<Failure, std::unique_ptr<SeedDownloader>> Create(const Options& options,
                                                                    const PatchLogger& logger,
                                                                    PatchFileSystem* fileSystem,
                                                                    std::string seedPath, ChunkSource fallback,
                                                                    const CancellationToken* cancellation,
                                                                    TaskPool* shared = nullptr);

  ~SeedDownloader();
  SeedDownloader(const SeedDownloader&) = delete;
  SeedDownloader& operator=(const SeedDownloader&) = delete;

  // The chunk source: one future per ID, in order.
  std::vector<ResultFuture<std::string>> DownloadChunks(const ReleaseManifest* manifest,
                                                        const std::vector<uint64_t>& chunkIds, uint8_t priority);
  // The same decoded into `destinations` (ChunkSource::Place): each future ends with an
  // empty string once its chunk is there; a repeated ID fails with "Duplicate chunk".
  std::vector<ResultFuture<std::string>> PlaceChunks(const ReleaseManifest* manifest,
                                                     const std::vector<uint64_t>& chunkIds, uint8_t priority,
                                                     const std::vector<uint8_t*>& destinations);
  // DownloadChunks and PlaceChunks of this object, which must outlive the source.
  ChunkSource Source();

  // Cuts indexed chunks, in the order given, into reads: a chunk joins the current read
  // when it lies in the same file directly behind it and the read stays within
  // maxReadSize (its low 32 bits). Every ID must be in the index.
  std::vector<Bundle::Read> GroupSeededChunks(const std::vector<uint64_t>& seededIds) const;

  // The folder's index; built by the first DownloadChunks.
  const Bundle::LocalBundles& GetSeededChunks() const { return seededChunks_; }
  const ChunkDecompressPool& GetDecompressPool() const { return *decompressPool_; }

 private:
  SeedDownloader(const Options& options, const PatchLogger& logger, PatchFileSystem* fileSystem,
                 std::string seedPath, ChunkSource fallback, const CancellationToken* cancellation);

  // One read of consecutive chunks, made by a worker; its chunks' promises are
  // completed by the decompression work or, when the read fails, by the fallback.
  struct ReadJob {
    const ReleaseManifest* manifest = nullptr;
    Bundle::Read read;
    std::vector<uint8_t*> places;  // per entry; empty: the chunks' bytes go in the futures
    std::vector<Promise<std::string>> promises;  // per entry
  };

  void IndexFolder();
  void RunReads(std::vector<ReadJob>& batch);
  // DownloadChunks (`destinations` null) and PlaceChunks, for unique IDs: their futures
  // by ID.
  std::unordered_map<uint64_t, ResultFuture<std::string>> Serve(const ReleaseManifest* manifest,
                                                                const std::vector<uint64_t>& chunkIds,
                                                                uint8_t priority,
                                                                const std::vector<uint8_t*>* destinations);

  const Options options_;
  const PatchLogger logger_;
  const PatchLogger eventLogger_;
  const std::string seedPath_;
  PatchFileSystem* const fileSystem_;
  const ChunkSource fallback_;
  std::unique_ptr<ChunkDecompressPool> decompressPool_;
  std::unique_ptr<PooledWork<ReadJob>> reads_;
  Bundle::LocalBundles seededChunks_;
  bool indexed_ = false;
  const CancellationToken* const cancellation_;
};

}  // namespace Vell
