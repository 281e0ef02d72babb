// BindingPropertyArena's text pools (see binding/BindingPropertyArena.h): the interned
// texts of a tree, their entries in pools of their own (short texts inside the entry,
// longer ones with their characters in the entry's block, the longest on the heap), the
// table that files each text once, the caches of recent member names and short values,
// interning a text a little later for BindingTextLookahead, and copying another arena's
// texts wholesale (CloneTexts).
//
// Ownership: the arena owns every entry (blocks of its text pools, which go with its
// pages), the characters of texts that live on the heap, and the table's heap block; the
// shared empty text belongs to no arena and is never counted.
//
// Threads: none of its own and no lock: one thread at a time uses an arena and its texts.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "base/Memory.h"
#include "binding/BindingPropertyArena.h"
#include "binding/BindingPropertyArenaLayout.h"

namespace Vell {

using namespace BindingArenaLayout;

namespace {

uint64_t Read64(const char* p) {
  uint64_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

uint64_t Read32(const char* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// The two halves of a 128-bit product folded together: every input bit reaches every
// output bit, at the cost of one multiplication.
uint64_t Fold(uint64_t a, uint64_t b) {
  unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// The table's own hash: eight or sixteen bytes per step where FNV-1a takes one, which is
// most of the cost of interning a text that is already stored.
[[gnu::always_inline]] inline uint32_t TableHash(const char* p, size_t length) {
  constexpr uint64_t kMix0 = 0xa0761d6478bd642full;
  constexpr uint64_t kMix1 = 0xe7037ed1a0b428dbull;
  constexpr uint64_t kMix2 = 0x8ebc6af09c88c6e3ull;
  uint64_t seed = kMix0;
  uint64_t a = 0;
  uint64_t b = 0;
  if (length <= 16) {
    if (length >= 4) {
      // Two overlapping reads from each end cover every byte of 4 to 16.
      size_t step = (length >> 3) << 2;
      a = (Read32(p) << 32) | Read32(p + step);
      b = (Read32(p + length - 4) << 32) | Read32(p + length - 4 - step);
    } else if (length > 0) {
      a = (uint64_t{static_cast<unsigned char>(p[0])} << 16) |
          (uint64_t{static_cast<unsigned char>(p[length >> 1])} << 8) |
          static_cast<unsigned char>(p[length - 1]);
    }
  } else {
    size_t left = length;
    const char* at = p;
    for (; left > 16; left -= 16, at += 16) seed = Fold(Read64(at) ^ kMix1, Read64(at + 8) ^ seed);
    a = Read64(at + left - 16);
    b = Read64(at + left - 8);
  }
  uint64_t hash = Fold(kMix1 ^ length, Fold(a ^ kMix1, b ^ seed) ^ kMix2);
  return static_cast<uint32_t>(hash ^ (hash >> 32));
}

constexpr uint32_t kSlotBits = (1u << BindingPropertyArena::kChunkSlots) - 1;
// A new table's chunks: room for 42 texts, what small trees (a request, a reply, an
// event and its stamps) hold.
constexpr size_t kFirstChunks = 4;

// The chunk a hash starts from takes the top bits, the tag the low seven.
size_t HomeChunk(uint32_t hash, size_t chunkCount) { return (uint64_t{hash} * chunkCount) >> 32; }
uint8_t TagOf(uint32_t hash) { return static_cast<uint8_t>(hash & 0x7F); }

// A chunk's sixteen tag bytes, compared all at once: each result has one bit per slot.
class ChunkTags {
 public:
  explicit ChunkTags(const uint8_t* tags) {
#if defined(__SSE2__)
    tags_ = _mm_load_si128(reinterpret_cast<const __m128i*>(tags));
#else
    std::memcpy(tags_, tags, sizeof tags_);
#endif
  }
  uint32_t Match(uint8_t tag) const { return Equal(tag); }
  uint32_t Empty() const { return Equal(kEmpty); }
  // Empty or erased.
  uint32_t Free() const {
#if defined(__SSE2__)
    return static_cast<uint32_t>(_mm_movemask_epi8(tags_)) & kSlotBits;
#else
    uint32_t mask = 0;
    for (size_t i = 0; i < BindingPropertyArena::kChunkSlots; ++i) mask |= uint32_t{tags_[i] >> 7} << i;
    return mask;
#endif
  }

 private:
  uint32_t Equal(uint8_t tag) const {
#if defined(__SSE2__)
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(tags_, _mm_set1_epi8(static_cast<char>(tag))))) &
           kSlotBits;
#else
    uint32_t mask = 0;
    for (size_t i = 0; i < BindingPropertyArena::kChunkSlots; ++i) mask |= uint32_t{tags_[i] == tag} << i;
    return mask;
#endif
  }

#if defined(__SSE2__)
  __m128i tags_;
#else
  uint8_t tags_[16];
#endif
};

size_t FirstSlot(uint32_t mask) { return static_cast<size_t>(__builtin_ctz(mask)); }

[[gnu::always_inline]] inline bool SameText(const BindingInternedString* entry, const char* text,
                                              size_t length) {
  const std::string& stored = entry->Text();
  return stored.size() == length && BindingPropertyArena::SameBytes(stored.data(), text, length);
}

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

const size_t BindingPropertyArena::kInlineTextCapacity = std::string().capacity();

// --- texts in their entries' blocks ------------------------------------------------------
//
// Every caller reads a text as a std::string, and the standard library has no way of
// making a std::string hand out characters it did not allocate itself. So an entry
// whose characters lie in its own block gets the representation that a string holding
// them on the heap has in the library in use: the address of the characters, their
// length and a capacity. Whether the library lays its strings out that way is tried
// once, on strings of its own, before anything relies on it; where it does not, long
// texts live on the heap as before. Such a string is only ever read: it is neither
// changed nor destroyed, and its characters go back with the entry's block.

namespace {

struct StringRepresentation {
  const char* data;
  size_t length;
  size_t capacity;
  size_t spare;
};

void Adopt(std::string* text, const char* characters, size_t length) {
  const StringRepresentation representation{characters, length, length, 0};
  static_assert(sizeof representation == sizeof(std::string));
  std::memcpy(static_cast<void*>(text), &representation, sizeof representation);
}

bool StringsCanAdopt() {
  if constexpr (sizeof(std::string) != sizeof(StringRepresentation)) {
    return false;
  } else {
    // A string of the library holds short texts inside itself as assumed, and one
    // holding a long text is laid out as assumed...
    if (std::string().capacity() != BindingPropertyArena::kShortTextLength) return false;
    const std::string sample(40, 'x');
    StringRepresentation seen;
    std::memcpy(&seen, static_cast<const void*>(&sample), sizeof seen);
    if (seen.data != sample.data() || seen.length != sample.size() || seen.capacity != sample.capacity()) {
      return false;
    }
    // ...and one given that layout hands out the characters given, whole.
    static const char kCharacters[] = "characters that no string allocated";
    alignas(std::string) static unsigned char place[sizeof(std::string)];
    auto* adopted = new (place) std::string;
    Adopt(adopted, kCharacters, sizeof kCharacters - 1);
    return adopted->data() == kCharacters && adopted->c_str() == kCharacters &&
           adopted->size() == sizeof kCharacters - 1 && adopted->capacity() >= adopted->size() &&
           std::memcmp(adopted->data(), kCharacters, sizeof kCharacters) == 0;
  }
}

}  // namespace

bool BindingArenaLayout::TextsInBlocks() {
  static const bool can = StringsCanAdopt();
  return can;
}

static_assert(sizeof(BindingInternedString) == BindingPropertyArena::kTextBlockSizes[0],
              "short texts' entries fill the first text class's blocks");

BindingInternedString* BindingPropertyArena::NewEntry(const char* text, size_t length, std::string* movable) {
  Pool* pool = TextPoolFor(length);
  // A text kept from the last tree makes room for a new one before a page is taken.
  if (pool->head == nullptr && keptCount_ != 0) DropKeptText(pool);
  if (pool != &pools_[kClassCount]) {
    auto* entry = new (AllocateFrom(pool)) BindingInternedString;
    auto* characters = reinterpret_cast<char*>(entry + 1);
    std::memcpy(characters, text, length);
    characters[length] = '\0';
    Adopt(&entry->text_, characters, length);
    return entry;
  }
  // A short text is held inside the string itself: nothing can fail.
  if (length <= kInlineTextCapacity) return new (AllocateFrom(pool)) BindingInternedString(text, length);
  auto* entry = new (AllocateFrom(pool)) BindingInternedString;
  // The characters first: a text that cannot be stored leaves no block behind.
  try {
    if (movable != nullptr) {
      entry->text_ = std::move(*movable);
    } else {
      entry->text_.assign(text, length);
    }
  } catch (...) {
    entry->~BindingInternedString();
    Free(pool, pool->blockSize, SlabOf(pool, entry), entry);
    throw;
  }
  if (entry->text_.capacity() > kInlineTextCapacity) ++heapTexts_;
  return entry;
}

void BindingPropertyArena::DeleteEntry(BindingInternedString* entry) {
  entry->count_ = 0;
  Pool* pool;
  if (entry->InBlock()) {
    pool = TextPoolFor(entry->text_.size());
  } else {
    pool = &pools_[kClassCount];
    if (entry->text_.capacity() > kInlineTextCapacity) --heapTexts_;
    entry->~BindingInternedString();
  }
  PutBlockBack(pool, SlabOf(pool, entry), entry);
}

// --- the table and interning -----------------------------------------------------------

// Visits the slabs of the text pools from `first` on (kFirstTextPool: every one) until
// `visit` returns false.
template <typename Visit>
void BindingPropertyArena::ForEachTextSlab(uint16_t first, Visit visit) const {
  for (uint16_t pool = first; pool < kClassCount + kTextClassCount; ++pool) {
    if (!visit(reinterpret_cast<const Slab*>(pools_[pool].inlineSlab))) return;
  }
  for (uint32_t slot = 0; slot < pageChunks_.size(); ++slot) {
    const char* chunk = pageChunks_[slot];
    if (chunk == nullptr) continue;
    for (uint32_t used = ~uint32_t{chunkStates_[slot].freePages} & kAllPagesFree; used != 0; used &= used - 1) {
      const auto* slab = reinterpret_cast<const Slab*>(chunk + __builtin_ctz(used) * kPageSize);
      if (slab->pool >= first && !visit(slab)) return;
    }
  }
}

[[gnu::always_inline]] inline BindingPropertyArena::TextFind BindingPropertyArena::Probe(
    const char* text, size_t length, uint32_t hash) const {
  TextFind result{kNotFound, kNotFound};
  const size_t chunkMask = chunkCount_ - 1;
  const uint8_t tag = TagOf(hash);
  size_t chunk = HomeChunk(hash, chunkCount_);
  // Chunks in triangular steps, which visit every chunk of a power-of-two table.
  for (size_t step = 1;; chunk = (chunk + step++) & chunkMask) {
    const TextChunk& at = chunks_[chunk];
    const ChunkTags tags(at.tags);
    for (uint32_t match = tags.Match(tag); match != 0; match &= match - 1) {
      const size_t slot = FirstSlot(match);
      const BindingInternedString* entry = EntryAt(at.refs[slot]);
      if (entry->tableHash_ == hash && SameText(entry, text, length)) {
        result.found = chunk * kChunkSlots + slot;
        return result;
      }
    }
    const uint32_t free = tags.Free();
    if (result.free == kNotFound && free != 0) result.free = chunk * kChunkSlots + FirstSlot(free);
    if (tags.Empty() != 0) return result;
  }
}

void BindingPropertyArena::File(size_t slot, BindingInternedString* entry, uint32_t hash) {
  entry->tableHash_ = hash;
  TextChunk& chunk = chunks_[slot / kChunkSlots];
  uint8_t& tag = chunk.tags[slot % kChunkSlots];
  if (tag == kErased) --erasedSlots_;
  tag = TagOf(hash);
  chunk.refs[slot % kChunkSlots] = RefOf(entry);
  ++internedCount_;
}

void BindingPropertyArena::AllocateTable(size_t chunkCount) {
  // A block with room for the table is emptied and used again in place (a new table is
  // always filed anew from the entries, never from the old one).
  if (chunkCount > tableRoom_) {
    // Aligned to whole cache lines by hand: the allocation layer promises 16 bytes.
    void* block = Memory::Allocate(chunkCount * sizeof(TextChunk) + alignof(TextChunk) - 1);
    if (block == nullptr) throw std::bad_alloc();
    FreeTable();
    tableBlock_ = block;
    tableRoom_ = chunkCount;
    chunks_ = reinterpret_cast<TextChunk*>((reinterpret_cast<uintptr_t>(block) + alignof(TextChunk) - 1) &
                                           ~uintptr_t{alignof(TextChunk) - 1});
  }
  chunkCount_ = chunkCount;
  erasedSlots_ = 0;
  for (size_t i = 0; i < chunkCount; ++i) {
    std::memset(chunks_[i].tags, kEmpty, kChunkSlots);
    std::memset(chunks_[i].tags + kChunkSlots, kFill, sizeof chunks_[i].tags - kChunkSlots);
  }
}

void BindingPropertyArena::Rehash(size_t chunkCount) {
  AllocateTable(chunkCount);
  // Every stored text is filed again from its entry, read page by page in address order.
  const size_t chunkMask = chunkCount - 1;
  TextChunk* const table = chunks_;  // a local: the tag stores could otherwise change it
  ForEachTextSlab(kFirstTextPool, [&](const Slab* slab) {
    const char* base = reinterpret_cast<const char*>(slab);
    for (size_t i = ShapeFor(slab->blockSize).first; i < slab->fresh; ++i) {
      auto* entry = reinterpret_cast<const BindingInternedString*>(base + i * slab->blockSize);
      if (entry->count_ == 0) continue;
      size_t chunk = HomeChunk(entry->tableHash_, chunkCount);
      for (size_t step = 1;; chunk = (chunk + step++) & chunkMask) {
        const uint32_t empty = ChunkTags(table[chunk].tags).Empty();
        if (empty == 0) continue;
        const size_t slot = FirstSlot(empty);
        table[chunk].tags[slot] = TagOf(entry->tableHash_);
        table[chunk].refs[slot] = RefOf(entry);
        break;
      }
    }
    return true;
  });
}

void BindingPropertyArena::ReserveTexts(size_t count) {
  // The chunks that hold `count` texts at most seven eighths full, as a power of two.
  size_t chunks = kFirstChunks;
  while (chunks * kChunkSlots * 7 < count * 8) chunks *= 2;
  if (chunks <= chunkCount_) return;
  if (chunkCount_ == 0) {
    AllocateTable(chunks);
  } else {
    Rehash(chunks);
  }
}

const BindingInternedString* BindingPropertyArena::FindString(const BindingStringKey& key) const {
  if (key.length == 0) return &EmptyText();
  if (chunkCount_ == 0) return nullptr;
  const size_t slot = Probe(key.text, key.length, TableHash(key.text, key.length)).found;
  if (slot == kNotFound) return nullptr;
  const BindingInternedString* entry = EntryAt(chunks_[slot / kChunkSlots].refs[slot % kChunkSlots]);
  return entry->count_ == BindingInternedString::kKept ? nullptr : entry;
}

size_t BindingPropertyArena::SlotAfterGrowth(const char* text, size_t length, uint32_t hash) {
  const size_t capacity = chunkCount_ * kChunkSlots;
  Rehash((internedCount_ + 1) * 8 > capacity * 3 ? chunkCount_ * 2 : chunkCount_);
  return Probe(text, length, hash).free;
}

const BindingInternedString* BindingPropertyArena::Intern(const char* text, size_t length, uint32_t hash,
                                                          std::string* movable) {
  if (chunkCount_ == 0) AllocateTable(kFirstChunks);
  TextFind place = Probe(text, length, hash);
  if (place.found != kNotFound) {
    BindingInternedString* entry = EntryAt(chunks_[place.found / kChunkSlots].refs[place.found % kChunkSlots]);
    CountFound(entry);
    return entry;
  }
  const size_t slot = SlotForNewText(text, length, hash, place.free);
  // The characters first: a text that cannot be stored leaves no trace in the table.
  BindingInternedString* entry = NewEntry(text, length, movable);
  File(slot, entry, hash);
  entry->count_ = 1;
  return entry;
}

const BindingInternedString* BindingPropertyArena::InternText(const char* text, size_t length) {
  if (length == 0) return &EmptyText();
  return Intern(text, length, TableHash(text, length), nullptr);
}

const BindingInternedString* BindingPropertyArena::InternName(const char* text, size_t length,
                                                             uint64_t order) {
  if (length == 0) return &EmptyText();
  // Four ways per set, the last found first: names of a structure that share a set do
  // not push each other out.
  NameSlot* set = &names_[NameSetOf(order, length)];
  for (size_t way = 0; way < kNameWays; ++way) {
    const BindingInternedString* entry = set[way].entry;
    if (entry != nullptr && set[way].order == order && entry->text_.size() == length &&
        (length <= 8 || SameBytes(entry->text_.data() + 8, text + 8, length - 8))) {
      CountFound(entry);
      if (way != 0) std::swap(set[0], set[way]);
      return entry;
    }
  }
  const BindingInternedString* entry = InternText(text, length);
  for (size_t way = kNameWays - 1; way > 0; --way) set[way] = set[way - 1];
  set[0] = {order, entry};
  nameSetsUsed_ |= 1u << (NameSetOf(order, length) / kNameWays);
  return entry;
}

const BindingInternedString* BindingPropertyArena::CachedValue(const char* text, size_t length) {
  if (length > kValueLength) return nullptr;
  const uint64_t order = OrderWord(text, length);
  const NameSlot& cached = values_[ValueSlotOf(order, length)];
  const BindingInternedString* entry = cached.entry;
  if (entry != nullptr && cached.order == order && entry->text_.size() == length &&
      (length <= 8 || SameBytes(entry->text_.data() + 8, text + 8, length - 8))) {
    CountFound(entry);
    return entry;
  }
  return nullptr;
}

void BindingPropertyArena::NoteValue(const BindingInternedString* entry) {
  // In a large table only a text seen before takes the slot: the texts a document
  // repeats stay cached while the many that it holds once pass through. A small tree's
  // texts all do, so that the next small tree (the arena keeps them) finds them here.
  const size_t length = entry->text_.size();
  if (length > kValueLength || (entry->count_ < 2 && chunkCount_ > kKeptTableChunks)) return;
  const uint64_t order = OrderWord(entry->text_.data(), length);
  const size_t slot = ValueSlotOf(order, length);
  values_[slot] = {order, entry};
  valueSlotsUsed_ |= 1u << slot;
}

const BindingInternedString* BindingPropertyArena::InternValue(const char* text, size_t length) {
  if (length == 0) return &EmptyText();
  if (const BindingInternedString* cached = CachedValue(text, length)) return cached;
  const BindingInternedString* entry = InternText(text, length);
  NoteValue(entry);
  return entry;
}

BindingInternedString* BindingPropertyArena::BeginText(const char* text, size_t length) {
  // A table that fits the caches is read at once. Else only a text whose entry holds it
  // whole waits: a waiting entry is given back by the block.
  if (chunkCount_ <= kKeptTableChunks) return nullptr;
  if (length > kInlineTextCapacity && TextPoolFor(length) == &pools_[kFirstTextPool]) return nullptr;
  const uint32_t hash = TableHash(text, length);
  __builtin_prefetch(&chunks_[HomeChunk(hash, chunkCount_)]);
  BindingInternedString* entry = NewEntry(text, length, nullptr);
  entry->tableHash_ = hash;
  return entry;
}

void BindingPropertyArena::AheadText(const BindingInternedString* pending) const {
  const uint32_t hash = pending->tableHash_;
  const size_t chunk = HomeChunk(hash, chunkCount_);
  const TextChunk& at = chunks_[chunk];
  const ChunkTags tags(at.tags);
  if (const uint32_t match = tags.Match(TagOf(hash)); match != 0) {
    // The entry and the characters after it, which may reach into the next line.
    const auto* entry = reinterpret_cast<const char*>(EntryAt(at.refs[FirstSlot(match)]));
    __builtin_prefetch(entry);
    __builtin_prefetch(entry + 64);
  } else if (tags.Empty() == 0) {
    __builtin_prefetch(&chunks_[(chunk + 1) & (chunkCount_ - 1)]);
  }
}

const BindingInternedString* BindingPropertyArena::FinishText(BindingInternedString* pending) {
  const std::string& text = pending->text_;
  TextFind place = Probe(text.data(), text.size(), pending->tableHash_);
  if (place.found != kNotFound) {
    auto* entry = EntryAt(chunks_[place.found / kChunkSlots].refs[place.found % kChunkSlots]);
    DeleteEntry(pending);
    CountFound(entry);
    NoteValue(entry);
    return entry;
  }
  File(SlotForNewText(text.data(), text.size(), pending->tableHash_, place.free), pending, pending->tableHash_);
  pending->count_ = 1;
  return pending;
}

const BindingInternedString* BindingPropertyArena::InternString(const BindingStringKey& key,
                                                               std::string&& text) {
  if (key.length != text.size() || (key.length != 0 && key.text != text.data())) {
    // A key for other characters than the text: the key's own text is what counts.
    return InternText(key.text, key.length);
  }
  return InternText(std::move(text));
}

const BindingInternedString* BindingPropertyArena::InternText(std::string&& text) {
  if (text.empty()) return &EmptyText();
  return Intern(text.data(), text.size(), TableHash(text.data(), text.size()), &text);
}

const BindingInternedString* BindingPropertyArena::InternEntry(const BindingInternedString* other) {
  const std::string& text = other->text_;
  if (text.empty()) return &EmptyText();
  // Every arena files texts under the same hash, so the other entry's is reused.
  return Intern(text.data(), text.size(), other->tableHash_, nullptr);
}

void BindingPropertyArena::EraseText(BindingInternedString* stored) {
  stored->count_ = 0;
  size_t length = stored->text_.size();
  uint64_t order = OrderWord(stored->text_.data(), length);
  NameSlot* set = &names_[NameSetOf(order, length)];
  for (size_t way = 0; way < kNameWays; ++way) {
    if (set[way].entry == stored) set[way] = {0, nullptr};
  }
  NameSlot& cachedValue = values_[ValueSlotOf(order, length)];
  if (cachedValue.entry == stored) cachedValue = {0, nullptr};
  const uint32_t ref = RefOf(stored);
  const size_t chunkMask = chunkCount_ - 1;
  const uint8_t tag = TagOf(stored->tableHash_);
  size_t chunk = HomeChunk(stored->tableHash_, chunkCount_);
  for (size_t step = 1;; chunk = (chunk + step++) & chunkMask) {
    TextChunk& at = chunks_[chunk];
    const ChunkTags tags(at.tags);
    uint32_t match = tags.Match(tag);
    while (match != 0 && at.refs[FirstSlot(match)] != ref) match &= match - 1;
    if (match == 0) {
      if (tags.Empty() != 0) break;  // not filed (no entry exists unfiled; kept as a stop)
      continue;
    }
    // A probe stops at the first chunk with an empty slot, so in such a chunk the slot
    // may become empty again; elsewhere later entries of some probe may lie beyond it.
    if (tags.Empty() != 0) {
      at.tags[FirstSlot(match)] = kEmpty;
    } else {
      at.tags[FirstSlot(match)] = kErased;
      ++erasedSlots_;
    }
    break;
  }
  --internedCount_;
  DeleteEntry(stored);
}

void BindingPropertyArena::CloneTexts(const BindingPropertyArena& source) {
  try {
    CopyTextsOf(source);
  } catch (...) {
    Clear();
    throw;
  }
}

void BindingPropertyArena::CopyTextsOf(const BindingPropertyArena& source) {
  auto cloneSlab = [this](Slab* to, const Slab* from) {
    // The slab keeps its shape (header, free-block links and all), so every entry keeps
    // its offset; live entries get their own copies of their characters. The fresh index
    // follows the copy, so that a failure leaves a slab that Clear can read.
    std::memcpy(static_cast<void*>(to), from, kHeaderSize);
    to->next = nullptr;
    to->prev = nullptr;
    const size_t first = ShapeFor(from->blockSize).first;
    to->fresh = static_cast<uint16_t>(first);
    for (size_t i = first; i < from->fresh; ++i) {
      size_t offset = i * from->blockSize;
      const char* original = reinterpret_cast<const char*>(from) + offset;
      char* block = reinterpret_cast<char*>(to) + offset;
      auto* entry = reinterpret_cast<const BindingInternedString*>(original);
      if (entry->count_ == 0) {
        std::memcpy(block, original, from->blockSize);  // a freed block: its link and zero count
      } else if (entry->InBlock()) {
        // The characters come with the block, and the string names the copy's own.
        std::memcpy(block, original, from->blockSize);
        auto* copy = new (block) BindingInternedString;
        Adopt(&copy->text_, reinterpret_cast<const char*>(copy + 1), entry->text_.size());
        copy->tableHash_ = entry->tableHash_;
        copy->count_ = entry->count_;
      } else {
        auto* copy = new (block) BindingInternedString;
        copy->text_ = entry->text_;
        copy->tableHash_ = entry->tableHash_;
        copy->count_ = entry->count_;
        if (copy->text_.capacity() > kInlineTextCapacity) ++heapTexts_;
      }
      to->fresh = static_cast<uint16_t>(i + 1);
    }
  };
  auto hook = [this](Slab* slab) {
    if (slab->Full()) return;
    Pool& pool = pools_[slab->pool];
    slab->next = pool.head;
    if (pool.head != nullptr) pool.head->prev = slab;
    pool.head = slab;
  };

  if (source.chunkCount_ == 0) return;
  // Filled whole at the end: entries keep their places, so the table is the same table.
  AllocateTable(source.chunkCount_);
  // Texts this arena kept from its last tree are overwritten.
  ForgetRecentTexts();
  usedPools_ |= kTextPoolBits;

  for (size_t pool = kFirstTextPool; pool < kClassCount + kTextClassCount; ++pool) {
    auto* inlineSlab = reinterpret_cast<Slab*>(pools_[pool].inlineSlab);
    pools_[pool].head = nullptr;
    cloneSlab(inlineSlab, reinterpret_cast<const Slab*>(source.pools_[pool].inlineSlab));
    hook(inlineSlab);
  }
  // Each text page goes to the same place (chunk slot and page) as in the source, so
  // that ClonedText finds an entry's copy from the entry's address alone.
  for (uint32_t slot = 0; slot < source.pageChunks_.size(); ++slot) {
    const char* chunk = source.pageChunks_[slot];
    if (chunk == nullptr) continue;
    for (uint32_t used = ~uint32_t{source.chunkStates_[slot].freePages} & kAllPagesFree; used != 0;
         used &= used - 1) {
      const auto* from = reinterpret_cast<const Slab*>(chunk + __builtin_ctz(used) * kPageSize);
      if (from->pool < kFirstTextPool) continue;
      if (slot >= pageChunks_.size() || pageChunks_[slot] == nullptr) AddChunk(slot);
      const uint32_t ordinal = slot * BindingPageAllocator::kPagesPerChunk + __builtin_ctz(used);
      MarkPageUsed(ordinal);
      ++textPages_;
      auto* to = reinterpret_cast<Slab*>(PageAt(ordinal));
      cloneSlab(to, from);
      hook(to);
    }
  }

  std::memcpy(static_cast<void*>(chunks_), source.chunks_, chunkCount_ * sizeof(TextChunk));
  internedCount_ = source.internedCount_;
  keptCount_ = source.keptCount_;
  erasedSlots_ = source.erasedSlots_;
}

// --- clearing ----------------------------------------------------------------------------

void BindingPropertyArena::FreeHeapTexts() {
  // Entry blocks are read in address order; freed ones carry a zero count, and blocks
  // past a slab's fresh index were never handed out. Short texts hold nothing to free,
  // and only the pool of entries without characters in their blocks holds heap texts.
  size_t left = heapTexts_;
  ForEachTextSlab(kFirstTextPool, [&](const Slab* slab) {
    if (slab->pool != kFirstTextPool) return true;
    auto* base = const_cast<char*>(reinterpret_cast<const char*>(slab));
    for (size_t i = ShapeFor(slab->blockSize).first; i < slab->fresh && left != 0; ++i) {
      auto* entry = reinterpret_cast<BindingInternedString*>(base + i * slab->blockSize);
      if (entry->count_ != 0 && entry->text_.capacity() > kInlineTextCapacity) {
        entry->~BindingInternedString();
        --left;
      }
    }
    return left != 0;
  });
  heapTexts_ = 0;
}

void BindingPropertyArena::DropKeptText(Pool* pool) {
  const auto* slab = reinterpret_cast<const Slab*>(pool->inlineSlab);
  for (size_t i = pool->firstFresh; i < slab->fresh; ++i) {
    auto* entry = reinterpret_cast<BindingInternedString*>(pool->inlineSlab + i * slab->blockSize);
    if (entry->count_ == BindingInternedString::kKept) {
      --keptCount_;
      EraseText(entry);
      return;
    }
  }
}

void BindingPropertyArena::FreeTable() {
  Memory::Free(tableBlock_);
  tableBlock_ = nullptr;
  tableRoom_ = 0;
  chunks_ = nullptr;
  chunkCount_ = 0;
  erasedSlots_ = 0;
}

}  // namespace Vell
