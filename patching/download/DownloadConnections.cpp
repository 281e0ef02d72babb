// Connections: choosing the server address, the https -> http fallback for private
// addresses, pinning each connection's client, and whole-file and length transfers.
#include <algorithm>
#include <cstring>
#include <utility>

#include "base/StringUtils.h"
#include "base/UrlRedaction.h"
#include "base/platform/IpAddress.h"
#include "base/platform/SocketOptions.h"
#include "patching/download/DownloaderThread.h"
#include "patching/progress/NumberParsing.h"
#include "patching/progress/PatchErrors.h"

namespace Vell::PatchDownloader {

namespace {

constexpr char kPragma[] = "akamai-x-get-request-id, akamai-x-cache-on";
constexpr uint64_t kLargestWholeFile = 0xFFFFFFFFull;
// A whole-file body is reserved from its Content-Length only up to this size and grows
// with the data beyond it, so a lying length costs no memory.
constexpr uint64_t kMaxBodyReservation = 16 * 1024 * 1024;

constexpr int32_t kStatusPartialContent = 206;
// A file asked for as two ranges: the raw bytes a partial answer may carry beyond the
// file, for its boundary lines and part headers.
constexpr uint64_t kPartsFraming = 256 * 1024;

bool IsCredentialHeader(const std::string& name) {
  const std::string lower = Text::ToLower(name);
  return lower == "authorization" || lower == "cookie";
}

// Puts the parts of a partial answer to a GET for the whole file together in the
// attempt's body, in file order: a part that goes on from the end of the body is added,
// bytes the body already holds are written again (the same bytes), and bytes after a
// gap are dropped, so the body never holds anything the answer did not send and never
// grows beyond what it sent without a gap. The RangeResponse that calls it counts the
// same bytes as written.
class BodyParts final : public RangeSink {
 public:
  explicit BodyParts(std::string& body) : body_(body) {}
  void BeginWholeFile() override {}
  void Take(uint64_t offset, const uint8_t* data, size_t length) override {
    if (offset > body_.size()) return;
    const size_t at = static_cast<size_t>(offset);
    const size_t overlap = std::min(length, body_.size() - at);
    std::memcpy(body_.data() + at, data, overlap);
    body_.append(reinterpret_cast<const char*>(data) + overlap, length - overlap);
  }

 private:
  std::string& body_;
};

}  // namespace

HostAndPort ParseHostAndPort(const std::string& url) {
  HostAndPort result;
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos || url.compare(0, 7, "file://") == 0) {
    result.host = "127.0.0.1";
    return result;
  }
  result.port = url.compare(0, 8, "https://") == 0 ? 443 : 80;
  std::string host = url.substr(scheme + 3);
  host.erase(std::min(host.find('/'), host.size()));
  // A user-info names no host: leaving it in would resolve (and log) the credentials
  // and give the connection a pin that the transfer's real host never matches.
  if (const size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
    MaybeType<Failure, uint64_t> port = StringToUInt64(host.substr(colon + 1), 10, 65535);
    if (port.Succeeded()) {
      result.port = static_cast<uint16_t>(*port);
      result.explicitPort = true;
      host.erase(colon);
    }
  }
  result.host = std::move(host);
  return result;
}

bool IsPrivateAddress(const std::string& address) {
  Net::IpAddress parsed;
  if (address.find(':') != std::string::npos) {
    if (!Net::StringToAddress(address, Net::kAddressFamilyIPv6, parsed)) return false;
    return (parsed.bytes[0] & 0xFE) == 0xFC || (parsed.bytes[0] == 0xFE && (parsed.bytes[1] & 0xC0) == 0x80);
  }
  if (!Net::StringToAddress(address, Net::kAddressFamilyIPv4, parsed)) return false;
  const uint8_t* b = parsed.bytes;
  return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 0x10) ||
         (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
}

ResolveFunction ResolveWith(PatchResolver& resolver) {
  return [&resolver](const std::string& host, uint32_t connectionIndex, const ServerUse& lastUse,
                     const CancellationToken* cancel) {
    return resolver.ChooseServer(host, connectionIndex, lastUse, cancel);
  };
}

void DownloaderThread::GetConnection(DownloadRequest& request, Connection& connection) {
  RequestAttempt& attempt = *request.attempt;
  attempt.connection = &connection;
  attempt.startTime = Now();
  attempt.windowStart = attempt.startTime;
  {
    MutexLock lock(attempt.dataMutex);
    attempt.lastDataTime = attempt.startTime;
  }
  auto record = std::make_shared<CompletedRequest>();
  record->request = &request;
  record->attempt = &attempt;
  record->id = request.id;
  record->connectionIndex = connection.index;
  record->totalReceived = &bytesReceived_;

  HostAndPort target = ParseHostAndPort(request.url);
  MaybeType<Failure, std::string> address =
      resolve_(target.host, connection.index, connection.lastUse, &cancel_);
  if (address.Failed()) {
    Failure failure = address.TakeFailure();
    failure.AddContext("Error resolving {hostname}", target.host);
    if (failure.GetCode() != PatchErrors::Cancelled) {
      logger_.LogFailureEvent(1, 0, "downloader.name_resolution_failed", failure);
      NoteFailure(request, failure, failure.GetMessage());
    }
    if (ScheduleRetry(request, false)) {
      if (failure.GetCode() != PatchErrors::Cancelled) NoteRetrying(request, failure.GetMessage());
      return;
    }
    record->logUrl = request.logUrl;
    record->result = std::move(failure);
    PostCompletion(record, HttpClient::Response());
    return;
  }
  connection.lastUse.address = *address;

  if (IsPrivateAddress(*address) && Text::StartsWith(request.url, "https://") &&
      std::find(options_.httpFallbackHosts.begin(), options_.httpFallbackHosts.end(), target.host) !=
          options_.httpFallbackHosts.end()) {
    logger_.LogVerbose1("Falling back to HTTP for {url} because it resolved to a private IP address: {address}",
                        request.logUrl, *address);
    // Plain HTTP is spoken on port 80: a port the https URL named is dropped with the
    // scheme, so that the transfer goes where the pin below points.
    std::string authority = request.url.substr(8);
    const size_t slash = std::min(authority.find('/'), authority.size());
    std::string rest = authority.substr(slash);
    authority.erase(slash);
    if (target.explicitPort) authority.erase(authority.rfind(':'));
    request.url = "http://" + authority + rest;
    request.logUrl = RedactUrl(request.url);
    // Another server now: the requests that waited for this one to show how the https
    // server takes ranges go on.
    if (request.probesServer) {
      rangeSupport_[request.serverKey].probing = false;
      request.probesServer = false;
    }
    request.serverKey = ServerKey(request.url);
    request.fellBackToHttp = true;
    target.port = 80;
  }
  attempt.httpFallback = request.fellBackToHttp;
  record->logUrl = request.logUrl;

  const std::string key = target.host + ":" + std::to_string(target.port);
  auto pin = connection.pins.find(key);
  if (pin == connection.pins.end() || pin->second != *address || connection.client == nullptr) {
    connection.pins[key] = *address;
    HttpClient::Options clientOptions = options_.httpClient;
    for (const auto& [pinKey, pinnedAddress] : connection.pins) {
      clientOptions.resolveEntries.push_back(pinKey + ":" + pinnedAddress);
    }
    MaybeType<Failure, std::unique_ptr<Client>> client = createConnection_(clientOptions);
    if (client.Failed()) {
      record->result = client.TakeFailure().AddContext("Error creating HTTP connection");
      PostCompletion(record, HttpClient::Response());
      return;
    }
    connection.client = client.TakeValue();
  }

  if (request.ranges.empty()) {
    StartFileRequest(request, record);
  } else {
    StartRangeRequest(request, record);
  }
}

void DownloaderThread::ApplyCommonSettings(HttpClient::Request& request, const RequestAttempt& attempt,
                                           const std::shared_ptr<CompletedRequest>& record) {
  request.headers.emplace_back("pragma", kPragma);
  for (const auto& [name, value] : options_.extraHeaders) {
    if (attempt.httpFallback && IsCredentialHeader(name)) continue;
    request.headers.emplace_back(name, value);
  }
  request.connectTimeoutSeconds = static_cast<int32_t>(std::min<uint32_t>(options_.connectTimeout, INT32_MAX));
  // Large files take as long as they take; a transfer that stops moving is the stall
  // watchdog's to end (Options::stallTimeout), with the Downloader's own retry, so
  // libcurl's own limits stay off.
  request.timeoutSeconds = 0;
  request.stallSeconds = 0;
  request.maxReceiveBytesPerSecond = options_.maxReceiveSpeed;
  request.acceptEncoding = false;
  request.receiveBufferSize = kReceiveBufferBytes;
  if (options_.receiveBufferSize != 0) {
    const uint32_t size = options_.receiveBufferSize;
    request.onSocketOption = [size](HttpClient::SocketHandle socket) {
      Net::SetReceiveBufferSize(socket, size);
      return true;
    };
  }
  request.onComplete = [this, record](HttpClient::Response&& response) {
    PostCompletion(record, std::move(response));
  };
}

void DownloaderThread::StartFileRequest(DownloadRequest& request,
                                        const std::shared_ptr<CompletedRequest>& record) {
  RequestAttempt& attempt = *request.attempt;
  Connection& connection = *attempt.connection;
  HttpClient::Request http;
  http.method = request.lengthOnly ? "HEAD" : "GET";
  http.url = request.url;
  if (request.asksTwoRanges) {
    http.headers.emplace_back("accept", "multipart/byteranges");
    http.headers.emplace_back("range", "bytes=0-0,1-");
  }
  ApplyCommonSettings(http, attempt, record);

  const uint64_t maxSize = options_.maxWholeFileSize;
  const bool lengthOnly = request.lengthOnly;
  const PatchLogger* logger = callbackLogger_.get();
  // The callbacks reach the record and the attempt only: both outlive the transfer.
  CompletedRequest* shared = record.get();
  if (request.asksTwoRanges) {
    record->asksTwoRanges = true;
    // Each new status line replaces the last: after a redirect the answer that carries
    // the body is the one that counts.
    http.onStatusLine = [shared](const std::string& line) {
      if (const int32_t status = ParseStatusLine(line); status != 0) shared->status = status;
      return true;
    };
  }
  http.onHeader = [shared, maxSize, lengthOnly, logger](const std::string& name, const std::string& value) {
    if (name != "content-length") {
      shared->headers.emplace_back(name, value);
      return true;
    }
    MaybeType<Failure, uint64_t> length = StringToUInt64(value, 10);
    if (length.Failed()) {
      shared->result = Failure(PatchErrors::DownloaderServerError, "Invalid Content-Length header value: {value}", value);
      shared->permanent = true;
      return false;
    }
    if (shared->asksTwoRanges && shared->status == kStatusPartialContent) {
      // The length of the parts with their framing: the file's own length comes with
      // the parts (the data callback reports it).
      shared->headers.emplace_back(name, value);
      return true;
    }
    if ((maxSize != 0 && *length > maxSize) || *length > kLargestWholeFile) {
      shared->result = Failure(PatchErrors::DownloaderServerError, "File download too large at {size} bytes", *length);
      shared->permanent = true;
      return false;
    }
    RequestAttempt& attempt = *shared->attempt;
    attempt.contentLength = *length;
    if (!lengthOnly) attempt.body.reserve(std::min(*length, kMaxBodyReservation));
    if (logger->HasSink()) {
      logger->LogEvent(0, 2, "downloader.file_download_length_received", {},
                       "Received file download length of {size} bytes for URL {url} with ID {id} over connection {connection}",
                       *length, shared->logUrl, shared->id, shared->connectionIndex);
    }
    shared->headers.emplace_back(name, value);
    return true;
  };
  if (!lengthOnly) {
    RetryClock* clock = &clock_;
    http.onData = [shared, maxSize, logger, clock](const char* data, size_t size, bool&) {
      RequestAttempt& attempt = *shared->attempt;
      const int64_t now = NoteData(attempt, *clock, size);
      shared->totalReceived->fetch_add(size, std::memory_order_relaxed);
      const uint64_t limit = maxSize == 0 ? kLargestWholeFile : maxSize;
      if (shared->asksTwoRanges && shared->status == kStatusPartialContent) {
        // The file in parts: they are read into the body, which holds no more than the
        // file's first `limit` bytes.
        if (shared->rangeResponse == nullptr) {
          MaybeType<Failure, std::unique_ptr<RangeResponse>> created =
              CreateRangeResponse(shared->headers, {RangeEntry{0, limit, nullptr}});
          if (created.Failed()) {
            shared->result = created.TakeFailure();
            shared->partsBroken = true;
            return false;
          }
          shared->bodyParts = std::make_unique<BodyParts>(attempt.body);
          shared->rangeResponse = created.TakeValue();
          shared->rangeResponse->sink = shared->bodyParts.get();
        }
        RangeResponse& parts = *shared->rangeResponse;
        if (parts.received + size > limit + kPartsFraming) {
          shared->result = Failure(PatchErrors::DownloaderServerError, "File download too large");
          shared->permanent = true;
          return false;
        }
        MaybeType<Failure, void> received = parts.Receive(reinterpret_cast<const uint8_t*>(data), size);
        if (received.Failed()) {
          shared->result = received.TakeFailure();
          shared->partsBroken = true;
          return false;
        }
        if (attempt.contentLength == 0 && parts.fileSize != 0) {
          // The file's length, as its Content-Range names it, is what the download's
          // progress follows.
          attempt.contentLength = parts.fileSize;
          attempt.body.reserve(std::min(parts.fileSize, std::min(limit, kMaxBodyReservation)));
          if (logger->HasSink()) {
            logger->LogEvent(0, 2, "downloader.file_download_length_received", {},
                             "Received file download length of {size} bytes for URL {url} with ID {id} over connection {connection}",
                             parts.fileSize, shared->logUrl, shared->id, shared->connectionIndex);
          }
        }
      } else if (size > limit || attempt.body.size() > limit - size) {
        shared->result = Failure(PatchErrors::DownloaderServerError, "File download too large");
        shared->permanent = true;
        return false;
      } else {
        attempt.body.append(data, size);
      }
      if (logger->HasSink() && DataEventDue(*shared, attempt.body.size(), attempt.contentLength, now)) {
        logger->LogEvent(0, 2, "downloader.file_download_data_received", {},
                         "Downloaded {writtenBytes} of the requested {size} bytes for request with ID {id} over connection {connection} for URL {url}",
                         static_cast<uint64_t>(attempt.body.size()), attempt.contentLength, shared->id,
                         shared->connectionIndex, shared->logUrl);
      }
      return true;
    };
  }

  attempt.transferId = connection.client->Request(std::move(http));
  logger_.LogEvent(0, 1, "downloader.file_download_started", {},
                   "Started {} for URL {url} with ID {id} over connection {connection} to server {server}",
                   lengthOnly ? "file length request" : "file download", request.logUrl, request.id,
                   connection.index, connection.lastUse.address);
}

}  // namespace Vell::PatchDownloader
