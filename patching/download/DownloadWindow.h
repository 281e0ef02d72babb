// DownloadWindow: the bytes of download data a patch run holds in memory, and the bound
// that keeps them whatever the bundles' size and however many ranges a request names.
//
// Two kinds of memory are counted. The plan executor takes a buffer for every slice
// whose downloads it issues, and issues no more while the count is at the limit
// (PatchExecutor.h): the slices ahead of the one being written. The chunk downloader
// counts the compressed bytes of each chunk it holds between the chunk's first byte
// arriving and its decoding into the slice that waits for it (ChunkDownloader.h): range
// answers are consumed as they arrive, a chunk at a time, never held whole, and those
// that wait for a decoder stay within a bound of their own, beyond which the thread that
// received a chunk decodes it itself. What a run holds of its downloads is thus the
// limit, one slice past it at most, and a few chunks.
//
// Thread-safe: counted from the executor's thread, the HTTP threads and the workers.
// Shared (std::shared_ptr) by what counts in it, as buffers may outlive their owners.
#pragma once

#include <atomic>
#include <cstdint>

namespace Vell {

class DownloadWindow {
 public:
  // `limit` 0: no limit.
  explicit DownloadWindow(uint64_t limit) : limit_(limit) {}
  DownloadWindow(const DownloadWindow&) = delete;
  DownloadWindow& operator=(const DownloadWindow&) = delete;

  uint64_t Limit() const { return limit_; }

  void Add(uint64_t bytes) {
    const uint64_t now = used_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    uint64_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  void Remove(uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  uint64_t Used() const { return used_.load(std::memory_order_relaxed); }
  // The most the count ever was.
  uint64_t Peak() const { return peak_.load(std::memory_order_relaxed); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
  std::atomic<uint64_t> peak_{0};
};

}  // namespace Vell
