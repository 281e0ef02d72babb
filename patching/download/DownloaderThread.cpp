// The "Downloader" thread: the queue, the loop, the watchdog and the stop.
#include "patching/download/DownloaderThread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "base/StringUtils.h"
#include "base/UrlRedaction.h"
#include "patching/progress/PatchErrors.h"

namespace Vell::PatchDownloader {

namespace {

// The loop looks at due retries, stalls and cancelled tokens at least this often.
constexpr auto kPassInterval = std::chrono::milliseconds(100);
// Retries without progress are told again this often (nanoseconds).
constexpr int64_t kRetryReportInterval = 30'000'000'000;
// A range of exactly this size is accepted by DownloadRanges; one byte more is refused.
constexpr uint64_t kLargestRangeSize = 0xFFFFFFFFull;

// A null token means that the caller cannot cancel.
bool IsCancelled(const CancellationToken* token) { return token != nullptr && token->IsCancelled(); }

// The requested stretches: runs of touching ranges, as the Range header sends them.
std::vector<std::vector<RangeEntry>> Stretches(const std::vector<RangeEntry>& ranges) {
  std::vector<std::vector<RangeEntry>> stretches;
  for (const RangeEntry& range : ranges) {
    // A gap starts a new stretch: {0, 10}, {10, 5} and {20, 5} give two, bytes 0 to 14 and bytes
    // 20 to 24. This relies on the ascending order that DownloadRanges checks.
    if (stretches.empty() || stretches.back().back().offset + stretches.back().back().size != range.offset) {
      stretches.emplace_back();
    }
    stretches.back().push_back(range);
  }
  return stretches;
}

}  // namespace

// The time and the byte count change together under dataMutex, because CancelStalledRequests reads
// both from the Downloader thread. The time is returned so that the caller need not ask the clock
// again.
int64_t NoteData(RequestAttempt& attempt, RetryClock& clock, uint64_t bytes) {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  MutexLock lock(attempt.dataMutex);
  attempt.lastDataTime = now;
  attempt.receivedBytes += bytes;
  return now;
}

// An event is due for the first data, for the last, after enough new bytes, or after enough time
// with at least one new byte. The record moves on only when an event is due, so small arrivals add
// up until they reach a bound. `done` must not shrink between calls, as the difference is
// unsigned.
bool DataEventDue(CompletedRequest& record, uint64_t done, uint64_t expected, int64_t now) {
  const bool due = record.reportedBytes == 0 || done == expected || done - record.reportedBytes >= kDataEventBytes ||
                   (done != record.reportedBytes &&
                    now - record.reportedTime >= std::chrono::nanoseconds(kDataEventInterval).count());
  if (due) {
    record.reportedBytes = done;
    record.reportedTime = now;
  }
  return due;
}

// The kind of request is told by which promise was made: NewRequest makes none, and each public
// entry point makes exactly one. A part of a split request has no promise, so its failure must go
// through DownloaderThread::Fail to have an effect.
void DownloadRequest::Fail(Failure failure) {
  if (splitFrom != nullptr) return;
  if (rangePromise.IsValid()) {
    rangePromise.SetFailure(std::move(failure));
  } else if (lengthPromise.IsValid()) {
    lengthPromise.SetFailure(std::move(failure));
  } else {
    filePromise.SetFailure(std::move(failure));
  }
}

DownloaderThread::DownloaderThread(const Options& options, const PatchLogger& logger,
                                   CreateConnectionFunction createConnection, ResolveFunction resolve,
                                   RetryClock& clock)
    : options_(options),
      logger_(logger),
      callbackLogger_(std::make_unique<PatchLogger>(logger)),
      createConnection_(std::move(createConnection)),
      resolve_(std::move(resolve)),
      clock_(clock),
      connections_(options.connectionCount) {
  // The free list holds addresses of elements of connections_, so that vector must keep its size
  // for the life of this object.
  freeConnections_.reserve(connections_.size());
  for (uint32_t index = 0; index < connections_.size(); ++index) {
    connections_[index].index = index;
    freeConnections_.push_back(&connections_[index]);
  }
}

DownloaderThread::~DownloaderThread() {
  // The thread must have ended before the clients go, since the loop and Drain use them without a
  // lock.
  service_.Stop();
  // A client's destruction answers what it still holds through PostCompletion, which
  // needs the members below.
  for (Connection& connection : connections_) connection.client.reset();
}

MaybeType<Failure, void> DownloaderThread::Start() {
  // Set before the thread exists, so it needs no lock, and the time between construction and start
  // does not count towards noProgressTimeout.
  lastProgress_ = Now();
  return service_.Start(ThreadName("Downloader"), [this] { Run(); });
}

void DownloaderThread::Stop() { service_.Stop(); }

int64_t DownloaderThread::Now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
}

// retries_ is ordered by due time, so its first entry decides.
bool DownloaderThread::RetryDue(int64_t now) const {
  return !retries_.empty() && retries_.begin()->first <= now;
}

// Each pass takes what other threads posted under the lock, then works on it with the lock
// released, because splitting a request and continuations that queue new ones take the same lock.
// Observations are noted before completions and before the new request starts, so that request is
// started with the latest knowledge of its server. One queued request at most starts in a pass.
void DownloaderThread::Run() {
  for (;;) {
    std::vector<std::shared_ptr<CompletedRequest>> taken;
    std::vector<Observation> observed;
    std::unique_ptr<DownloadRequest> next;
    bool nothingQueued = false;
    {
      MutexLock lock(service_.Mutex());
      // A retry that is due goes before the queue: while there is one, the free connection is left
      // for StartDueRetries at the end of the pass.
      const auto canStart = [this]() REQUIRES(service_.Mutex()) {
        return !freeConnections_.empty() && !RetryDue(Now()) && NextStartable() != queued_.end();
      };
      // The wait is bounded because a retry falling due, a silent transfer or a cancelled token
      // wakes nobody.
      service_.Wake().WaitFor(service_.Mutex(), kPassInterval, [&]() REQUIRES(service_.Mutex()) {
        return service_.StopRequested() || !completions_.empty() || !observations_.empty() || canStart();
      });
      // Leaves before the completions are taken, so that Drain still finds them.
      if (service_.StopRequested()) break;
      taken.swap(completions_);
      observed.swap(observations_);
      if (canStart()) {
        const auto startable = NextStartable();
        next = std::move(*startable);
        queued_.erase(startable);
      }
      nothingQueued = queued_.empty();
    }
    for (const Observation& observation : observed) {
      NoteRangeSupport(observation.serverKey, observation.logUrl, observation.learned);
    }
    for (std::shared_ptr<CompletedRequest>& record : taken) RunRequest(std::move(record));
    if (next != nullptr) {
      // A request cut off and sent again keeps its ID.
      if (next->id == 0) next->id = nextId_++;
      // The reference stays valid after the move, which hands over the pointer and not the object.
      // The request must be in active_ before Start, because its parts point to it when it is
      // split and FinishPart removes it by ID.
      DownloadRequest& request = *next;
      active_[request.id] = std::move(next);
      Start(request);
    }
    // The order matters: this call updates lastProgress_, which the next two read, and retries
    // start last so that none starts just before being given up.
    CancelStalledRequests();
    // A request that waits for its retry or for its parts stays in active_, so it keeps the
    // Downloader from counting as idle.
    GiveUpWithoutProgress(nothingQueued && active_.empty());
    ReportRetrying();
    StartDueRetries();
  }
  Drain();
}

// Runs on the Downloader thread after the loop has ended. Enqueue refuses requests by then, so the
// queue taken out below is the last one, and every request still held gets its answer here.
void DownloaderThread::Drain() {
  for (auto& [id, request] : active_) {
    const RequestAttempt& attempt = *request->attempt;
    if (attempt.connection == nullptr || attempt.connection->client == nullptr) continue;
    logger_.LogVerbose1("Cancelling download request with ID {id}", id);
    attempt.connection->client->CancelRequest(attempt.transferId);
  }
  // The answers ended here, and those that ended before this thread took them: what
  // they showed of their servers, and what the whole-file answers among them carried,
  // still count.
  std::vector<std::shared_ptr<CompletedRequest>> ended;
  {
    MutexLock lock(service_.Mutex());
    ended.swap(completions_);
  }
  for (const std::shared_ptr<CompletedRequest>& record : ended) {
    const DownloadRequest& request = *record->request;
    if (record->result.Succeeded() && !request.ranges.empty()) {
      NoteRangeSupport(request.serverKey, request.logUrl, Learned(record->status, request.stretches));
    }
    NoteExtraBytes(record->serverKey, WholeAnswerExtraBytes(*record));
  }
  // For a part this does nothing; the request it was split from is in active_ too and answers the
  // caller.
  for (auto& [id, request] : active_) request->Fail(MakeCancelledFailure());
  active_.clear();
  retries_.clear();
  std::deque<std::unique_ptr<DownloadRequest>> queued;
  {
    MutexLock lock(service_.Mutex());
    queued.swap(queued_);
  }
  // Failed outside the lock, because a caller's continuation may run inside and call Enqueue,
  // which takes that lock.
  for (std::unique_ptr<DownloadRequest>& request : queued) request->Fail(MakeCancelledFailure());
}

// The common start of every request; the caller then makes the one promise that fits its kind. The
// token is kept as a bare pointer, so it must live until the request has ended.
std::unique_ptr<DownloadRequest> DownloaderThread::NewRequest(const std::string& url,
                                                              const CancellationToken* cancel) {
  auto request = std::make_unique<DownloadRequest>();
  request->url = url;
  request->logUrl = RedactUrl(url);
  request->serverKey = ServerKey(url);
  request->cancel = cancel;
  return request;
}

void DownloaderThread::Enqueue(std::unique_ptr<DownloadRequest> request) {
  {
    // The stop is checked and the request queued under one lock. A request is thus either in the
    // queue that Drain empties or refused below, and its promise is answered in both cases.
    MutexLock lock(service_.Mutex());
    if (!service_.StopRequested()) {
      queued_.push_back(std::move(request));
      service_.Wake().NotifyOne();
      return;
    }
  }
  request->Fail(MakeCancelledFailure());
}

ResultFuture<std::string> DownloaderThread::DownloadFile(const std::string& url, const CancellationToken* cancel,
                                                         bool learnRanges) {
  std::unique_ptr<DownloadRequest> request = NewRequest(url, cancel);
  // Only a server has ranges to learn about: a path or a "file://" URL is read whole.
  request->asksTwoRanges =
      learnRanges && url.find("://") != std::string::npos && url.compare(0, 7, "file://") != 0;
  request->filePromise = Promise<std::string>::MakeState();
  // Taken first, because Enqueue gives the request away and may fail it at once.
  ResultFuture<std::string> future = request->filePromise.GetFuture();
  Enqueue(std::move(request));
  return future;
}

ResultFuture<uint64_t> DownloaderThread::DownloadFileLength(const std::string& url,
                                                            const CancellationToken* cancel) {
  std::unique_ptr<DownloadRequest> request = NewRequest(url, cancel);
  request->lengthOnly = true;
  // Making only this promise is what lets DownloadRequest::Fail recognise a length request.
  request->lengthPromise = Promise<uint64_t>::MakeState();
  ResultFuture<uint64_t> future = request->lengthPromise.GetFuture();
  Enqueue(std::move(request));
  return future;
}

// Checks the ranges on the caller's thread and answers bad ones at once, without queueing. Good
// ones become entries in one of two ways: with a sink they carry no destination, without one each
// points into a buffer of its own.
ResultFuture<RangeData> DownloaderThread::DownloadRanges(const std::string& url,
                                                         const std::vector<ByteRange>& ranges,
                                                         std::shared_ptr<RangeSink> sink, uint64_t wholeFileLimit,
                                                         const CancellationToken* cancel) {
  std::unique_ptr<DownloadRequest> request = NewRequest(url, cancel);
  request->rangePromise = Promise<RangeData>::MakeState();
  // The file's beginning goes somewhere only with a sink.
  request->wholeFileLimit = sink != nullptr ? wholeFileLimit : 0;
  ResultFuture<RangeData> future = request->rangePromise.GetFuture();
  // Nothing to fetch succeeds at once with no buffers.
  if (ranges.empty()) {
    request->rangePromise.SetValue(RangeData());
    return future;
  }
  uint64_t previousEnd = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange& range = ranges[i];
    const char* fault = nullptr;
    // Ranges must be non-empty, ascending and free of overlap, but they may touch: {0, 10} then
    // {10, 5} passes, while {0, 10} then {9, 5} is refused. The overflow test subtracts so that it
    // cannot wrap itself, and it makes the sum stored in previousEnd exact.
    if (range.size == 0 || range.size > kLargestRangeSize) {
      fault = "Invalid range size";
    } else if (range.offset > UINT64_MAX - range.size) {
      fault = "Invalid overflowing range";
    } else if (i > 0 && range.offset < previousEnd) {
      fault = "Invalid ranges";
    }
    if (fault != nullptr) {
      request->rangePromise.SetFailure(Failure(PatchErrors::InvalidArgument, fault));
      return future;
    }
    previousEnd = range.offset + range.size;
  }
  // The file's beginning that a whole-file answer delivers must hold every range.
  if (request->wholeFileLimit != 0 && previousEnd > request->wholeFileLimit) {
    // previousEnd is now the highest end, as the ranges ascend: with a limit of 100, an end of 100
    // passes and 101 does not.
    request->rangePromise.SetFailure(Failure(PatchErrors::InvalidArgument, "Invalid whole file limit"));
    return future;
  }
  request->ranges.reserve(ranges.size());
  if (sink != nullptr) {
    for (const ByteRange& range : ranges) {
      request->ranges.push_back({range.offset, range.size, nullptr});
      request->totalSize += range.size;
    }
    request->sink = std::move(sink);
    request->stretches = static_cast<uint32_t>(Stretches(request->ranges).size());
    Enqueue(std::move(request));
    return future;
  }
  request->rangeData.reserve(ranges.size());
  for (const ByteRange& range : ranges) {
    // Not zeroed: every byte is written before the buffer is handed out.
    uint64_t capacity = 0;
    uint8_t* taken = recycler_->Take(range.size, capacity);
    // Take may round the size up, so the deleter carries the real capacity as well as the
    // recycler. A failed allocation carries no recycler.
    RangeBuffer buffer(taken, RangeBufferDelete{taken != nullptr ? recycler_ : nullptr, capacity});
    if (buffer == nullptr) {
      request->rangePromise.SetFailure(
          Failure("Out of memory for a range of {size} bytes", range.size));
      return future;
    }
    request->ranges.push_back({range.offset, range.size, buffer.get()});
    // The entry keeps the bare address while rangeData owns the buffer; moving the owner does not
    // move the bytes.
    request->rangeData.push_back(std::move(buffer));
    request->totalSize += range.size;
  }
  request->stretches = static_cast<uint32_t>(Stretches(request->ranges).size());
  Enqueue(std::move(request));
  return future;
}

void DownloaderThread::PostCompletion(const std::shared_ptr<CompletedRequest>& record,
                                      HttpClient::Response response) {
  // A success, or a failure that already has a message, is kept; only a failure without one takes
  // the response. This is settled before the record is queued, so the Downloader thread finds it
  // complete.
  if (record->result.Failed() && !record->result.GetFailure().HasMessage()) {
    record->result = std::move(response);
  }
  MutexLock lock(service_.Mutex());
  completions_.push_back(record);
  service_.Wake().NotifyOne();
}

// Kept apart from completions so that what a server shows can be noted, and requests waiting for
// it released, before the transfer has ended.
void DownloaderThread::PostObservation(Observation observation) {
  MutexLock lock(service_.Mutex());
  observations_.push_back(std::move(observation));
  service_.Wake().NotifyOne();
}

// Watches running transfers for silence, low speed and cancelled tokens, and parked and queued
// requests for cancelled tokens. A running transfer is only asked to end: its request stays in
// active_ for its completion. It also notes progress for GiveUpWithoutProgress.
void DownloaderThread::CancelStalledRequests() {
  const int64_t now = Now();
  const int64_t stallNanoseconds = static_cast<int64_t>(options_.stallTimeout) * 1000000000;
  // FailParked removes entries from active_, which would upset the loop over it, so the IDs are
  // kept until the loop is done.
  std::vector<uint64_t> collected;
  for (auto& [id, request] : active_) {
    RequestAttempt& attempt = *request->attempt;
    // Without a connection, the request waits for its retry or for its parts.
    if (attempt.connection == nullptr) {
      // A split request ends with its parts.
      if (request->partsLeft == 0 && IsCancelled(request->cancel)) collected.push_back(id);
      continue;
    }
    Client* client = attempt.connection->client.get();
    if (client == nullptr) continue;
    int64_t lastData = 0;
    uint64_t received = 0;
    {
      // Copied under one lock so that the time and the count belong together.
      MutexLock lock(attempt.dataMutex);
      lastData = attempt.lastDataTime;
      received = attempt.receivedBytes;
    }
    // Only bytes beyond the best earlier attempt are progress: after an attempt that reached 500
    // bytes, the next one counts from byte 501. Otherwise a download that always breaks at the
    // same place would never reach the no-progress bound.
    if (received > request->mostReceived) {
      request->mostReceived = received;
      lastProgress_ = now;
    }
    bool stalled = false;
    if (attempt.cancelRequested) {
      // Already on its way out.
    } else if (stallNanoseconds != 0 && now - lastData > stallNanoseconds) {
      logger_.LogVerbose1("Cancelling stalled download request with ID {id}", id);
      stalled = true;
    } else if (BelowMinimumSpeed(attempt, received, now)) {
      logger_.Log(1, {},
                  "Cancelling download request with ID {id} for URL {url} as stalled: it received "
                  "{windowBytes} bytes in {windowSeconds:.1f} secs, below the minimum of {minimumSpeed} "
                  "bytes per second",
                  id, request->logUrl, received - attempt.windowBytes,
                  static_cast<double>(now - attempt.windowStart) * 1e-9, options_.minimumSpeed);
      stalled = true;
    }
    if (stalled) {
      // Set besides cancelRequested, which a caller's cancellation sets too, so that the two
      // endings can be told apart.
      attempt.stalled = true;
      attempt.cancelRequested = true;
      client->CancelRequest(attempt.transferId);
    }
    if (IsCancelled(request->cancel) && !attempt.cancelRequested) {
      attempt.cancelRequested = true;
      client->CancelRequest(attempt.transferId);
    }
  }
  for (uint64_t id : collected) FailParked(id, MakeCancelledFailure());

  // Collected under the lock and failed after it, because failing a part can lead to FinishPart
  // and a continuation to Enqueue, both of which take this lock.
  std::vector<std::unique_ptr<DownloadRequest>> cancelled;
  {
    MutexLock lock(service_.Mutex());
    for (auto entry = queued_.begin(); entry != queued_.end();) {
      if (IsCancelled((*entry)->cancel)) {
        cancelled.push_back(std::move(*entry));
        entry = queued_.erase(entry);
      } else {
        ++entry;
      }
    }
  }
  for (std::unique_ptr<DownloadRequest>& request : cancelled) Fail(*request, MakeCancelledFailure());
}

// The way to fail any request on this thread: a part reports to the request it was split from, the
// others answer their caller.
void DownloaderThread::Fail(DownloadRequest& request, Failure failure) {
  if (request.splitFrom != nullptr) {
    FinishPart(request, std::move(failure));
  } else {
    request.Fail(std::move(failure));
  }
}

// Ends a request that has no connection, and so no transfer that could still report back. The ID
// must be in active_. The retry entry goes first, as it holds a bare pointer to the request, and
// the request itself goes last, since failing it still uses it.
void DownloaderThread::FailParked(uint64_t id, Failure failure) {
  DownloadRequest* request = active_[id].get();
  for (auto entry = retries_.begin(); entry != retries_.end(); ++entry) {
    if (entry->second == request) {
      retries_.erase(entry);
      break;
    }
  }
  Fail(*request, std::move(failure));
  active_.erase(id);
}

bool DownloaderThread::BelowMinimumSpeed(RequestAttempt& attempt, uint64_t received, int64_t now) {
  // Written as a negation so that a window that is not a number switches the rule off too.
  if (options_.minimumSpeed == 0 || !(options_.minimumSpeedWindow > 0)) return false;
  const double window = options_.minimumSpeedWindow * 1e9;
  const int64_t elapsed = now - attempt.windowStart;
  // With the defaults, a window of 30 s needs 30720 bytes, and one judged after 30.5 s needs
  // 31232. A window that passes starts the next one now, so earlier speed earns no credit. One
  // that fails keeps its start and count, which the caller's warning reports.
  if (static_cast<double>(elapsed) < window) return false;
  // The pass may come a little after the window's end: the rate is taken over the time
  // that really passed.
  const double needed = static_cast<double>(options_.minimumSpeed) * static_cast<double>(elapsed) * 1e-9;
  if (static_cast<double>(received - attempt.windowBytes) < needed) return true;
  attempt.windowStart = now;
  attempt.windowBytes = received;
  return false;
}

// Ends everything waiting once lastProgress_ is older than the bound. Time with nothing to do
// moves lastProgress_ forward, so a quiet spell is not held against the next request.
void DownloaderThread::GiveUpWithoutProgress(bool idle) {
  const int64_t now = Now();
  const double limit = options_.noProgressTimeout;
  if (idle || !(limit > 0)) {
    lastProgress_ = now;
    return;
  }
  if (static_cast<double>(now - lastProgress_) <= limit * 1e9) return;
  // The verdict names the bound and, when there was one, the failure that kept the
  // downloads from getting anywhere: where and why first, in a line of its own, then the
  // bound. The failure's whole text, with its request's summary, was logged as it came;
  // its fields stay.
  Failure failure(PatchErrors::DownloaderConnection, "No download made progress in {seconds:g} secs", limit);
  if (lastFailure_.HasMessage()) {
    failure = lastFailure_;
    failure.SetMessage(StructuredLogging::RenderTemplate(
        failure.GetFields(), "Cannot download from {server}: {reason}; no download made progress in {seconds:g} secs",
        lastFailureServer_, lastFailureReason_, limit));
    failure.SetStringField(PatchErrors::kCauseLineField, std::string(failure.GetMessage()));
    // The last failure keeps its own code; only an unspecified one is turned into a connection
    // failure.
    if (failure.GetCode() == PatchErrors::Unspecified) failure.SetCode(PatchErrors::DownloaderConnection);
  }
  // Requests that come later get the whole bound again, and their verdict will not name this old
  // failure.
  lastProgress_ = now;
  lastFailure_ = Failure();

  std::deque<std::unique_ptr<DownloadRequest>> queued;
  {
    MutexLock lock(service_.Mutex());
    // Emptied before anything is failed, so requests that continuations queue in answer to these
    // failures are not given up with them.
    queued.swap(queued_);
  }
  logger_.Log(1, {}, "Giving up on {count} download requests after {seconds:g} secs without progress",
              static_cast<uint64_t>(active_.size() + queued.size()), limit);
  std::vector<uint64_t> parked;
  for (auto& [id, request] : active_) {
    RequestAttempt& attempt = *request->attempt;
    if (attempt.connection == nullptr) {
      // A split request is left out because its parts, running, parked or queued, fail here as
      // well, and the last of them ends it through FinishPart.
      if (request->partsLeft == 0) parked.push_back(id);
      continue;
    }
    // A running attempt ends with the verdict once its transfer is cancelled; one its
    // caller cancelled ends as cancelled.
    if (IsCancelled(request->cancel)) continue;
    request->givenUp = failure;
    if (!attempt.cancelRequested && attempt.connection->client != nullptr) {
      attempt.cancelRequested = true;
      attempt.connection->client->CancelRequest(attempt.transferId);
    }
  }
  for (uint64_t id : parked) FailParked(id, failure);
  for (std::unique_ptr<DownloadRequest>& request : queued) Fail(*request, failure);
}

namespace {

// Where a request's URL leads, as the lines about it name it: host:port, or the path of a
// file read from disk.
std::string ServerOf(const std::string& url) {
  if (IsLocalFileUrl(url)) return LocalFilePath(url);
  const HostAndPort target = ParseHostAndPort(url);
  return target.host + ":" + std::to_string(target.port);
}

}  // namespace

void DownloaderThread::NoteFailure(const DownloadRequest& request, const Failure& failure,
                                   const std::string& reason) {
  lastFailure_ = failure;
  lastFailureServer_ = ServerOf(request.url);
  lastFailureReason_ = reason;
}

// Server and reason are renewed at each call, so a repeated warning names the latest trouble.
void DownloaderThread::NoteRetrying(const DownloadRequest& request, const std::string& reason) {
  retryServer_ = ServerOf(request.url);
  retryReason_ = reason;
  // A warning is given once per spell of trouble. If retries began at 10 s, a failure at 15 s
  // without progress adds none; after progress at 20 s, a failure at 25 s opens a new spell and
  // warns again.
  if (retrying_ && lastProgress_ <= retryingSince_) return;
  retrying_ = true;
  retryingSince_ = retryToldAt_ = Now();
  TellRetrying(false);
}

void DownloaderThread::ReportRetrying() {
  if (!retrying_) return;
  // A download got further (or the Downloader gave up, or had nothing to do).
  if (lastProgress_ > retryingSince_) {
    retrying_ = false;
    return;
  }
  const int64_t now = Now();
  // NoteRetrying sets retryToldAt_ with the first warning, so the first repeat comes a full
  // interval later.
  if (now - retryToldAt_ < kRetryReportInterval) return;
  retryToldAt_ = now;
  TellRetrying(true);
}

void DownloaderThread::TellRetrying(bool again) {
  constexpr char kEvent[] = "downloader.retrying";
  const double limit = options_.noProgressTimeout;
  if (!(limit > 0)) {
    logger_.LogEvent(1, 0, kEvent, {},
                     again ? "Still cannot download from {server}: {reason}; retrying"
                           : "Cannot download from {server}: {reason}; retrying",
                     retryServer_, retryReason_);
    return;
  }
  // What is left of the bound on a Downloader without progress.
  const double left = std::max(0.0, limit - static_cast<double>(Now() - lastProgress_) * 1e-9);
  logger_.LogEvent(1, 0, kEvent, {},
                   again ? "Still cannot download from {server}: {reason}; retrying for up to {seconds} s more"
                         : "Cannot download from {server}: {reason}; retrying for up to {seconds} s",
                   retryServer_, retryReason_, static_cast<uint64_t>(std::ceil(left)));
}

void DownloaderThread::StartDueRetries() {
  while (!freeConnections_.empty() && !retries_.empty()) {
    const auto first = retries_.begin();
    if (first->first > Now()) return;
    DownloadRequest* request = first->second;
    // Only the entry goes; active_ still owns the request.
    retries_.erase(first);
    Start(*request);
  }
}

void DownloaderThread::Start(DownloadRequest& request) {
  // A split request takes no connection: its parts are queued and each takes one when it starts.
  if (SplitIfNeeded(request)) return;
  // The first request with several stretches to an unknown server becomes its probe. While
  // `probing` is set, WaitsForProbe holds the others back.
  if (request.stretches >= 2 && request.splitFrom == nullptr) {
    ServerRanges& server = rangeSupport_[request.serverKey];
    if (server.support == RangeSupport::kUnknown && !server.probing) {
      server.probing = true;
      request.probesServer = true;
    }
  }
  // Taken without a check, so callers look for a free connection first.
  Connection* connection = freeConnections_.back();
  freeConnections_.pop_back();
  GetConnection(request, *connection);
}

// Names a server for everything remembered about it. The scheme is put in lower case, so "HTTPS"
// and "https" share a key, and a plain path without "://" counts as "file".
std::string DownloaderThread::ServerKey(const std::string& url) {
  const HostAndPort target = ParseHostAndPort(url);
  const size_t scheme = url.find("://");
  const std::string name = scheme == std::string::npos || url.compare(0, 7, "file://") == 0
                               ? std::string("file")
                               : Text::ToLower(url.substr(0, scheme));
  return name + "://" + target.host + ":" + std::to_string(target.port);
}

// Stretches count here, not ranges, since touching ranges are sent as one. Status 206 means many
// ranges for two stretches and one range for a single stretch; status 200 means whole-for-many or
// no ranges in the same way. Other statuses teach nothing.
DownloaderThread::RangeSupport DownloaderThread::Learned(int32_t status, uint32_t stretches) {
  constexpr int32_t kStatusOk = 200;
  constexpr int32_t kStatusPartialContent = 206;
  if (status == kStatusPartialContent) return stretches >= 2 ? RangeSupport::kManyRanges : RangeSupport::kOneRange;
  if (status == kStatusOk) return stretches >= 2 ? RangeSupport::kWholeForMany : RangeSupport::kNoRanges;
  return RangeSupport::kUnknown;
}

// Merges one finding into what is known, as answers may arrive out of order and some show less
// than others. Changes are logged and published once; a finding that changes nothing ends
// silently.
void DownloaderThread::NoteRangeSupport(const std::string& key, const std::string& logUrl, RangeSupport learned) {
  ServerRanges& server = rangeSupport_[key];
  RangeSupport& known = server.support;
  const RangeSupport before = known;
  switch (learned) {
    case RangeSupport::kManyRanges:
      // (An answer to a request sent before the server refused several ranges.)
      if (!server.refusesSeveral) known = learned;
      break;
    // A whole file in answer to a single range outweighs whatever was known.
    case RangeSupport::kNoRanges:
      known = learned;
      break;
    case RangeSupport::kOneRange:
      // One range honoured says nothing of several until several were refused.
      if (known == RangeSupport::kWholeForMany || known == RangeSupport::kNoRanges) known = learned;
      break;
    case RangeSupport::kWholeForMany:
      // This finding leaves open how a single range is taken, so it must not replace an answer to
      // that: a late whole-file answer leaves a server at kOneRange.
      if (known != RangeSupport::kNoRanges && known != RangeSupport::kOneRange) known = learned;
      break;
    case RangeSupport::kUnknown:
      break;
  }
  if (known == before) return;
  PublishRangeSupport(key, known);
  if (known == RangeSupport::kWholeForMany) {
    logger_.Log(1, {},
                "The server of {url} answers a request for several ranges with the whole file: it is asked for "
                "one range a request from now on",
                logUrl);
  } else if (known == RangeSupport::kNoRanges) {
    logger_.Log(1, {}, "The server of {url} answers range requests with the whole file", logUrl);
  } else if (known == RangeSupport::kManyRanges && before != RangeSupport::kUnknown) {
    logger_.LogVerbose1("The server of {url} answers several ranges in one answer again", logUrl);
  }
}

// The flag is set once and not cleared here, and NoteRangeSupport then ignores findings of several
// ranges.
void DownloaderThread::NoteRefusedRanges(const std::string& key, const std::string& logUrl, int32_t status) {
  ServerRanges& server = rangeSupport_[key];
  if (server.refusesSeveral) return;
  server.refusesSeveral = true;
  logger_.Log(1, {},
              "The server of {url} refused several ranges in one request with HTTP status {responseCode}: it is "
              "asked for one range at a time from now on",
              logUrl, status);
  // One that answers a single range with the whole file stays one that ignores ranges.
  if (server.support == RangeSupport::kOneRange || server.support == RangeSupport::kNoRanges) return;
  // From unknown, whole-for-many or many ranges the server moves to kOneRange, so SplitIfNeeded
  // sends all parts at once instead of trying one first.
  server.support = RangeSupport::kOneRange;
  PublishRangeSupport(key, server.support);
}

// Copies the finding to where other threads read it, under limitsMutex_; rangeSupport_ itself is
// used without a lock and belongs to the Downloader thread.
void DownloaderThread::PublishRangeSupport(const std::string& key, RangeSupport known) {
  const bool limited = known == RangeSupport::kWholeForMany || known == RangeSupport::kOneRange ||
                       known == RangeSupport::kNoRanges;
  MutexLock lock(limitsMutex_);
  knownSupport_[key] = known;
  // An entry once made in limits_ stays, with its extra bytes, even if the server takes several
  // ranges later.
  if (!limited) return;
  auto found = std::find_if(limits_.begin(), limits_.end(),
                            [&key](const RangeLimitedServer& server) { return server.server == key; });
  if (found == limits_.end()) found = limits_.insert(limits_.end(), RangeLimitedServer{key, false, 0});
  found->ignoresRanges = known == RangeSupport::kNoRanges;
}

void DownloaderThread::NoteExtraBytes(const std::string& key, uint64_t bytes) {
  // No cost makes no entry. A cost alone does, even for a server not known to be limited.
  if (bytes == 0) return;
  MutexLock lock(limitsMutex_);
  auto found = std::find_if(limits_.begin(), limits_.end(),
                            [&key](const RangeLimitedServer& server) { return server.server == key; });
  if (found == limits_.end()) found = limits_.insert(limits_.end(), RangeLimitedServer{key, false, 0});
  found->extraBytes += bytes;
}

std::vector<RangeLimitedServer> DownloaderThread::RangeLimitedServers() const {
  MutexLock lock(limitsMutex_);
  return limits_;
}

std::optional<ServerRangeSupport> DownloaderThread::KnownRangeSupport(const std::string& url) const {
  const std::string key = ServerKey(url);
  MutexLock lock(limitsMutex_);
  const auto found = knownSupport_.find(key);
  // A server that was never asked and one whose answers showed nothing both give no value. The
  // limited kinds all become false.
  if (found == knownSupport_.end() || found->second == RangeSupport::kUnknown) return std::nullopt;
  return ServerRangeSupport{key, found->second == RangeSupport::kManyRanges};
}

// False is taken as kWholeForMany rather than kOneRange, so the next split sends one part first
// and sees how the server treats a single range.
void DownloaderThread::AssumeRangeSupport(const ServerRangeSupport& known) {
  // Posted like what a probe's answer shows: the thread notes it before it starts any
  // request queued after this.
  PostObservation({known.server, known.server,
                   known.severalRanges ? RangeSupport::kManyRanges : RangeSupport::kWholeForMany});
}

// A single stretch or a part never waits. Neither does the first request to a server without an
// entry, which becomes the probe in Start.
bool DownloaderThread::WaitsForProbe(const DownloadRequest& request) const {
  if (request.stretches < 2 || request.splitFrom != nullptr) return false;
  const auto known = rangeSupport_.find(request.serverKey);
  return known != rangeSupport_.end() && known->second.support == RangeSupport::kUnknown && known->second.probing;
}

// Takes the first request that need not wait, so one held for a probe does not block those behind
// it. Call it with the service lock held, as it returns a position in the queue.
std::deque<std::unique_ptr<DownloadRequest>>::iterator DownloaderThread::NextStartable() {
  return std::find_if(queued_.begin(), queued_.end(),
                      [this](const std::unique_ptr<DownloadRequest>& request) { return !WaitsForProbe(*request); });
}

// On true, the request has been replaced by one part per stretch and stays in active_ until
// FinishPart has counted them all.
bool DownloaderThread::SplitIfNeeded(DownloadRequest& request) {
  if (request.ranges.empty() || request.splitFrom != nullptr || request.stretches < 2) return false;
  const auto known = rangeSupport_.find(request.serverKey);
  // refusesSeveral is tested too, because a server at kNoRanges that refused several ranges must
  // still be asked for one at a time. Without a refusal, kNoRanges needs no split: one whole-file
  // answer serves the request.
  if (known == rangeSupport_.end() ||
      (known->second.support != RangeSupport::kOneRange && known->second.support != RangeSupport::kWholeForMany &&
       !known->second.refusesSeveral)) {
    return false;
  }
  std::vector<std::vector<RangeEntry>> stretches = Stretches(request.ranges);
  // Until the server is seen to honour one range, the first part goes alone: a server
  // that ignores ranges altogether answers it with the whole file, which then serves
  // the request, and the other parts are never sent.
  const bool probe = known->second.support == RangeSupport::kWholeForMany;
  logger_.LogVerbose1("Sending the {ranges}-range request with ID {id} for URL {url} as {parts} requests",
                      static_cast<uint32_t>(request.ranges.size()), request.id, request.logUrl,
                      static_cast<uint32_t>(stretches.size()));
  // Held parts count as well: three stretches sent to a server that is tried first give 3 here,
  // with one part queued and two held.
  request.partsLeft = static_cast<uint32_t>(stretches.size());
  request.partFailure = Failure();
  std::vector<std::unique_ptr<DownloadRequest>> parts;
  parts.reserve(stretches.size());
  for (std::vector<RangeEntry>& stretch : stretches) {
    std::unique_ptr<DownloadRequest> part = NewRequest(request.url, request.cancel);
    part->logUrl = request.logUrl;
    part->serverKey = request.serverKey;
    part->fellBackToHttp = request.fellBackToHttp;
    // A bare pointer, so the split request must outlive its parts.
    part->splitFrom = &request;
    part->sink = request.sink;
    part->wholeFileLimit = request.wholeFileLimit;
    part->stretches = 1;
    // Summed before the stretch is moved away in the next step.
    for (const RangeEntry& range : stretch) part->totalSize += range.size;
    part->ranges = std::move(stretch);
    parts.push_back(std::move(part));
  }
  if (probe) {
    for (size_t i = 1; i < parts.size(); ++i) request.heldParts.push_back(std::move(parts[i]));
    parts.resize(1);
  }
  // The parts go first: they are what the split request waits for.
  MutexLock lock(service_.Mutex());
  // Pushed to the front in reverse, so parts A, B, C stand in the queue as A, B, C.
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) queued_.push_front(std::move(*part));
  service_.Wake().NotifyOne();
  return true;
}

// Counts one ended part and answers the caller when the outcome is settled. A whole file completes
// the split request at once, a failure is kept until the parts already sent have ended, and a
// success releases held parts. Call it without the service lock, which it may take.
void DownloaderThread::FinishPart(DownloadRequest& part, Failure failure, bool whole) {
  DownloadRequest& split = *part.splitFrom;
  if (whole && !failure.HasMessage() && !split.completedByPart && !split.partFailure.HasMessage()) {
    // The whole file serves the split request; parts not sent yet never will be.
    split.completedByPart = true;
    // Only parts never sent are taken off: with 3 left and 2 held, 1 remains, and the decrement
    // below brings it to 0.
    split.partsLeft -= static_cast<uint32_t>(split.heldParts.size());
    split.heldParts.clear();
    lastProgress_ = Now();
    RangeData data;
    data.wholeFile = true;
    split.rangePromise.SetValue(std::move(data));
  } else if (failure.HasMessage()) {
    // The first failure is the one reported; later ones are dropped.
    if (!split.partFailure.HasMessage()) split.partFailure = std::move(failure);
    // A failed first part fails the request: the held parts are not sent.
    split.partsLeft -= static_cast<uint32_t>(split.heldParts.size());
    split.heldParts.clear();
  } else if (!split.heldParts.empty()) {
    // The server honoured one range: the held parts go now.
    MutexLock lock(service_.Mutex());
    // They are still counted in partsLeft, so releasing them needs no adjustment.
    for (auto held = split.heldParts.rbegin(); held != split.heldParts.rend(); ++held) {
      queued_.push_front(std::move(*held));
    }
    split.heldParts.clear();
    service_.Wake().NotifyOne();
  }
  // Even an answered request is kept until its last part has ended, because the others still point
  // to it.
  if (--split.partsLeft != 0) return;
  if (split.completedByPart) {
    // Completed already.
  } else if (split.partFailure.HasMessage()) {
    split.Fail(std::move(split.partFailure));
  } else {
    lastProgress_ = Now();
    RangeData data;
    // The parts wrote straight into these buffers, so nothing is copied. With a sink the list is
    // empty.
    data.buffers = std::move(split.rangeData);
    split.rangePromise.SetValue(std::move(data));
  }
  // Destroys the split request, so neither `split` nor the part's splitFrom may be used
  // afterwards.
  active_.erase(split.id);
}

}  // namespace Vell::PatchDownloader
