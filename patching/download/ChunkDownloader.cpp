// How the chunk downloader cuts and reads its requests (see
// patching/download/ChunkDownloader.h).
//
// The chunks wait in a queue ordered by priority, then by need: the bundle holding the
// chunk asked for earliest comes first, so the chunks a plan needs first are fetched
// first. The thread repeatedly cuts the queued chunks of one bundle, lowest offset
// first, into one request: chunks whose bytes lie at most maxGapBytes apart share a
// range, a request takes chunks until its bytes reach maxRequestBytes and holds at most
// maxRanges ranges, no request is built while maxOutstandingBytes or more are in flight
// or being decoded, and, until the server has answered with ranges and so long as it
// never sent a whole bundle, no bundle has two requests in flight at once. The run's
// cancellation token bound into the range function stops a bundle that keeps failing
// from being retried once the run is cancelled.
//
// Answers are consumed as they arrive, a chunk at a time, and never held whole: as soon
// as a chunk's compressed bytes are in, it is decompressed and proven on the run's shared
// TaskPool (or a private "ChunkDecode" pool). While the chunks waiting for a decoder pass
// maxWaitingBytes, the thread that received a chunk decodes it itself. The bytes held
// meanwhile count in the run's DownloadWindow. A damaged chunk is queued again. A server
// that answers with the whole bundle serves every chunk of that bundle still queued as
// its bytes pass; the bundle's other chunks go to a temporary spill file (in the
// environment's folder, its name deleted as soon as it is open, so that a killed process
// leaves none behind) from which chunks asked for later are read, so no bundle is
// fetched twice. A failed range download is not retried here.
//
// Events: "chunk_downloader.request_issued", "chunk_downloader.request_completed",
// "chunk_downloader.chunk_download_retried" and "chunk_downloader.chunk_from_whole_bundle"
// (for each chunk a whole-bundle answer brought beyond its request, when it goes to a
// request for it).

#include "patching/download/ChunkDownloader.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/Paths.h"
#include "base/UrlRedaction.h"
#include "patching/formats/Bundle.h"
#include "patching/progress/PatchErrors.h"
#include "patching/progress/ProgressEvents.h"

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

// Holds the chunks of one bundle request and assembles each from the answer's bytes as
// they arrive; a chunk whose bytes are all in goes to be decoded at once. A whole-file
// answer brings the bundle's other chunks too, which the chunk downloader hands to their
// queued requests or spills. Its lock guards only its pieces: what a chunk hands on
// (decoding, which completes the chunk's promise, and the spill file, which logs) runs
// after the lock is let go, since the parts of a split request share one sink and a
// continuation may wait for another part. That work keeps the chunk downloader alive
// by the request's share it holds: the downloader's thread ends only once every share
// is given back.
class ChunkDownloader::BundleSink final : public PatchDownloader::RangeSink {
 public:
  BundleSink(ChunkDownloader* owner, const BundleRequest& request, std::vector<ChunkRequest> chunks,
             std::shared_ptr<Release> release)
      : owner_(owner),
        bundle_(request.bundle),
        priority_(request.priority),
        release_(std::move(release)) {
    pieces_.reserve(chunks.size());
    for (ChunkRequest& chunk : chunks) {
      Piece piece;
      piece.offset = chunk.offset;
      piece.size = chunk.chunk->compressed_size();
      piece.chunkId = chunk.chunkId;
      piece.asked = true;
      piece.request = std::move(chunk);
      pieces_.push_back(std::move(piece));
    }
  }

  void BeginWholeFile() override {
    MutexLock lock(mutex_);
    if (whole_ || owner_ == nullptr) return;
    whole_ = true;
    // Every chunk of the bundle, the asked ones where they are.
    std::vector<Piece> all;
    all.reserve(bundle_->chunks() != nullptr ? bundle_->chunks()->size() : 0);
    size_t asked = 0;
    uint64_t offset = 0;
    if (bundle_->chunks() != nullptr) {
      for (const ManifestChunk* chunk : *bundle_->chunks()) {
        const uint32_t size = chunk->compressed_size();
        if (asked < pieces_.size() && pieces_[asked].offset == offset) {
          all.push_back(std::move(pieces_[asked++]));
        } else {
          Piece piece;
          piece.offset = offset;
          piece.size = size;
          piece.chunkId = chunk->id();
          all.push_back(std::move(piece));
        }
        offset += size;
      }
    }
    // (Asked chunks are the manifest's own: none is left over.)
    for (; asked < pieces_.size(); ++asked) all.push_back(std::move(pieces_[asked]));
    std::sort(all.begin(), all.end(), [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
    pieces_ = std::move(all);
  }

  void Take(uint64_t offset, const uint8_t* data, size_t length) override {
    // Declared first, so it goes last: until then the chunk downloader stays.
    std::shared_ptr<Release> release;
    std::vector<DecodeJob> ready;
    std::vector<Piece> unasked;
    ChunkDownloader* owner = nullptr;
    {
      MutexLock lock(mutex_);
      if (owner_ == nullptr || length == 0) return;
      owner = owner_;
      release = release_;
      Collect(offset, data, length, ready, unasked);
    }
    for (Piece& piece : unasked) {
      owner->ArrivedUnasked(bundle_, piece.offset, piece.chunkId, std::move(piece.bytes), piece.size, piece.counted,
                            release, ready);
    }
    if (!ready.empty()) owner->Decode(std::move(ready));
  }

  // The download ended: what arrives later is dropped. The asked chunks not delivered
  // come back, for their failure; the request's share of the outstanding bytes goes
  // once its decoding is done.
  std::vector<ChunkRequest> Finish() {
    MutexLock lock(mutex_);
    std::vector<ChunkRequest> left;
    for (Piece& piece : pieces_) {
      if (piece.counted != 0 && owner_ != nullptr && owner_->environment_.window != nullptr) {
        owner_->environment_.window->Remove(piece.counted);
      }
      piece.bytes.reset();
      piece.counted = 0;
      if (piece.asked && !piece.done) left.push_back(std::move(piece.request));
      piece.done = true;
    }
    owner_ = nullptr;
    release_.reset();
    return left;
  }

 private:
  struct Piece {
    uint64_t offset = 0;  // in the bundle file
    uint32_t size = 0;
    uint64_t chunkId = 0;
    bool asked = false;  // `request` holds its request
    ChunkRequest request;
    PatchDownloader::RangeBuffer bytes;
    uint64_t filled = 0;   // bytes in from its start
    uint64_t counted = 0;  // of `bytes`, in the window
    bool done = false;
  };

  // Copies what arrived into the pieces it belongs to; the pieces it completes go to
  // `ready` (asked ones, to decode) or `unasked`.
  void Collect(uint64_t offset, const uint8_t* data, size_t length, std::vector<DecodeJob>& ready,
               std::vector<Piece>& unasked) REQUIRES(mutex_) {
    // The first piece that ends after `offset`.
    size_t index = static_cast<size_t>(
        std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                         [](uint64_t at, const Piece& piece) { return at < piece.offset + piece.size; }) -
        pieces_.begin());
    while (length > 0 && index < pieces_.size()) {
      Piece& piece = pieces_[index];
      if (offset < piece.offset) {
        const uint64_t skip = std::min<uint64_t>(length, piece.offset - offset);
        offset += skip;
        data += skip;
        length -= static_cast<size_t>(skip);
        continue;
      }
      const uint64_t at = offset - piece.offset;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(length, piece.size - at));
      // A piece is assembled from its start; bytes sent again (a retried attempt) are
      // the same bytes, and bytes after a gap wait for the gap to come.
      if (!piece.done && at <= piece.filled) {
        if (piece.bytes == nullptr) {
          piece.bytes = owner_->TakeChunkBuffer(piece.size);
          if (piece.bytes != nullptr && owner_->environment_.window != nullptr) {
            owner_->environment_.window->Add(piece.size);
            piece.counted = piece.size;
          }
        }
        // Without memory the piece stays incomplete: its chunk fails as missing and is
        // asked for again.
        if (piece.bytes != nullptr) {
          std::memcpy(piece.bytes.get() + at, data, n);
          piece.filled = std::max<uint64_t>(piece.filled, at + n);
          if (piece.filled == piece.size) {
            piece.done = true;
            Arrived(piece, ready, unasked);
          }
        }
      }
      offset += n;
      data += n;
      length -= n;
      ++index;
    }
  }

  void Arrived(Piece& piece, std::vector<DecodeJob>& ready, std::vector<Piece>& unasked) REQUIRES(mutex_) {
    const uint64_t counted = piece.counted;
    piece.counted = 0;
    if (!piece.asked) {
      Piece taken;
      taken.offset = piece.offset;
      taken.size = piece.size;
      taken.chunkId = piece.chunkId;
      taken.bytes = std::move(piece.bytes);
      taken.counted = counted;
      unasked.push_back(std::move(taken));
      return;
    }
    DecodeJob job;
    job.chunk = std::move(piece.request);
    job.bytes = std::move(piece.bytes);
    job.priority = priority_;
    job.release = release_;
    job.counted = counted;
    ready.push_back(std::move(job));
  }

  Mutex mutex_;
  ChunkDownloader* owner_ GUARDED_BY(mutex_);  // null once finished
  const ManifestBundle* const bundle_;
  const uint8_t priority_;
  std::shared_ptr<Release> release_;
  std::vector<Piece> pieces_ GUARDED_BY(mutex_);  // ascending offset
  bool whole_ GUARDED_BY(mutex_) = false;
};

ChunkDownloader::Release::Release(ChunkDownloader* owner, uint64_t bytes, bool counted)
    : owner(owner), bytes(bytes) {
  if (counted) return;
  MutexLock lock(owner->service_.Mutex());
  ++owner->decodingRequests_;
}

ChunkDownloader::Release::~Release() { owner->ReleaseBytes(bytes, true); }

ChunkDownloader::DownloadRangesFunction ChunkDownloader::BindDownloadRanges(
    PatchDownloader::Downloader& downloader, const CancellationToken* token) {
  return [&downloader, token](const std::string& url, const std::vector<PatchDownloader::ByteRange>& ranges,
                              std::shared_ptr<PatchDownloader::RangeSink> sink, uint64_t wholeFileLimit) {
    return downloader.DownloadRangesInto(url, ranges, std::move(sink), wholeFileLimit, token);
  };
}

MaybeType<Failure, std::unique_ptr<ChunkDownloader>> ChunkDownloader::Create(
    const Options* options, const PatchLogger& logger, DownloadRangesFunction downloadRanges,
    std::string bundleUrl, Environment environment) {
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
  TaskPool* shared = environment.pool;
  std::unique_ptr<ChunkDownloader> downloader(
      new ChunkDownloader(options, logger, std::move(downloadRanges), std::move(bundleUrl), std::move(environment)));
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
                                 DownloadRangesFunction downloadRanges, std::string bundleUrl,
                                 Environment environment)
    : options_(options),
      logger_(logger),
      eventLogger_(logger),
      downloadRanges_(std::move(downloadRanges)),
      bundleUrl_(std::move(bundleUrl)),
      environment_(std::move(environment)),
      // As many as may wait for a decoder, in 4 KiB steps.
      chunkBuffers_(std::make_shared<PatchDownloader::BufferRecycler>(options->maxWaitingBytes, 4096)) {
  signal_->owner = this;
}

ChunkDownloader::~ChunkDownloader() {
  Stop();
  // Downloads still running finish without waking anybody.
  {
    MutexLock lock(signal_->mutex);
    signal_->owner = nullptr;
  }
  MutexLock lock(spillMutex_);
  if (spillMade_) {
    environment_.fileSystem->Close(spillFile_.handle);
    // Its name is gone already, unless deleting it failed then.
    if (!spillFile_.path.empty()) (void)environment_.fileSystem->Delete(spillFile_.path);
  }
}

void ChunkDownloader::Stop() {
  service_.Stop();
  if (decodeWork_ != nullptr) {
    for (DecodeJob& job : decodeWork_->Stop()) {
      Uncount(job);
      job.chunk.promise.SetFailure(MakeCancelledFailure());
    }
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
  // Chunks that a whole-bundle answer spilled are read from the spill file.
  std::vector<DecodeJob> spilled;
  bool stopped = false;
  {
    MutexLock lock(service_.Mutex());
    stopped = service_.StopRequested();
    if (!stopped) {
      for (ChunkRequest& request : requests) {
        if (const auto found = spilled_.find(request.chunkId); found != spilled_.end()) {
          // Counted before the lock goes, so that a stop waits for their decoding.
          if (spilled.empty()) ++decodingRequests_;
          DecodeJob job;
          job.chunk = std::move(request);
          job.fromSpill = true;
          job.spilled = found->second;
          job.priority = priority;
          spilled.push_back(std::move(job));
          continue;
        }
        request.need = nextNeed_++;
        if (!Enqueue(request, priority)) refused.push_back(std::move(request));
      }
      service_.Wake().NotifyOne();
    }
  }
  // Completed without the lock: a continuation may ask for more chunks.
  if (stopped) {
    for (ChunkRequest& request : requests) request.promise.SetFailure(MakeCancelledFailure());
  }
  for (ChunkRequest& request : refused) {
    request.promise.SetFailure(Failure(PatchErrors::InvalidArgument, "Duplicate chunk"));
  }
  if (!spilled.empty()) {
    auto release = std::make_shared<Release>(this, 0, true);
    for (DecodeJob& job : spilled) job.release = release;
    release.reset();
    Decode(std::move(spilled));
  }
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

bool ChunkDownloader::TakeQueued(const ManifestBundle* bundle, uint64_t offset, ChunkRequest& chunk,
                                 uint8_t& priority) {
  for (auto level = pending_.begin(); level != pending_.end(); ++level) {
    PriorityQueue& queue = level->second;
    auto place = queue.bundles.find(bundle);
    if (place == queue.bundles.end()) continue;
    BundleQueue& chunks = place->second;
    auto found = chunks.chunks.find(offset);
    if (found == chunks.chunks.end()) continue;
    const uint64_t earliest = *chunks.needs.begin();
    chunk = std::move(found->second);
    priority = level->first;
    chunks.chunks.erase(found);
    chunks.needs.erase(chunk.need);
    queuedCompressedBytes_ -= chunk.chunk->compressed_size();
    queuedUncompressedBytes_ -= chunk.chunk->uncompressed_size();
    queue.order.erase({earliest, bundle});
    if (chunks.chunks.empty()) {
      queue.bundles.erase(place);
      if (queue.bundles.empty()) pending_.erase(level);
    } else {
      queue.order.insert({*chunks.needs.begin(), bundle});
    }
    return true;
  }
  return false;
}

ChunkDownloader::PriorityQueue* ChunkDownloader::NextBundle(const ManifestBundle*& bundle) {
  for (auto& [priority, queue] : pending_) {
    for (const auto& [need, candidate] : queue.order) {
      if (busy_.contains(candidate) && (!rangesAnswered_ || wholeBundleSeen_)) continue;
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
  // The downloads under way deliver nothing more: the chunks they had not delivered
  // fail now, and so do the queued ones, before the wait for the decoding under way,
  // since a chunk's continuation may wait for one of them. That decoding may put chunks
  // back in the queue (a retry); RequestChunks queues nothing once the stop flag is set,
  // so what is queued after the wait is all there is. Promises are completed without the
  // lock.
  std::vector<ChunkRequest> undelivered;
  for (BundleRequest& request : inFlight_) {
    for (ChunkRequest& chunk : request.sink->Finish()) undelivered.push_back(std::move(chunk));
  }
  inFlight_.clear();
  for (ChunkRequest& chunk : undelivered) chunk.promise.SetFailure(MakeCancelledFailure());
  FailQueued();
  {
    MutexLock lock(service_.Mutex());
    decodingDone_.Wait(service_.Mutex(), [this]() REQUIRES(service_.Mutex()) { return decodingRequests_ == 0; });
  }
  FailQueued();
}

void ChunkDownloader::FailQueued() {
  std::map<uint8_t, PriorityQueue> pending;
  {
    MutexLock lock(service_.Mutex());
    pending.swap(pending_);
    queuedCompressedBytes_ = 0;
    queuedUncompressedBytes_ = 0;
  }
  for (auto& [priority, queue] : pending) {
    for (auto& [bundle, chunks] : queue.bundles) {
      for (auto& [offset, chunk] : chunks.chunks) chunk.promise.SetFailure(MakeCancelledFailure());
    }
  }
}

void ChunkDownloader::Run() {
  for (;;) {
    BundleRequest request;
    bool made = false;
    {
      MutexLock lock(service_.Mutex());
      service_.Wake().WaitFor(service_.Mutex(), kPassInterval, [this]() REQUIRES(service_.Mutex()) {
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
  request.manifest = chunks.chunks.begin()->second.manifest;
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
  request.chunkCount = static_cast<uint32_t>(request.chunks.size());
  outstandingBytes_ += request.size;
  ++busy_[bundle];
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
    MutexLock lock(service_.Mutex());
    compressed = queuedCompressedBytes_;
    uncompressed = queuedUncompressedBytes_;
    outstanding = outstandingBytes_;
  }
  eventLogger_.LogEvent(0, 1, event, {}, text, request.size, static_cast<uint32_t>(request.ranges.size()),
                        request.chunkCount, request.bundle->id(), outstanding,
                        compressed, uncompressed);
}

void ChunkDownloader::IssueRequest(BundleRequest request) {
  LogRequestEvent("chunk_downloader.request_issued",
                  "Issuing {size}-byte {ranges}-range download for {chunks} chunks from bundle {bundleId@hex} "
                  "with {outstandingBytes} outstanding bytes and {compressedBytes}/{uncompressedBytes} queued bytes",
                  request);
  const std::string url = BundleUrl(request.bundle);
  // A server that sends the whole file instead is taken at its word: every chunk of the
  // bundle is served from its answer.
  const uint64_t wholeLimit = request.manifest->GetBundleDataSize(request.bundle);
  request.sink = std::make_shared<BundleSink>(this, request, std::move(request.chunks),
                                              std::make_shared<Release>(this, request.size));
  request.chunks.clear();
  ResultFuture<PatchDownloader::RangeData> download = downloadRanges_(url, request.ranges, request.sink, wholeLimit);
  Promise<PatchDownloader::RangeData> arrived = Promise<PatchDownloader::RangeData>::MakeState();
  request.future = arrived.GetFuture();
  if (!download.IsValid()) {
    arrived.SetFailure(Failure(PatchErrors::InvalidArgument, "The range download gave no result"));
  } else {
    download.Then([arrived, signal = signal_](MaybeType<Failure, PatchDownloader::RangeData> result) {
      arrived.SetResult(std::move(result));
      MutexLock signalLock(signal->mutex);
      if (signal->owner == nullptr) return;
      ChunkDownloader& owner = *signal->owner;
      MutexLock lock(owner.service_.Mutex());
      owner.completionArrived_ = true;
      owner.service_.Wake().NotifyOne();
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
    MutexLock lock(service_.Mutex());
    // The next pass issues a request before more completions are handled.
    if (HasDownloadCapacity()) return;
  }
}

void ChunkDownloader::OnRequestCompleted(BundleRequest& request) {
  MaybeType<Failure, PatchDownloader::RangeData> result = request.future.Get();
  {
    MutexLock lock(service_.Mutex());
    if (const auto busy = busy_.find(request.bundle); busy != busy_.end() && --busy->second == 0) busy_.erase(busy);
    if (result.Succeeded()) {
      wholeBundleSeen_ = wholeBundleSeen_ || result->wholeFile;
      rangesAnswered_ = rangesAnswered_ || !result->wholeFile;
    }
  }
  // Whatever the sink did not deliver, it never will.
  std::vector<ChunkRequest> undelivered = request.sink->Finish();
  request.sink.reset();
  const uint32_t rangeCount = static_cast<uint32_t>(request.ranges.size());
  if (result.Failed()) {
    // Logged before the chunks learn of it; their failures do not carry the context.
    Failure failure = result.TakeFailure();
    Failure logged = failure;
    logger_.Log(2, logged.AddContext("{size}-byte {ranges}-range download for {chunks} chunks from bundle "
                                     "{bundleId@hex} failed",
                                     request.size, rangeCount, request.chunkCount, request.bundle->id()));
    for (ChunkRequest& chunk : undelivered) chunk.promise.SetFailure(failure);
    return;
  }
  LogRequestEvent("chunk_downloader.request_completed",
                  "Completed {size}-byte {ranges}-range download for {chunks} chunks from bundle {bundleId@hex} "
                  "with {outstandingBytes} outstanding bytes and {compressedBytes}/{uncompressedBytes} queued bytes",
                  request);
  // A range function that ended without delivering every chunk.
  for (ChunkRequest& chunk : undelivered) {
    DecodeJob missing;
    missing.chunk = std::move(chunk);
    missing.priority = request.priority;
    FinishChunk(missing, MissingRangeData(missing.chunk.chunkId));
  }
}

void ChunkDownloader::ArrivedUnasked(const ManifestBundle* bundle, uint64_t offset, uint64_t chunkId,
                                     PatchDownloader::RangeBuffer bytes, uint32_t size, uint64_t counted,
                                     const std::shared_ptr<Release>& release, std::vector<DecodeJob>& jobs) {
  DecodeJob job;
  job.bytes = std::move(bytes);
  job.counted = counted;
  job.release = release;
  bool taken = false;
  {
    MutexLock lock(service_.Mutex());
    taken = TakeQueued(bundle, offset, job.chunk, job.priority);
  }
  if (taken) {
    jobs.push_back(std::move(job));
    NoteFromWholeBundle(chunkId, size);
    return;
  }
  // Nobody asked for it yet: kept for later in the spill file. A request that came
  // while it was written is served from the bytes at hand.
  Spilled where;
  const bool spilled = Spill(job.bytes.get(), size, where);
  {
    MutexLock lock(service_.Mutex());
    taken = TakeQueued(bundle, offset, job.chunk, job.priority);
    if (!taken && spilled) spilled_.emplace(chunkId, where);
  }
  if (taken) {
    jobs.push_back(std::move(job));
    NoteFromWholeBundle(chunkId, size);
    return;
  }
  Uncount(job);
}

void ChunkDownloader::NoteFromWholeBundle(uint64_t chunkId, uint32_t size) {
  eventLogger_.LogEvent(0, 2, PatchProgress::EventNames::kChunkFromWholeBundle, {},
                        "Took {size}-byte chunk {chunkId@hex} from a whole-bundle answer", static_cast<uint64_t>(size),
                        chunkId);
}

bool ChunkDownloader::Spill(const uint8_t* bytes, uint32_t size, Spilled& where) {
  if (environment_.fileSystem == nullptr) return false;
  // A warning is logged once the lock is let go: the logger's targets are foreign code.
  Failure warning;
  bool broken = false;
  FileHandle file = kInvalidFileHandle;
  {
    MutexLock lock(spillMutex_);
    if (spillBroken_) return false;
    if (!spillMade_) {
      MaybeType<Failure, PatchFileSystem::TemporaryFile> made =
          environment_.fileSystem->CreateTemporaryFile(environment_.spillFolder);
      if (made.Failed()) {
        spillBroken_ = true;
        broken = true;
        warning = made.TakeFailure().AddContext(
            "Error creating the spill file of whole bundles: their chunks are fetched again when asked for");
      } else {
        spillFile_ = made.TakeValue();
        spillMade_ = true;
        // Only the open handle reaches the file from now on: its name goes at once, so a
        // process that is killed leaves nothing behind in the folder.
        MaybeType<Failure, void> unlinked = environment_.fileSystem->Delete(spillFile_.path);
        if (unlinked.Succeeded()) {
          spillFile_.path.clear();
        } else {
          warning = unlinked.TakeFailure().AddContext("Error deleting the name of the spill file {path}",
                                                      spillFile_.path);
        }
      }
    }
    if (!broken) {
      where.offset = spillEnd_;
      where.size = size;
      spillEnd_ += size;
      file = spillFile_.handle;
    }
  }
  if (warning.HasMessage()) logger_.Warn(warning);
  if (broken) return false;
  MaybeType<Failure, void> written = environment_.fileSystem->Write(file, where.offset, bytes, size);
  if (written.Failed()) {
    logger_.Warn(written.TakeFailure().AddContext("Error writing to the spill file of whole bundles"));
    return false;
  }
  return true;
}

void ChunkDownloader::Decode(std::vector<DecodeJob> jobs) {
  if (jobs.empty()) return;
  // Chunks waiting for a decoder stay within maxWaitingBytes: beyond it this thread
  // decodes them itself, which also holds back the answer it is reading.
  std::vector<DecodeJob> queued;
  queued.reserve(jobs.size());
  for (DecodeJob& job : jobs) {
    const uint64_t size = job.chunk.chunk->compressed_size();
    if (waitingBytes_.load(std::memory_order_relaxed) + size > options_->maxWaitingBytes) {
      RunDecode(job);
      continue;
    }
    waitingBytes_.fetch_add(size, std::memory_order_relaxed);
    job.waiting = true;
    queued.push_back(std::move(job));
  }
  if (queued.empty()) return;
  for (DecodeJob& job : decodeWork_->Add(std::move(queued))) {
    if (job.waiting) waitingBytes_.fetch_sub(job.chunk.chunk->compressed_size(), std::memory_order_relaxed);
    Uncount(job);
    job.chunk.promise.SetFailure(MakeCancelledFailure());
  }
}

void ChunkDownloader::RunDecodeBatch(std::vector<DecodeJob>& batch) {
  for (DecodeJob& job : batch) RunDecode(job);
  // The jobs' shares of their requests go now, which may give bytes back.
  batch.clear();
}

void ChunkDownloader::RunDecode(DecodeJob& job) {
  const ChunkRequest& chunk = job.chunk;
  const uint32_t compressed = chunk.chunk->compressed_size();
  const uint32_t uncompressed = chunk.chunk->uncompressed_size();
  if (job.waiting) {
    waitingBytes_.fetch_sub(compressed, std::memory_order_relaxed);
    job.waiting = false;
  }
  MaybeType<Failure, std::string> outcome = Failure();
  if (job.fromSpill) {
    job.bytes = TakeChunkBuffer(compressed);
    FileHandle file = kInvalidFileHandle;
    {
      MutexLock lock(spillMutex_);
      file = spillFile_.handle;
    }
    MaybeType<Failure, void> read =
        job.bytes == nullptr ? MaybeType<Failure, void>(Failure("Out of memory for a chunk of {size} bytes", compressed))
                             : environment_.fileSystem->Read(file, job.spilled.offset, job.bytes.get(), compressed);
    if (read.Failed()) {
      job.bytes.reset();
      FinishChunk(job, read.TakeFailure().AddContext("Error reading chunk {chunkId@hex} from the spill file",
                                                     chunk.chunkId));
      return;
    }
    NoteFromWholeBundle(chunk.chunkId, compressed);
  }
  ChunkDecoder& decoder = ChunkDecoder::ForThisThread();
  if (!chunk.decode) {
    outcome = std::string(reinterpret_cast<const char*>(job.bytes.get()), compressed);
  } else if (chunk.destination != nullptr) {
    MaybeType<Failure, void> placed = decoder.DecodeInto(chunk.chunkId, job.bytes.get(), compressed,
                                                         chunk.destination, uncompressed, chunk.chunkingVersion);
    outcome = placed.Failed() ? MaybeType<Failure, std::string>(placed.TakeFailure()) : std::string();
  } else {
    outcome = decoder.Decode(chunk.chunkId, job.bytes.get(), compressed, uncompressed, chunk.chunkingVersion);
  }
  job.bytes.reset();
  Uncount(job);
  if (outcome.Failed() && chunk.decode) {
    // The bytes the bundle holds at the chunk's place are not the chunk: named by the
    // bundle and where it was read from.
    Failure damaged = outcome.TakeFailure();
    damaged.AddContext("Bundle {bundleId@hex} ({bundleUrl}) is damaged at bytes {firstByte}-{lastByte}",
                       chunk.bundle->id(), RedactUrl(BundleUrl(chunk.bundle)), chunk.offset,
                       chunk.offset + compressed - 1);
    outcome = std::move(damaged);
  }
  FinishChunk(job, std::move(outcome));
}

std::string ChunkDownloader::BundleUrl(const ManifestBundle* bundle) const {
  return Paths::Join(bundleUrl_, Bundle::FileName(bundle->id()));
}

PatchDownloader::RangeBuffer ChunkDownloader::TakeChunkBuffer(uint64_t size) {
  uint64_t capacity = 0;
  uint8_t* taken = chunkBuffers_->Take(size, capacity);
  return PatchDownloader::RangeBuffer(
      taken, PatchDownloader::RangeBufferDelete{taken != nullptr ? chunkBuffers_ : nullptr, capacity});
}

void ChunkDownloader::Uncount(DecodeJob& job) {
  if (job.counted != 0 && environment_.window != nullptr) environment_.window->Remove(job.counted);
  job.counted = 0;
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
      MutexLock lock(service_.Mutex());
      if (Enqueue(chunk, job.priority)) {
        service_.Wake().NotifyOne();
        return;
      }
    }
  }
  logger_.LogVerbose2("Download for {size}-byte chunk {chunkId@hex} completed", size, chunk.chunkId);
  chunk.promise.SetResult(std::move(outcome));
}

void ChunkDownloader::ReleaseBytes(uint64_t bytes, bool decoded) {
  MutexLock lock(service_.Mutex());
  outstandingBytes_ -= bytes;
  if (decoded && --decodingRequests_ == 0) decodingDone_.NotifyAll();
  service_.Wake().NotifyOne();
}

}  // namespace Vell
