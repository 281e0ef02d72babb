// How a seed folder serves chunks (see patching/download/SeedDownloader.h).
//
// A request is split into the chunks the index holds and the rest; the rest goes to the
// fallback source first, so that downloads overlap the local reads. The held chunks are
// cut into reads of consecutive chunks of one bundle file, up to Options::maxReadSize
// bytes each (GroupSeededChunks), each read into one block by a worker (the caller only
// queues the reads, so it goes on with its own work while the folder is read) and handed
// to the seed downloader's "ChunkDecompress" work, which decompresses them (into the
// caller's destinations when asked through Place), proves them by their chunk IDs and
// fetches any damaged one from the fallback (ChunkDecompressPool.h). Both run on the run's
// shared TaskPool when one is given. A read that fails sends its chunks to the fallback
// ("seed_downloader.chunk_download_retried"). A chunk ID listed several times in one
// request is read or fetched once, and each position gets its own future with a copy of
// the result (FanOut).

#include "patching/download/SeedDownloader.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/Paths.h"
#include "patching/progress/PatchErrors.h"

namespace Vell {

namespace {

// One future per position of `positions` from one future of the same chunk: each gets
// its own copy of the result, so no two positions share a future.
std::vector<ResultFuture<std::string>> FanOut(const ResultFuture<std::string>& future, size_t count) {
  std::vector<Promise<std::string>> promises;
  std::vector<ResultFuture<std::string>> futures;
  for (size_t i = 0; i < count; ++i) {
    promises.push_back(Promise<std::string>::MakeState());
    futures.push_back(promises.back().GetFuture());
  }
  future.Then([promises = std::move(promises)](MaybeType<Failure, std::string> result) {
    for (size_t i = 0; i + 1 < promises.size(); ++i) promises[i].SetResult(result);
    promises.back().SetResult(std::move(result));
  });
  return futures;
}

Failure MissingFallbackResult() {
  return Failure(PatchErrors::InvalidArgument, "The fallback chunk source gave no result");
}

}  // namespace

MaybeType<Failure, std::unique_ptr<SeedDownloader>> SeedDownloader::Create(
    const Options& options, const PatchLogger& logger, PatchFileSystem* fileSystem, std::string seedPath,
    ChunkSource fallback, const CancellationToken* cancellation, TaskPool* shared) {
  if (fileSystem == nullptr) return Failure(PatchErrors::InvalidArgument, "Argument fileSystem can't be null");
  if (!fallback) return Failure(PatchErrors::InvalidArgument, "Argument fallback can't be null");
  std::unique_ptr<SeedDownloader> downloader(
      new SeedDownloader(options, logger, fileSystem, std::move(seedPath), fallback, cancellation));
  MaybeType<Failure, std::unique_ptr<ChunkDecompressPool>> pool =
      ChunkDecompressPool::Create(options.decompressThreads, std::move(fallback), shared);
  if (pool.Failed()) return pool.TakeFailure();
  downloader->decompressPool_ = pool.TakeValue();
  // A read is a job of its own; as many at once as the pool decompresses.
  auto reads = PooledWork<ReadJob>::Create(
      shared, downloader->decompressPool_->WorkerCount(), "SeedRead", [](const ReadJob&) { return kBatchBytes; },
      [raw = downloader.get()](std::vector<ReadJob>& batch) { raw->RunReads(batch); });
  if (reads.Failed()) return reads.TakeFailure();
  downloader->reads_ = reads.TakeValue();
  return downloader;
}

SeedDownloader::SeedDownloader(const Options& options, const PatchLogger& logger, PatchFileSystem* fileSystem,
                               std::string seedPath, ChunkSource fallback, const CancellationToken* cancellation)
    : options_(options),
      logger_(logger),
      eventLogger_(logger),
      seedPath_(std::move(seedPath)),
      fileSystem_(fileSystem),
      fallback_(std::move(fallback)),
      cancellation_(cancellation) {}

SeedDownloader::~SeedDownloader() {
  // Reads not made yet end first: the reads under way hand their chunks to the pool.
  if (reads_ != nullptr) {
    for (ReadJob& job : reads_->Stop()) {
      for (Promise<std::string>& promise : job.promises) promise.SetFailure(MakeCancelledFailure());
    }
  }
  if (decompressPool_ != nullptr) decompressPool_->Shutdown();
}

void SeedDownloader::RunReads(std::vector<ReadJob>& batch) {
  for (ReadJob& job : batch) {
    const Bundle::Read& read = job.read;
    if (cancellation_ != nullptr && cancellation_->IsCancelled()) {
      for (Promise<std::string>& promise : job.promises) promise.SetFailure(MakeCancelledFailure());
      continue;
    }
    const std::string path = Paths::Join(seedPath_, seededChunks_.files[read.file]);
    MaybeType<Failure, std::shared_ptr<uint8_t[]>> block = Bundle::ReadRun(*fileSystem_, eventLogger_, path, read);
    if (block.Failed()) {
      logger_.Warn(block.TakeFailure().AddContext(
          "Error reading {chunks} chunks from local seeded bundle {bundleId@hex}",
          static_cast<uint32_t>(read.entries.size()), read.bundleId));
      std::vector<uint64_t> ids;
      for (const Bundle::ChunkEntry& entry : read.entries) {
        eventLogger_.LogEvent(0, 2, "seed_downloader.chunk_download_retried", {},
                              "Downloading {size}-byte chunk {chunkId@hex}", entry.compressedSize, entry.chunkId);
        ids.push_back(entry.chunkId);
      }
      std::vector<ResultFuture<std::string>> fetched =
          job.places.empty() ? fallback_(job.manifest, ids, 0) : fallback_.Place(job.manifest, ids, 0, job.places);
      for (size_t i = 0; i < job.promises.size(); ++i) {
        if (i >= fetched.size() || !fetched[i].IsValid()) {
          job.promises[i].SetFailure(MissingFallbackResult());
          continue;
        }
        fetched[i].Then([promise = job.promises[i]](MaybeType<Failure, std::string> result) {
          promise.SetResult(std::move(result));
        });
      }
      continue;
    }
    // The chunks are decoded from the one block, which lives until the last is done.
    std::shared_ptr<const void> keep = block.GetValue();
    const uint8_t* bytes = block->get();
    std::vector<ChunkDecompressPool::Work> work;
    work.reserve(read.entries.size());
    for (size_t i = 0; i < read.entries.size(); ++i) {
      ChunkDecompressPool::Work item;
      item.manifest = job.manifest;
      item.entry = read.entries[i];
      item.keep = keep;
      item.bytes = bytes;
      item.destination = job.places.empty() ? nullptr : job.places[i];
      item.result = std::move(job.promises[i]);
      work.push_back(std::move(item));
      bytes += read.entries[i].compressedSize;
    }
    (void)decompressPool_->AddWork(std::move(work));
  }
  batch.clear();
}

ChunkSource SeedDownloader::Source() {
  return ChunkSource(
      [this](const ReleaseManifest* manifest, const std::vector<uint64_t>& chunkIds, uint8_t priority) {
        return DownloadChunks(manifest, chunkIds, priority);
      },
      [this](const ReleaseManifest* manifest, const std::vector<uint64_t>& chunkIds, uint8_t priority,
             const std::vector<uint8_t*>& destinations) {
        return PlaceChunks(manifest, chunkIds, priority, destinations);
      });
}

void SeedDownloader::IndexFolder() {
  indexed_ = true;
  MaybeType<Failure, Bundle::LocalBundles> found = Bundle::FindLocalBundles(
      logger_, *fileSystem_, seedPath_, options_.maxLocalBundleSize, cancellation_);
  if (found.Failed()) {
    logger_.Warn(found.TakeFailure().AddContext("Error finding seeded chunks in path {path}", seedPath_));
    return;
  }
  seededChunks_ = found.TakeValue();
}

std::vector<Bundle::Read> SeedDownloader::GroupSeededChunks(const std::vector<uint64_t>& seededIds) const {
  const uint32_t maxReadSize = static_cast<uint32_t>(options_.maxReadSize);
  std::vector<Bundle::Read> reads;
  Bundle::Read current;
  for (uint64_t chunkId : seededIds) {
    const auto found = seededChunks_.chunks.find(chunkId);
    if (found == seededChunks_.chunks.end()) continue;
    const Bundle::LocalChunk& local = found->second;
    const uint32_t size = local.entry.compressedSize;
    if (current.size != 0 && current.file == local.file && local.offset == current.offset + current.size &&
        maxReadSize >= current.size && size <= maxReadSize - current.size) {
      current.entries.push_back(local.entry);
      current.size += size;
      continue;
    }
    if (current.size != 0) reads.push_back(std::move(current));
    current = Bundle::Read{local.bundleId, local.file, local.offset, size, {local.entry}};
  }
  if (current.size != 0) reads.push_back(std::move(current));
  return reads;
}

std::unordered_map<uint64_t, ResultFuture<std::string>> SeedDownloader::Serve(
    const ReleaseManifest* manifest, const std::vector<uint64_t>& chunkIds, uint8_t priority,
    const std::vector<uint8_t*>* destinations) {
  if (!indexed_) IndexFolder();
  std::unordered_map<uint64_t, uint8_t*> placeOf;
  if (destinations != nullptr) {
    for (size_t i = 0; i < chunkIds.size(); ++i) placeOf[chunkIds[i]] = (*destinations)[i];
  }

  std::vector<uint64_t> seeded;
  std::vector<uint64_t> missing;
  for (uint64_t chunkId : chunkIds) {
    (seededChunks_.chunks.count(chunkId) != 0 ? seeded : missing).push_back(chunkId);
  }

  std::unordered_map<uint64_t, ResultFuture<std::string>> futures;
  futures.reserve(chunkIds.size());
  const auto askFallback = [&](const std::vector<uint64_t>& ids) {
    std::vector<ResultFuture<std::string>> fetched;
    if (destinations != nullptr) {
      std::vector<uint8_t*> places;
      places.reserve(ids.size());
      for (uint64_t id : ids) places.push_back(placeOf[id]);
      fetched = fallback_.Place(manifest, ids, priority, places);
    } else {
      fetched = fallback_(manifest, ids, priority);
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i < fetched.size() && fetched[i].IsValid()) {
        futures[ids[i]] = std::move(fetched[i]);
      } else {
        Promise<std::string> failed = Promise<std::string>::MakeState();
        failed.SetFailure(MissingFallbackResult());
        futures[ids[i]] = failed.GetFuture();
      }
    }
  };
  // The network starts on what the folder lacks before the local reads begin.
  if (!missing.empty()) askFallback(missing);

  // The reads are made by the workers: the caller goes on at once.
  std::vector<ReadJob> jobs;
  for (Bundle::Read& read : GroupSeededChunks(seeded)) {
    ReadJob job;
    job.manifest = manifest;
    for (const Bundle::ChunkEntry& entry : read.entries) {
      if (destinations != nullptr) job.places.push_back(placeOf[entry.chunkId]);
      job.promises.push_back(Promise<std::string>::MakeState());
      futures[entry.chunkId] = job.promises.back().GetFuture();
    }
    job.read = std::move(read);
    jobs.push_back(std::move(job));
  }
  for (ReadJob& job : reads_->Add(std::move(jobs))) {
    for (Promise<std::string>& promise : job.promises) promise.SetFailure(MakeCancelledFailure());
  }
  return futures;
}

std::vector<ResultFuture<std::string>> SeedDownloader::DownloadChunks(const ReleaseManifest* manifest,
                                                                      const std::vector<uint64_t>& chunkIds,
                                                                      uint8_t priority) {
  // Each ID is served once; repeated positions get copies (below).
  std::unordered_map<uint64_t, size_t> positions;
  std::vector<uint64_t> unique;
  positions.reserve(chunkIds.size());
  for (uint64_t chunkId : chunkIds) {
    if (positions[chunkId]++ == 0) unique.push_back(chunkId);
  }
  std::unordered_map<uint64_t, ResultFuture<std::string>> futures = Serve(manifest, unique, priority, nullptr);

  std::vector<ResultFuture<std::string>> result;
  result.reserve(chunkIds.size());
  std::unordered_map<uint64_t, std::vector<ResultFuture<std::string>>> copies;
  for (uint64_t chunkId : chunkIds) {
    const size_t count = positions[chunkId];
    if (count == 1) {
      result.push_back(std::move(futures[chunkId]));
      continue;
    }
    std::vector<ResultFuture<std::string>>& mine = copies[chunkId];
    if (mine.empty()) {
      mine = FanOut(futures[chunkId], count);
      std::reverse(mine.begin(), mine.end());
    }
    result.push_back(std::move(mine.back()));
    mine.pop_back();
  }
  return result;
}

std::vector<ResultFuture<std::string>> SeedDownloader::PlaceChunks(const ReleaseManifest* manifest,
                                                                   const std::vector<uint64_t>& chunkIds,
                                                                   uint8_t priority,
                                                                   const std::vector<uint8_t*>& destinations) {
  // One destination per chunk: a repeated ID is refused, the first is placed.
  std::unordered_set<uint64_t> seen;
  std::vector<uint64_t> unique;
  std::vector<uint8_t*> places;
  for (size_t i = 0; i < chunkIds.size(); ++i) {
    if (seen.insert(chunkIds[i]).second) {
      unique.push_back(chunkIds[i]);
      places.push_back(i < destinations.size() ? destinations[i] : nullptr);
    }
  }
  std::unordered_map<uint64_t, ResultFuture<std::string>> futures = Serve(manifest, unique, priority, &places);
  std::vector<ResultFuture<std::string>> result;
  result.reserve(chunkIds.size());
  seen.clear();
  for (uint64_t chunkId : chunkIds) {
    if (seen.insert(chunkId).second) {
      result.push_back(std::move(futures[chunkId]));
      continue;
    }
    Promise<std::string> refused = Promise<std::string>::MakeState();
    refused.SetFailure(Failure(PatchErrors::InvalidArgument, "Duplicate chunk"));
    result.push_back(refused.GetFuture());
  }
  return result;
}

}  // namespace Vell
