// BindingShapeCache: the member names a reader of documents expects next, learnt from
// the structures it has read before.
//
// Documents repeat the shape of their records: the elements of an array of objects
// mostly carry the same keys in the same order. For every nesting depth the cache keeps
// the names of the last structure completed there, as entries of the tree's text table.
// A key that equals the name expected at its place takes that entry without hashing or
// looking it up; when the expected names ascend in byte order and the structure holds
// exactly the names read so far, the member is appended at the end of the structure's
// index without a search, and a new structure gets room for as many members as its
// sibling had. Any other key takes the ordinary way (operator[] with a name), so what the
// tree ends up holding never depends on the cache: repeated keys, merges into structures
// already there and names in any order keep their meaning.
//
// Ownership: the cache counts one holder of each name it keeps, so a name stays valid
// while a structure that held it is released by a later repeated key. Release() drops
// them; it must run before the tree is reset (a reader's failure) and before the tree's
// storage is deleted; the destructor runs it too, which is safe as long as the tree
// outlives the cache.
//
// Internal to the binding readers. Not synchronised: one reader, one thread, one tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "binding/BindingProperty.h"

namespace Vell {

class BindingShapeCache {
 public:
  BindingShapeCache() = default;
  ~BindingShapeCache() { Release(); }
  BindingShapeCache(const BindingShapeCache&) = delete;
  BindingShapeCache& operator=(const BindingShapeCache&) = delete;

  // `structure` (already a structure) starts being read at `depth`. `expected` is how
  // many members the document announces (0 when it does not say); a structure without
  // members gets room for that many, or for as many as its last sibling had.
  void Begin(BindingProperty& structure, size_t depth, size_t expected);
  // The member `name` (`length` bytes, cut at the first NUL byte: a name is a C text) of
  // the structure begun at `depth`, created empty when absent.
  BindingProperty& Member(BindingProperty& structure, size_t depth, const char* name, size_t length);
  // The member `name` of a structure read without expectations (one without siblings of
  // its shape: a request, a settings file), as operator[] with the name cut at its
  // first NUL byte finds or creates it.
  static BindingProperty& LoneMember(BindingProperty& structure, const char* name, size_t length);
  // The structure at `depth` is complete: its names are what the next one expects.
  void End(size_t depth);
  // Drops every name the cache holds.
  void Release();

 private:
  struct Name {
    const BindingInternedString* entry;
    uint64_t order;
  };
  struct Level {
    std::vector<Name> last;     // the last completed structure's names, in the order read
    std::vector<Name> current;  // the open structure's names, once it left the shape
    bool lastAscending = false;
    bool currentAscending = true;
    bool onShape = true;  // every name of the open structure so far equals `last` at its place
    size_t matched = 0;   // names of the open structure read while on the shape
  };

  Level& LevelAt(size_t depth);
  void Record(Level& level, const BindingInternedString* entry, uint64_t order);
  void Drop(std::vector<Name>& names);

  std::vector<Level> levels_;
  BindingPropertyArena* arena_ = nullptr;  // the tree's storage, where the names held live
};

}  // namespace Vell
