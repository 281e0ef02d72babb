// PatchExecutor: carries out an update plan (PatchPlan.h) on an install folder.
//
// It deletes the files and directories the release no longer has, creates symbolic
// links, and rewrites every changed file slice by slice from chunks taken from the same
// file, another installed file, the run's chunk cache, or a download through the chunk
// source. For each slice the database changes in one fixed order: the range's old chunk
// rows are deleted, the data is written, the reused data is proven by its chunk IDs on
// the "ChunkHasher" pool, and only then are the new rows added in one transaction, so
// the database never names bytes a file does not hold. Downloads are issued in the
// plan's order of need and kept below Options::downloadLimit of uncompressed bytes.
//
// Every path it touches, from the manifest or from a database row, is checked and joined
// to the install folder with JoinInstallPath (patching/formats/InstallPaths.h); a link
// target that is absolute or climbs out of the install is refused before the link is
// made. Deleted directories are removed deepest first, so a parent that held only
// deleted directories goes too.
//
// Ownership and threads: the executor keeps copies of its settings, loggers and
// functions; the file system, and whatever the chunk source and the cache functions
// reach, must outlive Execute. Execute runs on the calling thread and owns, for the one
// call, its context and the "ChunkHasher" pool. The object has no lock; one Execute at a
// time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/CancellationToken.h"
#include "base/MaybeType.h"
#include "base/Promise.h"
#include "patching/Download/ChunkHasherPool.h"
#include "patching/Download/ChunkSource.h"
#include "patching/Download/WorkerPools.h"
#include "patching/engine/PatchPlan.h"
#include "patching/formats/PatchDatabase.h"
#include "patching/formats/PatchFileSystem.h"
#include "patching/formats/ReleaseManifest.h"
#include "patching/formats/RetryWithBackoff.h"
#include "patching/progress/PatchLogger.h"

namespace Vell {

class PatchExecutor {
 public:
  struct Options {
    // The most uncompressed bytes of issued but not yet consumed downloads before no
    // more are issued; also the largest slice. 0: no limit.
    uint64_t downloadLimit = 134217728;
    PoolSize hasherPool{0, 8};
    RetryOptions retry;  // for every retried file operation
  };

  // Stores a chunk in the run's chunk cache (ChunkCache::Add).
  using CacheChunkFunction =
      std::function<MaybeType<Failure, void>(uint64_t chunkId, const void* data, uint32_t size)>;
  // Copies a cached chunk out (ChunkCache::Read).
  using ReadCachedChunkFunction =
      std::function<MaybeType<Failure, void>(uint64_t chunkId, void* destination, uint32_t size)>;

  PatchExecutor(const Options& options, PatchLogger logger, PatchLogger eventLogger,
                PatchFileSystem* fileSystem, ChunkSource chunkSource,
                CacheChunkFunction cacheChunk, ReadCachedChunkFunction readCachedChunk);

  PatchExecutor(const PatchExecutor&) = delete;
  PatchExecutor& operator=(const PatchExecutor&) = delete;

  // Runs the whole plan on `installPath`. Null plan, database or manifest and a chunking
  // version of 4 or more fail with InvalidArgument; a cancelled `token` (null: none)
  // fails with Cancelled at the next slice, chunk or wait. What was done before a
  // failure stays done; downloads still in flight are abandoned.
  MaybeType<Failure, void> Execute(const std::string& installPath, const PatchPlan* plan,
                                   PatchDatabase* database, const ReleaseManifest* manifest,
                                   const CancellationToken* token);

  const Options& GetOptions() const { return options_; }

 private:
  struct Context {
    std::string installPath;
    const PatchPlan* plan = nullptr;
    PatchDatabase* database = nullptr;
    const ReleaseManifest* manifest = nullptr;
    const CancellationToken* cancellationToken = nullptr;
    std::unordered_set<uint64_t> cachedChunkIds;  // put into the cache by this execution
    std::deque<uint64_t> downloadQueue;  // not yet issued, in order of need
    std::unordered_map<uint64_t, ResultFuture<std::string>> downloadsInFlight;
    uint64_t outstandingDownloadBytes = 0;  // uncompressed, issued and not consumed
    std::unordered_map<uint64_t, FileHandle> openSourceFiles;  // for the current slice
    std::unique_ptr<ChunkHasherPool> hasherPool;
  };

  using Slice = PatchPlan::Slice;
  using FilePlan = PatchPlan::FilePlan;
  using ChunkRef = PatchPlan::ChunkRef;

  MaybeType<Failure, void> RunPhases(Context& context);
  MaybeType<Failure, void> DeleteFile(Context& context, uint64_t pathId,
                                      const PatchDatabase::FileRecord& fileRecord);
  void DeleteDirectory(Context& context, const std::string& path);
  MaybeType<Failure, void> ProcessSymlink(Context& context, const FilePlan& filePlan,
                                          const std::string& targetPath);
  MaybeType<Failure, void> ProcessFile(Context& context, const FilePlan& filePlan,
                                       const std::string& targetPath);
  MaybeType<Failure, void> WriteFile(Context& context, const FilePlan& filePlan,
                                     const std::string& targetPath,
                                     PatchDatabase::FileRecord& record);
  MaybeType<Failure, void> WriteSlice(Context& context, const FilePlan& filePlan,
                                      const Slice& slice, FileHandle readHandle,
                                      FileHandle writeHandle, const std::string& targetPath);
  // Places chunk `chunkIndex` of the slice, and the chunks after it that lie back to
  // back in the same source, at `destination`; returns how many it placed.
  MaybeType<Failure, size_t> ProcessChunk(Context& context, const FilePlan& filePlan,
                                          const Slice& slice, size_t chunkIndex,
                                          FileHandle readHandle, const std::string& targetPath,
                                          uint8_t* destination);
  MaybeType<Failure, void> ReadCachedChunk(const ChunkRef& chunkRef, uint8_t* destination);
  MaybeType<Failure, void> WaitForDownloadedChunk(Context& context, const ChunkRef& chunkRef,
                                                  uint8_t* destination);
  // The run is slice.chunks[first, first + count), all with sources back to back.
  MaybeType<Failure, void> ReadInternalChunks(Context& context, FileHandle readHandle,
                                              const std::string& targetPath, const Slice& slice,
                                              size_t first, size_t count, uint8_t* destination);
  MaybeType<Failure, void> ReadExternalChunks(Context& context, const Slice& slice, size_t first,
                                              size_t count, uint8_t* destination);
  MaybeType<Failure, void> QueueChunkDownload(Context& context);
  MaybeType<Failure, void> CacheExistingChunks(Context& context, uint64_t pathId,
                                               uint64_t startOffset, uint64_t endOffset,
                                               FileHandle readHandle, const std::string& path);
  // Hash jobs for the run that now lies at `destination`.
  void HashRun(Context& context, const Slice& slice, size_t first, size_t count,
               uint8_t* destination);
  void CloseSourceFiles(Context& context);

  Options options_;
  PatchLogger logger_;
  PatchLogger eventLogger_;
  PatchFileSystem* fileSystem_;
  ChunkSource chunkSource_;
  CacheChunkFunction cacheChunk_;
  ReadCachedChunkFunction readCachedChunk_;
};

}  // namespace Vell
