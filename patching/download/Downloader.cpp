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
