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

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ServiceThread.h"
#include "patching/Download/PatchDownloader.h"
#include "patching/Download/RangeResponse.h"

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
  std::mutex dataMutex;
  int64_t lastDataTime = 0;  // guarded by dataMutex
};

// One caller request across all its attempts.
struct DownloadRequest {
  std::unique_ptr<RequestAttempt> attempt = std::make_unique<RequestAttempt>();
  uint64_t id = 0;
  std::string url;
  std::string logUrl;  // RedactUrl(url): the form every message shows
  bool lengthOnly = false;
  // Set once the URL was rewritten from https to http; every later attempt leaves the
  // credential headers out too.
  bool fellBackToHttp = false;
  std::vector<RangeEntry> ranges;
  uint64_t totalSize = 0;
  RangeBuffers rangeData;
  // Only the promise of the request's kind is valid.
  Promise<RangeBuffers> rangePromise;
  Promise<std::string> filePromise;
  Promise<uint64_t> lengthPromise;
  const CancellationToken* cancel = nullptr;
  int32_t retries = 0;
  int32_t rangeRetries = 0;

  // Completes the promise of the request's kind with `failure`.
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
  // A callback refused an answer larger than the Downloader takes: asking again will
  // not make it smaller.
  bool tooLarge = false;
  int32_t status = 0;
  HttpClient::HeaderList headers;
  std::unique_ptr<RangeResponse> rangeResponse;
  // The empty Failure until a callback rejects the answer or the Response arrives.
  MaybeType<Failure, HttpClient::Response> result;
};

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

  ResultFuture<std::string> DownloadFile(const std::string& url, const CancellationToken* cancel);
  ResultFuture<uint64_t> DownloadFileLength(const std::string& url, const CancellationToken* cancel);
  ResultFuture<RangeBuffers> DownloadRanges(const std::string& url, const std::vector<ByteRange>& ranges,
                                            const CancellationToken* cancel);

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
  bool ScheduleRetry(DownloadRequest& request, bool permanent);
  void CancelStalledRequests();
  void StartDueRetries();

  const Options& options_;
  PatchLogger logger_;
  // The copy that transfer callbacks log through, on the HTTP threads.
  const std::unique_ptr<PatchLogger> callbackLogger_;
  CreateConnectionFunction createConnection_;
  ResolveFunction resolve_;
  RetryClock& clock_;

  std::vector<Connection> connections_;
  std::vector<Connection*> freeConnections_;  // a stack: the last released is taken next
  std::unordered_map<uint64_t, std::unique_ptr<DownloadRequest>> active_;
  std::multimap<int64_t, DownloadRequest*> retries_;  // due time -> parked request
  uint64_t nextId_ = 1;

  // Stopping cancels this token, which ends resolutions and transfers in progress.
  CancellationToken cancel_;
  // The thread, its lock and wake-up, and the stop protocol.
  ServiceThread service_{&cancel_};
  std::deque<std::unique_ptr<DownloadRequest>> queued_;                // guarded by service_
  std::vector<std::shared_ptr<CompletedRequest>> completions_;          // guarded by service_
};

}  // namespace Vell::PatchDownloader
