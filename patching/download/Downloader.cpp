// The Downloader's requests and its thread (see patching/download/PatchDownloader.h).
//
// The "Downloader" thread starts the transfers over the fixed set of connections, each
// with its own Client (DownloadClient.h) pinned to the address the resolve function
// chose for the host; it collects their completions, logs one summary line per attempt,
// retries failed attempts with exponential back-off (not those of a file read from disk
// that is missing or refused, which fail again whatever the wait) and says so in a
// warning that names the server, the reason and how long it keeps trying
// ("downloader.retrying", when the retries begin and every 30 s while no download gets
// further). RangeResponse.h reads the three shapes of answer to a range request.
//
// Servers that limit ranges: the Downloader remembers, per server (scheme, host and
// port), how it answers range requests. A request for several ranges to a server not
// known yet goes alone: the others wait until its answer's head shows how the server
// takes them. A server that answers a request for several ranges with the whole file
// while it says it takes byte ranges (Accept-Ranges: bytes) honours one range a request:
// such an answer is read only as far as the last requested byte when that costs at most
// a tenth more than the ranges, and is otherwise ended as soon as its head arrives;
// either way the request, and every later request for several ranges to that server, is
// sent as one request per stretch of touching ranges, written into the same buffers (or
// sink), through the same connections, so no more than connectionCount transfers run. A
// later answer with several ranges in one multipart body makes it a server that takes
// several ranges again. A server that answers a request for several ranges with an error
// (400, 501, or 416 while a range begins inside the file) refuses several ranges in one
// request: the request goes again at once as one request a stretch, counting no retry,
// and so does every later request for several ranges to that server for as long as the
// Downloader lives, whatever the server answers later
// ("downloader.range_request_ranges_refused", and a warning that names the server once).
// A server that answers one range with the whole file ignores ranges: a request made with
// a sink takes its whole-file answer at once (the file's beginning goes to the sink,
// serving whatever else the caller needs of the file); "Server didn't honor range
// request" is logged for it (a warning the first time for each server).
// RangeLimitedServers also gives the bytes beyond the requested ranges that their
// whole-file answers cost.
//
// The events: "downloader.file_download_*" and "downloader.range_request_*" ("started",
// "length_received", "data_received", "completed", "cancelled", "failed", "ignored") and
// "downloader.name_resolution_failed".

#include <algorithm>
#include <new>
#include <utility>

#include "base/platform/LargeBuffers.h"
#include "patching/download/DownloaderThread.h"
#include "patching/progress/PatchErrors.h"

namespace Vell::PatchDownloader {

namespace {

// The pieces of a file fetched in parts, put together as they arrive.
struct Assembly {
  Mutex mutex;
  std::string data GUARDED_BY(mutex);
  uint64_t remaining GUARDED_BY(mutex) = 0;
  bool failed GUARDED_BY(mutex) = false;
  Promise<std::string> promise = Promise<std::string>::MakeState();
};

template <typename T>
ResultFuture<T> ReadyFailure(Failure failure) {
  Promise<T> promise = Promise<T>::MakeState();
  promise.SetFailure(std::move(failure));
  return promise.GetFuture();
}

}  // namespace

namespace {

}  // namespace

BufferRecycler::~BufferRecycler() {
  for (auto& [capacity, buffer] : free_) Free(buffer, capacity);
}

void BufferRecycler::Free(uint8_t* buffer, uint64_t capacity) {
  if (capacity >= LargeBuffers::kMinimumSize) {
    LargeBuffers::Free(buffer, capacity);
  } else {
    delete[] buffer;
  }
}

uint8_t* BufferRecycler::Take(uint64_t size, uint64_t& capacity) {
  if (size >= unit_) {
    MutexLock lock(mutex_);
    // The smallest free buffer that fits, unless it is much larger than needed.
    const auto found = free_.lower_bound(size);
    if (found != free_.end() && found->first <= size + size / 2) {
      capacity = found->first;
      uint8_t* buffer = found->second;
      freeBytes_ -= capacity;
      free_.erase(found);
      return buffer;
    }
  }
  capacity = size < unit_ ? size : (size + unit_ - 1) / unit_ * unit_;
  // Large answers are written whole as they come, so they go on huge pages where they can.
  if (capacity >= LargeBuffers::kMinimumSize) return LargeBuffers::Allocate(capacity);
  return new (std::nothrow) uint8_t[capacity];
}

void BufferRecycler::Give(uint8_t* buffer, uint64_t capacity) {
  if (buffer == nullptr) return;
  if (capacity >= unit_) {
    MutexLock lock(mutex_);
    if (freeBytes_ + capacity <= maxFreeBytes_) {
      free_.emplace(capacity, buffer);
      freeBytes_ += capacity;
      return;
    }
  }
  Free(buffer, capacity);
}

MaybeType<Failure, std::unique_ptr<Downloader>> Downloader::Create(
    const Options& options, const PatchLogger& logger, CreateConnectionFunction createConnection,
    ResolveFunction resolve, RetryClock& clock) {
  if (options.connectionCount == 0) {
    return Failure(PatchErrors::InvalidArgument, "The Downloader needs at least one connection");
  }
  std::unique_ptr<Downloader> downloader(new Downloader(options, logger));
  downloader->thread_ = std::make_unique<DownloaderThread>(downloader->options_, downloader->logger_,
                                                           std::move(createConnection), std::move(resolve), clock);
  MaybeType<Failure, void> started = downloader->thread_->Start();
  if (started.Failed()) return started.TakeFailure();
  return downloader;
}

Downloader::Downloader(const Options& options, const PatchLogger& logger) : options_(options), logger_(logger) {}

Downloader::~Downloader() {
  // Stopped before it is released: a continuation that runs while the requests are
  // cancelled may still ask for more, and is refused rather than left dangling.
  thread_->Stop();
  thread_.reset();
}

void Downloader::Stop() { thread_->Stop(); }

ResultFuture<std::string> Downloader::StartFileDownload(const std::string& url, const CancellationToken* cancel) {
  return thread_->DownloadFile(url, cancel, false);
}

ResultFuture<std::string> Downloader::StartFileDownloadLearningRanges(const std::string& url,
                                                                      const CancellationToken* cancel) {
  return thread_->DownloadFile(url, cancel, true);
}

ResultFuture<uint64_t> Downloader::DownloadFileLength(const std::string& url, const CancellationToken* cancel) {
  return thread_->DownloadFileLength(url, cancel);
}

ResultFuture<RangeBuffers> Downloader::DownloadRanges(const std::string& url, const std::vector<ByteRange>& ranges,
                                                      const CancellationToken* cancel) {
  return thread_->DownloadRanges(url, ranges, nullptr, 0, cancel).Then([](MaybeType<Failure, RangeData> data) {
    Promise<RangeBuffers> buffers = Promise<RangeBuffers>::MakeState();
    if (data.Failed()) {
      buffers.SetFailure(data.TakeFailure());
    } else {
      buffers.SetValue(std::move(data->buffers));
    }
    return buffers.GetFuture();
  });
}

ResultFuture<RangeData> Downloader::DownloadRangesInto(const std::string& url, const std::vector<ByteRange>& ranges,
                                                       std::shared_ptr<RangeSink> sink, uint64_t wholeFileLimit,
                                                       const CancellationToken* cancel) {
  if (sink == nullptr) {
    return ReadyFailure<RangeData>(Failure(PatchErrors::InvalidArgument, "Argument sink can't be null"));
  }
  return thread_->DownloadRanges(url, ranges, std::move(sink), wholeFileLimit, cancel);
}

uint64_t Downloader::BytesReceived() const { return thread_->BytesReceived(); }

std::vector<RangeLimitedServer> Downloader::RangeLimitedServers() const { return thread_->RangeLimitedServers(); }

std::optional<ServerRangeSupport> Downloader::KnownRangeSupport(const std::string& url) const {
  return thread_->KnownRangeSupport(url);
}

void Downloader::AssumeRangeSupport(const ServerRangeSupport& known) { thread_->AssumeRangeSupport(known); }

ResultFuture<std::string> Downloader::DownloadFileInParts(const std::string& url, const CancellationToken* cancel) {
  return DownloadFileLength(url, cancel).Then(
      [this, url, cancel](MaybeType<Failure, uint64_t> length) -> ResultFuture<std::string> {
        if (length.Failed()) return ReadyFailure<std::string>(length.TakeFailure());
        // An empty or unknown length is fetched whole; fewer bytes than connections
        // give one-byte parts rather than empty ones.
        if (*length == 0 || *length < options_.splitThreshold) return StartFileDownload(url, cancel);
        const uint64_t partCount = std::min<uint64_t>(options_.connectionCount, *length);
        const uint64_t partSize = *length / partCount;
        auto assembly = std::make_shared<Assembly>();
        {
          MutexLock lock(assembly->mutex);
          assembly->data.resize(*length);
          assembly->remaining = partCount;
        }
        ResultFuture<std::string> whole = assembly->promise.GetFuture();
        for (uint64_t part = 0, offset = 0; part < partCount; ++part, offset += partSize) {
          const uint64_t size = part + 1 == partCount ? *length - offset : partSize;
          DownloadRanges(url, {{offset, size}}, cancel)
              .Then([assembly, offset, size](MaybeType<Failure, RangeBuffers> buffers) {
                MaybeType<Failure, std::string> outcome;
                {
                  MutexLock lock(assembly->mutex);
                  if (assembly->failed) return;
                  if (buffers.Failed()) {
                    assembly->failed = true;
                    outcome = buffers.TakeFailure();
                  } else {
                    std::copy_n(buffers->front().get(), size,
                                assembly->data.begin() + static_cast<ptrdiff_t>(offset));
                    if (--assembly->remaining != 0) return;
                    outcome = std::move(assembly->data);
                  }
                }
                // Outside the lock: the caller's continuation runs inside SetResult.
                assembly->promise.SetResult(std::move(outcome));
              });
        }
        return whole;
      });
}

}  // namespace Vell::PatchDownloader
