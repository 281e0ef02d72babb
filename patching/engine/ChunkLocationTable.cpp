/*
 * Finds entries by linear probing from a hashed slot and tracks each chunk's copies as one inline
 * location plus an optional ordered set. Get or Find yields the entry that Add, Remove and Best
 * then work on. An entry keeps its slot even after losing its last location, so a probe can stop
 * at the first empty slot. Entries name their sets by index into sets_, which stays right when
 * either vector reallocates.
 */
#include "patching/engine/ChunkLocationTable.h"

#include <cstdint>
#include <tuple>
#include <utility>

namespace Vell {

namespace {

// Slots for `ids` IDs at a load of at most 5/8: a power of two, at least 16.
size_t SlotCountFor(size_t ids) {
  size_t slots = 16;
  while (slots * 5 < ids * 8) slots *= 2;
  // Ten IDs still fit 16 slots, since 80 is not below 80; eleven take 32.
  return slots;
}

}  // namespace

ChunkLocationTable::ChunkLocationTable(size_t expectedIds) { Resize(SlotCountFor(expectedIds)); }

void ChunkLocationTable::Resize(size_t slotCount) {
  std::vector<Entry> old = std::move(slots_);
  slots_.assign(slotCount, Entry());
  mask_ = slotCount - 1;
  // Keeps the top bits of the hash product as the slot number: 16 slots give a shift of 60, which
  // leaves 4 bits, 0 to 15.
  shift_ = 64 - (63 - __builtin_clzll(slotCount));
  for (Entry& entry : old) {
    if (entry.chunkId == 0) continue;
    size_t slot = SlotOf(entry.chunkId);
    while (slots_[slot].chunkId != 0) slot = (slot + 1) & mask_;
    slots_[slot] = entry;
  }
}

ChunkLocationTable::Entry* ChunkLocationTable::Find(uint64_t chunkId) {
  if (chunkId == 0) return zeroUsed_ ? &zero_ : nullptr;
  for (size_t slot = SlotOf(chunkId);; slot = (slot + 1) & mask_) {
    Entry& entry = slots_[slot];
    if (entry.chunkId == chunkId) return &entry;
    if (entry.chunkId == 0) return nullptr;
  }
}

ChunkLocationTable::Entry& ChunkLocationTable::Get(uint64_t chunkId) {
  if (chunkId == 0) {
    zeroUsed_ = true;
    return zero_;
  }
  size_t slot = SlotOf(chunkId);
  for (;; slot = (slot + 1) & mask_) {
    Entry& entry = slots_[slot];
    if (entry.chunkId == chunkId) return entry;
    if (entry.chunkId == 0) break;
  }
  if ((used_ + 1) * 8 > slots_.size() * 5) {
    // Growing moves the entries and changes the shift, so the free slot found above no longer
    // holds and is probed for again.
    Resize(slots_.size() * 2);
    for (slot = SlotOf(chunkId); slots_[slot].chunkId != 0; slot = (slot + 1) & mask_) {
    }
  }
  ++used_;
  slots_[slot].chunkId = chunkId;
  return slots_[slot];
}

void ChunkLocationTable::Add(Entry& entry, const Location& location) {
  if (!entry.hasFirst) {
    entry.first = location;
    entry.hasFirst = true;
    return;
  }
  if (entry.more == kNoSet) {
    entry.more = static_cast<uint32_t>(sets_.size());
    sets_.emplace_back();
  }
  sets_[entry.more].insert(location);
}

void ChunkLocationTable::Remove(Entry& entry, const Location& location) {
  if (!entry.hasFirst) return;
  std::set<Location, LocationLess>* more = entry.more == kNoSet ? nullptr : &sets_[entry.more];
  if (entry.first == location) {
    if (more == nullptr || more->empty()) {
      entry.hasFirst = false;
    } else {
      // Promoting the lowest further copy keeps hasFirst true while a copy is left, which is all
      // HasLocations looks at.
      entry.first = *more->begin();
      more->erase(more->begin());
    }
    return;
  }
  if (more != nullptr) more->erase(location);
}

ChunkLocationTable::Location ChunkLocationTable::Best(const Entry& entry, uint64_t pathId) const {
  const auto rank = [pathId](const Location& location) {
    return std::make_tuple(location.pathId == pathId ? 0 : location.pathId, location.offset);
  };
  Location best = entry.first;
  if (entry.more == kNoSet) return best;
  const std::set<Location, LocationLess>& more = sets_[entry.more];
  if (more.empty()) return best;
  // The lowest copy overall, and the lowest in the file itself, are the only candidates.
  if (rank(*more.begin()) < rank(best)) best = *more.begin();
  // For pathId 7 and copies (3, 40) and (7, 10), the ranks are (3, 40) and (0, 10), so the copy in
  // file 7 wins. The search may land in a later file, hence the check of pathId.
  const auto inFile = more.lower_bound({pathId, 0});
  if (inFile != more.end() && inFile->pathId == pathId && rank(*inFile) < rank(best)) best = *inFile;
  return best;
}

}  // namespace Vell
