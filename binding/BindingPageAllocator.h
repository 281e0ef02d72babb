// BindingPageAllocator: the 64 KiB chunks under every value tree's pages.
//
// Each tree's storage (BindingPropertyArena) takes whole chunks of 16 pages of 4096
// bytes, reserved from the operating system (PageMemory), carves its pages from them and
// gives them back whole: a chunk whose pages are all free again, and every chunk at once
// when the tree goes.
//
// Spare chunks: a chunk given back is kept for the next tree instead of going back to the
// system, as long as the spares stay within what recent trees needed: the most chunks in
// use at once during the current and the previous window (a window lasts one quiet
// period), less those in use now, and never more than the spare bound (a setting). A
// fresh chunk costs a fault per page and a released one a TLB flush, so a document read
// again and again must not take that cost each time, whatever its size; what a large
// document needed is forgotten two windows later. Everything spare goes back to the
// system once nothing has been taken or given back for a quiet period, and whatever
// passes the bound goes back at once. The process-wide instance has a thread of its own
// that waits out the quiet period whenever spares are kept, gives them back, and then
// asks the heap to return what a large tree left there too.
//
// Time comes from a clock of the caller's choice (milliseconds, monotonic), so tests
// drive the windows and the quiet period without waiting.
//
// Thread-safety: every member function may be called from any thread; the allocator
// works under its own mutex and calls the operating system outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/Mutex.h"
#include "base/ServiceThread.h"
#include "base/platform/PageMemory.h"

namespace Vell {

class BindingPageAllocator {
 public:
  static constexpr size_t kPageSize = 4096;
  static constexpr size_t kChunkSize = 0x10000;
  static constexpr size_t kPagesPerChunk = kChunkSize / kPageSize;

  static constexpr size_t kDefaultSpareBound = size_t{512} << 20;
  static constexpr uint64_t kDefaultQuietPeriodMs = 2000;

  struct Options {
    // The most bytes of spare chunks ever kept, however much recent trees needed.
    size_t spareBound = kDefaultSpareBound;
    // Without anything taken or given back for this long, every spare goes back; also
    // the length of the windows over which need is remembered.
    uint64_t quietPeriodMs = kDefaultQuietPeriodMs;
    // Milliseconds on a monotonic clock; empty: the system's.
    std::function<uint64_t()> clock;
    // A thread of the allocator's own gives spares back after the quiet period; without
    // it they go back at the next call made after one.
    bool releaseInBackground = false;
  };

  explicit BindingPageAllocator(PageMemory& memory);
  BindingPageAllocator(PageMemory& memory, Options options);
  // Gives the spares back. Only tests end an allocator, after every tree that used it.
  ~BindingPageAllocator();
  BindingPageAllocator(const BindingPageAllocator&) = delete;
  BindingPageAllocator& operator=(const BindingPageAllocator&) = delete;

  // The process-wide allocator over the system's pages, releasing in the background;
  // never destroyed.
  static BindingPageAllocator& Instance();

  // One chunk of kChunkSize bytes, 4096-aligned; null when the system refuses one.
  void* AllocateChunk();
  // Gives chunks back under one hold of the lock; null entries are skipped.
  void FreeChunks(void* const* chunks, size_t count);

  // The spare bound in bytes (whole chunks count); spares past a lower bound go back at
  // once.
  void SetSpareBound(size_t bytes);
  size_t SpareBound() const;
  void SetQuietPeriod(uint64_t milliseconds);

  // Gives every spare back when the quiet period has passed since the last chunk was
  // taken or given back; the number of chunks given back. The background thread calls
  // this; so may anyone.
  size_t ReleaseIfQuiet();

  // Chunks reserved from the system (spares included), spares, and how many spares the
  // allocator would keep now.
  size_t ChunkCount() const;
  size_t SpareChunkCount() const;
  size_t SpareLimit() const;

 private:
  // Chunks linked through their first word, so that keeping chunks or gathering them to
  // go back never allocates (a tree gives its chunks back from its destructor).
  struct ChunkList {
    void* head = nullptr;
    size_t count = 0;

    bool Empty() const { return count == 0; }
    void Push(void* chunk) {
      *static_cast<void**>(chunk) = head;
      head = chunk;
      ++count;
    }
    void* Pop() {
      void* chunk = head;
      head = *static_cast<void**>(chunk);
      --count;
      return chunk;
    }
  };

  uint64_t Now() const;
  // Moves to the next window when the current one is over.
  void AdvanceWindow(uint64_t now, ChunkList& release) REQUIRES(releaser_.Mutex());
  size_t SpareLimitLocked() const REQUIRES(releaser_.Mutex());
  // Spares past the limit join `release`.
  void TrimSparesLocked(ChunkList& release) REQUIRES(releaser_.Mutex());
  void TakeAllSparesLocked(ChunkList& release) REQUIRES(releaser_.Mutex());
  // Gives the chunks back to the system; call without the lock.
  void ReleaseAll(ChunkList& chunks);
  void StartReleaser();
  void ReleaserMain();

  PageMemory& memory_;
  std::function<uint64_t()> clock_;
  const bool background_;
  // Its mutex is the allocator's lock, so that the thread can wait on its wake-up under it.
  ServiceThread releaser_;
  std::once_flag releaserStarted_;
  size_t spareBoundChunks_ GUARDED_BY(releaser_.Mutex());
  uint64_t quietPeriodMs_ GUARDED_BY(releaser_.Mutex());
  size_t inUse_ GUARDED_BY(releaser_.Mutex()) = 0;
  size_t peakThisWindow_ GUARDED_BY(releaser_.Mutex()) = 0;
  size_t peakLastWindow_ GUARDED_BY(releaser_.Mutex()) = 0;
  uint64_t windowStart_ GUARDED_BY(releaser_.Mutex()) = 0;
  uint64_t lastActivity_ GUARDED_BY(releaser_.Mutex()) = 0;
  ChunkList spares_ GUARDED_BY(releaser_.Mutex());
};

}  // namespace Vell
