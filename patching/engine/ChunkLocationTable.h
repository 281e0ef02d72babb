// ChunkLocationTable: the planner's record, keyed by chunk ID, of the copies that the
// plan's slices place as the simulated execution goes on, and of what the plan has
// decided about a chunk (its download is scheduled, it is to be cached).
//
// One flat, open-addressed table holds the entries themselves, keyed by chunk ID, so the
// many IDs of a large update cost one slot each instead of a node per ID and per set,
// and a look-up probes neighbouring slots instead of chasing pointers. Most chunks
// lie in one place: an entry keeps its first location inline, and only a chunk with
// further copies gets an ordered set for them. That set keeps removals and the choice of
// the best copy logarithmic even for a chunk repeated in thousands of files (a block of
// zeros, a shared header).
//
// Entry references stay valid until the next Get of an ID that is not yet in the table.
// Not thread-safe; the planner's one thread owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "patching/engine/PatchPlan.h"

namespace Vell {

class ChunkLocationTable {
 public:
  using Location = PatchPlan::ChunkLocation;

  enum Flags : uint8_t {
    kScheduled = 1,  // the plan downloads it
    kCached = 2,     // the plan keeps it in the chunk cache
  };

  struct Entry {
    uint64_t chunkId = 0;
    Location first;  // valid when hasFirst
    uint32_t more = kNoSet;  // index of the set of further locations
    uint8_t flags = 0;
    bool hasFirst = false;
  };

  // Sized for about `expectedIds` IDs; it grows beyond as needed.
  explicit ChunkLocationTable(size_t expectedIds);

  // The entry of `chunkId`, added without flags or locations when missing.
  Entry& Get(uint64_t chunkId);
  // The entry of `chunkId`, or null.
  Entry* Find(uint64_t chunkId);

  void Add(Entry& entry, const Location& location);
  // Drops `location` from the entry's copies; nothing when it is not among them.
  void Remove(Entry& entry, const Location& location);
  bool HasLocations(const Entry& entry) const { return entry.hasFirst; }
  // The copy to read for a file with path ID `pathId`: the smallest (key, offset), where
  // the key is 0 for a copy in that file and the copy's path ID otherwise; the entry's
  // first copy wins ties. The entry must have a location.
  Location Best(const Entry& entry, uint64_t pathId) const;

  size_t Size() const { return used_ + (zeroUsed_ ? 1 : 0); }

 private:
  static constexpr uint32_t kNoSet = 0xFFFFFFFFu;

  struct LocationLess {
    bool operator()(const Location& a, const Location& b) const {
      return a.pathId != b.pathId ? a.pathId < b.pathId : a.offset < b.offset;
    }
  };

  size_t SlotOf(uint64_t chunkId) const {
    return static_cast<size_t>((chunkId * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void Resize(size_t slotCount);

  // A slot whose chunk ID is 0 is empty; chunk ID 0 itself, which no valid chunk has but a
  // damaged input may name, has an entry of its own outside the slots.
  std::vector<Entry> slots_;
  int shift_ = 64;
  size_t mask_ = 0;
  size_t used_ = 0;
  Entry zero_;
  bool zeroUsed_ = false;
  std::vector<std::set<Location, LocationLess>> sets_;
};

}  // namespace Vell
