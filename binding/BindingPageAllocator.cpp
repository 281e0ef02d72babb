#include "binding/BindingPageAllocator.h"


namespace Vell {

BindingPageAllocator::BindingPageAllocator(PageMemory& memory, size_t spareChunks)
    : memory_(memory), spareLimit_(spareChunks) {}

BindingPageAllocator::~BindingPageAllocator() {
  // Only test instances end; every chunk still mapped goes back, whatever its pages hold.
  std::unordered_set<Chunk*> chunks;
  for (auto& [page, chunk] : pageMap_) chunks.insert(chunk);
  for (Chunk* chunk : chunks) {
    memory_.Release(chunk->base, kChunkSize);
    delete chunk;
  }
}

BindingPageAllocator& BindingPageAllocator::Instance() {
  static BindingPageAllocator* instance =
      new BindingPageAllocator(PageMemory::System(), kSystemSpareChunks);
  return *instance;
}

void* BindingPageAllocator::AllocatePage() {
  std::lock_guard<std::mutex> hold(lock_);
  if (freeChunks_.empty() && !spareChunks_.empty()) {
    freeChunks_.insert(spareChunks_.back());
    spareChunks_.pop_back();
  }
  if (freeChunks_.empty()) {
    char* base = static_cast<char*>(memory_.Reserve(kChunkSize));
    if (base == nullptr) return nullptr;
    auto* chunk = new Chunk;
    chunk->base = base;
    chunk->freePages.reserve(kPagesPerChunk);
    // Highest first, so that taking from the back hands out the lowest page first.
    for (size_t i = kPagesPerChunk; i-- > 0;) {
      char* page = base + i * kPageSize;
      chunk->freePages.push_back(page);
      pageMap_.emplace(reinterpret_cast<uintptr_t>(page), chunk);
    }
    freeChunks_.insert(chunk);
  }
  Chunk* chunk = *freeChunks_.begin();
  char* page = chunk->freePages.back();
  chunk->freePages.pop_back();
  if (chunk->freePages.empty()) freeChunks_.erase(chunk);
  return page;
}

void BindingPageAllocator::FreePage(void* page) {
  std::lock_guard<std::mutex> hold(lock_);
  FreePageLocked(page);
}

void BindingPageAllocator::FreePageLocked(void* page) {
  auto found = pageMap_.find(reinterpret_cast<uintptr_t>(page));
  if (found == pageMap_.end()) return;
  Chunk* chunk = found->second;
  chunk->freePages.push_back(static_cast<char*>(page));
  freeChunks_.insert(chunk);
  if (chunk->freePages.size() < kPagesPerChunk) return;
  freeChunks_.erase(chunk);
  if (spareChunks_.size() < spareLimit_) {
    spareChunks_.push_back(chunk);
    return;
  }
  ReleaseChunk(chunk);
}

void BindingPageAllocator::ReleaseChunk(Chunk* chunk) {
  memory_.Release(chunk->base, kChunkSize);
  for (size_t i = 0; i < kPagesPerChunk; ++i) {
    pageMap_.erase(reinterpret_cast<uintptr_t>(chunk->base + i * kPageSize));
  }
  delete chunk;
}

size_t BindingPageAllocator::ChunkCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return pageMap_.size() / kPagesPerChunk;
}

size_t BindingPageAllocator::SpareChunkCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return spareChunks_.size();
}

}  // namespace Vell
