// BindingPropertyArena's chunks and spares (see binding/BindingPropertyArena.h): the
// size-class pools and their slabs, the pages an arena cuts from the chunks it holds
// whole, heap blocks and blobs, and clearing: what an arena frees, and what it keeps
// for its next tree (one chunk with every page free, a small text table, and the texts
// of a small tree). The text pools and their table live in BindingPropertyArenaTexts.cpp,
// the thread's cache of cleared arenas in BindingPropertyArenaCache.cpp.
//
// Ownership: the arena holds its chunks whole (from its BindingPageAllocator), its heap
// blocks and its blobs' bytes, and gives them all back when cleared or destroyed.
//
// Threads: none of its own and no lock: one thread at a time uses an arena; the page
// allocator underneath locks for itself.
//
// How the arena lays a tree out: blocks come from 18 size-class pools (multiples of 8
// bytes, 8 to 144 bytes) whose slabs are 4096-byte pages. Each class has a small slab
// inside the arena itself, so a small tree takes no page at all. Pages are cut from
// 64 KiB chunks of the BindingPageAllocator that the arena holds whole: a page goes back
// to the arena as soon as its last block is freed, and a chunk whose pages are all free
// goes back to the allocator unless it is the arena's last one. Text entries have pools
// of their own, so that their pages can be read in order when the arena is cleared or
// cloned: one for short texts, which std::string holds inside the entry, and a few whose
// blocks hold a longer text's characters right after its entry, so that a text and its
// characters are read together and go away with the arena's pages (only texts longer
// than the largest of these blocks keep their characters on the heap).
//
// Larger pieces of a tree (element arrays and member indexes past the block sizes) are
// heap blocks that the arena links together, and blob records are linked likewise. So
// the arena can drop a whole tree without walking it: the chunks go back whole under one
// hold of the allocator's lock, and only the heap pieces and the characters of very long
// texts are freed one by one (the text entries are read only when the arena holds such
// texts). CloneTexts copies the text table and entries wholesale, so that a deep copy of
// a whole tree maps each text by address instead of looking it up.
//
// The cleared arenas each thread keeps come from the process-wide allocator, each with a
// chunk and a small text table, so that a small tree (a request, a reply, an event) costs
// neither setting up pools nor faulting pages in. An arena cleared after a small tree
// keeps that tree's texts, filed but counted for no one and invisible to lookups, so that
// the next small tree, which mostly names the same members, takes them up again instead
// of storing them anew.
#include "binding/BindingPropertyArena.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "base/Memory.h"
#include "binding/BindingPropertyArenaLayout.h"

namespace Vell {

using namespace BindingArenaLayout;

namespace {

static_assert(sizeof(BindingBlobRecord) <= BindingPropertyArena::kMaxBlockSize);

}  // namespace

BindingPropertyArena::BindingPropertyArena(BindingPageAllocator& pages)
    : pageSource_(pages), textsInBlocks_(TextsInBlocks()) {
  InitPools();
}

BindingPropertyArena::~BindingPropertyArena() { ReleaseAll(false); }

// --- blocks ------------------------------------------------------------------------------

void BindingPropertyArena::FormatPool(Pool* pool, uint32_t blockSize, uint16_t index) {
  pool->blockSize = blockSize;
  pool->reciprocal = ShapeFor(blockSize).reciprocal;
  auto* slab = reinterpret_cast<Slab*>(pool->inlineSlab);
  FormatSlab(slab, false, pool, index);
  pool->firstFresh = slab->fresh;
  pool->bit = 1u << index;
  pool->head = slab;
}

void BindingPropertyArena::InitPools() {
  for (size_t i = 0; i < kClassCount; ++i) {
    FormatPool(&pools_[i], static_cast<uint32_t>((i + 1) * kGranule), static_cast<uint16_t>(i));
  }
  for (size_t i = 0; i < kTextClassCount; ++i) {
    FormatPool(&pools_[kClassCount + i], kTextBlockSizes[i], static_cast<uint16_t>(kClassCount + i));
  }
}

void BindingPropertyArena::FormatSlab(Slab* slab, bool onPage, const Pool* pool, uint16_t index) {
  const SlabShape& shape = ShapeFor(pool->blockSize);
  slab->next = nullptr;
  slab->prev = nullptr;
  slab->pool = index;
  slab->used = 0;
  slab->firstFree = 0;
  slab->blockCount = onPage ? shape.pageCount : shape.inlineCount;
  // A slab with no room besides its header is born full.
  slab->fresh = shape.first < slab->blockCount ? shape.first : slab->blockCount;
  slab->blockSize = static_cast<uint16_t>(pool->blockSize);
  slab->ordinal = 0;
}

BindingPropertyArena::Slab* BindingPropertyArena::NewPageSlab(Pool* pool) {
  const uint32_t ordinal = TakePage();
  auto* slab = reinterpret_cast<Slab*>(PageAt(ordinal));
  FormatSlab(slab, true, pool, static_cast<uint16_t>(pool - pools_));
  slab->ordinal = ordinal;
  pool->head = slab;
  if (slab->pool >= kFirstTextPool) ++textPages_;
  return slab;
}

void BindingPropertyArena::Free(Pool* pool, size_t, Slab* slab, void* block) { PutBlockBack(pool, slab, block); }

void BindingPropertyArena::ReleasePage(Slab* slab) {
  if (slab->pool >= kFirstTextPool) --textPages_;
  GivePage(slab->ordinal);
}

size_t BindingPropertyArena::BlocksInUse(size_t size) const {
  size_t index = size == 0 ? 0 : (size - 1) / kGranule;
  size_t used = reinterpret_cast<const Slab*>(pools_[index].inlineSlab)->used;
  for (uint32_t ordinal = 0; ordinal < pageChunks_.size() * BindingPageAllocator::kPagesPerChunk; ++ordinal) {
    if (pageChunks_[ordinal / BindingPageAllocator::kPagesPerChunk] == nullptr || PageFree(ordinal)) continue;
    const auto* slab = reinterpret_cast<const Slab*>(PageAt(ordinal));
    if (slab->pool == index) used += slab->used;
  }
  return used;
}

// --- pages and chunks --------------------------------------------------------------------

void BindingPropertyArena::LinkChunk(uint32_t slot) {
  ChunkState& state = chunkStates_[slot];
  state.prev = kNoSlot;
  state.next = chunksWithFreePage_;
  if (chunksWithFreePage_ != kNoSlot) chunkStates_[chunksWithFreePage_].prev = slot;
  chunksWithFreePage_ = slot;
}

void BindingPropertyArena::UnlinkChunk(uint32_t slot) {
  ChunkState& state = chunkStates_[slot];
  if (state.next != kNoSlot) chunkStates_[state.next].prev = state.prev;
  if (state.prev != kNoSlot) {
    chunkStates_[state.prev].next = state.next;
  } else {
    chunksWithFreePage_ = state.next;
  }
}

uint32_t BindingPropertyArena::AddChunk(uint32_t slot) {
  if (slot == kNoSlot && !emptySlots_.empty()) {
    slot = emptySlots_.back();
    emptySlots_.pop_back();
  } else if (slot == kNoSlot) {
    slot = static_cast<uint32_t>(pageChunks_.size());
  } else if (slot < pageChunks_.size()) {
    emptySlots_.erase(std::find(emptySlots_.begin(), emptySlots_.end(), slot));
  }
  // The text table names an entry's page in the bits its offset leaves (2^23 - 1 pages,
  // 32 GiB, for one tree); every slot below the count is within them.
  if ((size_t{slot} + 1) * BindingPageAllocator::kPagesPerChunk >= (size_t{1} << (32 - kRefOffsetBits))) {
    throw std::bad_alloc();
  }
  // Room first, so that a failure there loses no chunk.
  if (slot >= pageChunks_.size()) {
    for (uint32_t unused = static_cast<uint32_t>(pageChunks_.size()); unused < slot; ++unused) {
      emptySlots_.push_back(unused);
    }
    pageChunks_.resize(slot + 1, nullptr);
    chunkStates_.resize(slot + 1, ChunkState{0, kNoSlot, kNoSlot});
    // Every slot may come to be empty: giving a chunk back (from a destructor) then
    // never needs room.
    emptySlots_.reserve(pageChunks_.size());
  }
  auto* chunk = static_cast<char*>(pageSource_.AllocateChunk());
  if (chunk == nullptr) {
    emptySlots_.push_back(slot);
    throw std::bad_alloc();
  }
  pageChunks_[slot] = chunk;
  ++chunksHeld_;
  chunkStates_[slot].freePages = kAllPagesFree;
  LinkChunk(slot);
  return slot;
}

uint32_t BindingPropertyArena::TakePage() {
  if (chunksWithFreePage_ == kNoSlot) AddChunk(kNoSlot);
  const uint32_t slot = chunksWithFreePage_;
  // The lowest free page first: a new chunk is used from its start.
  const uint32_t ordinal =
      slot * BindingPageAllocator::kPagesPerChunk + static_cast<uint32_t>(__builtin_ctz(chunkStates_[slot].freePages));
  MarkPageUsed(ordinal);
  return ordinal;
}

void BindingPropertyArena::MarkPageUsed(uint32_t ordinal) {
  const uint32_t slot = ordinal / BindingPageAllocator::kPagesPerChunk;
  ChunkState& state = chunkStates_[slot];
  state.freePages = static_cast<uint16_t>(state.freePages & ~(1u << (ordinal % BindingPageAllocator::kPagesPerChunk)));
  if (state.freePages == 0) UnlinkChunk(slot);
  ++pageCount_;
}

void BindingPropertyArena::GivePage(uint32_t ordinal) {
  const uint32_t slot = ordinal / BindingPageAllocator::kPagesPerChunk;
  ChunkState& state = chunkStates_[slot];
  if (state.freePages == 0) LinkChunk(slot);
  state.freePages = static_cast<uint16_t>(state.freePages | (1u << (ordinal % BindingPageAllocator::kPagesPerChunk)));
  --pageCount_;
  // The arena's last chunk stays for the pages it will need next: a small tree whose
  // page empties and fills again would otherwise take a chunk from the allocator each
  // time.
  if (state.freePages != kAllPagesFree || chunksHeld_ == 1) return;
  UnlinkChunk(slot);
  --chunksHeld_;
  pageSource_.FreeChunks(reinterpret_cast<void* const*>(&pageChunks_[slot]), 1);
  pageChunks_[slot] = nullptr;
  emptySlots_.push_back(slot);
}

void BindingPropertyArena::ReleaseChunks(bool keepOne) {
  char* kept = nullptr;
  if (keepOne) {
    for (char*& chunk : pageChunks_) {
      if (chunk != nullptr) {
        kept = chunk;
        chunk = nullptr;
        break;
      }
    }
  }
  if (chunksHeld_ > (kept != nullptr ? 1 : 0)) {
    pageSource_.FreeChunks(reinterpret_cast<void* const*>(pageChunks_.data()), pageChunks_.size());
  }
  pageChunks_.clear();
  chunkStates_.clear();
  emptySlots_.clear();
  chunksWithFreePage_ = kNoSlot;
  pageCount_ = 0;
  chunksHeld_ = kept != nullptr ? 1 : 0;
  if (kept != nullptr) {
    // The vectors keep their room, so this allocates nothing.
    pageChunks_.push_back(kept);
    chunkStates_.push_back(ChunkState{kAllPagesFree, kNoSlot, kNoSlot});
    chunksWithFreePage_ = 0;
  }
}

// --- large blocks and blobs --------------------------------------------------------------

void* BindingPropertyArena::AllocateLarge(size_t bytes) { return ReallocateLarge(nullptr, bytes); }

void* BindingPropertyArena::ReallocateLarge(void* block, size_t bytes) {
  if (bytes > SIZE_MAX - sizeof(LargeHeader)) throw std::bad_alloc();
  LargeHeader* header = nullptr;
  if (block != nullptr) {
    header = static_cast<LargeHeader*>(block) - 1;
    if (header->next != nullptr) header->next->prev = header->prev;
    if (header->prev != nullptr) {
      header->prev->next = header->next;
    } else {
      large_ = header->next;
    }
  }
  auto* moved = static_cast<LargeHeader*>(Memory::Realloc(header, bytes + sizeof(LargeHeader)));
  if (moved == nullptr) {
    // The old block is still whole: link it back before giving up.
    if (header != nullptr) {
      header->prev = nullptr;
      header->next = large_;
      if (large_ != nullptr) large_->prev = header;
      large_ = header;
    }
    throw std::bad_alloc();
  }
  moved->prev = nullptr;
  moved->next = large_;
  if (large_ != nullptr) large_->prev = moved;
  large_ = moved;
  return moved + 1;
}

void BindingPropertyArena::FreeLarge(void* block) {
  if (block == nullptr) return;
  LargeHeader* header = static_cast<LargeHeader*>(block) - 1;
  if (header->next != nullptr) header->next->prev = header->prev;
  if (header->prev != nullptr) {
    header->prev->next = header->next;
  } else {
    large_ = header->next;
  }
  Memory::Free(header);
}

BindingBlobRecord* BindingPropertyArena::NewBlob(std::vector<uint8_t>&& bytes) {
  auto* blob = new (Allocate(sizeof(BindingBlobRecord))) BindingBlobRecord{std::move(bytes), nullptr, blobs_};
  if (blobs_ != nullptr) blobs_->prev = blob;
  blobs_ = blob;
  return blob;
}

void BindingPropertyArena::FreeBlob(BindingBlobRecord* blob) {
  if (blob->next != nullptr) blob->next->prev = blob->prev;
  if (blob->prev != nullptr) {
    blob->prev->next = blob->next;
  } else {
    blobs_ = blob->next;
  }
  blob->~BindingBlobRecord();
  Free(blob, sizeof(BindingBlobRecord));
}

// --- clearing ----------------------------------------------------------------------------

void BindingPropertyArena::ReleaseAll(bool keep) {
  // Large blocks go back to the heap before the many small ones: the heap tidies its
  // lists of small free blocks whenever a large block comes back, which costs a walk of
  // every small block freed just before it and leaves them slower to hand out again.
  if (keep && tableRoom_ <= kKeptTableChunks) {
    for (size_t i = 0; i < chunkCount_; ++i) std::memset(chunks_[i].tags, kEmpty, kChunkSlots);
    erasedSlots_ = 0;
  } else {
    FreeTable();
  }
  FreeHeapBlocks();
  if (heapTexts_ != 0) FreeHeapTexts();
  internedCount_ = 0;
  keptCount_ = 0;
  textPages_ = 0;
  ForgetRecentTexts();
  ReleaseChunks(keep);
}

void BindingPropertyArena::ForgetRecentTexts() {
  // Only the sets that were written are emptied: a small tree writes a few.
  for (; nameSetsUsed_ != 0; nameSetsUsed_ &= nameSetsUsed_ - 1) {
    std::memset(static_cast<void*>(&names_[__builtin_ctz(nameSetsUsed_) * kNameWays]), 0, kNameWays * sizeof(NameSlot));
  }
  for (; valueSlotsUsed_ != 0; valueSlotsUsed_ &= valueSlotsUsed_ - 1) {
    values_[__builtin_ctz(valueSlotsUsed_)] = {0, nullptr};
  }
}

void BindingPropertyArena::EmptyPools(uint32_t mask) {
  // The pools keep their sizes and their inline slabs their shapes: only what blocks
  // were taken is forgotten. (No inline slab is born full.)
  for (; mask != 0; mask &= mask - 1) {
    Pool& pool = pools_[__builtin_ctz(mask)];
    auto* slab = reinterpret_cast<Slab*>(pool.inlineSlab);
    slab->next = nullptr;
    slab->prev = nullptr;
    slab->used = 0;
    slab->firstFree = 0;
    slab->fresh = pool.firstFresh;
    pool.head = slab;
  }
}

void BindingPropertyArena::FreeHeapBlocks() {
  for (BindingBlobRecord* blob = blobs_; blob != nullptr;) {
    BindingBlobRecord* next = blob->next;
    blob->~BindingBlobRecord();
    blob = next;
  }
  blobs_ = nullptr;
  for (LargeHeader* header = large_; header != nullptr;) {
    LargeHeader* next = header->next;
    Memory::Free(header);
    header = next;
  }
  large_ = nullptr;
}

void BindingPropertyArena::KeepTexts() {
  // Every text lies in an inline slab of the text pools: they, the table and the recent
  // texts stay as they are, each entry counted for no one.
  for (size_t pool = kFirstTextPool; pool < kClassCount + kTextClassCount; ++pool) {
    const auto* slab = reinterpret_cast<const Slab*>(pools_[pool].inlineSlab);
    unsigned char* base = pools_[pool].inlineSlab;
    for (size_t i = pools_[pool].firstFresh; i < slab->fresh; ++i) {
      auto* entry = reinterpret_cast<BindingInternedString*>(base + i * slab->blockSize);
      if (entry->count_ != 0) entry->count_ = BindingInternedString::kKept;
    }
  }
  keptCount_ = internedCount_;
  FreeHeapBlocks();
  ReleaseChunks(true);
}

void BindingPropertyArena::Clear() {
  // A tree whose texts all fit the text pools' inline slabs (requests, replies, events)
  // leaves them for the next one; any other is dropped whole.
  if (textPages_ == 0 && heapTexts_ == 0 && chunkCount_ != 0 && tableRoom_ <= kKeptTableChunks) {
    KeepTexts();
    EmptyPools(usedPools_ & ~kTextPoolBits);
    usedPools_ &= kTextPoolBits;
    return;
  }
  ReleaseAll(true);
  EmptyPools(usedPools_);
  usedPools_ = 0;
}

}  // namespace Vell
