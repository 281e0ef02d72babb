// BindingPropertyArenaLayout: what the files of BindingPropertyArena share about its
// storage: the shape of a slab of each block size, the pools' and pages' constants, the
// tags of the text table's slots, whether long texts live in their entries' blocks, and
// the body of giving a block back (PutBlockBack), which both the blocks' and the text
// pools' code inline.
//
// Internal to the arena (binding/BindingPropertyArena*.cpp); nothing else includes it.
// The constants and free functions hold no state and may be used from any thread;
// PutBlockBack is the arena's own and runs on the thread that uses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "binding/BindingPageAllocator.h"
#include "binding/BindingPropertyArena.h"

namespace Vell::BindingArenaLayout {

inline constexpr size_t kHeaderSize = sizeof(BindingPropertyArena::Slab);
inline constexpr uint16_t kFirstTextPool = BindingPropertyArena::kClassCount;
inline constexpr uint32_t kTextPoolBits = ((1u << BindingPropertyArena::kTextClassCount) - 1) << kFirstTextPool;
inline constexpr size_t kPageSize = BindingPageAllocator::kPageSize;
inline constexpr uint16_t kAllPagesFree = 0xFFFF;

static_assert(kHeaderSize == 32, "slab headers take whole 8-byte granules");
static_assert(BindingPageAllocator::kPagesPerChunk == 16, "a chunk's pages are the bits of a 16-bit word");

// Tags of the text table's slots: empty, erased, or seven bits of the text's hash. The
// four bytes after a chunk's twelve tags hold kFill, which is neither.
inline constexpr uint8_t kEmpty = 0x80;
inline constexpr uint8_t kErased = 0xFE;
inline constexpr uint8_t kFill = 0xFF;
// A cleared arena keeps a text table of up to this many chunks (4 KiB) for its next tree.
inline constexpr size_t kKeptTableChunks = 64;

// The shape of a slab of each block size, worked out once: the divisions it takes would
// otherwise be most of the cost of clearing an arena for its next small tree.
struct SlabShape {
  uint16_t first;        // the first block past the header
  uint16_t inlineCount;  // blocks of an inline slab, and of a page
  uint16_t pageCount;
  uint32_t reciprocal;  // 2^32 / block size, rounded up
};

constexpr SlabShape ShapeOf(size_t blockSize) {
  SlabShape shape{};
  shape.first = static_cast<uint16_t>((kHeaderSize + blockSize - 1) / blockSize);
  shape.inlineCount = static_cast<uint16_t>(BindingPropertyArena::kInlineSlabSize / blockSize);
  shape.pageCount = static_cast<uint16_t>(kPageSize / blockSize);
  shape.reciprocal = static_cast<uint32_t>(((uint64_t{1} << 32) + blockSize - 1) / blockSize);
  return shape;
}

inline constexpr std::array<SlabShape, BindingPropertyArena::kClassCount> kShapes = [] {
  std::array<SlabShape, BindingPropertyArena::kClassCount> shapes{};
  for (size_t i = 0; i < shapes.size(); ++i) shapes[i] = ShapeOf((i + 1) * BindingPropertyArena::kGranule);
  return shapes;
}();

static_assert([] {
  for (const SlabShape& shape : kShapes) {
    if (shape.first >= shape.inlineCount) return false;
  }
  return true;
}(), "every inline slab has a block past its header, so none is born full");

// Text entries are blocks of a class size too, so the table serves their pool as well.
static_assert(sizeof(BindingInternedString) % BindingPropertyArena::kGranule == 0 &&
              sizeof(BindingInternedString) <= BindingPropertyArena::kMaxBlockSize);

inline const SlabShape& ShapeFor(size_t blockSize) { return kShapes[blockSize / BindingPropertyArena::kGranule - 1]; }

inline void WriteIndex(void* block, uint16_t index) { std::memcpy(block, &index, sizeof index); }

// Whether the standard library's strings can be given characters in an entry's own
// block (binding/BindingPropertyArenaTexts.cpp); tried once, on first use.
bool TextsInBlocks();

}  // namespace Vell::BindingArenaLayout

namespace Vell {

void BindingPropertyArena::PutBlockBack(Pool* pool, Slab* slab, void* block) {
  if (slab->Full()) {
    slab->prev = nullptr;
    slab->next = pool->head;
    if (pool->head != nullptr) pool->head->prev = slab;
    pool->head = slab;
  }
  BindingArenaLayout::WriteIndex(block, slab->firstFree);
  uint64_t offset = static_cast<uint64_t>(static_cast<char*>(block) - reinterpret_cast<char*>(slab));
  slab->firstFree = static_cast<uint16_t>((offset * pool->reciprocal) >> 32);
  if (--slab->used > 0) return;
  if (reinterpret_cast<unsigned char*>(slab) == pool->inlineSlab) return;
  if (slab->next != nullptr) slab->next->prev = slab->prev;
  if (slab->prev != nullptr) slab->prev->next = slab->next;
  if (pool->head == slab) pool->head = slab->next;
  ReleasePage(slab);
}

}  // namespace Vell
