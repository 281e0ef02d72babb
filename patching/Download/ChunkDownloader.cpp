/*
 * Turns requests for chunk IDs into range downloads from bundle files and completes one future per
 * chunk. RequestChunks sorts the chunks into pending_ by priority, bundle and offset; the service
 * thread merges neighbours into a BundleRequest, issues it and polls the requests in flight.
 * Arrived ranges are cut back into chunks, decoded together with the helper threads where content
 * was asked for, and delivered or queued again. The service mutex guards the pending queues and
 * their byte counters; promises are completed without it, since their continuations may ask for
 * more chunks.
 */
#include "patching/Download/ChunkDownloader.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include "base/Paths.h"
#include "patching/Download/WorkerPools.h"
#include "patching/formats/Bundle.h"
#include "patching/progress/PatchErrors.h"

namespace Vell {

namespace {

// The thread looks at its stop flag and its requests in flight at least this often.
constexpr auto kPassInterval = std::chrono::milliseconds(100);

// The most threads, the chunk downloader's own included, that decode one request's chunks.
constexpr uint8_t kMaxDecodeThreads = 8;

// The offset of chunk `chunkId` in `bundle`: the compressed sizes of the chunks before
// its first listing. False when the bundle does not list it.
bool FindChunkOffset(const ManifestBundle* bundle, uint64_t chunkId, uint64_t& offset) {
  offset = 0;
  const auto* chunks = bundle->chunks();
  if (chunks == nullptr) return false;
  for (const ManifestChunk* chunk : *chunks) {
    if (chunk->id() == chunkId) return true;
    // With compressed sizes 100, 50 and 70, the third chunk starts at offset 150.
    offset += chunk->compressed_size();
  }
  return false;
}

}  // namespace

// The returned function keeps a reference to the downloader and the bare token pointer, so both
// must outlive it.
ChunkDownloader::DownloadRangesFunction ChunkDownloader::BindDownloadRanges(
    PatchDownloader::Downloader& downloader, const CancellationToken* token) {
  return [&downloader, token](const std::string& url, const std::vector<PatchDownloader::ByteRange>& ranges) {
    return downloader.DownloadRanges(url, ranges, token);
  };
}

MaybeType<Failure, std::unique_ptr<ChunkDownloader>> ChunkDownloader::Create(
    const Options* options, const PatchLogger& logger, DownloadRangesFunction downloadRanges,
    std::string bundleUrl) {
  if (options == nullptr) return Failure(PatchErrors::InvalidArgument, "Argument options can't be null");
  if (!downloadRanges) {
    return Failure(PatchErrors::InvalidArgument, "Argument downloadRanges can't be null");
  }
  // Either limit at 0 lets no request take a chunk: every chunk would wait for ever.
  if (options->maxRequestBytes == 0) {
    return Failure(PatchErrors::InvalidArgument, "Invalid chunk downloader option maxRequestBytes 0");
  }
  if (options->maxRanges == 0) {
    return Failure(PatchErrors::InvalidArgument, "Invalid chunk downloader option maxRanges 0");
  }
  std::unique_ptr<ChunkDownloader> downloader(
      new ChunkDownloader(options, logger, std::move(downloadRanges), std::move(bundleUrl)));
  MaybeType<Failure, uint32_t> workers = CountWorkers(PoolSize{0, kMaxDecodeThreads});
  // The service thread decodes too, so a count of 8 starts 7 helpers. When no count can be had, it
  // decodes alone.
  const uint32_t helpers = workers.Succeeded() ? workers.GetValue() - 1 : 0;
  MaybeType<Failure, void> helping = StartWorkers(
      helpers, "ChunkDecode", [raw = downloader.get()] { raw->DecodeHelperMain(); }, downloader->decodeHelpers_);
  if (helping.Failed()) return helping.TakeFailure().AddContext("Error starting the chunk decode helpers");
  // Started last, because this thread hands jobs to the helpers. If it fails to start, destroying
  // the downloader stops the helpers again.
  MaybeType<Failure, void> started =
      downloader->service_.Start(ThreadName("ChunkDownloader"), [raw = downloader.get()] { raw->ThreadMain(); });
  if (started.Failed()) return started.TakeFailure();
  return downloader;
}

ChunkDownloader::ChunkDownloader(const Options* options, const PatchLogger& logger,
                                 DownloadRangesFunction downloadRanges, std::string bundleUrl)
    : options_(options),
      logger_(logger),
      eventLogger_(logger),
      downloadRanges_(std::move(downloadRanges)),
      bundleUrl_(std::move(bundleUrl)) {
  // Download continuations reach the downloader through this shared signal and not through a
  // pointer of their own, as they may run after it is gone.
  signal_->owner = this;
}

ChunkDownloader::~ChunkDownloader() {
  Stop();
  // Downloads still running finish without waking anybody.
  std::lock_guard<std::mutex> lock(signal_->mutex);
  // Holding the signal mutex means that no continuation is using the owner right now; a later one
  // finds null and returns.
  signal_->owner = nullptr;
}

// The service comes first, so the helpers are still there to share a decode it has under way.
void ChunkDownloader::Stop() {
  service_.Stop();
  StopDecodeHelpers();
}

void ChunkDownloader::StopDecodeHelpers() {
  // Lets one caller at a time join and clear the helpers; a second caller then finds an empty
  // list.
  std::lock_guard<std::mutex> joining(stopDecodeMutex_);
  {
    // Setting the flag under the mutex keeps a helper from missing the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard<std::mutex> lock(decodeMutex_);
    stopDecodeHelpers_ = true;
  }
  decodeWake_.notify_all();
  for (std::unique_ptr<Thread>& helper : decodeHelpers_) helper->Join();
  decodeHelpers_.clear();
}

// Each helper owns a decoder, since decoders are not thread-safe. The stop flag is looked at only
// when no job is left to take, so a batch that was begun is finished.
void ChunkDownloader::DecodeHelperMain() {
  ChunkDecoder decoder;
  std::unique_lock<std::mutex> lock(decodeMutex_);
  for (;;) {
    decodeWake_.wait(lock, [this] {
      return stopDecodeHelpers_ || (decodeJobs_ != nullptr && nextDecodeJob_ < decodeJobs_->size());
    });
    if (stopDecodeHelpers_) return;
    while (DecodeNext(lock, decoder)) {
    }
  }
}

// Takes and decodes one job; false when none is left to take. The lock must be held on entry and
// is held again on return, but is released while decoding so that others can work. Advancing the
// index under the lock gives each job to one thread.
bool ChunkDownloader::DecodeNext(std::unique_lock<std::mutex>& lock, ChunkDecoder& decoder) {
  if (decodeJobs_ == nullptr || nextDecodeJob_ >= decodeJobs_->size()) return false;
  DecodeJob& job = (*decodeJobs_)[nextDecodeJob_++];
  lock.unlock();
  const ChunkRequest& chunk = *job.chunk;
  job.outcome = decoder.Decode(chunk.chunkId, job.data, chunk.chunk->compressed_size(),
                               chunk.chunk->uncompressed_size(), chunk.chunkingVersion);
  lock.lock();
  // Counted only after the outcome is stored, so a count of 0 means that every outcome can be
  // read.
  if (--unfinishedDecodeJobs_ == 0) decodeDone_.notify_all();
  return true;
}

// Runs one batch and returns when all its outcomes are set. The jobs vector must not change size
// meanwhile, because the threads hold references into it.
void ChunkDownloader::DecodeAll(std::vector<DecodeJob>& jobs) {
  if (jobs.empty()) return;
  std::unique_lock<std::mutex> lock(decodeMutex_);
  decodeJobs_ = &jobs;
  nextDecodeJob_ = 0;
  unfinishedDecodeJobs_ = jobs.size();
  // A single job is done by the caller, so waking helpers would gain nothing.
  if (jobs.size() > 1) decodeWake_.notify_all();
  // The caller works along, so the batch gets done even without helpers.
  while (DecodeNext(lock, decoder_)) {
  }
  // No job left to take does not mean all are finished: helpers may still be decoding their last
  // ones.
  decodeDone_.wait(lock, [this] { return unfinishedDecodeJobs_ == 0; });
  // The vector belongs to the caller and may go away after the return; null keeps the helpers
  // asleep until the next batch.
  decodeJobs_ = nullptr;
}

// The source holds a bare pointer to this downloader and must not be called after its destruction.
ChunkSource ChunkDownloader::DecodedSource() {
  return [this](const ReleaseManifest* manifest, const std::vector<uint64_t>& chunkIds, uint8_t priority) {
    return RequestChunks(manifest, chunkIds, priority, true);
  };
}

// Delivers the bytes as they are stored in the bundle, without the ID check that decoding brings,
// so the receiver has to verify them. The lifetime rule of DecodedSource holds here too.
ChunkSource ChunkDownloader::CompressedSource() {
  return [this](const ReleaseManifest* manifest, const std::vector<uint64_t>& chunkIds, uint8_t priority) {
    return RequestChunks(manifest, chunkIds, priority, false);
  };
}

// Returns one future per ID in the order given. A chunk that cannot be queued fails only its own
// future, and the others go ahead.
std::vector<ResultFuture<std::string>> ChunkDownloader::RequestChunks(const ReleaseManifest* manifest,
                                                                      const std::vector<uint64_t>& chunkIds,
                                                                      uint8_t priority, bool decode) {
  std::vector<ResultFuture<std::string>> futures;
  futures.reserve(chunkIds.size());
  std::vector<ChunkRequest> requests;
  requests.reserve(chunkIds.size());
  // The same for every chunk of the call.
  MaybeType<Failure, uint8_t> version = GetChunkingVersion(manifest);
  for (uint64_t chunkId : chunkIds) {
    Promise<std::string> promise = Promise<std::string>::MakeState();
    futures.push_back(promise.GetFuture());
    // A null manifest ends here as well, before the lookups below use the pointer.
    if (version.Failed()) {
      promise.SetFailure(version.GetFailure());
      continue;
    }
    const ReleaseManifest::ChunkIndexEntry* entry = manifest->FindChunk(chunkId);
    const ManifestBundle* bundle = entry == nullptr ? nullptr : manifest->FindBundleOfChunk(chunkId);
    uint64_t offset = 0;
    if (bundle == nullptr || !FindChunkOffset(bundle, chunkId, offset)) {
      promise.SetFailure(Failure(PatchErrors::InvalidArgument, "Unknown chunk"));
      continue;
    }
    ChunkRequest request;
    request.manifest = manifest;
    request.chunkId = chunkId;
    request.chunk = entry->chunk;
    request.bundle = bundle;
    request.offset = offset;
    request.promise = std::move(promise);
    request.decode = decode;
    request.chunkingVersion = version.GetValue();
    requests.push_back(std::move(request));
  }
  if (requests.empty()) return futures;

  std::vector<ChunkRequest> refused;
  bool stopped = false;
  {
    std::lock_guard<std::mutex> lock(service_.Mutex());
    stopped = service_.StopRequested();
    if (!stopped) {
      PriorityQueue& queue = pending_[priority];
      for (ChunkRequest& request : requests) {
        // Both sizes are read before the request is moved into the queue.
        const uint32_t compressed = request.chunk->compressed_size();
        const uint32_t uncompressed = request.chunk->uncompressed_size();
        // When the offset is taken, try_emplace leaves the request unmoved, so its promise can
        // still be failed below. Only chunks waiting at the same priority count as duplicates; one
        // already in flight has left the queue and can be asked for again.
        const auto [place, inserted] = queue[request.bundle].try_emplace(request.offset, std::move(request));
        if (!inserted) {
          refused.push_back(std::move(request));
          continue;
        }
        queuedCompressedBytes_ += compressed;
        queuedUncompressedBytes_ += uncompressed;
      }
      service_.Wake().notify_one();
    }
  }
  // Completed without the lock: a continuation may ask for more chunks.
  if (stopped) {
    for (ChunkRequest& request : requests) request.promise.SetFailure(MakeCancelledFailure());
  }
  for (ChunkRequest& request : refused) {
    request.promise.SetFailure(Failure(PatchErrors::InvalidArgument, "Duplicate chunk"));
  }
  return futures;
}

// Needs the service mutex. The limit is tested before a request is built, so the last one may
// overshoot it: with a limit of 100 and 99 bytes outstanding, another request still goes out in
// full.
bool ChunkDownloader::HasDownloadCapacity() const {
  return !pending_.empty() && outstandingBytes_ < options_->maxOutstandingBytes;
}

void ChunkDownloader::ThreadMain() {
  Run();
  // RequestChunks queues nothing once the stop flag is set, so what is left here is all
  // there is. Promises are completed without the lock.
  std::map<uint8_t, PriorityQueue> pending;
  {
    std::lock_guard<std::mutex> lock(service_.Mutex());
    pending.swap(pending_);
    // The counters describe pending_, so they are cleared under the same lock that empties it.
    queuedCompressedBytes_ = 0;
    queuedUncompressedBytes_ = 0;
  }
  for (auto& [priority, bundles] : pending) {
    for (auto& [bundle, chunks] : bundles) {
      for (auto& [offset, chunk] : chunks) chunk.promise.SetFailure(MakeCancelledFailure());
    }
  }
  // Downloads still running are not waited for; their chunks end with Cancelled now, and results
  // that come later are not used.
  for (BundleRequest& request : inFlight_) {
    for (ChunkRequest& chunk : request.chunks) chunk.promise.SetFailure(MakeCancelledFailure());
  }
  inFlight_.clear();
  outstandingBytes_ = 0;
}

// Each pass issues at most one request and then handles completions, so a long queue does not keep
// finished downloads waiting.
void ChunkDownloader::Run() {
  for (;;) {
    BundleRequest request;
    bool made = false;
    {
      std::unique_lock<std::mutex> lock(service_.Mutex());
      service_.Wake().wait_for(lock, kPassInterval, [this] {
        return service_.StopRequested() || HasDownloadCapacity() || completionArrived_;
      });
      if (service_.StopRequested()) return;
      // Cleared before the completions are polled: one that arrives during the polling sets it
      // again, and the next wait returns at once.
      completionArrived_ = false;
      if (HasDownloadCapacity()) {
        request = BuildBundleRequest();
        made = true;
      }
    }
    // Issued without the lock, because logging the event takes the same mutex, and so does the
    // continuation of a download.
    if (made) IssueRequest(std::move(request));
    DispatchCompletedRequests();
  }
}

// Needs the service mutex and a non-empty pending_. Takes chunks of one bundle, at the lowest
// priority number present, in offset order. With maxGapBytes 10, chunks at 0 (100 bytes), 105 (50)
// and 300 (40) give the ranges {0, 155} and {300, 40} and a size of 195, which includes the 5
// bytes of the bridged gap.
ChunkDownloader::BundleRequest ChunkDownloader::BuildBundleRequest() {
  auto priority = pending_.begin();
  PriorityQueue& bundles = priority->second;
  auto bundle = bundles.begin();
  BundleQueue& chunks = bundle->second;

  BundleRequest request;
  request.bundle = bundle->first;
  request.priority = priority->first;
  uint64_t rangeStart = chunks.begin()->first;
  uint64_t rangeEnd = rangeStart;
  bool rangesFull = false;
  while (!chunks.empty()) {
    // Tested before a chunk is added, so the last one may exceed the limit: with a limit of 100,
    // chunks of 80 and 90 bytes go out together as 170. The first chunk always fits, as Create
    // refuses a limit of 0.
    if (request.size >= options_->maxRequestBytes) break;
    auto next = chunks.begin();
    ChunkRequest& chunk = next->second;
    // Offsets are sums of the preceding compressed sizes, so the next chunk never starts before
    // the end of the previous one and the subtraction cannot wrap.
    const uint64_t gap = chunk.offset - rangeEnd;
    if (gap > options_->maxGapBytes) {
      request.ranges.push_back({rangeStart, rangeEnd - rangeStart});
      rangeStart = chunk.offset;
      if (request.ranges.size() >= options_->maxRanges) {
        // The range just begun has no chunk and rangeEnd still belongs to the one before, so the
        // flag keeps it from being added after the loop. The chunk stays queued for a later
        // request.
        rangesFull = true;
        break;
      }
    } else {
      request.size += gap;
    }
    // The open range is not in the list yet; the list's present length is the index it will get.
    chunk.rangeIndex = static_cast<uint32_t>(request.ranges.size());
    chunk.offsetInRange = chunk.offset - rangeStart;
    const uint32_t compressed = chunk.chunk->compressed_size();
    request.size += compressed;
    rangeEnd = chunk.offset + compressed;
    queuedCompressedBytes_ -= compressed;
    queuedUncompressedBytes_ -= chunk.chunk->uncompressed_size();
    request.chunks.push_back(std::move(chunk));
    chunks.erase(next);
  }
  if (!rangesFull && rangeEnd != rangeStart) request.ranges.push_back({rangeStart, rangeEnd - rangeStart});
  // OnRequestCompleted subtracts the same size, so it must not change while the request is in
  // flight.
  outstandingBytes_ += request.size;
  // No empty bundle or priority may stay behind: HasDownloadCapacity would report work, and the
  // next call would read the first chunk of an empty queue.
  if (chunks.empty()) {
    bundles.erase(bundle);
    if (bundles.empty()) pending_.erase(priority);
  }
  return request;
}

// Must be called without the service mutex, which it takes to read both queue counters at one
// moment. The text's placeholders are filled by position, so they have to follow the order of the
// values passed here.
void ChunkDownloader::LogRequestEvent(const char* event, const char* text, const BundleRequest& request) {
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  {
    std::lock_guard<std::mutex> lock(service_.Mutex());
    compressed = queuedCompressedBytes_;
    uncompressed = queuedUncompressedBytes_;
  }
  eventLogger_.LogEvent(0, 1, event, {}, text, request.size, static_cast<uint32_t>(request.ranges.size()),
                        static_cast<uint32_t>(request.chunks.size()), request.bundle->id(), outstandingBytes_,
                        compressed, uncompressed);
}

void ChunkDownloader::IssueRequest(BundleRequest request) {
  LogRequestEvent("chunk_downloader.request_issued",
                  "Issuing {size}-byte {ranges}-range download for {chunks} chunks from bundle {bundleId@hex} "
                  "with {outstandingBytes} outstanding bytes and {compressedBytes}/{uncompressedBytes} queued bytes",
                  request);
  const std::string url = Paths::Join(bundleUrl_, Bundle::FileName(request.bundle->id()));
  ResultFuture<PatchDownloader::RangeBuffers> download = downloadRanges_(url, request.ranges);
  Promise<PatchDownloader::RangeBuffers> arrived = Promise<PatchDownloader::RangeBuffers>::MakeState();
  request.future = arrived.GetFuture();
  if (!download.IsValid()) {
    // No wake-up is needed: the service thread polls right after issuing and finds this failure
    // ready.
    arrived.SetFailure(Failure(PatchErrors::InvalidArgument, "The range download gave no result"));
  } else {
    download.Then([arrived, signal = signal_](MaybeType<Failure, PatchDownloader::RangeBuffers> result) {
      // Completed before the flag is set, so the woken service thread finds the future ready.
      arrived.SetResult(std::move(result));
      std::lock_guard<std::mutex> signalLock(signal->mutex);
      if (signal->owner == nullptr) return;
      ChunkDownloader& owner = *signal->owner;
      // Taken while the signal mutex is held, which keeps the owner alive until the wake-up is
      // done. Code that holds the service mutex must not take the signal mutex, or the two could
      // deadlock.
      std::lock_guard<std::mutex> lock(owner.service_.Mutex());
      owner.completionArrived_ = true;
      owner.service_.Wake().notify_one();
    });
  }
  inFlight_.push_back(std::move(request));
}

void ChunkDownloader::DispatchCompletedRequests() {
  for (auto request = inFlight_.begin(); request != inFlight_.end();) {
    if (!request->future.IsValid() || request->future.WaitFor(std::chrono::nanoseconds::zero()) != kWaitReady) {
      ++request;
      continue;
    }
    // Called without the service mutex, which it takes itself for logging and requeueing.
    OnRequestCompleted(*request);
    request = inFlight_.erase(request);
    std::lock_guard<std::mutex> lock(service_.Mutex());
    // The next pass issues a request before more completions are handled.
    if (HasDownloadCapacity()) return;
  }
}

void ChunkDownloader::OnRequestCompleted(BundleRequest& request) {
  outstandingBytes_ -= request.size;
  MaybeType<Failure, PatchDownloader::RangeBuffers> result = request.future.Get();
  const uint32_t rangeCount = static_cast<uint32_t>(request.ranges.size());
  const uint32_t chunkCount = static_cast<uint32_t>(request.chunks.size());
  if (result.Failed()) {
    // Logged before the chunks learn of it; their failures do not carry the context.
    Failure failure = result.TakeFailure();
    Failure logged = failure;
    logger_.Log(2, logged.AddContext("{size}-byte {ranges}-range download for {chunks} chunks from bundle "
                                     "{bundleId@hex} failed",
                                     request.size, rangeCount, chunkCount, request.bundle->id()));
    // A failed download ends all its chunks at once; the retry count below applies only to chunks
    // that arrived but did not decode.
    for (ChunkRequest& chunk : request.chunks) chunk.promise.SetFailure(failure);
    return;
  }
  const PatchDownloader::RangeBuffers& buffers = result.GetValue();

  LogRequestEvent("chunk_downloader.request_completed",
                  "Completed {size}-byte {ranges}-range download for {chunks} chunks from bundle {bundleId@hex} "
                  "with {outstandingBytes} outstanding bytes and {compressedBytes}/{uncompressedBytes} queued bytes",
                  request);

  // The chunks to decode are decoded first, side by side; their outcomes are then
  // handled in order as before.
  // A Downloader answers with one buffer per range, each as long as its range; a
  // function that breaks that fails the chunks it would have overrun.
  const auto delivered = [&](const ChunkRequest& chunk) {
    // The end of the chunk may touch the end of its range: 50 bytes at offset 105 fit a range of
    // 155.
    return chunk.rangeIndex < buffers.size() && chunk.rangeIndex < request.ranges.size() &&
           chunk.offsetInRange + chunk.chunk->compressed_size() <= request.ranges[chunk.rangeIndex].size &&
           buffers[chunk.rangeIndex] != nullptr;
  };
  std::vector<DecodeJob> jobs;
  // SIZE_MAX marks a chunk without a decode job. It is not used as an index, because the second
  // loop reads the entry under the same two conditions that create a job.
  std::vector<size_t> jobOfChunk(request.chunks.size(), SIZE_MAX);
  for (size_t i = 0; i < request.chunks.size(); ++i) {
    const ChunkRequest& chunk = request.chunks[i];
    if (!chunk.decode || !delivered(chunk)) continue;
    jobOfChunk[i] = jobs.size();
    // The job points into the buffers and into request.chunks, which both stay in place until
    // DecodeAll returns.
    jobs.push_back({buffers[chunk.rangeIndex].get() + chunk.offsetInRange, &chunk, Failure()});
  }
  DecodeAll(jobs);

  for (size_t i = 0; i < request.chunks.size(); ++i) {
    ChunkRequest& chunk = request.chunks[i];
    const uint32_t size = chunk.chunk->compressed_size();
    MaybeType<Failure, std::string> outcome = Failure();
    if (!delivered(chunk)) {
      outcome = Failure(PatchErrors::DownloadedCorruptData, "Missing range data for chunk {chunkId@hex}",
                        chunk.chunkId);
    } else {
      const uint8_t* data = buffers[chunk.rangeIndex].get() + chunk.offsetInRange;
      if (!chunk.decode) {
        // Handed over still compressed and unchecked, as CompressedSource promises.
        outcome = std::string(reinterpret_cast<const char*>(data), size);
      } else {
        outcome = std::move(jobs[jobOfChunk[i]].outcome);
        if (outcome.Failed()) {
          // The count travels with the chunk through the queue. With maxRetries 2, the failures
          // numbered 0 and 1 are queued again and the third is final; 0 allows no retry, and a
          // negative value sets no limit.
          const int32_t tried = chunk.retries++;
          const bool exhausted = options_->maxRetries >= 0 && tried >= options_->maxRetries;
          if (!exhausted) {
            logger_.Warn(outcome.GetFailure());
            eventLogger_.LogEvent(0, 2, "chunk_downloader.chunk_download_retried", {},
                                  "Retrying failed download for {size}-byte chunk {chunkId@hex}", size,
                                  chunk.chunkId);
            // On success the chunk, promise included, has moved back to the queue and must not be
            // completed here. On refusal it is untouched and its requester gets the decode
            // failure.
            if (Requeue(chunk, request.priority)) continue;
          }
        }
      }
    }
    logger_.LogVerbose2("Download for {size}-byte chunk {chunkId@hex} completed", size, chunk.chunkId);
    chunk.promise.SetResult(std::move(outcome));
  }
}

bool ChunkDownloader::Requeue(ChunkRequest& chunk, uint8_t priority) {
  // Queued even after a stop request: the thread's end then fails it with Cancelled.
  std::lock_guard<std::mutex> lock(service_.Mutex());
  BundleQueue& queue = pending_[priority][chunk.bundle];
  // The same chunk may have been requested anew while this one was in flight. The test comes
  // before the move, so a refused chunk keeps its promise.
  if (queue.count(chunk.offset) != 0) return false;
  const uint32_t compressed = chunk.chunk->compressed_size();
  const uint32_t uncompressed = chunk.chunk->uncompressed_size();
  // Nobody needs waking: this runs on the service thread, which checks the queue again before it
  // sleeps.
  queue.emplace(chunk.offset, std::move(chunk));
  queuedCompressedBytes_ += compressed;
  queuedUncompressedBytes_ += uncompressed;
  return true;
}

}  // namespace Vell
