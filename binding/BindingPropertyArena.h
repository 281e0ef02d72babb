// BindingPropertyArena: the storage of one value tree.
//
// Every tree of BindingProperty values keeps its payload records, its member nodes and
// its texts here: fixed-size blocks from size-class pools whose pages are cut from chunks
// of the BindingPageAllocator, heap blocks for larger pieces, and a table of interned
// texts in which every distinct text of the tree is stored once and counted once per
// holder (a string value or a member name). The arena drops a whole tree at once (Clear,
// and its destructor) without walking it; CloneTexts copies another arena's texts
// wholesale for a deep copy of a whole tree. The root value of a tree takes an arena on
// first need (Acquire) and hands it back with itself (Recycle); each thread keeps a few
// cleared arenas for its next trees.
//
// Not synchronised: one thread at a time uses a tree and its arena; the page allocator
// underneath, and the cache (one per thread), need no locking by callers.
//
// The arena's jobs are defined in files of their own, each with its contract: chunks,
// pages, blocks and clearing (BindingPropertyArena.cpp), the text pools and their table
// (BindingPropertyArenaTexts.cpp), and the per-thread cache
// (BindingPropertyArenaCache.cpp); BindingPropertyArenaLayout.h holds what they share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "binding/BindingPageAllocator.h"

namespace Vell {

class BindingPropertyArena;

// The payload of a blob value: its bytes, and the links of the arena's list of blobs.
struct BindingBlobRecord {
  std::vector<uint8_t> bytes;
  BindingBlobRecord* prev;
  BindingBlobRecord* next;
};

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
// to zero or the arena is cleared.
class BindingInternedString {
 public:
  constexpr BindingInternedString() = default;
  BindingInternedString(const BindingInternedString&) = delete;
  BindingInternedString& operator=(const BindingInternedString&) = delete;

  const std::string& Text() const { return text_; }
  // Whether the characters lie in the entry's own block, right after it.
  bool InBlock() const { return text_.data() == reinterpret_cast<const char*>(this + 1); }
  // The text's FNV-1a hash (BindingStringKey::Hash). The table itself files texts under
  // a faster hash, so this one is worked out when asked for.
  uint32_t Hash() const { return BindingStringKey::Hash(text_.data(), text_.size()); }
  // The number of holders; 0 for the shared empty text, which is never counted. (A text
  // an arena kept from its last tree has no holder, and no lookup finds it.)
  uint32_t Count() const { return count_; }

 private:
  friend class BindingPropertyArena;

  BindingInternedString(const char* text, size_t length) : text_(text, length) {}

  std::string text_;
  uint32_t tableHash_ = 0;
  uint32_t count_ = 0;  // 0 also marks a freed entry block; kKept: kept from an earlier tree
  static constexpr uint32_t kKept = ~uint32_t{0};
};

class BindingPropertyArena {
 public:
  static constexpr size_t kClassCount = 18;
  // Pools of text entries: short texts, then blocks that hold the characters after the
  // entry, for texts of up to (block size - entry size - 1) bytes.
  static constexpr size_t kTextClassCount = 5;
  static constexpr uint32_t kTextBlockSizes[kTextClassCount] = {40, 64, 80, 104, 144};
  // The characters a std::string holds inside itself in the library the text classes are
  // laid out for (where it holds another number, all long texts stay on the heap).
  static constexpr size_t kShortTextLength = 15;
  static constexpr size_t kGranule = 8;
  static constexpr size_t kMaxBlockSize = kClassCount * kGranule;
  // The slab inside each pool: room for seven short texts, what a small message and its
  // reply name (a JSON-RPC request's and response's members and their short values).
  static constexpr size_t kInlineSlabSize = 320;
  // Slots of one cache line of the text table.
  static constexpr size_t kChunkSlots = 12;
  // How far past a never-used block the line of the next ones is asked for.
  static constexpr size_t kFreshAhead = 256;

  // The head of every slab. Blocks come first from the slab's list of freed blocks (each
  // holds, in its first 16 bits, the index of the next; index 0, taken by the header,
  // ends the list), then from its never-used tail, which is not formatted in advance.
  struct Slab {
    Slab* next;  // slabs of the class that have a free block
    Slab* prev;
    uint16_t pool;  // the pool's index: a class, or kClassCount and up for text pools
    uint16_t used;
    uint16_t firstFree;  // 0: no freed block
    uint16_t fresh;      // index of the first never-used block
    uint16_t blockCount;
    uint16_t blockSize;
    uint32_t ordinal;  // the page's place in the arena (PageAt); unused inline

    bool Full() const { return firstFree == 0 && fresh == blockCount; }
  };

  struct Pool {
    Slab* head;  // first slab with a free block, null when none
    uint32_t blockSize;
    uint32_t reciprocal;  // 2^32 / blockSize, rounded up: offsets divide by multiplying
    uint16_t firstFresh;  // the inline slab's first block past its header
    uint32_t bit;         // the pool's bit in usedPools_
    alignas(8) unsigned char inlineSlab[kInlineSlabSize];
  };

  explicit BindingPropertyArena(BindingPageAllocator& pages = BindingPageAllocator::Instance());
  ~BindingPropertyArena();

  // An arena for a new root: a cleared one from this thread's cache, else a new one over
  // the process-wide allocator. Runs out of memory as operator new does.
  static BindingPropertyArena* Acquire();
  // Takes back an arena that a root is done with: it is cleared into this thread's
  // cache while there is room (and it works over the process-wide allocator), else
  // deleted. Null is ignored.
  static void Recycle(BindingPropertyArena* arena);
  // Arenas a thread's cache keeps at most.
  static constexpr size_t kCachedArenas = 4;
  BindingPropertyArena(const BindingPropertyArena&) = delete;
  BindingPropertyArena& operator=(const BindingPropertyArena&) = delete;

  // A block of the class of `size` (1 to kMaxBlockSize bytes), aligned to 8. Runs out of
  // memory as operator new does when no page can be had.
  void* Allocate(size_t size) { return AllocateFrom(PoolForSize(size)); }
  // Gives back a block that Allocate returned for the same size.
  void Free(void* block, size_t size) {
    Pool* pool = PoolForSize(size);
    Free(pool, pool->blockSize, SlabOf(pool, block), block);
  }
  Pool* PoolForSize(size_t size) { return &pools_[size == 0 ? 0 : (size - 1) / kGranule]; }
  Slab* SlabOf(Pool* pool, void* block) const {
    auto* address = static_cast<unsigned char*>(block);
    if (address >= pool->inlineSlab && address < pool->inlineSlab + kInlineSlabSize) {
      return reinterpret_cast<Slab*>(pool->inlineSlab);
    }
    return reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(block) &
                                   ~uintptr_t{BindingPageAllocator::kPageSize - 1});
  }
  void Free(Pool* pool, size_t blockSize, Slab* slab, void* block);

  // Heap blocks of any size that the arena frees when it is cleared; aligned to 16.
  void* AllocateLarge(size_t bytes);
  // Grows or shrinks a large block (null: a new one); its content moves with it.
  void* ReallocateLarge(void* block, size_t bytes);
  void FreeLarge(void* block);

  // The stored entry for the key's text with one more holder counted; the empty text
  // gives the shared empty text, which is never counted.
  const BindingInternedString* InternString(const BindingStringKey& key) {
    return InternText(key.text, key.length);
  }
  // The same, moving the characters into a new entry when the text is not yet stored.
  const BindingInternedString* InternString(const BindingStringKey& key, std::string&& text);
  // The same for a text given by its bytes, without a key.
  const BindingInternedString* InternText(const char* text, size_t length);
  // The same, moving the characters into a new entry when the text is not yet stored.
  const BindingInternedString* InternText(std::string&& text);
  // The same for the text of a value; short texts a tree repeats are found faster.
  const BindingInternedString* InternValue(const char* text, size_t length);
  // The same for a member name whose order word (OrderWord) the caller has.
  const BindingInternedString* InternName(const char* text, size_t length, uint64_t order);
  // The entry for a text interned in any arena, counted once more here.
  const BindingInternedString* InternEntry(const BindingInternedString* entry);
  // The stored entry for the text, or null; counts nothing.
  const BindingInternedString* FindString(const BindingStringKey& key) const;
  // Sizes the text table for `count` texts in all, when it is smaller: for readers that
  // can tell from a document's size about how many texts it holds, so that the table
  // does not grow step by step as they arrive.
  void ReserveTexts(size_t count);
  // One more holder of an entry of this arena.
  static void AddReference(const BindingInternedString* entry) {
    if (entry->count_ != 0) ++const_cast<BindingInternedString*>(entry)->count_;
  }
  // Drops one holder; the last one erases the entry. The shared empty text is ignored.
  void ReleaseString(const BindingInternedString* entry) {
    if (entry->count_ > 1) {
      --const_cast<BindingInternedString*>(entry)->count_;
    } else if (entry->count_ == 1) {
      EraseText(const_cast<BindingInternedString*>(entry));
    }
  }

  static const BindingInternedString& EmptyText();

  // A text's first eight bytes as a big-endian word, zero-filled past its end: texts
  // whose words differ are ordered as their words are, byte-wise, and texts of up to
  // eight bytes are told apart by word and length alone.
  static uint64_t OrderWord(const char* text, size_t length) {
    if (length >= 8) return BigEndian64(text);
    if (length >= 4) {
      // Two overlapping words: the bytes they share land on the same bits.
      return (BigEndian32(text) << 32) | (BigEndian32(text + length - 4) << (64 - 8 * length));
    }
    uint64_t word = 0;
    for (size_t i = 0; i < length; ++i) word |= uint64_t{static_cast<unsigned char>(text[i])} << (56 - 8 * i);
    return word;
  }

  // Byte-wise equality of two texts of one length, in whole words where it can: the texts
  // compared here are mostly short names, for which a call to memcmp costs more than the
  // comparison itself.
  [[gnu::always_inline]] static bool SameBytes(const char* a, const char* b, size_t length) {
    if (length >= 8) {
      for (size_t i = 0; i + 8 < length; i += 8) {
        if (Load64(a + i) != Load64(b + i)) return false;
      }
      return Load64(a + length - 8) == Load64(b + length - 8);
    }
    if (length >= 4) {
      return Load32(a) == Load32(b) && Load32(a + length - 4) == Load32(b + length - 4);
    }
    for (size_t i = 0; i < length; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  // Makes this arena's texts a copy of every text of `source` (texts, counts and table),
  // to be mapped with ClonedText. Only on an arena that holds nothing (new or cleared);
  // on failure the arena is cleared again.
  void CloneTexts(const BindingPropertyArena& source);
  // The entry of this arena that CloneTexts made from `entry` of `source`, which is not
  // the shared empty text (callers pass that one on as it is). Worked out from the
  // entry's address alone: the entry itself is not read, which spares a copy of a large
  // tree a cache miss per text.
  const BindingInternedString* ClonedText(const BindingPropertyArena& source,
                                          const BindingInternedString* entry) const {
    auto* address = reinterpret_cast<const unsigned char*>(entry);
    const unsigned char* sourceInline = source.TextPoolsBase();
    if (address >= sourceInline && address < sourceInline + kTextPoolsSize) {
      return reinterpret_cast<const BindingInternedString*>(TextPoolsBase() + (address - sourceInline));
    }
    uintptr_t offset = reinterpret_cast<uintptr_t>(entry) & (BindingPageAllocator::kPageSize - 1);
    auto* page = reinterpret_cast<const Slab*>(address - offset);
    return reinterpret_cast<const BindingInternedString*>(
        reinterpret_cast<const unsigned char*>(PageAt(page->ordinal)) + offset);
  }

  // Frees everything the arena holds (texts, blocks, large blocks, blob bytes) without
  // looking at the tree that used it; the arena is then as new, except that it keeps one
  // chunk (every page of it free) and a small text table for the next tree, and, when
  // every text fitted the text pools' inline slabs, those texts: no lookup finds them
  // and nothing counts them until the next tree stores one of them again.
  void Clear();

  // A blob record holding `bytes` (taken over), linked so that Clear can free them.
  BindingBlobRecord* NewBlob(std::vector<uint8_t>&& bytes);
  void FreeBlob(BindingBlobRecord* blob);

  // Diagnostics for tests and benchmarks: pages in use, and chunks held.
  size_t PageCount() const { return pageCount_; }
  size_t ChunkCount() const { return chunksHeld_; }
  size_t InternedCount() const { return internedCount_ - keptCount_; }
  size_t BlocksInUse(size_t size) const;

 private:
  friend class BindingTextLookahead;

  // The steps of interning a text a little later (BindingTextLookahead). BeginText makes
  // a new entry holding the text, neither counted nor filed, and asks for the table line
  // its lookup starts at; null when the text is better interned at once (the table is
  // small enough to stay in the caches, or the characters would be a heap block). AheadText asks for the entry the lookup will compare the
  // text with, once that line is there. FinishText looks the text up: it gives the
  // stored entry, counted once more, and gives the new one back; or it files the new one,
  // counted once. Pending entries have a zero count, so nothing that reads the entries
  // (growing the table, clearing) takes them for filed ones.
  BindingInternedString* BeginText(const char* text, size_t length);
  void AheadText(const BindingInternedString* pending) const;
  const BindingInternedString* FinishText(BindingInternedString* pending);
  // One more holder of a filed entry, which may be one kept from the arena's last tree.
  void CountFound(const BindingInternedString* found) {
    auto* entry = const_cast<BindingInternedString*>(found);
    if (entry->count_ == BindingInternedString::kKept) [[unlikely]] {
      entry->count_ = 0;
      --keptCount_;
    }
    ++entry->count_;
  }
  // Clear's way for an arena that held a small tree: its texts stay, kept.
  void KeepTexts();
  // Erases a kept text of the pool's inline slab, if it holds one.
  void DropKeptText(Pool* pool);
  // Empties the pools that blocks were taken from (`mask`: their bits).
  void EmptyPools(uint32_t mask);
  // Empties names_ and values_.
  void ForgetRecentTexts();
  // A short value text that values_ holds, counted once more; else null.
  const BindingInternedString* CachedValue(const char* text, size_t length);
  // Keeps a short value text that is stored more than once in values_.
  void NoteValue(const BindingInternedString* entry);

  static uint64_t Load64(const char* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
  }
  static uint32_t Load32(const char* p) {
    uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
  }
  static uint64_t BigEndian64(const char* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return __builtin_bswap64(word);
  }
  static uint64_t BigEndian32(const char* p) {
    uint32_t word;
    std::memcpy(&word, p, sizeof word);
    return __builtin_bswap32(word);
  }

  // The text table is open-addressed in chunks of one cache line each: twelve slots and
  // a tag byte per slot (empty, erased, or seven bits of the text's hash), the tags first.
  // A lookup reads a chunk's tags at once and visits a slot's entry only when its tag
  // matches, so filing a new text touches one line of the table, and four bytes a slot
  // (the entry named by place: page ordinal + 1 and the entry's offset in 8-byte steps,
  // the text pools' inline slabs being page 0) keep the table small enough to stay in the
  // caches of the texts being read.
  struct alignas(64) TextChunk {
    uint8_t tags[16];  // the last four never match, and are never free
    uint32_t refs[kChunkSlots];
  };
  struct TextFind {
    size_t found;  // the entry's slot, or kNotFound
    size_t free;   // where it would go: the first empty or erased slot of its probe
  };
  static constexpr size_t kNotFound = ~size_t{0};
  static constexpr uint32_t kRefOffsetBits = 9;
  static constexpr size_t kRefStep = BindingPageAllocator::kPageSize >> kRefOffsetBits;
  BindingInternedString* EntryAt(uint32_t ref) const {
    uint32_t page = ref >> kRefOffsetBits;
    const unsigned char* base =
        page == 0 ? TextPoolsBase() : reinterpret_cast<const unsigned char*>(PageAt(page - 1));
    return reinterpret_cast<BindingInternedString*>(const_cast<unsigned char*>(base) +
                                                    (ref & ((1u << kRefOffsetBits) - 1)) * kRefStep);
  }
  uint32_t RefOf(const BindingInternedString* entry) const {
    auto* address = reinterpret_cast<const unsigned char*>(entry);
    uintptr_t offset;
    uint32_t page;
    if (address >= TextPoolsBase() && address < TextPoolsBase() + kTextPoolsSize) {
      offset = static_cast<uintptr_t>(address - TextPoolsBase());
      page = 0;
    } else {
      offset = reinterpret_cast<uintptr_t>(entry) & (BindingPageAllocator::kPageSize - 1);
      page = reinterpret_cast<const Slab*>(address - offset)->ordinal + 1;
    }
    return (page << kRefOffsetBits) | static_cast<uint32_t>(offset / kRefStep);
  }
  // Recently added member names by their order word, so that the names of a structure
  // built like its siblings are found without hashing.
  struct NameSlot {
    uint64_t order;
    const BindingInternedString* entry;
  };
  static constexpr size_t kNameSlots = 64;
  static_assert(kNameSlots <= 32 * 4, "nameSetsUsed_ has a bit for each set");
  static constexpr size_t kNameWays = 4;
  // The first slot of the name's set.
  static size_t NameSetOf(uint64_t order, size_t length) {
    return static_cast<size_t>(((order ^ length) * 0x9E3779B97F4A7C15ull) >> 60) * kNameWays;
  }
  struct LargeHeader {
    LargeHeader* prev;
    LargeHeader* next;
  };

  void* AllocateFrom(Pool* pool) {
    usedPools_ |= pool->bit;
    Slab* slab = pool->head;
    if (slab == nullptr) [[unlikely]]
      slab = NewPageSlab(pool);
    char* base = reinterpret_cast<char*>(slab);
    char* block;
    if (slab->firstFree != 0) {
      block = base + size_t{slab->firstFree} * pool->blockSize;
      uint16_t next;
      std::memcpy(&next, block, sizeof next);
      slab->firstFree = next;
    } else {
      block = base + size_t{slab->fresh} * pool->blockSize;
      ++slab->fresh;
      // The blocks after it come next: their line is asked for, to be written, while
      // this one is filled.
      __builtin_prefetch(block + kFreshAhead, 1);
    }
    ++slab->used;
    if (slab->Full()) [[unlikely]]
      Unhook(pool, slab);
    return block;
  }
  static void Unhook(Pool* pool, Slab* slab) {
    // Blocks are taken from the head only, so a slab that fills up is the head.
    pool->head = slab->next;
    if (pool->head != nullptr) pool->head->prev = nullptr;
    slab->next = nullptr;
  }
  // Free's body, defined in BindingPropertyArenaLayout.h for the arena's own files, so
  // that the text pools give an entry's block back as cheaply as the blocks' own code.
  inline void PutBlockBack(Pool* pool, Slab* slab, void* block);
  void InitPools();
  Slab* NewPageSlab(Pool* pool);

  // Pages: ordinal = chunk slot * 16 + page of the chunk.
  char* PageAt(uint32_t ordinal) const {
    return pageChunks_[ordinal / BindingPageAllocator::kPagesPerChunk] +
           (ordinal % BindingPageAllocator::kPagesPerChunk) * BindingPageAllocator::kPageSize;
  }
  bool PageFree(uint32_t ordinal) const {
    return (chunkStates_[ordinal / BindingPageAllocator::kPagesPerChunk].freePages >>
            (ordinal % BindingPageAllocator::kPagesPerChunk)) & 1;
  }
  // A free page (its ordinal), from a new chunk when no chunk has one.
  uint32_t TakePage();
  void MarkPageUsed(uint32_t ordinal);
  void GivePage(uint32_t ordinal);
  // A new chunk in `slot` (any unused slot when kNoSlot), every page free.
  uint32_t AddChunk(uint32_t slot);
  void LinkChunk(uint32_t slot);
  void UnlinkChunk(uint32_t slot);
  // Every chunk back to the allocator but, when `keepOne`, one that stays as slot 0.
  void ReleaseChunks(bool keepOne);
  // Every text entry whose characters live on the heap gives them back.
  void FreeHeapTexts();
  // Frees the blobs' bytes and the large blocks.
  void FreeHeapBlocks();
  // The text pool for a text of `length` bytes.
  Pool* TextPoolFor(size_t length) {
    if (length >= kTextClassByLength.size() || !textsInBlocks_) return &pools_[kClassCount];
    return &pools_[kClassCount + kTextClassByLength[length]];
  }
  // The text class of each length that the first class's entries or the others' blocks
  // hold; longer texts are in the first class, with their characters on the heap.
  static constexpr auto kTextClassByLength = [] {
    constexpr size_t kEntrySize = kTextBlockSizes[0];
    std::array<uint8_t, kTextBlockSizes[kTextClassCount - 1] - kEntrySize> classes{};
    for (size_t length = kShortTextLength + 1; length < classes.size(); ++length) {
      size_t textClass = 1;
      while (kTextBlockSizes[textClass] < kEntrySize + length + 1) ++textClass;
      classes[length] = static_cast<uint8_t>(textClass);
    }
    return classes;
  }();
  // A new entry holding a copy of the text (or the moved characters of `movable`, when
  // they do not go into the entry's block), not yet counted nor filed.
  BindingInternedString* NewEntry(const char* text, size_t length, std::string* movable);
  // Gives back an entry's block, and its characters when they are a heap block.
  void DeleteEntry(BindingInternedString* entry);
  const unsigned char* TextPoolsBase() const {
    return reinterpret_cast<const unsigned char*>(&pools_[kClassCount]);
  }
  // `onPage`: a page slab, else the pool's inline one.
  static void FormatSlab(Slab* slab, bool onPage, const Pool* pool, uint16_t index);
  void FormatPool(Pool* pool, uint32_t blockSize, uint16_t index);
  void ReleasePage(Slab* slab);
  template <typename Visit>
  void ForEachTextSlab(uint16_t first, Visit visit) const;

  TextFind Probe(const char* text, size_t length, uint32_t hash) const;
  // Where a text that its probe did not find is filed: `free`, the probe's free slot,
  // unless the table has to grow first. At most seven eighths of the slots are in use,
  // erased ones counted, so that probes stay a chunk or two long; the table grows (or,
  // mostly erased, is filed anew) before the text is added, so every entry is filed as
  // soon as it exists.
  size_t SlotForNewText(const char* text, size_t length, uint32_t hash, size_t free) {
    if ((internedCount_ + 1 + erasedSlots_) * 8 <= chunkCount_ * kChunkSlots * 7) [[likely]]
      return free;
    return SlotAfterGrowth(text, length, hash);
  }
  [[gnu::noinline]] size_t SlotAfterGrowth(const char* text, size_t length, uint32_t hash);
  // Files a new entry whose characters are stored at `slot`, a free slot of its probe.
  void File(size_t slot, BindingInternedString* entry, uint32_t hash);
  // `movable`: the text as a string whose characters may be taken, or null.
  const BindingInternedString* Intern(const char* text, size_t length, uint32_t hash, std::string* movable);
  // A table of `chunkCount` empty chunks, in place of the one there is.
  void AllocateTable(size_t chunkCount);
  // A table of `chunkCount` chunks filed anew with every stored text.
  void Rehash(size_t chunkCount);
  void EraseText(BindingInternedString* entry);
  void FreeTable();
  // Frees everything; `keep`: as Clear, keeping a chunk and a small table.
  void ReleaseAll(bool keep);
  void CopyTextsOf(const BindingPropertyArena& source);

  static constexpr uint32_t kNoSlot = ~uint32_t{0};
  // The characters a std::string holds without a heap block of its own.
  static const size_t kInlineTextCapacity;

  // Per chunk slot: its free pages (bit i: page i) and the links of the list of slots
  // that have one.
  struct ChunkState {
    uint16_t freePages;
    uint32_t prev;
    uint32_t next;
  };

  BindingPageAllocator& pageSource_;
  std::vector<char*> pageChunks_;  // by slot; null where a chunk went back
  std::vector<ChunkState> chunkStates_;
  std::vector<uint32_t> emptySlots_;
  uint32_t chunksWithFreePage_ = kNoSlot;  // the first slot of the list
  size_t pageCount_ = 0;
  size_t chunksHeld_ = 0;
  size_t heapTexts_ = 0;  // stored texts whose characters are a heap block
  TextChunk* chunks_ = nullptr;
  void* tableBlock_ = nullptr;  // the heap block the chunks are aligned in
  size_t tableRoom_ = 0;        // chunks the block has room for
  size_t chunkCount_ = 0;       // a power of two
  size_t internedCount_ = 0;    // filed entries, kept ones included
  size_t keptCount_ = 0;        // entries kept from the arena's last tree
  size_t textPages_ = 0;        // pages of the text pools
  uint32_t usedPools_ = 0;      // pools that blocks were taken from since they were emptied
  size_t erasedSlots_ = 0;      // erased slots that still lengthen probes
  NameSlot names_[kNameSlots] = {};
  // Recently stored short value texts, one way per slot: the few texts that values of a
  // document repeat (kinds, states, tags) are found without hashing.
  static constexpr size_t kValueSlots = 32;
  static constexpr size_t kValueLength = 16;
  static size_t ValueSlotOf(uint64_t order, size_t length) {
    return static_cast<size_t>(((order ^ length) * 0x9E3779B97F4A7C15ull) >> 59);
  }
  NameSlot values_[kValueSlots] = {};
  // Bit i: names_ set i, values_ slot i was written since the arena was last cleared.
  uint32_t nameSetsUsed_ = 0;
  uint32_t valueSlotsUsed_ = 0;
  LargeHeader* large_ = nullptr;
  BindingBlobRecord* blobs_ = nullptr;
  // Whether long texts keep their characters in their entries' blocks (see NewEntry).
  bool textsInBlocks_;
  // The block classes, then the text pools.
  Pool pools_[kClassCount + kTextClassCount];
  static constexpr size_t kTextPoolsSize = kTextClassCount * sizeof(Pool);
  static_assert(kTextPoolsSize <= BindingPageAllocator::kPageSize, "inline text slabs are named as page 0");
  static_assert(kClassCount + kTextClassCount <= 32, "usedPools_ has a bit for each pool");
};

}  // namespace Vell
