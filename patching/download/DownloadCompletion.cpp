// Completion handling: the summary line of every attempt, its outcome, the connection's
// last use for the resolver, retries with exponential back-off, and the delivery.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "base/StringUtils.h"
#include "patching/download/DownloadDiagnostics.h"
#include "patching/download/DownloaderThread.h"
#include "patching/progress/NumberParsing.h"
#include "patching/progress/PatchErrors.h"

namespace Vell::PatchDownloader {

namespace {

constexpr int32_t kStatusOk = 200;
constexpr int32_t kStatusPartialContent = 206;
constexpr int32_t kStatusBadRequest = 400;
constexpr int32_t kStatusRangeNotSatisfiable = 416;
constexpr int32_t kStatusNotImplemented = 501;

constexpr char kSummaryTemplate[] =
    "{size}-byte {ranges}-range {} with ID {id} / {remoteId} to server {server} from CDN {cdn} over "
    "connection {connection} for URL {url} after {duration:.3f} secs, {downloadedBytes} downloaded "
    "bytes and {retries} retries {ttfb!}{cache!}";

}  // namespace

bool RefusesSeveralRanges(int32_t status, const HttpClient::HeaderList& headers, uint64_t firstOffset) {
  if (status == kStatusBadRequest || status == kStatusNotImplemented) return true;
  if (status != kStatusRangeNotSatisfiable) return false;
  constexpr char kUnsatisfied[] = "bytes */";
  for (const auto& [name, value] : headers) {
    if (Text::ToLower(name) != "content-range" || !Text::StartsWith(value, kUnsatisfied)) continue;
    MaybeType<Failure, uint64_t> length = StringToUInt64(value.substr(sizeof(kUnsatisfied) - 1), 10);
    // The ranges are ascending: none begins inside a file that ends before the first.
    if (length.Succeeded() && *length <= firstOffset) return false;
  }
  return true;
}

uint64_t WholeAnswerExtraBytes(const CompletedRequest& record) {
  if (record.status != kStatusOk || record.request->ranges.empty()) return 0;
  // All of an answer ended unread; of one read, what lies beyond the requested ranges.
  const uint64_t received = record.rangeResponse != nullptr ? record.rangeResponse->received : 0;
  return record.cutBytes + received - std::min(received, record.request->totalSize);
}

bool IsPermanentStatus(int32_t status) {
  return status >= 400 && status < 500 && status != 408 && status != 429;
}

// The words HTTP gives a status that a download may end with; null for others.
const char* StatusWords(int32_t status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return nullptr;
  }
}

// What a download asked for, as its cause line names it: the path of its URL on the
// server (the URL as the messages show it, redacted).
std::string WhatOf(const std::string& logUrl) {
  const size_t scheme = logUrl.find("://");
  if (scheme == std::string::npos) return logUrl;
  const size_t path = logUrl.find('/', scheme + 3);
  return path == std::string::npos ? std::string("/") : logUrl.substr(path);
}

Failure StatusFailure(int32_t status) {
  return Failure(status == 401 || status == 403 ? PatchErrors::DownloaderAuthorization
                                                : PatchErrors::DownloaderServerError,
                 "HTTP request failed with response code {responseCode}", status);
}

void DownloaderThread::RunRequest(std::shared_ptr<CompletedRequest> record) {
  DownloadRequest& request = *record->request;
  RequestAttempt& attempt = *request.attempt;
  Connection& connection = *attempt.connection;
  const bool hasRanges = !request.ranges.empty();
  // A failure that no retry mends ends the request at once: a file read from disk that
  // is not there or too short, a TLS handshake the server's answer or certificate failed.
  const bool local = IsLocalFileUrl(request.url);
  bool endsAtOnce = false;
  // Whatever its outcome, the probe's attempt is over: what it showed is known, and
  // another request may find it out when it did not.
  if (request.probesServer) {
    request.probesServer = false;
    rangeSupport_[request.serverKey].probing = false;
  }

  const CdnInfo cdn = DetectCdn(record->headers);
  const RangeResponse* rangeResponse = record->rangeResponse.get();
  const uint64_t written = rangeResponse != nullptr ? rangeResponse->written : 0;
  const uint64_t payload = rangeResponse != nullptr ? rangeResponse->payload : 0;
  const uint64_t received = rangeResponse != nullptr ? rangeResponse->received : 0;
  const bool whole = record->whole;
  const bool cut = record->cut;
  const uint64_t size = !hasRanges ? attempt.contentLength : whole ? request.wholeFileLimit : request.totalSize;
  const uint64_t downloadedBytes = hasRanges ? record->cutBytes + received : attempt.body.size();
  const double duration = static_cast<double>(Now() - attempt.startTime) * 1e-9;
  const bool cancelled = attempt.cancelRequested && !attempt.stalled;
  const std::string prefix = hasRanges ? "downloader.range_request_" : "downloader.file_download_";
  const bool hasResponse = record->result.Succeeded();
  const HttpClient::Response* response = hasResponse ? &record->result.GetValue() : nullptr;
  const double ttfb = hasResponse ? response->startTransferTime : 0.0;
  const std::string remoteId = cdn.requestId.empty() ? "unknown" : cdn.requestId;
  const char* kind = hasRanges ? "request" : request.lengthOnly ? "file length request" : "file download request";

  PatchLogger::FieldMap summaryFields;
  const std::string summary = StructuredLogging::RenderTemplate(
      summaryFields, kSummaryTemplate, size, static_cast<uint32_t>(request.ranges.size()), kind, request.id,
      remoteId, connection.lastUse.address, cdn.cdn, connection.index, request.logUrl, duration, downloadedBytes,
      request.retries, ttfb, cdn.cache);
  const std::string context = "Error making " + summary;

  if (hasResponse && hasRanges) {
    NoteRangeSupport(request.serverKey, request.logUrl, Learned(record->status, request.stretches));
  }
  // What a whole-file answer carried beyond the requested ranges, also one that a
  // callback turned down or that broke off.
  NoteExtraBytes(request.serverKey, WholeAnswerExtraBytes(*record));

  if (record->asksTwoRanges &&
      FinishTwoRangeAttempt(request, *record, summary, summaryFields, cancelled || request.givenUp.HasMessage())) {
    return;
  }

  Failure failure;
  bool permanent = false;
  // Why the request failed, in the few words its cause line ends with; empty where the
  // failure's own message says it (a local file's, a cancelled request's).
  std::string why;
  if (cut && !cancelled && !request.givenUp.HasMessage()) {
    // The server takes one range a request: the request goes again, split.
    const bool first = wholeFileServers_.insert(request.serverKey).second;
    logger_.LogEvent(first ? 1 : 0, first ? 0 : 1, prefix + "whole_file", summaryFields,
                     "Ended {} at its head: Server didn't honor range request and sent the whole file; it is "
                     "asked one range a request{responseCode!}",
                     summary, record->status);
    StartAgain(request, true, downloadedBytes);
    return;
  }
  // (A file's 416 says that it is too short, not that it takes one range at a time.)
  if (hasRanges && !local && request.stretches >= 2 && request.splitFrom == nullptr && !cancelled &&
      !request.givenUp.HasMessage() &&
      RefusesSeveralRanges(record->status, record->headers, request.ranges.front().offset)) {
    // Not a failure of the request: its server takes its ranges one at a time. It goes
    // again at once, split, and counts no retry.
    NoteRefusedRanges(request.serverKey, request.logUrl, record->status);
    logger_.LogEvent(0, 1, prefix + "ranges_refused", summaryFields,
                     "Refused {}: its server takes no request for several ranges (HTTP status {responseCode}), "
                     "so the request is sent again one range at a time",
                     summary, record->status);
    StartAgain(request, true, downloadedBytes);
    return;
  }
  if (cancelled) {
    failure = MakeCancelledFailure();
    logger_.LogEvent(0, 1, prefix + "cancelled", summaryFields, "Cancelled " + summary);
  } else if (!hasResponse) {
    failure = record->result.TakeFailure();
    permanent = record->permanent;
    why = failure.GetMessage();
    failure.AddContext(context).AddFields(summaryFields);
  } else if (!response->succeeded && attempt.stalled) {
    failure = Failure(PatchErrors::DownloaderConnection, "Error making {}: Download stalled {stalled!}", summary, true);
    failure.AddFields(summaryFields);
    why = "the download stalled (nothing came for too long)";
  } else if (!response->succeeded && hasRanges && record->status == kStatusOk && record->rejectWholeFile &&
             !record->head && request.rangeRetries < options_.maxRangeRetries) {
    failure = Failure(PatchErrors::DownloaderServerError,
                      "Error making {}: Server didn't honor range request {responseCode!}", summary, record->status);
    failure.AddFields(summaryFields);
    why = "the server answered a range request with the whole file (HTTP " + std::to_string(record->status) + ")";
    ++request.rangeRetries;
  } else if (!response->succeeded && local) {
    // Read from disk: the file layer's failure (its code stands where a transport code
    // would, "Cancelled" for one without a code), named by the file's path. A missing
    // file, a refused one, a name the system takes for none and a file that ends before
    // the bytes asked of it are final (the client gives the status a server would,
    // DownloadClient.h); an input/output error or a network file system's stale handle or
    // time-out may pass, and is retried.
    endsAtOnce = IsPermanentStatus(response->statusCode);
    failure.SetMessage(response->error);
    failure.SetCode(response->curlCode != PatchErrors::Cancelled ? response->curlCode
                                                                 : PatchErrors::DownloaderClientError);
    failure.AddContext("Error reading the local file {path}", LocalFilePath(request.url)).AddFields(summaryFields);
  } else if (!response->succeeded && !record->filled) {
    // (An answer ended at its head is a failure here only when the Downloader gave up
    // on it or it was cancelled.)
    if (response->curlCode == 0) {
      failure = StatusFailure(response->statusCode);
      permanent = IsPermanentStatus(response->statusCode);
      const char* words = StatusWords(response->statusCode);
      why = "the server answered HTTP " + std::to_string(response->statusCode) +
            (words != nullptr ? std::string(" (") + words + ")" : std::string());
    } else {
      if (response->tlsRefusal.empty()) {
        failure = Failure(PatchErrorFromTransportCode(response->curlCode),
                          "HTTP request failed with error code {errorCode}: {error}", response->curlCode,
                          response->error);
        why = response->error.empty() ? std::string(failure.GetMessage()) : response->error;
      } else {
        // A handshake the server's answer or certificate failed: the same server gives
        // the same answer, so the request ends at once, naming the server and why.
        const HostAndPort target = ParseHostAndPort(request.url);
        failure = Failure(PatchErrorFromTransportCode(response->curlCode),
                          "HTTP request failed with error code {errorCode}: {error}; the server {host} {refusal}, "
                          "which no retry mends",
                          response->curlCode, response->error, target.host + ":" + std::to_string(target.port),
                          response->tlsRefusal);
        why = "the server " + response->tlsRefusal;
        endsAtOnce = true;
        if (IsTlsTrustFailure(response->curlCode)) {
          failure.SetStringField(PatchErrors::kUntrustedServerField, target.host + ":" + std::to_string(target.port));
        }
      }
      if (IsTlsTransportFailure(response->curlCode)) {
        DescribeServerCertificates(failure.GetFields(), response->certificates);
      }
      permanent = IsPermanentTransportFailure(response->curlCode);
    }
    failure.AddContext(context).AddFields(summaryFields);
  } else if (hasRanges && written != size) {
    // A complete answer that leaves requested bytes out: the server's answer to this
    // request, not an accident of the connection.
    failure = Failure(PatchErrors::DownloaderServerError,
                      "Error making {}: Server only sent {writtenBytes} of the requested bytes", summary, written);
    failure.AddFields(summaryFields);
    why = "the server sent " + std::to_string(written) + " of the " + std::to_string(size) +
          " bytes asked for in a range request";
    permanent = true;
  } else {
    if (whole) {
      // Taken at once: the file's beginning serves the caller (DownloadRangesInto).
      const bool first = wholeFileServers_.insert(ServerKey(request.url)).second;
      logger_.LogEvent(first ? 1 : 0, first ? 0 : 1, prefix + "whole_file", summaryFields,
                       "Completed {}: Server didn't honor range request and sent the whole file{responseCode!}",
                       summary, record->status);
    } else if (hasRanges && payload > size) {
      logger_.LogEvent(1, 0, prefix + "ignored", summaryFields,
                       "Received {payloadBytes} bytes unexpectedly after making {}", payload, summary);
    }
    logger_.LogEvent(0, 1, prefix + "completed", summaryFields, "Completed " + summary);
  }
  if (hasResponse) {
    connection.lastUse.succeeded = response->succeeded || record->filled;
    connection.lastUse.bytes = downloadedBytes;
  } else {
    connection.lastUse.succeeded = false;
  }
  connection.lastUse.seconds = duration;

  // A request the Downloader gave up on ends with that verdict, unless its answer
  // arrived after all.
  const bool givenUp = request.givenUp.HasMessage();
  if (givenUp && failure.HasMessage()) failure = std::move(request.givenUp);
  if (failure.HasMessage() && !cancelled && !givenUp) {
    logger_.LogFailureEvent(1, 0, prefix + "failed", failure);
    // The reason without the summary the failure begins with.
    std::string reason = failure.GetMessage();
    if (Text::StartsWith(reason, context + ": ")) reason.erase(0, context.size() + 2);
    NoteFailure(request, failure, reason);
    if (!endsAtOnce && ScheduleRetry(request, permanent)) {
      NoteRetrying(request, reason);
      return;
    }
  }

  // A request that ends failed says so first, and short: what, from where, and why; the
  // message keeps the request's figures for the log.
  if (failure.HasMessage() && !cancelled && !givenUp && !why.empty()) {
    const HostAndPort target = ParseHostAndPort(request.url);
    failure.SetStringField(PatchErrors::kCauseLineField,
                           "Cannot download " + WhatOf(request.logUrl) + " from " + target.host + ":" +
                               std::to_string(target.port) + ": " + why);
  }
  if (request.splitFrom != nullptr) {
    if (!failure.HasMessage()) lastProgress_ = Now();
    FinishPart(request, std::move(failure), whole);
  } else if (failure.HasMessage()) {
    request.Fail(std::move(failure));
  } else {
    lastProgress_ = Now();
    if (hasRanges) {
      RangeData data;
      data.wholeFile = whole;
      if (!whole) data.buffers = std::move(request.rangeData);
      request.rangePromise.SetValue(std::move(data));
    } else if (request.lengthOnly) {
      request.lengthPromise.SetValue(attempt.contentLength);
    } else {
      request.filePromise.SetValue(std::move(attempt.body));
    }
  }
  freeConnections_.push_back(&connection);
  active_.erase(request.id);
}

bool DownloaderThread::FinishTwoRangeAttempt(DownloadRequest& request, const CompletedRequest& record,
                                             const std::string& summary, const PatchLogger::FieldMap& summaryFields,
                                             bool ending) {
  request.asksTwoRanges = false;
  const RangeResponse* parts = record.rangeResponse.get();
  // Whether the answer makes up the file: a broken partial answer, "416 Range Not
  // Satisfiable" (an empty file has no first byte), a partial answer that does not say
  // where its bytes lie, and one whose parts leave a gap, overlap, or stop short of the
  // length they name do not.
  bool again = record.partsBroken;
  bool madeUp = false;
  // The two ranges begin at the file's first byte.
  const bool refused = RefusesSeveralRanges(record.status, record.headers, 0);
  if (refused) {
    NoteRefusedRanges(request.serverKey, request.logUrl, record.status);
    again = true;
  } else if (record.result.Succeeded()) {
    const HttpClient::Response& response = record.result.GetValue();
    if (record.status == kStatusRangeNotSatisfiable) {
      again = true;
    } else if (record.status == kStatusPartialContent && response.succeeded) {
      madeUp = parts != nullptr && (parts->parser != nullptr || parts->hasContentRange) &&
               parts->written == parts->payload &&
               (parts->fileSize != 0 ? parts->written == parts->fileSize : parts->written >= 2);
      again = !madeUp;
    }
  }
  // The head of the whole file says that the server does not take several ranges,
  // whatever became of the body; a multipart answer that makes up the file says that it
  // does. One range covering the file (touching ranges joined) says nothing.
  if (record.status == kStatusOk) {
    NoteRangeSupport(request.serverKey, request.logUrl, RangeSupport::kWholeForMany);
  } else if (madeUp && parts->parser != nullptr) {
    NoteRangeSupport(request.serverKey, request.logUrl, RangeSupport::kManyRanges);
  }
  if (!again || ending) return false;
  if (refused) {
    logger_.LogEvent(0, 1, "downloader.file_download_ranges_refused", summaryFields,
                     "Refused {}: its server takes no request for several ranges (HTTP status {responseCode}), so "
                     "the file is asked for again with a plain GET",
                     summary, record.status);
  } else {
    logger_.LogEvent(0, 1, "downloader.file_download_partial", summaryFields,
                     "The answer to {} did not make up the file: it is asked for again with a plain GET{responseCode!}",
                     summary, record.status);
  }
  StartAgain(request, refused || (record.result.Succeeded() && record.result.GetValue().succeeded),
             request.attempt->body.size());
  return true;
}

void DownloaderThread::StartAgain(DownloadRequest& request, bool succeeded, uint64_t bytes) {
  RequestAttempt& attempt = *request.attempt;
  Connection& connection = *attempt.connection;
  connection.lastUse.succeeded = succeeded;
  connection.lastUse.bytes = bytes;
  connection.lastUse.seconds = static_cast<double>(Now() - attempt.startTime) * 1e-9;
  freeConnections_.push_back(&connection);
  request.attempt = std::make_unique<RequestAttempt>();
  lastProgress_ = Now();
  Start(request);
}

bool DownloaderThread::ScheduleRetry(DownloadRequest& request, bool permanent) {
  if (request.probesServer) {
    request.probesServer = false;
    rangeSupport_[request.serverKey].probing = false;
  }
  ++request.retries;
  int32_t limit = options_.maxRetries;
  if (permanent && limit < 0) limit = kPermanentFailureRetries;
  if (limit >= 0 && request.retries > limit) return false;
  const RetryOptions delays{limit, options_.retryInitialDelay, options_.retryMaxDelay};
  const double seconds = RetryDelay(delays, request.retries - 1);
  // Far enough for any wait that means anything, and no overflow for one that does not.
  constexpr double kLongestWait = 1e9 * 86400 * 365;
  const double nanoseconds = std::isfinite(seconds) ? std::min(std::max(seconds, 0.0) * 1e9, kLongestWait) : kLongestWait;
  const int64_t due = Now() + static_cast<int64_t>(nanoseconds);
  if (request.attempt->connection != nullptr) freeConnections_.push_back(request.attempt->connection);
  retries_.emplace(due, &request);
  request.attempt = std::make_unique<RequestAttempt>();
  return true;
}

}  // namespace Vell::PatchDownloader
