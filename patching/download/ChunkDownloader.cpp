#include "patching/download/ChunkDownloader.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include "base/Paths.h"
#include "patching/formats/Bundle.h"
#include "patching/progress/PatchErrors.h"

namespace Vell {

namespace {

// The thread looks at its stop flag and its requests in flight at least this often.
constexpr auto kPassInterval = std::chrono::milliseconds(100);

// The most threads of a private decode pool.
constexpr uint8_t kMaxDecodeThreads = 8;

Failure MissingRangeData(uint64_t chunkId) {
  return Failure(PatchErrors::DownloadedCorruptData, "Missing range data for chunk {chunkId@hex}", chunkId);
}

}  // namespace

ChunkDownloader::Release::Release(ChunkDownloader* owner, uint64_t bytes, std::shared_ptr<const void> keep)
    : owner(owner), bytes(bytes), keep(std::move(keep)) {
  std::lock_guard<std::mutex> lock(owner->service_.Mutex());
  ++owner->decodingRequests_;
}

ChunkDownloader::Release::~Release() { owner->ReleaseBytes(bytes, true); }

ChunkDownloader::DownloadRangesFunction ChunkDownloader::BindDownloadRanges(
    PatchDownloader::Downloader& downloader, const CancellationToken* token) {
  return [&downloader, token](const std::string& url, const std::vector<PatchDownloader::ByteRange>& ranges,
                              uint64_t wholeFileLimit) {
    return downloader.DownloadRangesOrWholeFile(url, ranges, wholeFileLimit, token);
  };
}

MaybeType<Failure, std::unique_ptr<ChunkDownloader>> ChunkDownloader::Create(
    const Options* options, const PatchLogger& logger, DownloadRangesFunction downloadRanges,
    std::string bundleUrl, TaskPool* shared) {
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
  MaybeType<Failure, uint32_t> workers =
      shared != nullptr ? MaybeType<Failure, uint32_t>(shared->WorkerCount()) : CountWorkers({0, kMaxDecodeThreads});
  if (workers.Failed()) return workers.TakeFailure();
  auto work = PooledWork<DecodeJob>::Create(
      shared, workers.GetValue(), "ChunkDecode",
      // A chunk is a batch of its own, so that the chunks of one answer spread over every
      // worker at once and the slice that waits for them has them soonest; the lock round
      // a chunk costs is small beside decoding and hashing it.
      [](const DecodeJob&) { return kBatchBytes; },
      [raw = downloader.get()](std::vector<DecodeJob>& batch) { raw->RunDecodeBatch(batch); });
  if (work.Failed()) return work.TakeFailure().AddContext("Error starting the chunk decoders");
  downloader->decodeWork_ = work.TakeValue();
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
  signal_->owner = this;
}

ChunkDownloader::~ChunkDownloader() {
  Stop();
  // Downloads still running finish without waking anybody.
  std::lock_guard<std::mutex> lock(signal_->mutex);
  signal_->owner = nullptr;
}

void ChunkDownloader::Stop() {
  service_.Stop();
  if (decodeWork_ != nullptr) {
    for (DecodeJob& job : decodeWork_->Stop()) job.chunk.promise.SetFailure(MakeCancelledFailure());
  }
}

ChunkSource ChunkDownloader::DecodedSource() {
  return ChunkSource(
      [this](const ReleaseManifest* manifest, const std::vector<uint64_t>& chunkIds, uint8_t priority) {
        return RequestChunks(manifest, chunkIds, priority, true);
      },
      [this](const ReleaseManifest* manifest, const std::vector<uint64_t>& chunkIds, uint8_t priority,
             const std::vector<uint8_t*>& destinations) {
        return RequestChunks(manifest, chunkIds, priority, true, &destinations);
      });
}

ChunkSource ChunkDownloader::CompressedSource() {
  return [this](const ReleaseManifest* manifest, const std::vector<uint64_t>& chunkIds, uint8_t priority) {
    return RequestChunks(manifest, chunkIds, priority, false);
  };
}

std::vector<ResultFuture<std::string>> ChunkDownloader::RequestChunks(const ReleaseManifest* manifest,
                                                                      const std::vector<uint64_t>& chunkIds,
                                                                      uint8_t priority, bool decode,
                                                                      const std::vector<uint8_t*>* destinations) {
  std::vector<ResultFuture<std::string>> futures;
  futures.reserve(chunkIds.size());
  std::vector<ChunkRequest> requests;
  requests.reserve(chunkIds.size());
  // The same for every chunk of the call.
  MaybeType<Failure, uint8_t> version = GetChunkingVersion(manifest);
  for (size_t i = 0; i < chunkIds.size(); ++i) {
    const uint64_t chunkId = chunkIds[i];
    Promise<std::string> promise = Promise<std::string>::MakeState();
    futures.push_back(promise.GetFuture());
    if (version.Failed()) {
      promise.SetFailure(version.GetFailure());
      continue;
    }
    const ReleaseManifest::ChunkLocation* location = manifest->FindChunkLocation(chunkId);
    if (location == nullptr) {
      promise.SetFailure(Failure(PatchErrors::InvalidArgument, "Unknown chunk"));
      continue;
    }
    ChunkRequest request;
    request.manifest = manifest;
    request.chunkId = chunkId;
    request.chunk = manifest->FindChunk(chunkId)->chunk;
    request.bundle = location->bundle;
    request.offset = location->offset;
    request.promise = std::move(promise);
    request.decode = decode;
    request.chunkingVersion = version.GetValue();
    if (decode && destinations != nullptr && i < destinations->size()) request.destination = (*destinations)[i];
    requests.push_back(std::move(request));
  }
  if (requests.empty()) return futures;

  std::vector<ChunkRequest> refused;
  // Chunks of bundles kept whole are served from them, grouped by bundle.
  std::map<const ManifestBundle*, std::pair<WholeBundle, std::vector<std::pair<ChunkRequest, uint8_t>>>> kept;
  bool stopped = false;
  {
    std::lock_guard<std::mutex> lock(service_.Mutex());
    stopped = service_.StopRequested();
    if (!stopped) {
      for (ChunkRequest& request : requests) {
        if (const WholeBundle* whole = FindWhole(request.bundle); whole != nullptr) {
          auto& group = kept[request.bundle];
          group.first = *whole;
          group.second.emplace_back(std::move(request), priority);
          continue;
        }
        request.need = nextNeed_++;
        if (!Enqueue(request, priority)) refused.push_back(std::move(request));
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
  for (auto& [bundle, group] : kept) ServeFromWhole(std::move(group.second), group.first, 0);
  return futures;
}

bool ChunkDownloader::Enqueue(ChunkRequest& chunk, uint8_t priority) {
  PriorityQueue& queue = pending_[priority];
  BundleQueue& bundle = queue.bundles[chunk.bundle];
  if (bundle.chunks.count(chunk.offset) != 0) return false;
  const bool first = bundle.needs.empty();
  const uint64_t earliest = first ? 0 : *bundle.needs.begin();
  bundle.needs.insert(chunk.need);
  if (first || chunk.need < earliest) {
    if (!first) queue.order.erase({earliest, chunk.bundle});
    queue.order.insert({chunk.need, chunk.bundle});
  }
  queuedCompressedBytes_ += chunk.chunk->compressed_size();
  queuedUncompressedBytes_ += chunk.chunk->uncompressed_size();
  bundle.chunks.emplace(chunk.offset, std::move(chunk));
  return true;
}

std::vector<std::pair<ChunkDownloader::ChunkRequest, uint8_t>> ChunkDownloader::TakeBundle(
    const ManifestBundle* bundle) {
  std::vector<std::pair<ChunkRequest, uint8_t>> taken;
  for (auto priority = pending_.begin(); priority != pending_.end();) {
    PriorityQueue& queue = priority->second;
    auto found = queue.bundles.find(bundle);
    if (found != queue.bundles.end()) {
      queue.order.erase({*found->second.needs.begin(), bundle});
      for (auto& [offset, chunk] : found->second.chunks) {
        queuedCompressedBytes_ -= chunk.chunk->compressed_size();
        queuedUncompressedBytes_ -= chunk.chunk->uncompressed_size();
        taken.emplace_back(std::move(chunk), priority->first);
      }
      queue.bundles.erase(found);
    }
    priority = queue.bundles.empty() ? pending_.erase(priority) : std::next(priority);
  }
  return taken;
}

const ChunkDownloader::WholeBundle* ChunkDownloader::FindWhole(const ManifestBundle* bundle) const {
  for (const WholeBundle& whole : wholes_) {
    if (whole.bundle == bundle) return &whole;
  }
  return nullptr;
}

ChunkDownloader::PriorityQueue* ChunkDownloader::NextBundle(const ManifestBundle*& bundle) {
  for (auto& [priority, queue] : pending_) {
    for (const auto& [need, candidate] : queue.order) {
      if (busy_.count(candidate) != 0) continue;
      bundle = candidate;
      return &queue;
    }
  }
  return nullptr;
}

bool ChunkDownloader::HasDownloadCapacity() {
  if (outstandingBytes_ >= options_->maxOutstandingBytes) return false;
  const ManifestBundle* bundle = nullptr;
  return NextBundle(bundle) != nullptr;
}

void ChunkDownloader::ThreadMain() {
  Run();
  // Decoding under way finishes first: it may put chunks back in the queue. RequestChunks
  // queues nothing once the stop flag is set, so what is left then is all there is.
  // Promises are completed without the lock.
  std::map<uint8_t, PriorityQueue> pending;
  {
    std::unique_lock<std::mutex> lock(service_.Mutex());
    decodingDone_.wait(lock, [this] { return decodingRequests_ == 0; });
    pending.swap(pending_);
    queuedCompressedBytes_ = 0;
    queuedUncompressedBytes_ = 0;
    wholes_.clear();
  }
  for (auto& [priority, queue] : pending) {
    for (auto& [bundle, chunks] : queue.bundles) {
      for (auto& [offset, chunk] : chunks.chunks) chunk.promise.SetFailure(MakeCancelledFailure());
    }
  }
  for (BundleRequest& request : inFlight_) {
    for (ChunkRequest& chunk : request.chunks) chunk.promise.SetFailure(MakeCancelledFailure());
  }
  inFlight_.clear();
}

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
      completionArrived_ = false;
      if (HasDownloadCapacity()) {
        request = BuildBundleRequest();
        made = true;
      }
    }
    if (made) IssueRequest(std::move(request));
    DispatchCompletedRequests();
  }
}

ChunkDownloader::BundleRequest ChunkDownloader::BuildBundleRequest() {
  const ManifestBundle* bundle = nullptr;
  PriorityQueue& queue = *NextBundle(bundle);
  auto place = queue.bundles.find(bundle);
  BundleQueue& chunks = place->second;
  const uint64_t earliest = *chunks.needs.begin();

  BundleRequest request;
  request.bundle = bundle;
  for (auto& [priority, candidate] : pending_) {
    if (&candidate == &queue) request.priority = priority;
  }
  uint64_t rangeStart = chunks.chunks.begin()->first;
  uint64_t rangeEnd = rangeStart;
  bool rangesFull = false;
  while (!chunks.chunks.empty()) {
    if (request.size >= options_->maxRequestBytes) break;
    auto next = chunks.chunks.begin();
    ChunkRequest& chunk = next->second;
    const uint64_t gap = chunk.offset - rangeEnd;
    if (gap > options_->maxGapBytes) {
      request.ranges.push_back({rangeStart, rangeEnd - rangeStart});
      rangeStart = chunk.offset;
      if (request.ranges.size() >= options_->maxRanges) {
        rangesFull = true;
        break;
      }
    } else {
      request.size += gap;
    }
    chunk.rangeIndex = static_cast<uint32_t>(request.ranges.size());
    chunk.offsetInRange = chunk.offset - rangeStart;
    const uint32_t compressed = chunk.chunk->compressed_size();
    request.size += compressed;
    rangeEnd = chunk.offset + compressed;
    queuedCompressedBytes_ -= compressed;
    queuedUncompressedBytes_ -= chunk.chunk->uncompressed_size();
    chunks.needs.erase(chunk.need);
    request.chunks.push_back(std::move(chunk));
    chunks.chunks.erase(next);
  }
  if (!rangesFull && rangeEnd != rangeStart) request.ranges.push_back({rangeStart, rangeEnd - rangeStart});
  outstandingBytes_ += request.size;
  busy_.insert(bundle);
  queue.order.erase({earliest, bundle});
  if (chunks.chunks.empty()) {
    queue.bundles.erase(place);
    if (queue.bundles.empty()) pending_.erase(request.priority);
  } else {
    queue.order.insert({*chunks.needs.begin(), bundle});
  }
  return request;
}

void ChunkDownloader::LogRequestEvent(const char* event, const char* text, const BundleRequest& request) {
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  uint64_t outstanding = 0;
  {
    std::lock_guard<std::mutex> lock(service_.Mutex());
    compressed = queuedCompressedBytes_;
    uncompressed = queuedUncompressedBytes_;
    outstanding = outstandingBytes_;
  }
  eventLogger_.LogEvent(0, 1, event, {}, text, request.size, static_cast<uint32_t>(request.ranges.size()),
                        static_cast<uint32_t>(request.chunks.size()), request.bundle->id(), outstanding,
                        compressed, uncompressed);
}

void ChunkDownloader::IssueRequest(BundleRequest request) {
  LogRequestEvent("chunk_downloader.request_issued",
                  "Issuing {size}-byte {ranges}-range download for {chunks} chunks from bundle {bundleId@hex} "
                  "with {outstandingBytes} outstanding bytes and {compressedBytes}/{uncompressedBytes} queued bytes",
                  request);
  const std::string url = Paths::Join(bundleUrl_, Bundle::FileName(request.bundle->id()));
  // A server that sends the whole file instead is taken at its word: every chunk of the
  // bundle is served from its answer.
  const uint64_t wholeLimit = request.chunks.front().manifest->GetBundleDataSize(request.bundle);
  ResultFuture<PatchDownloader::RangeData> download = downloadRanges_(url, request.ranges, wholeLimit);
  Promise<PatchDownloader::RangeData> arrived = Promise<PatchDownloader::RangeData>::MakeState();
  request.future = arrived.GetFuture();
  if (!download.IsValid()) {
    arrived.SetFailure(Failure(PatchErrors::InvalidArgument, "The range download gave no result"));
  } else {
    download.Then([arrived, signal = signal_](MaybeType<Failure, PatchDownloader::RangeData> result) {
      arrived.SetResult(std::move(result));
      std::lock_guard<std::mutex> signalLock(signal->mutex);
      if (signal->owner == nullptr) return;
      ChunkDownloader& owner = *signal->owner;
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
    OnRequestCompleted(*request);
    request = inFlight_.erase(request);
    std::lock_guard<std::mutex> lock(service_.Mutex());
    // The next pass issues a request before more completions are handled.
    if (HasDownloadCapacity()) return;
  }
}

void ChunkDownloader::OnRequestCompleted(BundleRequest& request) {
  MaybeType<Failure, PatchDownloader::RangeData> result = request.future.Get();
  const uint32_t rangeCount = static_cast<uint32_t>(request.ranges.size());
  const uint32_t chunkCount = static_cast<uint32_t>(request.chunks.size());
  if (result.Failed()) {
    {
      std::lock_guard<std::mutex> lock(service_.Mutex());
      busy_.erase(request.bundle);
    }
    ReleaseBytes(request.size, false);
    // Logged before the chunks learn of it; their failures do not carry the context.
    Failure failure = result.TakeFailure();
    Failure logged = failure;
    logger_.Log(2, logged.AddContext("{size}-byte {ranges}-range download for {chunks} chunks from bundle "
                                     "{bundleId@hex} failed",
                                     request.size, rangeCount, chunkCount, request.bundle->id()));
    for (ChunkRequest& chunk : request.chunks) chunk.promise.SetFailure(failure);
    return;
  }
  LogRequestEvent("chunk_downloader.request_completed",
                  "Completed {size}-byte {ranges}-range download for {chunks} chunks from bundle {bundleId@hex} "
                  "with {outstandingBytes} outstanding bytes and {compressedBytes}/{uncompressedBytes} queued bytes",
                  request);
  PatchDownloader::RangeData& data = result.GetValue();

  if (data.whole != nullptr) {
    // The whole bundle came: it serves this request's chunks, every chunk of the bundle
    // still queued, and, while it is kept, the chunks of the bundle asked for later.
    WholeBundle whole{request.bundle, std::move(data.whole), data.wholeSize};
    std::vector<std::pair<ChunkRequest, uint8_t>> chunks;
    for (ChunkRequest& chunk : request.chunks) chunks.emplace_back(std::move(chunk), request.priority);
    {
      std::lock_guard<std::mutex> lock(service_.Mutex());
      busy_.erase(request.bundle);
      for (auto& taken : TakeBundle(request.bundle)) chunks.push_back(std::move(taken));
      wholes_.push_front(whole);
      wholeBytes_ += whole.size;
      while (wholes_.size() > 1 && wholeBytes_ > options_->maxOutstandingBytes) {
        wholeBytes_ -= wholes_.back().size;
        wholes_.pop_back();
      }
    }
    ServeFromWhole(std::move(chunks), whole, request.size);
    return;
  }

  auto release = std::make_shared<Release>(
      this, request.size, std::make_shared<PatchDownloader::RangeBuffers>(std::move(data.buffers)));
  const auto& buffers = *static_cast<const PatchDownloader::RangeBuffers*>(release->keep.get());
  // A Downloader answers with one buffer per range, each as long as its range; a
  // function that breaks that fails the chunks it would have overrun.
  const auto delivered = [&](const ChunkRequest& chunk) {
    return chunk.rangeIndex < buffers.size() && chunk.rangeIndex < request.ranges.size() &&
           chunk.offsetInRange + chunk.chunk->compressed_size() <= request.ranges[chunk.rangeIndex].size &&
           buffers[chunk.rangeIndex] != nullptr;
  };
  {
    std::lock_guard<std::mutex> lock(service_.Mutex());
    busy_.erase(request.bundle);
  }
  std::vector<DecodeJob> jobs;
  jobs.reserve(request.chunks.size());
  for (ChunkRequest& chunk : request.chunks) {
    if (!delivered(chunk)) {
      DecodeJob missing{std::move(chunk), nullptr, request.priority, nullptr};
      FinishChunk(missing, MissingRangeData(missing.chunk.chunkId));
      continue;
    }
    const uint8_t* bytes = buffers[chunk.rangeIndex].get() + chunk.offsetInRange;
    jobs.push_back({std::move(chunk), bytes, request.priority, release});
  }
  release.reset();
  Decode(std::move(jobs));
}

void ChunkDownloader::ServeFromWhole(std::vector<std::pair<ChunkRequest, uint8_t>> chunks, const WholeBundle& whole,
                                     uint64_t releasedBytes) {
  auto release = std::make_shared<Release>(this, releasedBytes, whole.data);
  std::vector<DecodeJob> jobs;
  jobs.reserve(chunks.size());
  for (auto& [chunk, priority] : chunks) {
    if (chunk.offset > whole.size || chunk.chunk->compressed_size() > whole.size - chunk.offset) {
      DecodeJob missing{std::move(chunk), nullptr, priority, nullptr};
      FinishChunk(missing, MissingRangeData(missing.chunk.chunkId));
      continue;
    }
    const uint8_t* bytes = whole.data.get() + chunk.offset;
    jobs.push_back({std::move(chunk), bytes, priority, release});
  }
  release.reset();
  Decode(std::move(jobs));
}

void ChunkDownloader::Decode(std::vector<DecodeJob> jobs) {
  if (jobs.empty()) return;
  for (DecodeJob& job : decodeWork_->Add(std::move(jobs))) job.chunk.promise.SetFailure(MakeCancelledFailure());
}

void ChunkDownloader::RunDecodeBatch(std::vector<DecodeJob>& batch) {
  ChunkDecoder& decoder = ChunkDecoder::ForThisThread();
  for (DecodeJob& job : batch) {
    const ChunkRequest& chunk = job.chunk;
    const uint32_t compressed = chunk.chunk->compressed_size();
    const uint32_t uncompressed = chunk.chunk->uncompressed_size();
    MaybeType<Failure, std::string> outcome = Failure();
    if (!chunk.decode) {
      outcome = std::string(reinterpret_cast<const char*>(job.data), compressed);
    } else if (chunk.destination != nullptr) {
      MaybeType<Failure, void> placed = decoder.DecodeInto(chunk.chunkId, job.data, compressed, chunk.destination,
                                                           uncompressed, chunk.chunkingVersion);
      outcome = placed.Failed() ? MaybeType<Failure, std::string>(placed.TakeFailure()) : std::string();
    } else {
      outcome = decoder.Decode(chunk.chunkId, job.data, compressed, uncompressed, chunk.chunkingVersion);
    }
    FinishChunk(job, std::move(outcome));
  }
  // The jobs' shares of their requests go now, which may give bytes back.
  batch.clear();
}

void ChunkDownloader::FinishChunk(DecodeJob& job, MaybeType<Failure, std::string> outcome) {
  ChunkRequest& chunk = job.chunk;
  const uint32_t size = chunk.chunk->compressed_size();
  if (outcome.Failed() && chunk.decode) {
    const int32_t tried = chunk.retries++;
    const bool exhausted = options_->maxRetries >= 0 && tried >= options_->maxRetries;
    if (!exhausted) {
      logger_.Warn(outcome.GetFailure());
      eventLogger_.LogEvent(0, 2, "chunk_downloader.chunk_download_retried", {},
                            "Retrying failed download for {size}-byte chunk {chunkId@hex}", size, chunk.chunkId);
      // Queued even after a stop request: the thread's end then fails it with Cancelled.
      std::lock_guard<std::mutex> lock(service_.Mutex());
      if (Enqueue(chunk, job.priority)) {
        service_.Wake().notify_one();
        return;
      }
    }
  }
  logger_.LogVerbose2("Download for {size}-byte chunk {chunkId@hex} completed", size, chunk.chunkId);
  chunk.promise.SetResult(std::move(outcome));
}

void ChunkDownloader::ReleaseBytes(uint64_t bytes, bool decoded) {
  std::lock_guard<std::mutex> lock(service_.Mutex());
  outstandingBytes_ -= bytes;
  if (decoded && --decodingRequests_ == 0) decodingDone_.notify_all();
  service_.Wake().notify_one();
}

}  // namespace Vell
