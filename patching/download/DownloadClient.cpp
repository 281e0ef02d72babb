/*
 * Sends a download request over HTTP or serves it from disk, chosen by the form of its URL, behind
 * one Client interface. A local request runs wholly on the calling thread: ReadLocalFile opens the
 * path, reads the range header and streams the bytes to onData, then ServeLocally turns the
 * outcome into a Response and completes it. PatchClient owns its HttpClient outright. SharedClient
 * takes one from the pool held by its factory, so it keeps its own list of running transfers and
 * cancels just those when it is destroyed.
 */
#include "patching/download/DownloadClient.h"

#include <openssl/rand.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/Base64.h"
#include "base/Mutex.h"
#include "base/StringPrintf.h"
#include "base/StringUtils.h"
#include "base/platform/ErrorText.h"
#include "base/platform/HardwareThreads.h"
#include "base/PatchFileSystem.h"
#include "patching/progress/NumberParsing.h"
#include "patching/progress/PatchErrors.h"

namespace Vell::PatchDownloader {

namespace {

// Also the size of FileReader's buffer, so a range of 40000 bytes reaches onData as 16384, 16384
// and 7232.
constexpr uint64_t kReadPieceSize = 16384;
// The file's bytes are not searched for the boundary; its randomness is what keeps it from turning
// up in them.
constexpr size_t kBoundaryRandomBytes = 32;

// Both ends are part of the range, so {0, 0} is one byte and an empty range cannot be expressed;
// an empty file has to be handled before one is built.
struct InclusiveRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

Failure InvalidRangeHeader(const std::string& value) {
  return Failure(PatchErrors::DownloaderClientError, "Invalid range header: {header}", value);
}

// The ranges of a "range" header value: the unit (its first six characters, whatever
// they are) is skipped, every comma-separated piece must be "start-end" with both ends.
MaybeType<Failure, std::vector<InclusiveRange>> ParseRangeHeader(const std::string& value) {
  // Without this check substr(6) would throw on a shorter value.
  if (value.size() < 6) return InvalidRangeHeader(value);
  std::vector<InclusiveRange> ranges;
  for (const std::string& piece : Text::Split(value.substr(6), ",")) {
    const size_t dash = piece.find('-');
    if (dash == std::string::npos) return InvalidRangeHeader(value);
    MaybeType<Failure, uint64_t> start = StringToUInt64(piece.substr(0, dash), 10);
    MaybeType<Failure, uint64_t> end = StringToUInt64(piece.substr(dash + 1), 10);
    // The results are read only once both have succeeded. A reversed range is refused because
    // SendRange subtracts start from end, which would wrap around. One bad piece refuses the whole
    // header.
    if (start.Failed() || end.Failed() || *end < *start) return InvalidRangeHeader(value);
    // Ranges keep the order of the header and are neither sorted nor merged, so the parts of the
    // answer come in the order asked for.
    ranges.push_back({*start, *end});
  }
  return ranges;
}

MaybeType<Failure, std::string> MakeBoundary() {
  unsigned char random[kBoundaryRandomBytes];
  if (RAND_bytes(random, sizeof random) != 1) {
    return Failure("Error making a multipart boundary: no random bytes");
  }
  // This alphabet needs no quoting in a content-type parameter, and 32 bytes encode to 43 or 44
  // characters, within the 70 that a multipart boundary may have.
  return Text::Base64UrlEncode(random, sizeof random);
}

// Owns an open file handle and the one buffer that every piece is read into. The file system and
// the request are held by reference and must outlive the reader.
class FileReader {
 public:
  FileReader(PatchFileSystem& fileSystem, FileHandle handle, std::string path, const HttpClient::Request& request)
      : fileSystem_(fileSystem), handle_(handle), path_(std::move(path)), request_(request) {}
  ~FileReader() { fileSystem_.Close(handle_); }
  // A copy would close the same handle a second time.
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Hands bytes to onData and turns its false into a cancelled failure, which stops the callers.
  // Without an onData the bytes are dropped and count as delivered.
  MaybeType<Failure, void> Deliver(const char* data, size_t size) {
    bool pause = false;  // data keeps flowing: a local read has nothing to pause
    if (request_.onData && !request_.onData(data, size, pause)) return MakeCancelledFailure();
    return Ok();
  }

  MaybeType<Failure, void> SendRange(const InclusiveRange& range) {
    // Counted by the index of the range's last byte, since the length of [0, 2^64 - 1]
    // does not fit in 64 bits (no file is that large: its read fails on the way).
    const uint64_t last = range.end - range.start;
    // There is no condition here because the end is tested after a piece is delivered; a range
    // holds at least one byte, so the first pass always has work.
    for (uint64_t position = 0;;) {
      const uint64_t left = last - position;
      // `left` is one less than the bytes remaining. For 0-16384 (16385 bytes) it starts at 16384,
      // giving a piece of 16384; the next pass has left 0 and a piece of 1, and ends.
      const uint64_t piece = std::min(kReadPieceSize - 1, left) + 1;
      const uint64_t offset = range.start + position;
      MaybeType<Failure, void> read = fileSystem_.Read(handle_, offset, buffer_, piece);
      if (read.Failed()) {
        // A file that ends before the bytes asked of it will not grow by asking again.
        MaybeType<Failure, uint64_t> size = fileSystem_.GetFileSize(path_);
        // A file of 100 bytes ends at index 99, so a range ending at 99 fits and one ending at 100
        // does not. The size is asked for only after a read has failed.
        if (size.Succeeded() && *size <= range.end) {
          return Failure(PatchErrors::DownloadedCorruptData,
                         "it holds {fileSize} bytes, and bytes {firstByte}-{lastByte} were asked of it: the file is "
                         "shorter than the release says it is (cut short or damaged)",
                         *size, range.start, range.end);
        }
        return read.TakeFailure().AddContext("Error reading from file at offset {offset}", offset);
      }
      // The next piece overwrites the buffer, so onData must copy whatever it wants to keep.
      MaybeType<Failure, void> delivered = Deliver(buffer_, piece);
      if (delivered.Failed()) return delivered;
      if (left < kReadPieceSize) return Ok();
      position += piece;
    }
  }

 private:
  PatchFileSystem& fileSystem_;
  FileHandle handle_;
  const std::string path_;
  const HttpClient::Request& request_;
  char buffer_[kReadPieceSize];
};

// The status a server gives for what a read from disk met, where no retry mends it (see
// the header); 0 for a failure that may pass.
int32_t LocalFailureStatus(const PatchFileSystem* fileSystem, const Failure& failure) {
  constexpr int32_t kBadRequest = 400;
  constexpr int32_t kForbidden = 403;
  constexpr int32_t kNotFound = 404;
  constexpr int32_t kRangeNotSatisfiable = 416;
  // The codes that ReadLocalFile sets itself are tested first. A missing file system is recognised
  // by the pointer, as its failure carries no code.
  if (fileSystem == nullptr || failure.GetCode() == PatchErrors::DownloaderClientError) return kBadRequest;
  if (failure.GetCode() == PatchErrors::DownloadedCorruptData) return kRangeNotSatisfiable;
  if (failure.GetCode() == PatchErrors::AccessDenied) return kForbidden;
  // Failures of the file system are told apart by the system error number in this field; one
  // without it counts as passing.
  const auto number = failure.GetFields().find("errorCode");
  if (number == failure.GetFields().end()) return 0;
  switch (number->second.AsInt()) {
    case Win32Error::FileNotFound:
    case Win32Error::PathNotFound:
      return kNotFound;
    case Win32Error::AccessDenied:
      return kForbidden;
    case Win32Error::InvalidName:
    case Win32Error::FilenameExceedsRange:
      return kBadRequest;
    default:
      return 0;
  }
}

// Serves a request from disk and completes it; the Client contract's ID 0.
uint64_t ServeLocally(PatchFileSystem* fileSystem, HttpClient::Request& request) {
  MaybeType<Failure, void> read = ReadLocalFile(fileSystem, request);
  HttpClient::Response response;
  response.serverAddress = "127.0.0.1";
  if (read.Succeeded()) {
    response.succeeded = true;
  } else {
    const Failure& failure = read.GetFailure();
    // Code 0 would read as no error at all, so a failure without a code, such as that of a missing
    // file system, is given 1.
    response.curlCode = failure.GetCode() != 0 ? failure.GetCode() : 1;
    response.error = failure.GetMessage();
    response.statusCode = LocalFailureStatus(fileSystem, failure);
  }
  if (request.onComplete) request.onComplete(std::move(response));
  return 0;
}

// Needs no list of running transfers, unlike SharedClient, since nobody else uses its HttpClient.
class PatchClient final : public Client {
 public:
  PatchClient(PatchFileSystem* fileSystem, const HttpClient::Options& options)
      : fileSystem_(fileSystem), http_(options) {}

  uint64_t Request(HttpClient::Request request) override {
    if (!IsLocalFileUrl(request.url)) return http_.SendRequest(std::move(request)).id;
    return ServeLocally(fileSystem_, request);
  }

  void CancelRequest(uint64_t id) override {
    if (id != 0) http_.CancelRequest(id);
  }

 private:
  PatchFileSystem* fileSystem_;
  HttpClient http_;
};

// The HttpClients that the clients of one shared factory take in turn, made as they are
// first needed from the first client's options.
struct SharedHttp {
  Mutex mutex;
  std::vector<std::shared_ptr<HttpClient>> loops GUARDED_BY(mutex);
  size_t next GUARDED_BY(mutex) = 0;
  const size_t loopCount = SharedLoopCount();

  std::shared_ptr<HttpClient> Get(const HttpClient::Options& options) {
    MutexLock lock(mutex);
    // With a loopCount of 4, the first four calls get indexes 0 to 3 and each adds an HttpClient;
    // the fifth wraps to 0 and reuses the first. The index therefore never passes the end of
    // `loops`.
    const size_t index = next++ % loopCount;
    if (index == loops.size()) {
      HttpClient::Options shared = options;
      // Left in, the first client's pins would apply to the transfers of every client that shares
      // this HttpClient; each SharedClient sends its own as connectTo instead.
      shared.resolveEntries.clear();
      shared.maxHostConnections = 0;
      // Raises a small limit, since several clients now draw on it together, and keeps a larger
      // one.
      shared.maxConcurrentRequests = std::max<uint32_t>(shared.maxConcurrentRequests, 1024);
      loops.push_back(std::make_shared<HttpClient>(shared));
    }
    return loops[index];
  }
};

class SharedClient final : public Client {
 public:
  SharedClient(PatchFileSystem* fileSystem, std::shared_ptr<HttpClient> http, const HttpClient::Options& options)
      : fileSystem_(fileSystem), http_(std::move(http)) {
    for (const std::string& entry : options.resolveEntries) {
      std::string connectTo = ConnectToEntry(entry);
      // An entry that cannot be read comes back empty and is left out.
      if (!connectTo.empty()) connectTo_.push_back(std::move(connectTo));
    }
  }

  ~SharedClient() override {
    // The IDs are copied so that the lock is free during the cancelling: CancelRequest waits for
    // onComplete, which takes this same mutex, and holding it would deadlock.
    std::vector<uint64_t> running;
    {
      MutexLock lock(state_->mutex);
      running.assign(state_->inFlight.begin(), state_->inFlight.end());
    }
    for (uint64_t id : running) http_->CancelRequest(id);
  }

  uint64_t Request(HttpClient::Request request) override {
    if (IsLocalFileUrl(request.url)) return ServeLocally(fileSystem_, request);
    request.connectTo = connectTo_;
    // The transfer leaves the client's list when it ends; the list is locked while the
    // request is handed over, so its end cannot come first.
    std::function<void(HttpClient::Response&&)> onComplete = std::move(request.onComplete);
    // The callback holds the state itself and not the client, so it never reaches into a client
    // that is being destroyed.
    auto state = state_;
    // The callback needs the ID, but that is known only once SendRequest returns. It is therefore
    // written to a shared cell under the lock, and read there under the same lock.
    auto id = std::make_shared<uint64_t>(0);
    request.onComplete = [state, id, onComplete = std::move(onComplete)](HttpClient::Response&& response) {
      {
        MutexLock lock(state->mutex);
        state->inFlight.erase(*id);
      }
      // Called after the lock is released, so the caller's callback may start another request on
      // this client, which takes the mutex again.
      if (onComplete) onComplete(std::move(response));
    };
    MutexLock lock(state_->mutex);
    *id = http_->SendRequest(std::move(request)).id;
    state_->inFlight.insert(*id);
    return *id;
  }

  void CancelRequest(uint64_t id) override {
    if (id != 0) http_->CancelRequest(id);
  }

 private:
  struct State {
    Mutex mutex;
    std::unordered_set<uint64_t> inFlight GUARDED_BY(mutex);
  };

  PatchFileSystem* fileSystem_;
  std::shared_ptr<HttpClient> http_;
  std::vector<std::string> connectTo_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

std::string ConnectToEntry(const std::string& resolveEntry) {
  size_t hostEnd = 0;
  // A bracketed IPv6 host contains colons of its own, so its end is the bracket and not the first
  // colon.
  if (!resolveEntry.empty() && resolveEntry[0] == '[') {
    hostEnd = resolveEntry.find(']');
    if (hostEnd == std::string::npos) return {};
    ++hostEnd;
  } else {
    hostEnd = resolveEntry.find(':');
  }
  // The length is tested before the index, as a bracketed host may be the whole entry.
  if (hostEnd == std::string::npos || hostEnd >= resolveEntry.size() || resolveEntry[hostEnd] != ':') return {};
  const size_t portEnd = resolveEntry.find(':', hostEnd + 1);
  if (portEnd == std::string::npos || portEnd + 1 >= resolveEntry.size()) return {};
  const std::string address = resolveEntry.substr(portEnd + 1);
  // A colon marks an IPv6 address. "h:443:::1" has its second separator at index 5, leaving "::1",
  // and becomes "h:443:[::1]:".
  const bool bracket = address.find(':') != std::string::npos && address.front() != '[';
  // The colon at the end leaves the connect-to port empty, which libcurl takes as keeping the
  // request's port.
  return resolveEntry.substr(0, portEnd + 1) + (bracket ? "[" + address + "]" : address) + ":";
}

// The lower bound matters for a single thread, where the division gives 0; 6 threads give 3, and
// 16 are held to 4.
uint32_t SharedLoopCount() { return std::clamp<uint32_t>(Platform::GetHardwareThreadCount() / 2, 1, 4); }

CreateConnectionFunction MakeSharedClientFactory(PatchFileSystem* fileSystem) {
  // The returned function holds the pool by shared pointer, so copies of the factory still hand
  // out the same HttpClients.
  auto shared = std::make_shared<SharedHttp>();
  return [fileSystem, shared](const HttpClient::Options& options) -> MaybeType<Failure, std::unique_ptr<Client>> {
    return std::unique_ptr<Client>(std::make_unique<SharedClient>(fileSystem, shared->Get(options), options));
  };
}

bool IsLocalFileUrl(const std::string& url) {
  return url.find("://") == std::string::npos || url.compare(0, 7, "file://") == 0;
}

std::string LocalFilePath(const std::string& url) {
  return url.compare(0, 7, "file://") == 0 ? url.substr(7) : url;
}

MaybeType<Failure, std::unique_ptr<Client>> CreateClient(PatchFileSystem* fileSystem,
                                                         const HttpClient::Options& options) {
  return std::unique_ptr<Client>(std::make_unique<PatchClient>(fileSystem, options));
}

MaybeType<Failure, void> ReadLocalFile(PatchFileSystem* fileSystem,
                                       const HttpClient::Request& request) {
  if (fileSystem == nullptr) return Failure("Local file downloads are not supported");
  const std::string path = LocalFilePath(request.url);
  // A link at the name is refused before anything is opened through it: the file
  // system's status of that name is the link's own, so the size of a file read through
  // it would be the link's (nothing).
  MaybeType<Failure, FileStatus> status = fileSystem->GetStatus(path);
  // A failed status is not reported here: opening the file comes next and gives its own failure.
  if (status.Succeeded() && !status->symlinkTarget.empty()) {
    return Failure(PatchErrors::AccessDenied, "it is a symbolic link to {target}, and a link is not followed",
                   status->symlinkTarget);
  }
  MaybeType<Failure, FileHandle> opened = fileSystem->OpenForReading(path);
  if (opened.Failed()) return opened.TakeFailure().AddContext("Error opening file");
  // Owns the handle from here on, so every path closes it.
  auto reader = std::make_unique<FileReader>(*fileSystem, *opened, path, request);

  const std::string* rangeHeader = nullptr;
  for (const auto& [name, value] : request.headers) {
    // The name must match exactly in lower case, and the first such header wins.
    if (name == "range") {
      rangeHeader = &value;
      break;
    }
  }
  if (rangeHeader == nullptr) {
    MaybeType<Failure, uint64_t> size = fileSystem->GetFileSize(path);
    if (size.Failed()) return size.TakeFailure().AddContext("Error getting file size");
    // A length query gets the length, as from a server, and no bytes.
    if (request.method == "HEAD") {
      if (request.onHeader) request.onHeader("content-length", std::to_string(*size));
      return Ok();
    }
    // For an empty file *size - 1 would wrap around to the largest offset; it succeeds with no
    // call to onData.
    if (*size == 0) return Ok();
    return reader->SendRange({0, *size - 1});
  }

  MaybeType<Failure, std::vector<InclusiveRange>> ranges = ParseRangeHeader(*rangeHeader);
  if (ranges.Failed()) return ranges.TakeFailure();
  if (ranges->size() == 1) {
    const InclusiveRange& range = ranges->front();
    if (request.onHeader) {
      // The total is given as "*" because the file's size is not looked up for a range request.
      // The header goes out before any byte is read, so a read failure can still follow it.
      request.onHeader("content-range", StringPrintf("bytes %1-%2/*", range.start, range.end));
    }
    return reader->SendRange(range);
  }

  MaybeType<Failure, std::string> boundary = MakeBoundary();
  if (boundary.Failed()) return boundary.TakeFailure();
  if (request.onHeader) {
    request.onHeader("content-type", "multipart/byteranges; boundary=" + *boundary);
  }
  for (const InclusiveRange& range : *ranges) {
    // The leading line break belongs to the delimiter, not to the data of the part before it.
    const std::string partHeader = StringPrintf("\r\n--%1\r\nContent-Range: bytes %2-%3/*\r\n\r\n",
                                                *boundary, range.start, range.end);
    MaybeType<Failure, void> step = reader->Deliver(partHeader.data(), partHeader.size());
    if (step.Succeeded()) step = reader->SendRange(range);
    // The first failure ends the body without its closing delimiter, after earlier parts may
    // already have been delivered.
    if (step.Failed()) return step;
  }
  const std::string closing = "\r\n--" + *boundary + "--";
  return reader->Deliver(closing.data(), closing.size());
}

}  // namespace Vell::PatchDownloader
