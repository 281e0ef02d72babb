#include "binding/BindingPropertyArena.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace Vell {
namespace {

constexpr size_t kHeaderSize = sizeof(BindingPropertyArena::Slab);
constexpr size_t kFirstSlots = 16;

// The low bits of FNV-1a depend only on the low bits of every byte, so similar texts
// crowd together; the home slot comes from the well-mixed high bits of a product.
size_t HomeSlot(uint32_t hash, size_t slotCount) {
  return static_cast<size_t>((uint64_t{hash} * 0x9E3779B97F4A7C15ull) >> 32) & (slotCount - 1);
}

uint16_t ReadIndex(const void* block) {
  uint16_t index;
  std::memcpy(&index, block, sizeof index);
  return index;
}

void WriteIndex(void* block, uint16_t index) { std::memcpy(block, &index, sizeof index); }

}  // namespace

BindingStringKey::BindingStringKey(const char* text)
    : BindingStringKey(text, text == nullptr ? 0 : std::strlen(text)) {}

BindingStringKey::BindingStringKey(const char* text_in, size_t length_in)
    : text(length_in == 0 ? "" : text_in), length(length_in), hash(Hash(text_in, length_in)) {}

uint32_t BindingStringKey::Hash(const char* data, size_t length) {
  uint32_t hash = 0x811c9dc5u;
  for (size_t i = 0; i < length; ++i) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 16777619u;
  }
  return hash;
}

const BindingInternedString& BindingPropertyArena::EmptyText() {
  // Made on first use: not every compiler can build a std::string at compile time, and a
  // value made during static initialisation may need it before this file's statics.
  static const BindingInternedString text;
  return text;
}

BindingPropertyArena::BindingPropertyArena(BindingPageAllocator& pages) : pages_(pages) {
  for (size_t i = 0; i < kClassCount; ++i) {
    Pool& pool = pools_[i];
    pool.blockSize = static_cast<uint32_t>((i + 1) * kGranule);
    auto* slab = reinterpret_cast<Slab*>(pool.inlineSlab);
    FormatSlab(slab, kInlineSlabSize, pool.blockSize);
    pool.head = slab->firstFree == 0 ? nullptr : slab;
  }
  slots_ = static_cast<TextSlot*>(std::calloc(kFirstSlots, sizeof(TextSlot)));
  if (slots_ == nullptr) throw std::bad_alloc();
  slotCount_ = kFirstSlots;
}

BindingPropertyArena::~BindingPropertyArena() {
  // Blocks need no giving back one by one: every page goes back whole below, and the
  // inline slabs end with the arena. Only the texts' own characters need freeing.
  for (size_t i = 0; i < slotCount_; ++i) {
    if (slots_[i].entry != nullptr) slots_[i].entry->~BindingInternedString();
  }
  std::free(slots_);
  for (Slab* slab = ownedPages_; slab != nullptr;) {
    Slab* next = slab->ownedNext;
    pages_.FreePage(slab);
    slab = next;
  }
}

void BindingPropertyArena::FormatSlab(Slab* slab, size_t length, uint32_t blockSize) {
  std::memset(slab, 0, kHeaderSize);
  slab->length = static_cast<uint16_t>(length);
  slab->spare = static_cast<uint16_t>(blockSize);
  size_t blocks = length / blockSize;
  size_t first = (kHeaderSize + blockSize - 1) / blockSize;
  if (first >= blocks) return;  // no room besides the header: born full
  auto* base = reinterpret_cast<char*>(slab);
  for (size_t i = first; i + 1 < blocks; ++i) WriteIndex(base + i * blockSize, static_cast<uint16_t>(i + 1));
  WriteIndex(base + (blocks - 1) * blockSize, 0);
  slab->firstFree = static_cast<uint16_t>(first);
}

BindingPropertyArena::Slab* BindingPropertyArena::NewPageSlab(Pool* pool) {
  auto* slab = static_cast<Slab*>(pages_.AllocatePage());
  if (slab == nullptr) return nullptr;
  FormatSlab(slab, BindingPageAllocator::kPageSize, pool->blockSize);
  slab->ownedNext = ownedPages_;
  if (ownedPages_ != nullptr) ownedPages_->ownedPrev = slab;
  ownedPages_ = slab;
  ++pageCount_;
  pool->head = slab;
  return slab;
}

void* BindingPropertyArena::Allocate(size_t size) {
  Pool* pool = PoolForSize(size);
  Slab* slab = pool->head;
  if (slab == nullptr) {
    slab = NewPageSlab(pool);
    if (slab == nullptr) throw std::bad_alloc();
  }
  char* block = reinterpret_cast<char*>(slab) + size_t{slab->firstFree} * pool->blockSize;
  slab->firstFree = ReadIndex(block);
  ++slab->used;
  if (slab->firstFree == 0) {
    // Full slabs leave the list until one of their blocks comes back.
    pool->head = slab->next;
    if (pool->head != nullptr) pool->head->prev = nullptr;
    slab->next = nullptr;
  }
  return block;
}

BindingPropertyArena::Slab* BindingPropertyArena::SlabOf(Pool* pool, void* block) const {
  auto* address = static_cast<unsigned char*>(block);
  if (address >= pool->inlineSlab && address < pool->inlineSlab + kInlineSlabSize) {
    return reinterpret_cast<Slab*>(pool->inlineSlab);
  }
  return reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(block) &
                                 ~uintptr_t{BindingPageAllocator::kPageSize - 1});
}

void BindingPropertyArena::Free(Pool* pool, size_t blockSize, Slab* slab, void* block) {
  if (slab->firstFree == 0) {
    slab->prev = nullptr;
    slab->next = pool->head;
    if (pool->head != nullptr) pool->head->prev = slab;
    pool->head = slab;
  }
  WriteIndex(block, slab->firstFree);
  slab->firstFree =
      static_cast<uint16_t>((static_cast<char*>(block) - reinterpret_cast<char*>(slab)) / blockSize);
  if (--slab->used > 0) return;
  if (reinterpret_cast<unsigned char*>(slab) == pool->inlineSlab) return;
  if (slab->next != nullptr) slab->next->prev = slab->prev;
  if (slab->prev != nullptr) slab->prev->next = slab->next;
  if (pool->head == slab) pool->head = slab->next;
  if (slab->ownedNext != nullptr) slab->ownedNext->ownedPrev = slab->ownedPrev;
  if (slab->ownedPrev != nullptr) slab->ownedPrev->ownedNext = slab->ownedNext;
  if (ownedPages_ == slab) ownedPages_ = slab->ownedNext;
  --pageCount_;
  pages_.FreePage(slab);
}

size_t BindingPropertyArena::BlocksInUse(size_t size) const {
  const Pool& pool = pools_[size == 0 ? 0 : (size - 1) / kGranule];
  size_t used = reinterpret_cast<const Slab*>(pool.inlineSlab)->used;
  for (const Slab* slab = ownedPages_; slab != nullptr; slab = slab->ownedNext) {
    // A page belongs to this class when it was formatted for its block size.
    if (slab->length == BindingPageAllocator::kPageSize && slab->spare == pool.blockSize) {
      used += slab->used;
    }
  }
  return used;
}

size_t BindingPropertyArena::Probe(const char* text, size_t length, uint32_t hash) const {
  size_t mask = slotCount_ - 1;
  for (size_t i = HomeSlot(hash, slotCount_);; i = (i + 1) & mask) {
    const TextSlot& slot = slots_[i];
    if (slot.entry == nullptr) return i;
    if (slot.hash == hash && slot.entry->text_.size() == length &&
        std::memcmp(slot.entry->text_.data(), text, length) == 0) {
      return i;
    }
  }
}

BindingInternedString* BindingPropertyArena::NewEntry(size_t slot, uint32_t hash) {
  auto* entry = new (Allocate(sizeof(BindingInternedString))) BindingInternedString;
  entry->hash_ = hash;
  slots_[slot] = {hash, entry};
  ++internedCount_;
  if (internedCount_ * 10 > slotCount_ * 7) GrowTable();
  return entry;
}

void BindingPropertyArena::GrowTable() {
  size_t count = slotCount_ * 2;
  auto* slots = static_cast<TextSlot*>(std::calloc(count, sizeof(TextSlot)));
  if (slots == nullptr) throw std::bad_alloc();
  for (size_t i = 0; i < slotCount_; ++i) {
    if (slots_[i].entry == nullptr) continue;
    size_t j = HomeSlot(slots_[i].hash, count);
    while (slots[j].entry != nullptr) j = (j + 1) & (count - 1);
    slots[j] = slots_[i];
  }
  std::free(slots_);
  slots_ = slots;
  slotCount_ = count;
}

const BindingInternedString* BindingPropertyArena::FindString(const BindingStringKey& key) const {
  if (key.length == 0) return &EmptyText();
  return slots_[Probe(key.text, key.length, key.hash)].entry;
}

const BindingInternedString* BindingPropertyArena::InternString(const BindingStringKey& key) {
  if (key.length == 0) return &EmptyText();
  size_t slot = Probe(key.text, key.length, key.hash);
  BindingInternedString* entry = slots_[slot].entry;
  if (entry == nullptr) {
    entry = NewEntry(slot, key.hash);
    entry->text_.assign(key.text, key.length);
  }
  ++entry->count_;
  return entry;
}

const BindingInternedString* BindingPropertyArena::InternString(const BindingStringKey& key,
                                                               std::string&& text) {
  if (key.length == 0) return &EmptyText();
  size_t slot = Probe(key.text, key.length, key.hash);
  BindingInternedString* entry = slots_[slot].entry;
  if (entry == nullptr) {
    entry = NewEntry(slot, key.hash);
    entry->text_ = std::move(text);
  }
  ++entry->count_;
  return entry;
}

const BindingInternedString* BindingPropertyArena::InternEntry(const BindingInternedString* other) {
  if (other->text_.empty()) return &EmptyText();
  size_t slot = Probe(other->text_.data(), other->text_.size(), other->hash_);
  BindingInternedString* entry = slots_[slot].entry;
  if (entry == nullptr) {
    entry = NewEntry(slot, other->hash_);
    entry->text_ = other->text_;
  }
  ++entry->count_;
  return entry;
}

void BindingPropertyArena::ReleaseString(const BindingInternedString* entry) {
  if (entry == &EmptyText()) return;
  auto* stored = const_cast<BindingInternedString*>(entry);
  if (--stored->count_ != 0) return;
  size_t mask = slotCount_ - 1;
  size_t hole = HomeSlot(stored->hash_, slotCount_);
  while (slots_[hole].entry != stored) hole = (hole + 1) & mask;
  // Backward-shift deletion: later slots of the run move up when the hole does not lie
  // before their home, so that every probe still reaches its entry.
  for (size_t next = (hole + 1) & mask; slots_[next].entry != nullptr; next = (next + 1) & mask) {
    size_t home = HomeSlot(slots_[next].hash, slotCount_);
    bool homeAfterHole = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
    if (homeAfterHole) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = {0, nullptr};
  --internedCount_;
  stored->~BindingInternedString();
  Free(stored, sizeof(BindingInternedString));
}

}  // namespace Vell
