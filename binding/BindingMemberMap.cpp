/*
 * Keeps members sorted by name in a sorted row of leaves, each an array of pointers to member
 * nodes. A lookup halves over the leaves by their greatest names, then searches a single leaf.
 * Insertion finds the place first, then enlarges a full leaf, starts a new one or splits it; the
 * nodes stay where they are and only pointers to them move. Leaves, nodes and newly interned names
 * come from the arena passed in, so a map needs the same arena for its whole life. Nothing here
 * locks.
 */
#include "binding/BindingMemberMap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace Vell {
namespace {

constexpr uint32_t kFirstLeafSize = 4;
// Leaves up to this size are searched in a row rather than halved.
constexpr uint32_t kLinearSearch = 16;
// Leaves up to this size are blocks of the tree's storage; larger ones use the heap.
constexpr uint32_t kLargestBlockLeaf =
    (BindingPropertyArena::kMaxBlockSize - sizeof(BindingMemberLeaf)) / sizeof(void*);

size_t LeafBytes(uint32_t capacity) { return sizeof(BindingMemberLeaf) + capacity * sizeof(void*); }

// Subtracting the sizes would wrap around for a smaller a; this gives -1, 0 or 1.
int CompareLengths(size_t a, size_t b) { return (a > b) - (a < b); }

}  // namespace

BindingMemberMap* BindingMemberMap::Create(BindingPropertyArena* arena) {
  auto* map = static_cast<BindingMemberMap*>(arena->Allocate(sizeof(BindingMemberMap)));
  map->single = nullptr;
  // Until a second leaf is needed the array of leaves is the map's own field, so the map must not
  // be moved in memory. A leafCapacity of 0 records that there is no separate array to free.
  map->leaves = &map->single;
  map->leafCount = 0;
  map->leafCapacity = 0;
  map->count = 0;
  return map;
}

// The leaf starts with count 0 even when it replaces a full one; the caller copies the slots and
// sets the count. FreeLeaf repeats the size test made here, so a leaf's capacity must not change
// after allocation.
BindingMemberLeaf* BindingMemberMap::NewLeaf(BindingPropertyArena* arena, uint32_t capacity) {
  void* memory = capacity <= kLargestBlockLeaf ? arena->Allocate(LeafBytes(capacity))
                                                : arena->AllocateLarge(LeafBytes(capacity));
  auto* leaf = static_cast<BindingMemberLeaf*>(memory);
  leaf->count = 0;
  leaf->capacity = capacity;
  return leaf;
}

void BindingMemberMap::FreeLeaf(BindingPropertyArena* arena, BindingMemberLeaf* leaf) {
  if (leaf->capacity <= kLargestBlockLeaf) {
    arena->Free(leaf, LeafBytes(leaf->capacity));
  } else {
    arena->FreeLarge(leaf);
  }
}

// Names are given back as references, and each value's payload is released before its node, since
// freeing the node runs no destructor. The map's own memory goes last, so the pointer is dead
// afterwards.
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
  if (leafCapacity != 0) arena->FreeLarge(leaves);
  arena->Free(this, sizeof(BindingMemberMap));
}

// Reserving 3 members gives a leaf of 4. A map emptied by Remove still has a leaf and is left as
// it is.
void BindingMemberMap::Reserve(BindingPropertyArena* arena, uint32_t members) {
  // Only an empty map's first leaf is sized up front; larger ones fill leaves of the
  // greatest size one after the other.
  if (leafCount != 0 || members == 0) return;
  InsertLeaf(arena, 0, NewLeaf(arena, std::min(std::max(members, kFirstLeafSize), kMaxLeafSize)));
}

BindingMemberMap::Name::Name(const char* text_in, size_t length_in)
    : text(text_in), length(length_in), order(BindingPropertyArena::OrderWord(text_in, length_in)) {}

// Negative, zero or positive, as the name sorts before, at or after the member. For "position"
// against "positions" the order words match and no bytes beyond the eighth are shared, so the
// lengths 8 and 9 decide: -1.
int BindingMemberMap::Compare(const Name& name, const Member* member) {
  if (name.order != member->order_) return name.order < member->order_ ? -1 : 1;
  // The first eight bytes (or all of the shorter name) are equal.
  const std::string& other = member->name_->Text();
  size_t common = std::min(name.length, other.size());
  if (common > 8) {
    int order = std::memcmp(name.text + 8, other.data() + 8, common - 8);
    if (order != 0) return order;
  }
  return CompareLengths(name.length, other.size());
}

// Yields the member's place, or with found 0 the slot where it would have to be inserted. The
// search over leaves reads each leaf's last slot, which relies on Remove dropping empty leaves
// whenever there are several.
BindingMemberMap::Position BindingMemberMap::Locate(const Name& name) const {
  if (leafCount == 0) return {0, 0, 0};
  // The first leaf whose greatest name is not below the name; past the end: the last.
  uint32_t low = 0;
  uint32_t high = leafCount - 1;
  while (low < high) {
    uint32_t middle = low + (high - low) / 2;
    BindingMemberLeaf* leaf = leaves[middle];
    if (Compare(name, leaf->Slots()[leaf->count - 1]) > 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  BindingMemberLeaf* leaf = leaves[low];
  Member** slots = leaf->Slots();
  uint32_t count = leaf->count;
  if (count == 0) return {low, 0, 0};
  // Structures are often built and copied in name order: try the end first.
  int last = Compare(name, slots[count - 1]);
  if (last >= 0) return {low, last == 0 ? count - 1 : count, last == 0 ? 1u : 0u};
  uint32_t first = 0;
  if (count > kLinearSearch) {
    uint32_t end = count - 1;
    while (first < end) {
      uint32_t middle = first + (end - first) / 2;
      if (Compare(name, slots[middle]) > 0) {
        first = middle + 1;
      } else {
        end = middle;
      }
    }
  } else {
    // A few order words in a row settle most places, with one mispredicted branch.
    while (slots[first]->order_ < name.order) ++first;
    while (slots[first]->order_ == name.order) {
      int order = Compare(name, slots[first]);
      if (order <= 0) return {low, first, order == 0 ? 1u : 0u};
      ++first;
    }
  }
  return {low, first, Compare(name, slots[first]) == 0 ? 1u : 0u};
}

BindingMemberMap::Member* BindingMemberMap::Find(const char* text, size_t length) const {
  Position at = Locate(Name(text, length));
  return at.found ? leaves[at.leaf]->Slots()[at.slot] : nullptr;
}

// A given interned string must hold the same text as the name, because the order word is taken
// from the text while later comparisons read the interned string. It is ignored when the member
// already exists.
BindingMemberMap::Member& BindingMemberMap::FindOrInsert(BindingPropertyArena* arena, const char* text,
                                                         size_t length, const BindingInternedString* interned) {
  Name name(text, length);
  if (leafCount <= 1) {
    // The usual structure: one leaf, which grows in place up to its greatest size.
    if (leafCount == 0) InsertLeaf(arena, 0, NewLeaf(arena, kFirstLeafSize));
    BindingMemberLeaf* leaf = leaves[0];
    Member** slots = leaf->Slots();
    uint32_t count = leaf->count;
    uint32_t at = count;
    if (count != 0 && name.order <= slots[count - 1]->order_) {
      // The last order word is not below the name's, so the scan stops within the leaf.
      at = 0;
      while (slots[at]->order_ < name.order) ++at;
      for (; at < count && slots[at]->order_ == name.order; ++at) {
        int order = Compare(name, slots[at]);
        if (order == 0) return *slots[at];
        if (order < 0) break;
      }
    }
    // Growing by doubling takes a default leaf from 4 to 8 to 16 slots, up to the greatest size.
    // The place found above stays valid because the pointers are copied in the same order.
    if (count == leaf->capacity && count < kMaxLeafSize) {
      BindingMemberLeaf* grown = NewLeaf(arena, std::min(count * 2, kMaxLeafSize));
      std::memcpy(grown->Slots(), slots, count * sizeof(void*));
      FreeLeaf(arena, leaf);
      leaves[0] = leaf = grown;
      slots = leaf->Slots();
    }
    if (count < leaf->capacity) {
      Member* node = NewMember(arena, name, interned);
      for (uint32_t i = count; i > at; --i) slots[i] = slots[i - 1];
      slots[at] = node;
      leaf->count = count + 1;
      ++this->count;
      return *node;
    }
    // The single leaf is full at its greatest size, so a second one is needed.
    return InsertAt(arena, {0, at, 0}, NewMember(arena, name, interned));
  }
  Position at = Locate(name);
  if (at.found) return *leaves[at.leaf]->Slots()[at.slot];
  return InsertAt(arena, at, NewMember(arena, name, interned));
}

// The node owns one reference to its name on either path: one added to the string passed in, or
// the one obtained from interning.
BindingMemberMap::Member* BindingMemberMap::NewMember(BindingPropertyArena* arena, const Name& name,
                                                     const BindingInternedString* interned) {
  if (interned != nullptr) {
    BindingPropertyArena::AddReference(interned);
  } else {
    interned = arena->InternName(name.text, name.length, name.order);
  }
  return new (arena->Allocate(sizeof(Member))) Member(name.order, interned, arena);
}

// The node's name must sort after all present ones; this is not checked, and a wrong order would
// mislead later searches.
BindingMemberMap::Member& BindingMemberMap::AppendGreatestSlow(BindingPropertyArena* arena, Member* node) {
  Position at{0, 0, 0};
  if (leafCount != 0) at = {leafCount - 1, leaves[leafCount - 1]->count, 0};
  return InsertAt(arena, at, node);
}

void BindingMemberMap::InsertLeaf(BindingPropertyArena* arena, uint32_t index, BindingMemberLeaf* leaf) {
  if (leafCount == 0) {
    single = leaf;
    leafCount = 1;
    return;
  }
  // A capacity of 0 counts as the one built-in slot. The second leaf therefore allocates 4
  // pointers and the fifth 8.
  if (leafCount == std::max<uint32_t>(leafCapacity, 1)) {
    uint32_t capacity = std::max<uint32_t>(leafCapacity * 2, 4);
    auto* grown = static_cast<BindingMemberLeaf**>(arena->AllocateLarge(capacity * sizeof(void*)));
    std::memcpy(grown, leaves, leafCount * sizeof(void*));
    if (leafCapacity != 0) arena->FreeLarge(leaves);
    leaves = grown;
    leafCapacity = capacity;
  }
  std::memmove(leaves + index + 1, leaves + index, (leafCount - index) * sizeof(void*));
  leaves[index] = leaf;
  ++leafCount;
}

// The position must come from the current state of the map, with the name not yet present; found
// is not looked at.
BindingMemberMap::Member& BindingMemberMap::InsertAt(BindingPropertyArena* arena, Position at,
                                                     Member* node) {
  if (leafCount == 0) InsertLeaf(arena, 0, NewLeaf(arena, kFirstLeafSize));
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
      InsertLeaf(arena, leafCount, leaf = NewLeaf(arena, kMaxLeafSize));
      at = {leafCount - 1, 0, 0};
    } else {
      BindingMemberLeaf* right = NewLeaf(arena, kMaxLeafSize);
      uint32_t half = leaf->count / 2;
      right->count = leaf->count - half;
      std::memcpy(right->Slots(), leaf->Slots() + half, right->count * sizeof(void*));
      leaf->count = half;
      InsertLeaf(arena, at.leaf + 1, right);
      // With 100 members in a full leaf, half is 50: slot 70 becomes slot 20 of the right leaf,
      // while slot 50 is the free end of the left one.
      if (at.slot > half) {
        at.slot -= half;
        leaf = right;
      }
    }
  }
  Member** slots = leaf->Slots();
  for (uint32_t i = leaf->count; i > at.slot; --i) slots[i] = slots[i - 1];
  slots[at.slot] = node;
  ++leaf->count;
  ++count;
  return *node;
}

// Pointers to the removed member become invalid; other nodes keep their addresses.
bool BindingMemberMap::Remove(BindingPropertyArena* arena, const char* text, size_t length) {
  Position at = Locate(Name(text, length));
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
  // The last remaining leaf is kept even when empty, so leafCount never returns to 0 and
  // InsertLeaf's first branch runs only while the built-in slot is in use.
  if (leaf->count == 0 && leafCount > 1) {
    FreeLeaf(arena, leaf);
    std::memmove(leaves + at.leaf, leaves + at.leaf + 1, (leafCount - at.leaf - 1) * sizeof(void*));
    --leafCount;
  }
  return true;
}

}  // namespace Vell
