// Range transfers: the request with its Range header, and the callbacks that read the
// answer's status and headers and stream its body into the range buffers.
#include <charconv>
#include <chrono>
#include <utility>

#include "base/StringUtils.h"
#include "patching/Download/DownloaderThread.h"
#include "patching/progress/PatchErrors.h"

namespace Vell::PatchDownloader {

namespace {

constexpr int32_t kStatusOk = 200;
constexpr int32_t kStatusPartialContent = 206;
constexpr int32_t kFirstErrorStatus = 400;

// The status code of an HTTP status line ("HTTP/1.1 206 Partial Content\r\n"); 0 for
// any other line (the blank line that ends a header block among them).
int32_t ParseStatusLine(const std::string& line) {
  const std::vector<std::string> pieces = Text::Split(line, " ");
  if (pieces.size() < 2) return 0;
  const std::string& code = pieces[1];
  int32_t status = 0;
  const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), status);
  if (error != std::errc() || end != code.data() + code.size()) return 0;
  return status;
}

}  // namespace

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

  record->rejectWholeFile = request.rangeRetries < options_.maxRangeRetries;
  CompletedRequest* shared = record.get();
  const std::vector<RangeEntry>* ranges = &request.ranges;
  const uint64_t totalSize = request.totalSize;
  const PatchLogger* logger = callbackLogger_.get();
  RetryClock* clock = &clock_;

  // Each new status line replaces the last: after a redirect the answer that carries the
  // body is the one that counts.
  http.onStatusLine = [shared](const std::string& line) {
    if (const int32_t status = ParseStatusLine(line); status != 0) shared->status = status;
    return true;
  };
  http.onHeader = [shared](const std::string& name, const std::string& value) {
    shared->headers.emplace_back(name, value);
    return true;
  };
  http.onData = [shared, ranges, totalSize, logger, clock](const char* data, size_t size, bool&) {
    // A server that ignores the Range header sends the whole file: the transfer ends at
    // once and is retried, up to Options::maxRangeRetries times.
    if (shared->status == kStatusOk && shared->rejectWholeFile) return false;
    RequestAttempt& attempt = *shared->attempt;
    {
      const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Now().time_since_epoch()).count();
      std::lock_guard<std::mutex> lock(attempt.dataMutex);
      attempt.lastDataTime = now;
    }
    // The body of an error answer is no range data (a 416 names "bytes */size" as its
    // Content-Range): its status decides the attempt.
    if (shared->status >= kFirstErrorStatus) return true;
    if (shared->rangeResponse == nullptr) {
      MaybeType<Failure, std::unique_ptr<RangeResponse>> created = CreateRangeResponse(shared->headers, *ranges);
      if (created.Failed()) {
        shared->result = created.TakeFailure();
        return false;
      }
      // A partial answer names the offset of its bytes; without it they would be
      // written at offset 0 as if they were the file's beginning.
      if (shared->status == kStatusPartialContent && !(*created)->hasContentRange && (*created)->parser == nullptr) {
        shared->result = Failure(PatchErrors::DownloaderServerError, "Partial answer without Content-Range header");
        return false;
      }
      shared->rangeResponse = created.TakeValue();
    }
    RangeResponse& response = *shared->rangeResponse;
    MaybeType<Failure, void> received = response.Receive(reinterpret_cast<const uint8_t*>(data), size);
    if (received.Failed()) {
      shared->result = received.TakeFailure();
      return false;
    }
    if (logger->HasSink()) {
      logger->LogEvent(0, 2, "downloader.range_request_data_received", {},
                       "Downloaded {writtenBytes} of the requested {size} bytes for request with ID {id} over connection {connection} for URL {url} after receiving {receivedBytes} bytes",
                       response.written, totalSize, shared->id, shared->connectionIndex, shared->logUrl,
                       response.received);
    }
    return true;
  };

  attempt.transferId = connection.client->Request(std::move(http));
  logger_.LogEvent(0, 1, "downloader.range_request_started", {},
                   "Started {size}-byte {ranges}-range request for URL {url} with ID {id} over connection {connection} to server {server}",
                   request.totalSize, static_cast<uint32_t>(request.ranges.size()), request.logUrl, request.id,
                   connection.index, connection.lastUse.address);
}

}  // namespace Vell::PatchDownloader
