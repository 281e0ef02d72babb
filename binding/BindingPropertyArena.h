// BindingPropertyArena: the storage of one value tree.
//
// Every tree of BindingProperty values keeps its payload records, its member nodes and
// its texts here: fixed-size blocks from 18 size-class pools (multiples of 8 bytes, 8 to
// 144 bytes) whose slabs are 4096-byte pages of the BindingPageAllocator, and a table of
// interned texts in which every distinct text of the tree is stored once and counted once
// per holder (a string value or a member name). Each class has a small slab inside the
// arena itself, so a small tree takes no page at all; a page goes back as soon as its
// last block is freed, and every page still held goes back when the arena is deleted.
//
// The root value of a tree creates the arena on first need and deletes it with itself.
// Not synchronised: one thread at a time uses a tree and its arena; only the page
// allocator underneath is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "binding/BindingPageAllocator.h"

namespace Vell {

class BindingPropertyArena;

// A text as a lookup key: the caller's characters (not copied) and their 32-bit FNV-1a
// hash. A null text is the empty text.
class BindingStringKey {
 public:
  explicit BindingStringKey(const char* text);
  BindingStringKey(const char* text, size_t length);
  explicit BindingStringKey(const std::string& text) : BindingStringKey(text.data(), text.size()) {}

  // FNV-1a, offset basis 0x811c9dc5, prime 16777619; the empty text hashes to the basis.
  static uint32_t Hash(const char* data, size_t length);

  const char* text;
  size_t length;
  uint32_t hash;
};

// One text of a tree's interned-text table. Held by pointer; lives until its count drops
// to zero or the arena is deleted.
class BindingInternedString {
 public:
  constexpr BindingInternedString() = default;
  BindingInternedString(const BindingInternedString&) = delete;
  BindingInternedString& operator=(const BindingInternedString&) = delete;

  const std::string& Text() const { return text_; }
  uint32_t Hash() const { return hash_; }
  // The number of holders; 0 for the shared empty text, which is never counted.
  uint32_t Count() const { return count_; }

 private:
  friend class BindingPropertyArena;

  std::string text_;
  uint32_t hash_ = 0x811c9dc5u;
  uint32_t count_ = 0;
};

class BindingPropertyArena {
 public:
  static constexpr size_t kClassCount = 18;
  static constexpr size_t kGranule = 8;
  static constexpr size_t kMaxBlockSize = kClassCount * kGranule;
  static constexpr size_t kInlineSlabSize = 2 * kMaxBlockSize;

  // The head of every slab. Free blocks hold, in their first 16 bits, the index of the
  // next free block; index 0 (taken by the header) ends the list.
  struct Slab {
    Slab* next;  // slabs of the class that have a free block
    Slab* prev;
    Slab* ownedNext;  // every page the arena holds, full or not
    Slab* ownedPrev;
    uint16_t length;
    uint16_t used;
    uint16_t firstFree;  // 0: the slab is full
    uint16_t spare;  // the class's block size, for diagnostics
  };

  struct Pool {
    Slab* head;  // first slab with a free block, null when none
    uint32_t blockSize;
    alignas(8) unsigned char inlineSlab[kInlineSlabSize];
  };

  explicit BindingPropertyArena(BindingPageAllocator& pages = BindingPageAllocator::Instance());
  ~BindingPropertyArena();
  BindingPropertyArena(const BindingPropertyArena&) = delete;
  BindingPropertyArena& operator=(const BindingPropertyArena&) = delete;

  // A block of the class of `size` (1 to kMaxBlockSize bytes), aligned to 8. Runs out of
  // memory as operator new does when no page can be had.
  void* Allocate(size_t size);
  // Gives back a block that Allocate returned for the same size.
  void Free(void* block, size_t size) {
    Pool* pool = PoolForSize(size);
    Free(pool, pool->blockSize, SlabOf(pool, block), block);
  }
  Pool* PoolForSize(size_t size) { return &pools_[size == 0 ? 0 : (size - 1) / kGranule]; }
  Slab* SlabOf(Pool* pool, void* block) const;
  void Free(Pool* pool, size_t blockSize, Slab* slab, void* block);

  // The stored entry for the key's text with one more holder counted; the empty text
  // gives the shared empty text, which is never counted.
  const BindingInternedString* InternString(const BindingStringKey& key);
  // The same, moving the characters into a new entry when the text is not yet stored.
  const BindingInternedString* InternString(const BindingStringKey& key, std::string&& text);
  // The entry for a text interned in any arena (its hash is reused), counted once more.
  const BindingInternedString* InternEntry(const BindingInternedString* entry);
  // The stored entry for the text, or null; counts nothing.
  const BindingInternedString* FindString(const BindingStringKey& key) const;
  // One more holder of an entry of this arena.
  static void AddReference(const BindingInternedString* entry) {
    if (entry->count_ != 0) ++const_cast<BindingInternedString*>(entry)->count_;
  }
  // Drops one holder; the last one erases the entry. The shared empty text is ignored.
  void ReleaseString(const BindingInternedString* entry);

  static const BindingInternedString& EmptyText();

  // Diagnostics for tests and benchmarks.
  size_t PageCount() const { return pageCount_; }
  size_t InternedCount() const { return internedCount_; }
  size_t BlocksInUse(size_t size) const;

 private:
  Slab* NewPageSlab(Pool* pool);
  static void FormatSlab(Slab* slab, size_t length, uint32_t blockSize);
  // One slot of the open-addressed text table; the hash spares most entry visits.
  struct TextSlot {
    uint32_t hash;
    BindingInternedString* entry;  // null: free
  };

  size_t Probe(const char* text, size_t length, uint32_t hash) const;
  BindingInternedString* NewEntry(size_t slot, uint32_t hash);
  void GrowTable();

  BindingPageAllocator& pages_;
  Slab* ownedPages_ = nullptr;
  size_t pageCount_ = 0;
  TextSlot* slots_ = nullptr;
  size_t slotCount_ = 0;  // a power of two
  size_t internedCount_ = 0;
  Pool pools_[kClassCount];
};

}  // namespace Vell
