// ChunkDownloader: turns requests for single chunks into few, large range requests on
// the bundle files of the content servers, on its own "ChunkDownloader" thread.
//
// Callers ask for chunks by ID (RequestChunks, or the two chunk sources bound to it) and
// get one future per ID at once; higher priority goes first, then the chunks asked for
// earliest. The requests go to the range function (the run binds
// Downloader::DownloadRangesInto with the run's cancellation token), cut to the Options'
// limits. Each chunk is decompressed and proven by its chunk ID as its bytes arrive,
// straight into the caller's destination when one was given (ChunkSource::Place), else
// into the future's string. A chunk whose bytes fail to decode or to prove themselves
// fails naming the bundle, its URL and the bytes ("Bundle {bundleId@hex} ({bundleUrl}) is
// damaged at bytes {firstByte}-{lastByte}: ...") and is asked for again up to maxRetries
// times (negative: without limit). A failed range download fails the chunks it had not
// delivered with its failure (the Downloader has retried it).
//
// Ownership: the run owns the chunk downloader and the Options it points to. Stop (also
// run by the destructor) ends the thread once the decoding under way is done; every
// chunk still queued or in flight then fails with Cancelled, as does every chunk asked
// for afterwards. Range downloads still running are not waited for: what they deliver
// afterwards is dropped. The manifests of queued chunks, the range function, the
// environment's pool and file system and the destinations of placed chunks must stay
// valid until the chunk downloader is stopped; the spill file goes with the object.
//
// Thread-safety: RequestChunks and the sources may be called from any thread, also from
// a continuation. Futures complete on the pool's threads, on the HTTP threads that
// receive the answers, or on the caller's thread for chunks refused at once. Stop must
// not be called from a continuation of one of its futures.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/CancellationToken.h"
#include "base/MaybeType.h"
#include "base/Mutex.h"
#include "base/Promise.h"
#include "base/ServiceThread.h"
#include "patching/download/ChunkDecoder.h"
#include "patching/download/ChunkSource.h"
#include "patching/download/DownloadWindow.h"
#include "patching/download/PatchDownloader.h"
#include "patching/download/TaskPool.h"
#include "base/PatchFileSystem.h"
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
    // Compressed bytes of arrived chunks that may wait for a decoder; beyond it the
    // thread that received a chunk decodes it.
    uint64_t maxWaitingBytes = 8388608;
  };

  // Fetches the ranges of one bundle file into the sink as they arrive, or, when the
  // server sends the whole file, its first `wholeFileLimit` bytes; the run binds its
  // cancellation token into it.
  using DownloadRangesFunction = std::function<ResultFuture<PatchDownloader::RangeData>(
      const std::string& url, const std::vector<PatchDownloader::ByteRange>& ranges,
      std::shared_ptr<PatchDownloader::RangeSink> sink, uint64_t wholeFileLimit)>;

  // DownloadRangesInto of `downloader` under `token` (may be null); both must outlive
  // the function.
  static DownloadRangesFunction BindDownloadRanges(PatchDownloader::Downloader& downloader,
                                                   const CancellationToken* token);

  // What a chunk downloader may work with besides its options; all of it optional.
  struct Environment {
    // Decoding runs there; null: on a private "ChunkDecode" pool.
    TaskPool* pool = nullptr;
    // Counts the chunk bytes held between their arrival and their decoding.
    std::shared_ptr<DownloadWindow> window;
    // The spill file of chunks that whole-bundle answers bring before anyone asks for
    // them is made there (empty folder: the user's temporary folder); without a file
    // system such chunks are dropped, and fetched again when asked for.
    PatchFileSystem* fileSystem = nullptr;
    std::string spillFolder;
  };

  // Starts the "ChunkDownloader" thread, and a private decode pool unless the
  // environment names one. `options` is read for the whole life of the chunk
  // downloader. Refused with code 13 before any thread starts: a maxRequestBytes or
  // maxRanges of 0 (no request could take a chunk), or a null options or function.
  static MaybeType<Failure, std::unique_ptr<ChunkDownloader>> Create(const Options* options,
                                                                     const PatchLogger& logger,
                                                                     DownloadRangesFunction downloadRanges,
                                                                     std::string bundleUrl,
                                                                     Environment environment);
  static MaybeType<Failure, std::unique_ptr<ChunkDownloader>> Create(const Options* options,
                                                                     const PatchLogger& logger,
                                                                     DownloadRangesFunction downloadRanges,
                                                                     std::string bundleUrl) {
    return Create(options, logger, std::move(downloadRanges), std::move(bundleUrl), Environment());
  }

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
    Promise<std::string> promise;
    int32_t retries = 0;
    bool decode = false;
    uint8_t chunkingVersion = 0;
    uint8_t* destination = nullptr;  // decoded chunks only; null: into the future's string
    uint64_t need = 0;               // the order it was asked for in
  };

  // The sink of one bundle request: it holds the request's chunks and assembles each
  // from the answer's bytes as they come (ChunkDownloader.cpp).
  class BundleSink;

  struct BundleRequest {
    const ManifestBundle* bundle = nullptr;
    const ReleaseManifest* manifest = nullptr;
    std::vector<ChunkRequest> chunks;  // ascending offset, until the request is issued
    uint32_t chunkCount = 0;
    std::vector<PatchDownloader::ByteRange> ranges;
    uint64_t size = 0;  // of all ranges, gaps included
    std::shared_ptr<BundleSink> sink;  // from the issue on
    ResultFuture<PatchDownloader::RangeData> future;
    uint8_t priority = 0;
  };

  // Lets a finished range download wake the thread at once instead of at its next
  // 100 ms pass; shared with the downloads' continuations, which may outlive the object.
  struct CompletionSignal {
    Mutex mutex;
    ChunkDownloader* owner GUARDED_BY(mutex) = nullptr;  // null once the object is going away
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

  // Where a chunk lies in the spill file.
  struct Spilled {
    uint64_t offset = 0;
    uint32_t size = 0;
  };

  // What the decode jobs of one request share: it gives the request's outstanding
  // bytes back when the request has ended and the last of them is done.
  struct Release {
    // `counted`: the caller has counted it in decodingRequests_ under the lock already.
    Release(ChunkDownloader* owner, uint64_t bytes, bool counted = false);
    ~Release();
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    ChunkDownloader* const owner;
    const uint64_t bytes;
  };

  // One decoding (or handing out) of a chunk whose compressed bytes are in `bytes`, or
  // in the spill file.
  struct DecodeJob {
    ChunkRequest chunk;
    PatchDownloader::RangeBuffer bytes;
    bool fromSpill = false;
    Spilled spilled;
    uint8_t priority = 0;
    std::shared_ptr<Release> release;
    uint64_t counted = 0;  // bytes counted in the window for it
    bool waiting = false;  // counted in waitingBytes_
  };

  ChunkDownloader(const Options* options, const PatchLogger& logger, DownloadRangesFunction downloadRanges,
                  std::string bundleUrl, Environment environment);

  void ThreadMain();
  // Fails every queued chunk as cancelled (at the thread's end).
  void FailQueued();
  void Run();
  // A bundle with queued chunks and no request in flight, earliest need first; null
  // when there is none.
  PriorityQueue* NextBundle(const ManifestBundle*& bundle) REQUIRES(service_.Mutex());
  bool HasDownloadCapacity() REQUIRES(service_.Mutex());
  BundleRequest BuildBundleRequest() REQUIRES(service_.Mutex());
  // Puts `chunk` in the queue; false (and `chunk` untouched) when its place is taken.
  bool Enqueue(ChunkRequest& chunk, uint8_t priority) REQUIRES(service_.Mutex());
  // Takes the queued chunk at `offset` of `bundle`, of any priority, into `chunk`;
  // false when none is queued there.
  bool TakeQueued(const ManifestBundle* bundle, uint64_t offset, ChunkRequest& chunk, uint8_t& priority)
      REQUIRES(service_.Mutex());
  void IssueRequest(BundleRequest request);
  void DispatchCompletedRequests();
  void OnRequestCompleted(BundleRequest& request);
  // Decodes the jobs on the pool, or at once on this thread beyond maxWaitingBytes.
  void Decode(std::vector<DecodeJob> jobs);
  void RunDecodeBatch(std::vector<DecodeJob>& batch);
  void RunDecode(DecodeJob& job);
  // A chunk of a whole-bundle answer that its request did not ask for: it serves the
  // chunk's queued request when there is one, else it is spilled. `bytes` holds its
  // compressed bytes, `counted` of them in the window.
  void ArrivedUnasked(const ManifestBundle* bundle, uint64_t offset, uint64_t chunkId,
                      PatchDownloader::RangeBuffer bytes, uint32_t size, uint64_t counted,
                      const std::shared_ptr<Release>& release, std::vector<DecodeJob>& jobs);
  // Writes a chunk's compressed bytes to the spill file; false when it cannot.
  bool Spill(const uint8_t* bytes, uint32_t size, Spilled& where);
  void FinishChunk(DecodeJob& job, MaybeType<Failure, std::string> outcome);
  void Uncount(DecodeJob& job);
  // Where the bundle's bytes are fetched from.
  std::string BundleUrl(const ManifestBundle* bundle) const;
  // A chunk a whole-bundle answer brought beyond its request's ranges went to a request
  // for it: fetched bytes no range request counts (the "chunk_from_whole_bundle" event).
  void NoteFromWholeBundle(uint64_t chunkId, uint32_t size);
  // Gives back a request's outstanding bytes; `decoded`: once its decoding is done.
  void ReleaseBytes(uint64_t bytes, bool decoded);
  // "request_issued" or "request_completed": `text` takes the request's size, range and
  // chunk counts, bundle ID, the bytes in flight and the queued byte counts.
  void LogRequestEvent(const char* event, const char* text, const BundleRequest& request);

  const Options* const options_;
  const PatchLogger logger_;
  const PatchLogger eventLogger_;
  const DownloadRangesFunction downloadRanges_;
  const std::string bundleUrl_;

  const Environment environment_;

  // Owned by the thread.
  std::list<BundleRequest> inFlight_;

  // The decode work, on the shared pool or the private one.
  std::unique_ptr<PooledWork<DecodeJob>> decodeWork_;
  // Compressed bytes of arrived chunks queued for a decoder.
  std::atomic<uint64_t> waitingBytes_{0};
  // The buffers chunks are assembled in, kept for the next chunks so that their pages
  // are not faulted in afresh for each.
  std::shared_ptr<PatchDownloader::BufferRecycler> chunkBuffers_;
  // A buffer of at least `size` bytes from chunkBuffers_; null when memory runs out.
  PatchDownloader::RangeBuffer TakeChunkBuffer(uint64_t size);

  std::shared_ptr<CompletionSignal> signal_ = std::make_shared<CompletionSignal>();

  // The spill file: made at the first spill; `spillEnd` is where the next chunk goes.
  Mutex spillMutex_;
  PatchFileSystem::TemporaryFile spillFile_ GUARDED_BY(spillMutex_);
  bool spillMade_ GUARDED_BY(spillMutex_) = false;
  bool spillBroken_ GUARDED_BY(spillMutex_) = false;
  uint64_t spillEnd_ GUARDED_BY(spillMutex_) = 0;

  // The thread, its lock and wake-up; the lock guards what follows.
  ServiceThread service_;
  std::map<uint8_t, PriorityQueue> pending_ GUARDED_BY(service_.Mutex());
  // Bundles with requests in flight, and how many. One at a time while a server may
  // send whole bundles (none answered with ranges yet, or one sent a whole bundle), so
  // that no bundle comes twice; otherwise as many as the bounds allow, so that a window
  // that spans few large bundles still keeps every connection busy.
  std::unordered_map<const ManifestBundle*, uint32_t> busy_ GUARDED_BY(service_.Mutex());
  bool rangesAnswered_ GUARDED_BY(service_.Mutex()) = false;
  bool wholeBundleSeen_ GUARDED_BY(service_.Mutex()) = false;
  std::unordered_map<uint64_t, Spilled> spilled_ GUARDED_BY(service_.Mutex());  // by chunk ID
  uint64_t nextNeed_ GUARDED_BY(service_.Mutex()) = 0;
  bool completionArrived_ GUARDED_BY(service_.Mutex()) = false;  // a range download finished since the last pass
  uint64_t outstandingBytes_ GUARDED_BY(service_.Mutex()) = 0;   // in flight or being decoded
  uint64_t decodingRequests_ GUARDED_BY(service_.Mutex()) = 0;   // requests whose decoding is not done
  ConditionVariable decodingDone_;
  uint64_t queuedCompressedBytes_ GUARDED_BY(service_.Mutex()) = 0;
  uint64_t queuedUncompressedBytes_ GUARDED_BY(service_.Mutex()) = 0;
};

}  // namespace Vell
