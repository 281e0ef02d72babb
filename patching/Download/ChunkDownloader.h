// ChunkDownloader: turns requests for single chunks into few, large range requests on
// the bundle files of the content servers, on its own "ChunkDownloader" thread.
//
// Callers ask for chunks by ID (RequestChunks, or the two chunk sources bound to it) and
// get one future per ID at once. The chunks wait in a queue ordered by priority, bundle
// (in the order of the bundles in the manifest body) and offset. The thread repeatedly
// cuts the queued chunks of one bundle into one request: chunks whose bytes lie at most
// maxGapBytes apart share a range, a request takes chunks until its bytes reach
// maxRequestBytes and holds at most maxRanges ranges, and no request is built while
// maxOutstandingBytes or more are in flight. Each request goes to the range function (the
// run binds Downloader::DownloadRanges with the run's cancellation token, so a bundle
// that keeps failing stops being retried when the run is cancelled). When a request
// completes, its chunks are cut from the range buffers; chunks asked for decoded are
// decompressed and proven by their chunk IDs, and one that fails is queued again up to
// maxRetries times (negative: without limit). The chunks of one completed request are
// decoded by the thread together with "ChunkDecode" helper threads (one fewer than the
// hardware threads, at most 7), so decoding keeps up with the network on many cores. A failed range download fails all its
// chunks with its failure and is not retried here: the Downloader has retried it.
//
// Events: "chunk_downloader.request_issued", "chunk_downloader.request_completed" and
// "chunk_downloader.chunk_download_retried".
//
// Ownership: the run owns the chunk downloader and the Options it points to. Stop (also
// run by the destructor) ends the thread; every chunk still queued or in flight then
// fails with Cancelled, as does every chunk asked for afterwards. Range downloads still
// running are not waited for; their results are dropped. The manifests of queued chunks
// and the range function must stay valid until the chunk downloader is stopped.
//
// Thread-safety: RequestChunks and the sources may be called from any thread, also from
// a continuation. Futures complete on the "ChunkDownloader" thread, or on the caller's
// thread for chunks refused at once. Stop must not be called from a continuation of one
// of its futures.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/CancellationToken.h"
#include "base/MaybeType.h"
#include "base/Promise.h"
#include "base/ServiceThread.h"
#include "base/Thread.h"
#include "patching/Download/ChunkDecoder.h"
#include "patching/Download/ChunkSource.h"
#include "patching/Download/PatchDownloader.h"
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

  // Fetches the ranges of one bundle file; the run binds its cancellation token into it.
  using DownloadRangesFunction = std::function<ResultFuture<PatchDownloader::RangeBuffers>(
      const std::string& url, const std::vector<PatchDownloader::ByteRange>& ranges)>;

  // DownloadRanges of `downloader` under `token` (may be null); both must outlive the
  // function.
  static DownloadRangesFunction BindDownloadRanges(PatchDownloader::Downloader& downloader,
                                                   const CancellationToken* token);

  // Starts the "ChunkDownloader" thread. `options` is read for the whole life of the
  // chunk downloader. Refused with code 13 before any thread starts: a maxRequestBytes
  // or maxRanges of 0 (no request could take a chunk), or a null options or function.
  static MaybeType<Failure, std::unique_ptr<ChunkDownloader>> Create(const Options* options,
                                                                     const PatchLogger& logger,
                                                                     DownloadRangesFunction downloadRanges,
                                                                     std::string bundleUrl);

  ~ChunkDownloader();
  ChunkDownloader(const ChunkDownloader&) = delete;
  ChunkDownloader& operator=(const ChunkDownloader&) = delete;

  // One future per ID, in order: the decompressed and verified chunk (`decode`) or its
  // compressed bytes as stored. Failed at once, code 13: "Argument manifest can't be
  // null", "Invalid chunking version {version}", "Unknown chunk", "Duplicate chunk" (the
  // chunk is already queued under this priority: the earlier request is served); code 1
  // "Cancelled" once stopped.
  std::vector<ResultFuture<std::string>> RequestChunks(const ReleaseManifest* manifest,
                                                       const std::vector<uint64_t>& chunkIds,
                                                       uint8_t priority, bool decode);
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

  // The two chunk sources; they call this object, which must outlive them.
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
  };

  struct BundleRequest {
    const ManifestBundle* bundle = nullptr;
    std::vector<ChunkRequest> chunks;  // ascending offset
    std::vector<PatchDownloader::ByteRange> ranges;
    uint64_t size = 0;  // of all ranges, gaps included
    ResultFuture<PatchDownloader::RangeBuffers> future;
    uint8_t priority = 0;
  };

  // Lets a finished range download wake the thread at once instead of at its next
  // 100 ms pass; shared with the downloads' continuations, which may outlive the object.
  struct CompletionSignal {
    std::mutex mutex;
    ChunkDownloader* owner = nullptr;  // null once the object is going away
  };

  // Bundles ordered by where their tables lie in the manifest body.
  using BundleQueue = std::map<uint64_t, ChunkRequest>;  // by offset
  using PriorityQueue = std::map<const ManifestBundle*, BundleQueue>;

  ChunkDownloader(const Options* options, const PatchLogger& logger, DownloadRangesFunction downloadRanges,
                  std::string bundleUrl);

  void ThreadMain();
  void Run();
  bool HasDownloadCapacity() const;  // caller holds the mutex
  BundleRequest BuildBundleRequest();  // caller holds the mutex
  void IssueRequest(BundleRequest request);
  void DispatchCompletedRequests();
  void OnRequestCompleted(BundleRequest& request);
  // One decoding of a completed request, done by the thread or a decode helper.
  struct DecodeJob {
    const uint8_t* data = nullptr;
    const ChunkRequest* chunk = nullptr;
    MaybeType<Failure, std::string> outcome = Failure();
  };
  // Decodes every job, on the thread and the helpers, and returns when all are done.
  void DecodeAll(std::vector<DecodeJob>& jobs);
  // Takes the next job of the batch and decodes it with `decoder`; false when none is
  // left. Called and returns with `lock` held.
  bool DecodeNext(std::unique_lock<std::mutex>& lock, ChunkDecoder& decoder);
  void DecodeHelperMain();
  void StopDecodeHelpers();
  // Puts `chunk` back in the queue; false (and `chunk` untouched) when its place is taken.
  bool Requeue(ChunkRequest& chunk, uint8_t priority);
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
  uint64_t outstandingBytes_ = 0;
  ChunkDecoder decoder_;

  // The decode helpers and the batch they share, guarded by decodeMutex_.
  std::vector<std::unique_ptr<Thread>> decodeHelpers_;
  std::mutex decodeMutex_;
  std::condition_variable decodeWake_;  // a batch was posted, or the helpers must stop
  std::condition_variable decodeDone_;  // the batch's last job finished
  std::vector<DecodeJob>* decodeJobs_ = nullptr;
  size_t nextDecodeJob_ = 0;
  size_t unfinishedDecodeJobs_ = 0;
  bool stopDecodeHelpers_ = false;
  std::mutex stopDecodeMutex_;  // serialises joining the helpers

  std::shared_ptr<CompletionSignal> signal_ = std::make_shared<CompletionSignal>();

  // The thread, its lock and wake-up; the lock guards what follows.
  ServiceThread service_;
  std::map<uint8_t, PriorityQueue> pending_;
  bool completionArrived_ = false;  // a range download finished since the last pass
  uint64_t queuedCompressedBytes_ = 0;
  uint64_t queuedUncompressedBytes_ = 0;
};

}  // namespace Vell
