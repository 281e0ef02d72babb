// BindingTextLookahead: the string values a reader builds, interned a few texts later.
//
// Interning a text looks it up in the tree's text table, and in a large document nearly
// every lookup waits on memory: the table outgrows the caches, and a text found there is
// compared with an entry that may lie anywhere in the tree. A reader hands its string
// values in here instead. Each text gets its entry at once, and the table line its
// lookup needs is asked for; half-way through the look-ahead the entry it will be
// compared with is asked for; kDepth texts later it is looked up and settled. So the
// reader's own work overlaps the waits, and what the tree ends up holding is what
// interning each text at once gives: every text stored once, counted once per holder.
//
// A waiting value holds the empty text. The reader keeps to these rules:
// - A target is a value of the tree that stays where it is until it is settled, or an
//   element that moves only with its collection's growth: the reader appends through
//   Append() here, which follows the waiting elements to their new place. (Members never
//   move.)
// - Before the reader writes a value that holds anything (it may be a waiting one, or
//   hold some below it), and before the tree is read, copied or moved, Settle() runs.
// - When the tree is reset after a failure, Drop() forgets what waits (the reset takes
//   the waiting entries with the rest of the tree's storage).
// Texts that need no lookup (empty ones, and short ones the tree has just seen) and texts
// too long for an entry's block are interned at once.
//
// Not synchronised: one reader and its tree.
#pragma once

#include <cstddef>

#include "binding/BindingProperty.h"

namespace Vell {

class BindingTextLookahead {
 public:
  static constexpr size_t kDepth = 8;

  BindingTextLookahead() = default;
  BindingTextLookahead(const BindingTextLookahead&) = delete;
  BindingTextLookahead& operator=(const BindingTextLookahead&) = delete;

  // `target` becomes a string holding the `length` bytes at `text` (what it held is
  // released first, as any setter does).
  void Assign(BindingProperty& target, const char* text, size_t length);
  // The text interned into `arena` and counted, with no value holding it.
  void Intern(BindingPropertyArena* arena, const char* text, size_t length);
  // A new empty element at the end of `collection` (a collection), as Append() gives it.
  // When the elements move, the waiting ones among them are followed to their new place.
  BindingProperty& Append(BindingProperty& collection) {
    const BindingProperty::ElementArray* array = collection.payload_.elements;
    if (count_ != 0 && array->count == array->capacity) return AppendMoving(collection);
    return collection.Append();
  }
  // Interns every waiting text into its value.
  void Settle();
  // Forgets every waiting text.
  void Drop() { count_ = 0; }

 private:
  struct Waiting {
    BindingProperty* target;  // null: counted without a holder
    BindingInternedString* entry;
  };

  void Add(BindingPropertyArena* arena, BindingProperty* target, const char* text, size_t length);
  BindingProperty& AppendMoving(BindingProperty& collection);
  void Finish(const Waiting& waiting);

  BindingPropertyArena* arena_ = nullptr;
  Waiting ring_[kDepth];
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace Vell
