// Range transfers: the request with its Range header, and the callbacks that read the
// answer's status and headers and stream its body into the range buffers.
#include <charconv>
#include <new>
#include <utility>

#include "base/StringUtils.h"
#include "patching/download/DownloaderThread.h"
#include "patching/progress/PatchErrors.h"

namespace Vell::PatchDownloader {

namespace {

constexpr int32_t kStatusOk = 200;
constexpr int32_t kStatusPartialContent = 206;
constexpr int32_t kFirstErrorStatus = 400;
// Body bytes an answer may carry beyond the requested ranges' span, per part: a boundary
// line (at most 32 KiB) and a part header block (at most 16 KiB), with room to spare.
// Also the most of an error answer's body that is read.
constexpr uint64_t kPartAllowance = 64 * 1024;

// Stores `failure` as the attempt's result and aborts the transfer: the answer breaks the
// protocol, and asking again will not mend it.
bool Refuse(CompletedRequest& record, Failure failure) {
  record.result = std::move(failure);
  record.permanent = true;
  return false;
}

// A single-part partial answer names where its bytes lie, and must hold every requested
// byte: without a Content-Range they would be written at offset 0 as if they were the
// file's beginning, and with one that leaves requested bytes out no part of the answer
// makes up for them.
MaybeType<Failure, void> CheckSinglePart(const RangeResponse& response, const std::vector<RangeEntry>& ranges) {
  if (!response.hasContentRange) {
    return Failure(PatchErrors::DownloaderServerError, "Partial answer without Content-Range header");
  }
  const uint64_t first = ranges.front().offset;
  const uint64_t last = ranges.back().offset + ranges.back().size - 1;
  const ContentRange& answered = response.contentRange;
  if (answered.start > first || answered.end < last) {
    return Failure(PatchErrors::DownloaderServerError,
                   "Content-Range bytes {start}-{end} does not cover the requested bytes {first}-{last}",
                   answered.start, answered.end, first, last);
  }
  return Ok();
}

// Whether the answer's headers say that the server takes byte ranges.
bool SaysItTakesRanges(const HttpClient::HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (Text::ToLower(name) == "accept-ranges" && Text::ToLower(value).find("bytes") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

int32_t ParseStatusLine(const std::string& line) {
  const std::vector<std::string> pieces = Text::Split(line, " ");
  if (pieces.size() < 2) return 0;
  const std::string& code = pieces[1];
  int32_t status = 0;
  const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), status);
  if (error != std::errc() || end != code.data() + code.size()) return 0;
  return status;
}

void DownloaderThread::StartRangeRequest(DownloadRequest& request,
                                         const std::shared_ptr<CompletedRequest>& record) {
  RequestAttempt& attempt = *request.attempt;
  Connection& connection = *attempt.connection;
  HttpClient::Request http;
  http.method = "GET";
  http.url = request.url;
  http.headers.emplace_back("accept", request.ranges.size() >= 2 ? "multipart/byteranges"
                                                                  : "application/octet-stream");
  http.headers.emplace_back("range", BuildRangeHeader(request.ranges));
  ApplyCommonSettings(http, attempt, record);

  const uint64_t wholeLimit = request.wholeFileLimit;
  const auto known = rangeSupport_.find(request.serverKey);
  const RangeSupport support = known != rangeSupport_.end() ? known->second.support : RangeSupport::kUnknown;
  // A whole-file answer is refused (and the request retried) up to maxRangeRetries
  // times, unless the caller takes the file's beginning or the server is known to
  // answer every range request with the whole file: then asking again gains nothing.
  const bool ignoresRanges = support == RangeSupport::kNoRanges;
  record->rejectWholeFile = wholeLimit == 0 && !ignoresRanges && request.rangeRetries < options_.maxRangeRetries;
  record->serverKey = request.serverKey;
  record->mayCut = request.stretches >= 2 && !ignoresRanges;
  record->probe = request.probesServer;
  // An honest answer holds at most the bytes up to the end of the last range and, per
  // part, a boundary line and a part header block.
  const uint64_t lastEnd = request.ranges.back().offset + request.ranges.back().size;
  record->bodyBudget = lastEnd + (request.ranges.size() + 1) * kPartAllowance;
  CompletedRequest* shared = record.get();
  const std::vector<RangeEntry>* ranges = &request.ranges;
  const uint64_t totalSize = request.totalSize;
  const uint32_t stretches = request.stretches;
  RangeSink* sink = request.sink.get();
  const PatchLogger* logger = callbackLogger_.get();
  RetryClock* clock = &clock_;

  // Once the head of the answer is in: what it shows of its server (when it is the
  // probe), and whether a whole-file answer is taken whole, read only up to the last
  // requested byte, or ended. False: end it.
  const auto decide = [this, shared, totalSize, lastEnd, stretches, sink, wholeLimit] {
    shared->decided = true;
    if (shared->status >= kFirstErrorStatus) return true;
    if (shared->probe) PostObservation({shared->serverKey, shared->logUrl, Learned(shared->status, stretches)});
    if (shared->status == kStatusOk && shared->mayCut && SaysItTakesRanges(shared->headers)) {
      // The server takes one range a request. Reading up to the last requested byte
      // serves this request when the ranges fill most of that; otherwise the answer
      // ends here and the request goes one range at a time.
      if (lastEnd - totalSize > totalSize / 10) {
        shared->cut = true;
        return false;
      }
      shared->head = true;
    } else if (shared->status == kStatusOk && wholeLimit != 0) {
      shared->whole = true;
      sink->BeginWholeFile();
      shared->rangeResponse = MakeWholeFileResponse(nullptr, wholeLimit, sink);
      shared->bodyBudget = wholeLimit + kPartAllowance;
    }
    return true;
  };
  // Each new status line replaces the last: after a redirect the answer that carries the
  // body is the one that counts. The blank line after the final answer's headers ends
  // its head.
  http.onStatusLine = [shared, decide](const std::string& line) {
    if (const int32_t status = ParseStatusLine(line); status != 0) shared->status = status;
    const bool blank = line.find_first_not_of("\r\n") == std::string::npos;
    const bool final = shared->status >= kStatusOk && (shared->status < 300 || shared->status >= 400);
    if (blank && final && !shared->decided) return decide();
    return true;
  };
  http.onHeader = [shared](const std::string& name, const std::string& value) {
    shared->headers.emplace_back(name, value);
    return true;
  };
  http.onData = [shared, ranges, totalSize, sink, wholeLimit, logger, clock, decide](const char* data, size_t size,
                                                                                     bool&) {
    RequestAttempt& attempt = *shared->attempt;
    // Whatever becomes of them, these bytes came over the wire.
    shared->totalReceived->fetch_add(size, std::memory_order_relaxed);
    // Clients that send no blank line (local files) have their head decided here.
    if (!shared->decided && !decide()) {
      shared->cutBytes = size;
      return false;
    }
    // A server that ignores the Range header sends the whole file: the transfer ends at
    // once and is retried, up to Options::maxRangeRetries times, unless the caller takes
    // the file's beginning instead.
    if (shared->status == kStatusOk && shared->rejectWholeFile && !shared->head && !shared->whole) {
      shared->cutBytes += size;
      return false;
    }
    // The body of an error answer is no range data (a 416 names "bytes */size" as its
    // Content-Range): its status decides the attempt, and no more of it is read than a
    // page of text needs.
    if (shared->status >= kFirstErrorStatus) {
      NoteData(attempt, *clock, 0);
      shared->errorBodyBytes += size;
      if (shared->errorBodyBytes <= kPartAllowance) return true;
      shared->result = StatusFailure(shared->status);
      shared->permanent = IsPermanentStatus(shared->status);
      return false;
    }
    const int64_t now = NoteData(attempt, *clock, size);
    if (shared->rangeResponse == nullptr) {
      MaybeType<Failure, std::unique_ptr<RangeResponse>> created = CreateRangeResponse(shared->headers, *ranges);
      if (created.Failed()) return Refuse(*shared, created.TakeFailure());
      if (shared->status == kStatusPartialContent && (*created)->parser == nullptr) {
        MaybeType<Failure, void> covered = CheckSinglePart(**created, *ranges);
        if (covered.Failed()) return Refuse(*shared, covered.TakeFailure());
      }
      shared->rangeResponse = created.TakeValue();
      shared->rangeResponse->sink = sink;
    }
    RangeResponse& response = *shared->rangeResponse;
    MaybeType<Failure, void> received = response.Receive(reinterpret_cast<const uint8_t*>(data), size);
    if (received.Failed()) return Refuse(*shared, received.TakeFailure());
    const uint64_t expected = shared->whole ? wholeLimit : totalSize;
    if (shared->head && response.written == expected) {
      // The rest of the file is not needed.
      shared->filled = true;
      return false;
    }
    if (response.received > shared->bodyBudget) {
      // Once every requested byte is in, the rest of an answer that runs on (a whole
      // file, an endless body) is not waited for.
      if (response.written == expected) {
        shared->filled = true;
        return false;
      }
      return Refuse(*shared, Failure(PatchErrors::DownloaderServerError,
                                     "Answer runs past {bodyBudget} bytes without the requested ones",
                                     shared->bodyBudget));
    }
    if (logger->HasSink() && DataEventDue(*shared, response.written, expected, now)) {
      logger->LogEvent(0, 2, "downloader.range_request_data_received", {},
                       "Downloaded {writtenBytes} of the requested {size} bytes for request with ID {id} over connection {connection} for URL {url} after receiving {receivedBytes} bytes",
                       response.written, expected, shared->id, shared->connectionIndex, shared->logUrl,
                       response.received);
    }
    return true;
  };

  // Said before the request goes: its bytes may come before Request returns (a local
  // file's all of them), and the progress counts only bytes of a request it knows.
  logger_.LogEvent(0, 1, "downloader.range_request_started", {},
                   "Started {size}-byte {ranges}-range request for URL {url} with ID {id} over connection {connection} to server {server}",
                   request.totalSize, static_cast<uint32_t>(request.ranges.size()), request.logUrl, request.id,
                   connection.index, connection.lastUse.address);
  attempt.transferId = connection.client->Request(std::move(http));
}

}  // namespace Vell::PatchDownloader
