// BindingPageAllocator: the 4096-byte pages under every value tree's block pools.
//
// Pages are cut from 64 KiB chunks reserved from the operating system (PageMemory); a
// new chunk hands out its lowest page first, and a chunk whose 16 pages are all free
// again goes back to the system, so memory left behind by a large document does not
// stay with the process. Up to a fixed number of such wholly free chunks are kept as
// spares first: a fresh page costs a fault and a released chunk a TLB flush, which would
// otherwise be paid again by every tree built after one is destroyed. One process-wide
// instance (`Instance()`, 16 MiB of spares) serves every tree of every thread; tests
// build their own over a fake PageMemory.
//
// Thread-safe: AllocatePage, FreePage and FreePages run entirely under the allocator's
// mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/platform/PageMemory.h"

namespace Vell {

class BindingPageAllocator {
 public:
  static constexpr size_t kPageSize = 4096;
  static constexpr size_t kChunkSize = 0x10000;
  static constexpr size_t kPagesPerChunk = kChunkSize / kPageSize;

  static constexpr size_t kSystemSpareChunks = 256;

  // `spareChunks`: how many wholly free chunks are kept before they go back.
  explicit BindingPageAllocator(PageMemory& memory, size_t spareChunks = 0);
  ~BindingPageAllocator();
  BindingPageAllocator(const BindingPageAllocator&) = delete;
  BindingPageAllocator& operator=(const BindingPageAllocator&) = delete;

  // The process-wide allocator over the system's pages; never destroyed.
  static BindingPageAllocator& Instance();

  // One page, 4096-aligned; null when the system refuses a new chunk.
  void* AllocatePage();
  // Gives back a page that AllocatePage returned.
  void FreePage(void* page);
  // Gives back many pages under one hold of the lock; null entries are skipped.
  template <typename Page>
  void FreePages(Page* const* pages, size_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    for (size_t i = 0; i < count; ++i) {
      if (pages[i] != nullptr) FreePageLocked(pages[i]);
    }
  }

  // Chunks currently reserved from the system, spares included.
  size_t ChunkCount() const;
  size_t SpareChunkCount() const;

 private:
  struct Chunk {
    std::vector<char*> freePages;
    char* base = nullptr;
  };

  void FreePageLocked(void* page);
  void ReleaseChunk(Chunk* chunk);

  PageMemory& memory_;
  const size_t spareLimit_;
  mutable std::mutex lock_;
  std::unordered_map<uintptr_t, Chunk*> pageMap_;
  std::unordered_set<Chunk*> freeChunks_;  // in use, with at least one free page
  std::vector<Chunk*> spareChunks_;         // every page free
};

}  // namespace Vell
