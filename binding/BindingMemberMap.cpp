#include "binding/BindingMemberMap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace Vell {
namespace {

constexpr uint32_t kFirstLeafSize = 4;
// Leaves up to this size are blocks of the tree's storage; larger ones use the heap.
constexpr uint32_t kLargestBlockLeaf =
    (BindingPropertyArena::kMaxBlockSize - sizeof(BindingMemberLeaf)) / sizeof(void*);

size_t LeafBytes(uint32_t capacity) { return sizeof(BindingMemberLeaf) + capacity * sizeof(void*); }

int Compare(const char* name, size_t length, const std::string& other) {
  size_t common = std::min(length, other.size());
  int order = common == 0 ? 0 : std::memcmp(name, other.data(), common);
  if (order != 0) return order;
  return length < other.size() ? -1 : (length > other.size() ? 1 : 0);
}

}  // namespace

BindingMemberMap* BindingMemberMap::Create(BindingPropertyArena* arena) {
  auto* map = static_cast<BindingMemberMap*>(arena->Allocate(sizeof(BindingMemberMap)));
  map->single = nullptr;
  map->leaves = &map->single;
  map->leafCount = 0;
  map->leafCapacity = 0;
  map->count = 0;
  return map;
}

BindingMemberLeaf* BindingMemberMap::NewLeaf(BindingPropertyArena* arena, uint32_t capacity) {
  void* memory = capacity <= kLargestBlockLeaf ? arena->Allocate(LeafBytes(capacity))
                                                : std::malloc(LeafBytes(capacity));
  if (memory == nullptr) throw std::bad_alloc();
  auto* leaf = static_cast<BindingMemberLeaf*>(memory);
  leaf->count = 0;
  leaf->capacity = capacity;
  return leaf;
}

void BindingMemberMap::FreeLeaf(BindingPropertyArena* arena, BindingMemberLeaf* leaf) {
  if (leaf->capacity <= kLargestBlockLeaf) {
    arena->Free(leaf, LeafBytes(leaf->capacity));
  } else {
    std::free(leaf);
  }
}

void BindingMemberMap::Destroy(BindingPropertyArena* arena) {
  for (uint32_t i = 0; i < leafCount; ++i) {
    BindingMemberLeaf* leaf = leaves[i];
    Member** slots = leaf->Slots();
    for (uint32_t j = 0; j < leaf->count; ++j) {
      Member* node = slots[j];
      arena->ReleaseString(node->name_);
      node->value_.ReleasePayload();
      arena->Free(node, sizeof(Member));
    }
    FreeLeaf(arena, leaf);
  }
  if (leafCapacity != 0) std::free(leaves);
  arena->Free(this, sizeof(BindingMemberMap));
}

void BindingMemberMap::Teardown() {
  for (uint32_t i = 0; i < leafCount; ++i) {
    BindingMemberLeaf* leaf = leaves[i];
    Member** slots = leaf->Slots();
    for (uint32_t j = 0; j < leaf->count; ++j) slots[j]->value_.Teardown();
    if (leaf->capacity > kLargestBlockLeaf) std::free(leaf);
  }
  if (leafCapacity != 0) std::free(leaves);
}

BindingMemberMap::Position BindingMemberMap::Locate(const char* name, size_t length) const {
  if (leafCount == 0) return {0, 0, false};
  // The first leaf whose greatest name is not below the name; past the end: the last.
  uint32_t low = 0;
  uint32_t high = leafCount - 1;
  while (low < high) {
    uint32_t middle = low + (high - low) / 2;
    BindingMemberLeaf* leaf = leaves[middle];
    if (Compare(name, length, leaf->Slots()[leaf->count - 1]->Name()) > 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  BindingMemberLeaf* leaf = leaves[low];
  Member** slots = leaf->Slots();
  if (leaf->count == 0) return {low, 0, false};
  // Structures are often built and copied in name order: try the end first.
  int last = Compare(name, length, slots[leaf->count - 1]->Name());
  if (last >= 0) return {low, last == 0 ? leaf->count - 1 : leaf->count, last == 0};
  uint32_t first = 0;
  uint32_t end = leaf->count - 1;
  while (first < end) {
    uint32_t middle = first + (end - first) / 2;
    if (Compare(name, length, slots[middle]->Name()) > 0) {
      first = middle + 1;
    } else {
      end = middle;
    }
  }
  return {low, first, Compare(name, length, slots[first]->Name()) == 0};
}

BindingMemberMap::Member* BindingMemberMap::Find(const char* name, size_t length) const {
  Position at = Locate(name, length);
  return at.found ? leaves[at.leaf]->Slots()[at.slot] : nullptr;
}

BindingMemberMap::Member& BindingMemberMap::FindOrInsert(BindingPropertyArena* arena,
                                                         const char* name, size_t length) {
  Position at = Locate(name, length);
  if (at.found) return *leaves[at.leaf]->Slots()[at.slot];
  const BindingInternedString* text = arena->InternString(BindingStringKey(name, length));
  auto* node = new (arena->Allocate(sizeof(Member))) Member(text, arena);
  return InsertAt(arena, at, node);
}

BindingMemberMap::Member& BindingMemberMap::AppendGreatest(BindingPropertyArena* arena,
                                                           const BindingInternedString* name) {
  auto* node = new (arena->Allocate(sizeof(Member))) Member(name, arena);
  Position at{0, 0, false};
  if (leafCount != 0) at = {leafCount - 1, leaves[leafCount - 1]->count, false};
  return InsertAt(arena, at, node);
}

void BindingMemberMap::InsertLeaf(uint32_t index, BindingMemberLeaf* leaf) {
  if (leafCount == 0) {
    single = leaf;
    leafCount = 1;
    return;
  }
  if (leafCount == std::max<uint32_t>(leafCapacity, 1)) {
    uint32_t capacity = std::max<uint32_t>(leafCapacity * 2, 4);
    auto* grown = static_cast<BindingMemberLeaf**>(std::malloc(capacity * sizeof(void*)));
    if (grown == nullptr) throw std::bad_alloc();
    std::memcpy(grown, leaves, leafCount * sizeof(void*));
    if (leafCapacity != 0) std::free(leaves);
    leaves = grown;
    leafCapacity = capacity;
  }
  std::memmove(leaves + index + 1, leaves + index, (leafCount - index) * sizeof(void*));
  leaves[index] = leaf;
  ++leafCount;
}

BindingMemberMap::Member& BindingMemberMap::InsertAt(BindingPropertyArena* arena, Position at,
                                                     Member* node) {
  if (leafCount == 0) InsertLeaf(0, NewLeaf(arena, kFirstLeafSize));
  BindingMemberLeaf* leaf = leaves[at.leaf];
  if (leaf->count == leaf->capacity) {
    if (leaf->capacity < kMaxLeafSize) {
      BindingMemberLeaf* grown = NewLeaf(arena, leaf->capacity * 2);
      grown->count = leaf->count;
      std::memcpy(grown->Slots(), leaf->Slots(), leaf->count * sizeof(void*));
      FreeLeaf(arena, leaf);
      leaves[at.leaf] = leaf = grown;
    } else if (at.slot == leaf->count && at.leaf + 1 == leafCount) {
      // Appending past a full last leaf starts a new one instead of splitting.
      InsertLeaf(leafCount, leaf = NewLeaf(arena, kMaxLeafSize));
      at = {leafCount - 1, 0, false};
    } else {
      BindingMemberLeaf* right = NewLeaf(arena, kMaxLeafSize);
      uint32_t half = leaf->count / 2;
      right->count = leaf->count - half;
      std::memcpy(right->Slots(), leaf->Slots() + half, right->count * sizeof(void*));
      leaf->count = half;
      InsertLeaf(at.leaf + 1, right);
      if (at.slot > half) {
        at.slot -= half;
        leaf = right;
      }
    }
  }
  Member** slots = leaf->Slots();
  std::memmove(slots + at.slot + 1, slots + at.slot, (leaf->count - at.slot) * sizeof(void*));
  slots[at.slot] = node;
  ++leaf->count;
  ++count;
  return *node;
}

bool BindingMemberMap::Remove(BindingPropertyArena* arena, const char* name, size_t length) {
  Position at = Locate(name, length);
  if (!at.found) return false;
  BindingMemberLeaf* leaf = leaves[at.leaf];
  Member** slots = leaf->Slots();
  Member* node = slots[at.slot];
  arena->ReleaseString(node->name_);
  node->value_.ReleasePayload();
  arena->Free(node, sizeof(Member));
  std::memmove(slots + at.slot, slots + at.slot + 1, (leaf->count - at.slot - 1) * sizeof(void*));
  --leaf->count;
  --count;
  if (leaf->count == 0 && leafCount > 1) {
    FreeLeaf(arena, leaf);
    std::memmove(leaves + at.leaf, leaves + at.leaf + 1, (leafCount - at.leaf - 1) * sizeof(void*));
    --leafCount;
  }
  return true;
}

}  // namespace Vell
