// BindingPageAllocator: the 4096-byte pages under every value tree's block pools.
//
// Pages are cut from 64 KiB chunks reserved from the operating system (PageMemory); a
// new chunk hands out its lowest page first, and a chunk goes back to the system as soon
// as all 16 of its pages are free again, so memory left behind by a large document does
// not stay with the process. One process-wide instance (`Instance()`) serves every tree
// of every thread; tests build their own over a fake PageMemory.
//
// Thread-safe: AllocatePage and FreePage run entirely under the allocator's mutex.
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

  explicit BindingPageAllocator(PageMemory& memory);
  ~BindingPageAllocator();
  BindingPageAllocator(const BindingPageAllocator&) = delete;
  BindingPageAllocator& operator=(const BindingPageAllocator&) = delete;

  // The process-wide allocator over the system's pages; never destroyed.
  static BindingPageAllocator& Instance();

  // One page, 4096-aligned; null when the system refuses a new chunk.
  void* AllocatePage();
  // Gives back a page that AllocatePage returned.
  void FreePage(void* page);

  // Chunks currently reserved from the system.
  size_t ChunkCount() const;

 private:
  struct Chunk {
    std::vector<char*> freePages;
    char* base = nullptr;
  };

  PageMemory& memory_;
  mutable std::mutex lock_;
  std::unordered_map<uintptr_t, Chunk*> pageMap_;
  std::unordered_set<Chunk*> freeChunks_;
};

}  // namespace Vell
