// ChunkDownloader: turns requests for single chunks into few, large range requests on
// the bundle files of the content servers, on its own "ChunkDownloader" thread.
//
// Callers ask for chunks by ID (RequestChunks, or the two chunk sources bound to it) and
// get one future per ID at once. The chunks wait in a queue ordered by priority, then by
// need: the bundle holding the chunk asked for earliest comes first, so the chunks a
// plan needs first are fetched first. The thread repeatedly cuts the queued chunks of
// one bundle, lowest offset first, into one request: chunks whose bytes lie at most
// maxGapBytes apart share a range, a request takes chunks until its bytes reach
// maxRequestBytes and holds at most maxRanges ranges, no request is built while
// maxOutstandingBytes or more are in flight or being decoded, and no bundle has two
// requests in flight at once. Each request goes to the range function (the run binds
// Downloader::DownloadRangesOrWholeFile with the run's cancellation token, so a bundle
// that keeps failing stops being retried when the run is cancelled).
//
// When a request completes, its chunks are cut from the range buffers and, for chunks
// asked for decoded, decompressed and proven by their chunk IDs on the run's shared
// TaskPool (or a private "ChunkDecode" pool): straight into the caller's destination
// when one was given (ChunkSource::Place), else into the future's string. A chunk that
// fails is queued again up to maxRetries times (negative: without limit). A server that
// answers with the whole bundle serves every chunk of that bundle still queued, and the
// answer is kept (up to maxOutstandingBytes of such answers, the oldest going first) for
// chunks of that bundle asked for later, so no bundle is fetched twice while it is
// kept. A failed range download fails all its chunks with its failure and is not
// retried here: the Downloader has retried it.
//
// Events: "chunk_downloader.request_issued", "chunk_downloader.request_completed" and
// "chunk_downloader.chunk_download_retried".
//
// Ownership: the run owns the chunk downloader and the Options it points to. Stop (also
// run by the destructor) ends the thread once the decoding under way is done; every
// chunk still queued or in flight then fails with Cancelled, as does every chunk asked
// for afterwards. Range downloads still running are not waited for; their results are
// dropped. The manifests of queued chunks, the range function, a shared TaskPool and the
// destinations of placed chunks must stay valid until the chunk downloader is stopped.
//
// Thread-safety: RequestChunks and the sources may be called from any thread, also from
// a continuation. Futures complete on the pool's threads, or on the caller's thread for
// chunks refused at once. Stop must not be called from a continuation of one of its
// futures.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/CancellationToken.h"
#include "base/MaybeType.h"
#include "base/Promise.h"
#include "base/ServiceThread.h"
#include "patching/download/ChunkDecoder.h"
#include "patching/download/ChunkSource.h"
#include "patching/download/PatchDownloader.h"
#include "patching/download/TaskPool.h"
#include "patching/formats/ReleaseManifest.h"
#include "patching/progress/PatchLogger.h"

namespace Vell {

class ChunkDownloader {
 public:
  struct Options {
    uint64_t maxRequestBytes = 2097152;       // a request stops taking chunks here; not 0
    uint64_t maxOutstandingBytes = 33554432;  // no new request at or above this in flight
    uint8_t maxRanges = 64;                   // ranges in one request; not 0
    uint32_t maxGapBytes = 128;               // bytes between chunks fetched to share a range
    int32_t maxRetries = 3;                   // requeues of a chunk that fails to decode
  };

  // Fetches the ranges of one bundle file, or, when the server sends the whole file, its
  // first `wholeFileLimit` bytes; the run binds its cancellation token into it.
  using DownloadRangesFunction = std::function<ResultFuture<PatchDownloader::RangeData>(
      const std::string& url, const std::vector<PatchDownloader::ByteRange>& ranges, uint64_t wholeFileLimit)>;

  // DownloadRangesOrWholeFile of `downloader` under `token` (may be null); both must
  // outlive the function.
  static DownloadRangesFunction BindDownloadRanges(PatchDownloader::Downloader& downloader,
                                                   const CancellationToken* token);

  // Starts the "ChunkDownloader" thread, and a private decode pool unless `shared` is
  // given. `options` is read for the whole life of the chunk downloader. Refused with
  // code 13 before any thread starts: a maxRequestBytes or maxRanges of 0 (no request
  // could take a chunk), or a null options or function.
  static MaybeType<Failure, std::unique_ptr<ChunkDownloader>> Create(const Options* options,
                                                                     const PatchLogger& logger,
                                                                     DownloadRangesFunction downloadRanges,
                                                                     std::string bundleUrl,
                                                                     TaskPool* shared = nullptr);

  ~ChunkDownloader();
  ChunkDownloader(const ChunkDownloader&) = delete;
  ChunkDownloader& operator=(const ChunkDownloader&) = delete;

  // One future per ID, in order: the decompressed and verified chunk (`decode`) or its
  // compressed bytes as stored; with `destinations` (one per ID, decoded chunks only) the
  // chunk is decoded there and the future ends with an empty string. Failed at once,
  // code 13: "Argument manifest can't be null", "Invalid chunking version {version}",
  // "Unknown chunk", "Duplicate chunk" (the chunk is already queued under this
  // priority: the earlier request is served); code 1 "Cancelled" once stopped.
  std::vector<ResultFuture<std::string>> RequestChunks(const ReleaseManifest* manifest,
                                                       const std::vector<uint64_t>& chunkIds,
                                                       uint8_t priority, bool decode,
                                                       const std::vector<uint8_t*>* destinations = nullptr);
  std::vector<ResultFuture<std::string>> RequestDecodedChunks(const ReleaseManifest* manifest,
                                                              const std::vector<uint64_t>& chunkIds,
                                                              uint8_t priority) {
    return RequestChunks(manifest, chunkIds, priority, true);
  }
  std::vector<ResultFuture<std::string>> RequestCompressedChunks(const ReleaseManifest* manifest,
                                                                 const std::vector<uint64_t>& chunkIds,
                                                                 uint8_t priority) {
    return RequestChunks(manifest, chunkIds, priority, false);
  }

  // The two chunk sources (the decoded one places chunks too); they call this object,
  // which must outlive them.
  ChunkSource DecodedSource();
  ChunkSource CompressedSource();

  // Ends the thread and fails what is queued or in flight with Cancelled. Harmless when
  // repeated.
  void Stop();

 private:
  struct ChunkRequest {
    const ReleaseManifest* manifest = nullptr;
    uint64_t chunkId = 0;
    const ManifestChunk* chunk = nullptr;
    const ManifestBundle* bundle = nullptr;
    uint64_t offset = 0;  // of the chunk's bytes in the bundle file
    uint32_t rangeIndex = 0;
    uint64_t offsetInRange = 0;
    Promise<std::string> promise;
    int32_t retries = 0;
    bool decode = false;
    uint8_t chunkingVersion = 0;
    uint8_t* destination = nullptr;  // decoded chunks only; null: into the future's string
    uint64_t need = 0;               // the order it was asked for in
  };

  struct BundleRequest {
    const ManifestBundle* bundle = nullptr;
    std::vector<ChunkRequest> chunks;  // ascending offset
    std::vector<PatchDownloader::ByteRange> ranges;
    uint64_t size = 0;  // of all ranges, gaps included
    ResultFuture<PatchDownloader::RangeData> future;
    uint8_t priority = 0;
  };

  // Lets a finished range download wake the thread at once instead of at its next
  // 100 ms pass; shared with the downloads' continuations, which may outlive the object.
  struct CompletionSignal {
    std::mutex mutex;
    ChunkDownloader* owner = nullptr;  // null once the object is going away
  };

  // The queued chunks of one bundle by offset, and the needs they were asked in.
  struct BundleQueue {
    std::map<uint64_t, ChunkRequest> chunks;
    std::set<uint64_t> needs;
  };
  // One priority's bundles, and the order they are fetched in: by their earliest need.
  struct PriorityQueue {
    std::map<const ManifestBundle*, BundleQueue> bundles;
    std::set<std::pair<uint64_t, const ManifestBundle*>> order;
  };

  // A whole bundle file's chunk bytes, as a server that ignores ranges sent them.
  struct WholeBundle {
    const ManifestBundle* bundle = nullptr;
    std::shared_ptr<uint8_t[]> data;
    uint64_t size = 0;
  };

  // What the decode jobs of one finished request share: it owns the bytes they read,
  // and gives the request's outstanding bytes back when the last of them is done.
  struct Release {
    Release(ChunkDownloader* owner, uint64_t bytes, std::shared_ptr<const void> keep);
    ~Release();
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    ChunkDownloader* const owner;
    const uint64_t bytes;
    const std::shared_ptr<const void> keep;
  };

  // One decoding (or copying out) of a chunk whose bytes are at `data`.
  struct DecodeJob {
    ChunkRequest chunk;
    const uint8_t* data = nullptr;
    uint8_t priority = 0;
    std::shared_ptr<Release> release;
  };

  ChunkDownloader(const Options* options, const PatchLogger& logger, DownloadRangesFunction downloadRanges,
                  std::string bundleUrl);

  void ThreadMain();
  void Run();
  // A bundle with queued chunks and no request in flight, earliest need first; null
  // when there is none. Caller holds the mutex.
  PriorityQueue* NextBundle(const ManifestBundle*& bundle);
  bool HasDownloadCapacity();           // caller holds the mutex
  BundleRequest BuildBundleRequest();  // caller holds the mutex
  // Puts `chunk` in the queue; false (and `chunk` untouched) when its place is taken.
  bool Enqueue(ChunkRequest& chunk, uint8_t priority);  // caller holds the mutex
  // Takes every queued chunk of `bundle`, of every priority. Caller holds the mutex.
  std::vector<std::pair<ChunkRequest, uint8_t>> TakeBundle(const ManifestBundle* bundle);
  void IssueRequest(BundleRequest request);
  void DispatchCompletedRequests();
  void OnRequestCompleted(BundleRequest& request);
  // Serves chunks from a whole bundle; they must lie within it.
  void ServeFromWhole(std::vector<std::pair<ChunkRequest, uint8_t>> chunks, const WholeBundle& whole,
                      uint64_t releasedBytes);
  // Queues decode jobs on the pool, in batches.
  void Decode(std::vector<DecodeJob> jobs);
  void RunDecodeBatch(std::vector<DecodeJob>& batch);
  void FinishChunk(DecodeJob& job, MaybeType<Failure, std::string> outcome);
  // Gives back a request's outstanding bytes; `decoded`: once its decoding is done.
  void ReleaseBytes(uint64_t bytes, bool decoded);
  // The whole bundle kept for `bundle`, or null. Caller holds the mutex.
  const WholeBundle* FindWhole(const ManifestBundle* bundle) const;
  // "request_issued" or "request_completed": `text` takes the request's size, range and
  // chunk counts, bundle ID, the bytes in flight and the queued byte counts.
  void LogRequestEvent(const char* event, const char* text, const BundleRequest& request);

  const Options* const options_;
  const PatchLogger logger_;
  const PatchLogger eventLogger_;
  const DownloadRangesFunction downloadRanges_;
  const std::string bundleUrl_;

  // Owned by the thread.
  std::list<BundleRequest> inFlight_;

  // The decode work, on the shared pool or the private one.
  std::unique_ptr<PooledWork<DecodeJob>> decodeWork_;

  std::shared_ptr<CompletionSignal> signal_ = std::make_shared<CompletionSignal>();

  // The thread, its lock and wake-up; the lock guards what follows.
  ServiceThread service_;
  std::map<uint8_t, PriorityQueue> pending_;
  std::unordered_set<const ManifestBundle*> busy_;  // bundles with a request in flight
  std::list<WholeBundle> wholes_;  // most recent first
  uint64_t wholeBytes_ = 0;
  uint64_t nextNeed_ = 0;
  bool completionArrived_ = false;  // a range download finished since the last pass
  uint64_t outstandingBytes_ = 0;   // in flight or being decoded
  uint64_t decodingRequests_ = 0;   // requests whose decoding is not done
  std::condition_variable decodingDone_;
  uint64_t queuedCompressedBytes_ = 0;
  uint64_t queuedUncompressedBytes_ = 0;
};

}  // namespace Vell
