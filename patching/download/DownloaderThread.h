// The state and the thread behind a Downloader (PatchDownloader.h): the request queue,
// the connections, the requests in flight or parked for a retry, and the completions
// that transfer callbacks post. Internal to the download library.
//
// Threads: callers only queue requests (under the service's mutex). The transfer callbacks run on
// the clients' HTTP threads; they write their attempt's body and length and their
// CompletedRequest, touch `lastDataTime` under the attempt's `dataMutex`, and post the
// record under the service's mutex. Everything else (active_, retries_, freeConnections_, the
// connections and the attempts' flags) belongs to the "Downloader" thread. Promises are
// completed without that mutex held, so a continuation may queue the next request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/Mutex.h"
#include "base/ServiceThread.h"
#include "patching/download/PatchDownloader.h"
#include "patching/download/RangeResponse.h"

namespace Vell::PatchDownloader {

// One download slot; its client keeps its TCP connections between requests.
struct Connection {
  uint32_t index = 0;
  std::unique_ptr<Client> client;
  // "host:port" -> the address the client is pinned to.
  std::map<std::string, std::string> pins;
  ServerUse lastUse;
};

// One try of a request.
struct RequestAttempt {
  Connection* connection = nullptr;  // null while queued or parked
  uint64_t transferId = 0;
  bool httpFallback = false;
  uint64_t contentLength = 0;
  std::string body;
  int64_t startTime = 0;  // clock nanoseconds
  bool cancelRequested = false;
  bool stalled = false;
  // The minimum-speed window under way: its start and the bytes received by then.
  int64_t windowStart = 0;
  uint64_t windowBytes = 0;
  Mutex dataMutex;
  int64_t lastDataTime GUARDED_BY(dataMutex) = 0;
  uint64_t receivedBytes GUARDED_BY(dataMutex) = 0;  // body bytes of the answer
};

// One caller request across all its attempts.
struct DownloadRequest {
  std::unique_ptr<RequestAttempt> attempt = std::make_unique<RequestAttempt>();
  uint64_t id = 0;
  std::string url;
  std::string logUrl;  // RedactUrl(url): the form every message shows
  bool lengthOnly = false;
  // A GET that asks for the file as the two ranges "bytes=0-0,1-", to learn how its
  // server takes requests for several ranges (StartFileDownloadLearningRanges). Cleared
  // once an attempt has asked: later attempts ask for the file plainly.
  bool asksTwoRanges = false;
  // Set once the URL was rewritten from https to http; every later attempt leaves the
  // credential headers out too.
  bool fellBackToHttp = false;
  // ServerKey of the URL: the server whose handling of ranges the request learns from
  // and follows.
  std::string serverKey;
  std::vector<RangeEntry> ranges;
  uint64_t totalSize = 0;
  // The stretches of touching ranges: the ranges its Range header names.
  uint32_t stretches = 0;
  RangeBuffers rangeData;
  // Takes the answer's bytes instead of rangeData (DownloadRangesInto).
  std::shared_ptr<RangeSink> sink;
  // Not 0 (with a sink): a whole-file answer is taken at once, and this many of its
  // first bytes go to the sink.
  uint64_t wholeFileLimit = 0;
  // The running attempt is the one that shows how its server takes several ranges; the
  // others for several ranges to that server wait for its answer.
  bool probesServer = false;
  // A request split into one request a stretch of touching ranges: a part knows the
  // request it was split from, which knows how many parts are not done, the first
  // failure among them, and the parts held back until the server is known to honour a
  // single range. Parts write into the split request's buffers and complete no promise
  // of their own; one that gets the whole file completes the split request with it.
  DownloadRequest* splitFrom = nullptr;
  uint32_t partsLeft = 0;
  Failure partFailure;
  std::vector<std::unique_ptr<DownloadRequest>> heldParts;
  bool completedByPart = false;
  // Only the promise of the request's kind is valid.
  Promise<RangeData> rangePromise;
  Promise<std::string> filePromise;
  Promise<uint64_t> lengthPromise;
  const CancellationToken* cancel = nullptr;
  int32_t retries = 0;
  int32_t rangeRetries = 0;
  // The most body bytes one of its attempts received: getting further counts as progress.
  uint64_t mostReceived = 0;
  // Set when the Downloader gave up on the request for want of progress: the failure
  // its running attempt ends with.
  Failure givenUp;

  // Completes the promise of the request's kind with `failure`; nothing for a part of a
  // split request (DownloaderThread::FinishPart).
  void Fail(Failure failure);
};

// What a transfer hands back to the Downloader thread. The transfer's callbacks share it
// until the completion callback posts it.
struct CompletedRequest {
  DownloadRequest* request = nullptr;
  RequestAttempt* attempt = nullptr;
  // Copies of what the callbacks need, taken when the transfer starts.
  uint64_t id = 0;
  uint32_t connectionIndex = 0;
  std::string logUrl;
  bool rejectWholeFile = false;  // a 200 answer to a range request is turned down
  std::string serverKey;
  // The request names several stretches, and its server may be asked for one range a
  // request instead: a whole-file answer from a server that says it takes byte ranges
  // is read only up to the last requested byte when that is cheap (`head`), and is
  // otherwise ended at once (`cut`) so that the request is sent one range at a time.
  bool mayCut = false;
  bool head = false;
  bool cut = false;
  // What arrived of an answer that was ended unread: one `cut`, or a whole file turned
  // down (`rejectWholeFile`).
  uint64_t cutBytes = 0;
  // The head of the answer was looked at (and, for a probe, reported).
  bool decided = false;
  bool probe = false;
  // A callback refused the answer for what asking again will not change: a size above
  // the Downloader's limit, or an answer that breaks the protocol.
  bool permanent = false;
  // Every requested byte had arrived when the callback cut off an answer that ran on.
  bool filled = false;
  // Range answers: the most body bytes an answer may take, and the body bytes of an
  // error answer read so far (RangeRequests.cpp).
  uint64_t bodyBudget = 0;
  uint64_t errorBodyBytes = 0;
  // The answer is the whole file, whose beginning went to the sink
  // (DownloadRequest::wholeFileLimit).
  bool whole = false;
  // A GET that asked for the file as two ranges (DownloadRequest::asksTwoRanges): the
  // parts of a partial answer are put together in the attempt's body through
  // `bodyParts` (rangeResponse reads them); `partsBroken` when they could not be read.
  bool asksTwoRanges = false;
  std::unique_ptr<RangeSink> bodyParts;
  bool partsBroken = false;
  // The Downloader's count of body bytes received.
  std::atomic<uint64_t>* totalReceived = nullptr;
  // The bytes the last "data_received" event reported, and when it went out (the
  // RetryClock's nanoseconds): DataEventDue.
  uint64_t reportedBytes = 0;
  int64_t reportedTime = 0;
  int32_t status = 0;
  HttpClient::HeaderList headers;
  std::unique_ptr<RangeResponse> rangeResponse;
  // The empty Failure until a callback rejects the answer or the Response arrives.
  MaybeType<Failure, HttpClient::Response> result;
};

// The body bytes a whole-file answer (200) to the range request of `record` carried
// beyond the requested ranges, however the answer ended; 0 for any other answer. Read
// once the transfer's callbacks are done with the record.
uint64_t WholeAnswerExtraBytes(const CompletedRequest& record);

// The most body bytes, and the longest time while its data comes, between two
// "data_received" events of one transfer.
inline constexpr uint64_t kDataEventBytes = 1 << 20;
inline constexpr std::chrono::milliseconds kDataEventInterval{500};
// The receive buffer each transfer asks libcurl for: large pieces, few callbacks.
inline constexpr uint32_t kReceiveBufferBytes = 256 * 1024;

// Called by a transfer's data callback with each piece: notes the time of the data and
// adds `bytes` to the body bytes received, for the watchdog. The time noted (the clock's
// nanoseconds).
int64_t NoteData(RequestAttempt& attempt, RetryClock& clock, uint64_t bytes);

// Whether a "data_received" event is due for the transfer `record` whose answer has
// brought `done` of its `expected` body bytes at `now` (NoteData's time): one for the
// first data, then one a mebibyte or kDataEventInterval after the last, so that the
// progress follows a slow transfer too, and one when the answer is complete. A due event
// counts as sent.
bool DataEventDue(CompletedRequest& record, uint64_t done, uint64_t expected, int64_t now);

// The status code of an HTTP status line ("HTTP/1.1 206 Partial Content\r\n"); 0 for
// any other line (the blank line that ends a header block among them).
int32_t ParseStatusLine(const std::string& line);

// The failure of an answer with an error status: code 8 for 401 and 403, 7 otherwise.
Failure StatusFailure(int32_t status);
// Whether asking again will meet the same error status: a client error other than a
// time-out (408) or a rate limit (429).
bool IsPermanentStatus(int32_t status);

// Whether the error answer `status` (with its `headers`) to a request for several ranges,
// the first from `firstOffset`, turns down asking for several at once rather than the
// ranges: 400 and 501 do, and so does 416 unless its Content-Range ("bytes */<length>")
// shows that none of the ranges begins inside the file. (A server may refuse a set of
// many small ranges as a whole; one range a request still gets them.)
bool RefusesSeveralRanges(int32_t status, const HttpClient::HeaderList& headers, uint64_t firstOffset);

class DownloaderThread {
 public:
  DownloaderThread(const Options& options, const PatchLogger& logger,
                   CreateConnectionFunction createConnection, ResolveFunction resolve,
                   RetryClock& clock);
  // Stops (see Stop), joins the thread and destroys the clients.
  ~DownloaderThread();
  DownloaderThread(const DownloaderThread&) = delete;
  DownloaderThread& operator=(const DownloaderThread&) = delete;

  MaybeType<Failure, void> Start();

  // `learnRanges`: Downloader::StartFileDownloadLearningRanges.
  ResultFuture<std::string> DownloadFile(const std::string& url, const CancellationToken* cancel, bool learnRanges);
  ResultFuture<uint64_t> DownloadFileLength(const std::string& url, const CancellationToken* cancel);
  ResultFuture<RangeData> DownloadRanges(const std::string& url, const std::vector<ByteRange>& ranges,
                                         std::shared_ptr<RangeSink> sink, uint64_t wholeFileLimit,
                                         const CancellationToken* cancel);

  uint64_t BytesReceived() const { return bytesReceived_.load(std::memory_order_relaxed); }
  std::vector<RangeLimitedServer> RangeLimitedServers() const;
  std::optional<ServerRangeSupport> KnownRangeSupport(const std::string& url) const;
  // Noted on the thread before any request queued after the call starts.
  void AssumeRangeSupport(const ServerRangeSupport& known);

  // Refuses new requests, cancels the Downloader's token and waits until the thread has
  // cancelled everything it held.
  void Stop();

 private:
  void Run();
  void Drain();
  std::unique_ptr<DownloadRequest> NewRequest(const std::string& url, const CancellationToken* cancel);
  void Enqueue(std::unique_ptr<DownloadRequest> request);
  void PostCompletion(const std::shared_ptr<CompletedRequest>& record, HttpClient::Response response);
  int64_t Now() const;
  bool RetryDue(int64_t now) const;

  // Connections and transfers.
  void GetConnection(DownloadRequest& request, Connection& connection);
  void StartFileRequest(DownloadRequest& request, const std::shared_ptr<CompletedRequest>& record);
  void StartRangeRequest(DownloadRequest& request, const std::shared_ptr<CompletedRequest>& record);
  // The settings and headers that whole-file and range requests share.
  void ApplyCommonSettings(HttpClient::Request& request, const RequestAttempt& attempt,
                           const std::shared_ptr<CompletedRequest>& record);

  // Completion handling and retries.
  void RunRequest(std::shared_ptr<CompletedRequest> record);
  // Notes what the answer to a GET that asked for the file as two ranges showed of its
  // server; true when the answer does not make up the file and the request was sent
  // again at once as a plain GET.
  // `ending`: the attempt was cancelled or given up on, and is not sent again.
  bool FinishTwoRangeAttempt(DownloadRequest& request, const CompletedRequest& record, const std::string& summary,
                             const PatchLogger::FieldMap& summaryFields, bool ending);
  // Sends the request again at once, on a fresh attempt, after an answer that showed how
  // its server takes ranges rather than failed: what the connection's last use was, and
  // the connection goes back to the free ones.
  void StartAgain(DownloadRequest& request, bool succeeded, uint64_t bytes);
  bool ScheduleRetry(DownloadRequest& request, bool permanent);
  // A failed attempt of `request` was parked for a retry for `reason`: the first since
  // the last progress is told (NoteRetrying), later ones only remembered for
  // ReportRetrying, which tells of them every kRetryReportInterval until progress comes.
  void NoteRetrying(const DownloadRequest& request, const std::string& reason);
  // A failed attempt of `request`, `reason` its failure's text without the request's
  // summary: the latest since the last progress, which the verdict of no progress names.
  void NoteFailure(const DownloadRequest& request, const Failure& failure, const std::string& reason);
  void ReportRetrying();
  // The warning: the server, the reason and how long the Downloader keeps trying.
  void TellRetrying(bool again);
  void CancelStalledRequests();
  // Fails the parked request `id` and forgets it.
  void FailParked(uint64_t id, Failure failure);
  // DownloadRequest::Fail, or FinishPart for a part of a split request.
  void Fail(DownloadRequest& request, Failure failure);
  // Whether the attempt's latest minimum-speed window ended below the minimum; starts the
  // next window when it did not.
  bool BelowMinimumSpeed(RequestAttempt& attempt, uint64_t received, int64_t now);
  // Fails every waiting request once noProgressTimeout has passed without progress;
  // `idle`: nothing was queued at the start of the pass.
  void GiveUpWithoutProgress(bool idle);
  void StartDueRetries();
  // Starts `request` on a free connection, or splits it into parts when its server
  // takes one range a request (the parts wait in the queue for connections).
  void Start(DownloadRequest& request);

  // How a server answers range requests: several ranges in one answer; the whole file
  // for several ranges, one range not seen yet; the whole file for several ranges and
  // one range as asked; the whole file whatever it is asked.
  enum class RangeSupport { kUnknown, kManyRanges, kWholeForMany, kOneRange, kNoRanges };
  struct ServerRanges {
    RangeSupport support = RangeSupport::kUnknown;
    bool probing = false;  // a request for several ranges is finding it out
    // It answered a request for several ranges with an error (NoteRefusedRanges): every
    // request for several goes one range at a time from then on, whatever it shows later.
    bool refusesSeveral = false;
  };
  // What the head of a probe's answer showed, posted from its HTTP thread.
  struct Observation {
    std::string serverKey;
    std::string logUrl;
    RangeSupport learned = RangeSupport::kUnknown;
  };
  void PostObservation(Observation observation);
  // "scheme://host:port" of a URL.
  static std::string ServerKey(const std::string& url);
  // What a range answer with `status` to a request of `stretches` stretches shows of its
  // server; kUnknown for nothing.
  static RangeSupport Learned(int32_t status, uint32_t stretches);
  // Learns how the server of `key` takes ranges; logs what changed.
  void NoteRangeSupport(const std::string& key, const std::string& logUrl, RangeSupport learned);
  // Learns that the server of `key` answered a request for several ranges with the error
  // `status` (RefusesSeveralRanges): it is asked one range a request from now on, and
  // says so in the log once.
  void NoteRefusedRanges(const std::string& key, const std::string& logUrl, int32_t status);
  // Makes what is known of the server of `key` known to other threads.
  void PublishRangeSupport(const std::string& key, RangeSupport known);
  // Adds body bytes beyond the requested ranges to what the server's whole answers cost.
  void NoteExtraBytes(const std::string& key, uint64_t bytes);
  // Whether `request` waits for another to show how its server takes several ranges.
  bool WaitsForProbe(const DownloadRequest& request) const;
  // The first queued request that may start now; end() for none.
  std::deque<std::unique_ptr<DownloadRequest>>::iterator NextStartable() REQUIRES(service_.Mutex());
  bool SplitIfNeeded(DownloadRequest& request);
  // A part of a split request ended with `failure` (empty: success), or with the whole
  // file; the split request is completed and forgotten once its last part is done (or
  // completed at once with a whole file).
  void FinishPart(DownloadRequest& part, Failure failure, bool whole = false);

  const Options& options_;
  PatchLogger logger_;
  // The copy that transfer callbacks log through, on the HTTP threads.
  const std::unique_ptr<PatchLogger> callbackLogger_;
  CreateConnectionFunction createConnection_;
  ResolveFunction resolve_;
  RetryClock& clock_;

  // The buffers of range requests without a sink come from here and go back here (the
  // parts of a file fetched in parts, say); up to 32 MiB of them are kept.
  const std::shared_ptr<BufferRecycler> recycler_ = std::make_shared<BufferRecycler>(32ull << 20);
  std::unordered_map<std::string, ServerRanges> rangeSupport_;
  std::unordered_set<std::string> wholeFileServers_;  // warned of once
  // The servers found to limit ranges, and what rangeSupport_ knows, for
  // RangeLimitedServers and KnownRangeSupport from any thread.
  mutable Mutex limitsMutex_;
  std::vector<RangeLimitedServer> limits_ GUARDED_BY(limitsMutex_);
  std::unordered_map<std::string, RangeSupport> knownSupport_ GUARDED_BY(limitsMutex_);
  std::atomic<uint64_t> bytesReceived_{0};

  std::vector<Connection> connections_;
  std::vector<Connection*> freeConnections_;  // a stack: the last released is taken next
  std::unordered_map<uint64_t, std::unique_ptr<DownloadRequest>> active_;
  std::multimap<int64_t, DownloadRequest*> retries_;  // due time -> parked request
  uint64_t nextId_ = 1;
  // When a request last completed or got further, or the Downloader was last idle.
  int64_t lastProgress_ = 0;
  Failure lastFailure_;  // the latest failed attempt since then
  std::string lastFailureServer_;  // its server (host:port, or a local file's path)
  std::string lastFailureReason_;  // and its reason (NoteFailure)
  // Retries without progress: whether they are being told, since when, when they were
  // last told, and the server and the reason of the latest.
  bool retrying_ = false;
  int64_t retryingSince_ = 0;
  int64_t retryToldAt_ = 0;
  std::string retryServer_;
  std::string retryReason_;

  // Stopping cancels this token, which ends resolutions and transfers in progress.
  CancellationToken cancel_;
  // The thread, its lock and wake-up, and the stop protocol.
  ServiceThread service_{&cancel_};
  std::deque<std::unique_ptr<DownloadRequest>> queued_ GUARDED_BY(service_.Mutex());
  std::vector<std::shared_ptr<CompletedRequest>> completions_ GUARDED_BY(service_.Mutex());
  std::vector<Observation> observations_ GUARDED_BY(service_.Mutex());
};

}  // namespace Vell::PatchDownloader
