// BindingMemberMap: the members of one structure value, ordered by name.
//
// Members are nodes in the tree's storage and never move, so a reference to a member
// value stays valid while other members come and go. The index over them is a short
// list of sorted leaves of node pointers: one leaf for the usual small structure (kept
// in the storage's blocks up to 16 members), more leaves of at most 256 members each for
// large ones, so that building a structure of any size from outside input costs
// O(log n + 256) per member, never O(n). Each member keeps the first eight bytes of its
// name as a big-endian order word, so most comparisons read no text at all.
//
// Names compare byte-wise as unsigned bytes, shorter first on a common prefix (the order
// strcmp gives texts without zero bytes). Internal to the value tree; not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "binding/BindingProperty.h"

namespace Vell {

struct BindingMemberLeaf {
  uint32_t count;
  uint32_t capacity;

  BindingProperty::Member** Slots() { return reinterpret_cast<BindingProperty::Member**>(this + 1); }
};

struct BindingMemberMap {
  using Member = BindingProperty::Member;

  static constexpr uint32_t kMaxLeafSize = 256;

  BindingMemberLeaf** leaves;  // &single while there is at most one leaf
  BindingMemberLeaf* single;
  uint32_t leafCount;
  uint32_t leafCapacity;  // of the separate leaf array; 0 while `leaves` is &single
  uint32_t count;

  static BindingMemberMap* Create(BindingPropertyArena* arena);
  // Releases every member (name, value, node), the index and the record itself.
  void Destroy(BindingPropertyArena* arena);
  // Makes room for `members` members in an empty map, so that adding them in name order
  // moves nothing.
  void Reserve(BindingPropertyArena* arena, uint32_t members);

  Member* Find(const char* name, size_t length) const;
  // A member made here takes `interned` for its name (one more holder counted) when the
  // caller has the name's entry of this tree already; else the name is interned.
  Member& FindOrInsert(BindingPropertyArena* arena, const char* name, size_t length,
                       const BindingInternedString* interned = nullptr);
  // Adds a member whose name (already counted for it) sorts after every present one;
  // `order` is the name's order word, as another member of that name holds it.
  Member& AppendGreatest(BindingPropertyArena* arena, uint64_t order, const BindingInternedString* name) {
    auto* node = new (arena->Allocate(sizeof(Member))) Member(order, name, arena);
    if (leafCount != 0) {
      BindingMemberLeaf* last = leaves[leafCount - 1];
      if (last->count < last->capacity) {
        // Copies reserve their room first, so this is the usual way.
        last->Slots()[last->count++] = node;
        ++count;
        return *node;
      }
    }
    return AppendGreatestSlow(arena, node);
  }
  bool Remove(BindingPropertyArena* arena, const char* name, size_t length);

 private:
  struct Position {
    uint32_t leaf;
    uint32_t slot;
    uint32_t found;  // a whole word: a lone byte would be stored and reloaded wider
  };
  // A name looked for, with its order word.
  struct Name {
    Name(const char* text, size_t length);
    const char* text;
    size_t length;
    uint64_t order;
  };

  static int Compare(const Name& name, const Member* member);
  Member& AppendGreatestSlow(BindingPropertyArena* arena, Member* node);
  static Member* NewMember(BindingPropertyArena* arena, const Name& name, const BindingInternedString* interned);
  Position Locate(const Name& name) const;
  Member& InsertAt(BindingPropertyArena* arena, Position at, Member* node);
  void InsertLeaf(BindingPropertyArena* arena, uint32_t index, BindingMemberLeaf* leaf);
  static BindingMemberLeaf* NewLeaf(BindingPropertyArena* arena, uint32_t capacity);
  static void FreeLeaf(BindingPropertyArena* arena, BindingMemberLeaf* leaf);
};

}  // namespace Vell
