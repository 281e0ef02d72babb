#include "patching/engine/ChunkLocationTable.h"

#include <algorithm>
#include <cstdint>
#include <tuple>

namespace Vell {

namespace {

// Slots for at least `ids` IDs at a load of at most one half: a power of two, at least 16.
size_t SlotCountFor(size_t ids) {
  size_t slots = 16;
  while (slots < ids * 2) slots *= 2;
  return slots;
}

int Log2(size_t power) { return 63 - __builtin_clzll(power); }

}  // namespace

ChunkLocationTable::ChunkLocationTable(size_t expectedIds) {
  const size_t slots = SlotCountFor(expectedIds);
  slots_.assign(slots, 0);
  mask_ = slots - 1;
  shift_ = 64 - Log2(slots);
  entries_.reserve(expectedIds);
}

ChunkLocationTable::Entry* ChunkLocationTable::Find(uint64_t chunkId) {
  for (size_t slot = SlotOf(chunkId);; slot = (slot + 1) & mask_) {
    const uint32_t value = slots_[slot];
    if (value == 0) return nullptr;
    Entry& entry = entries_[value - 1];
    if (entry.chunkId == chunkId) return &entry;
  }
}

ChunkLocationTable::Entry& ChunkLocationTable::Get(uint64_t chunkId) {
  size_t slot = SlotOf(chunkId);
  for (;; slot = (slot + 1) & mask_) {
    const uint32_t value = slots_[slot];
    if (value == 0) break;
    Entry& entry = entries_[value - 1];
    if (entry.chunkId == chunkId) return entry;
  }
  entries_.emplace_back().chunkId = chunkId;
  slots_[slot] = static_cast<uint32_t>(entries_.size());
  if (entries_.size() * 4 > slots_.size() * 3) Grow();
  return entries_.back();
}

void ChunkLocationTable::Grow() {
  const size_t slots = slots_.size() * 2;
  slots_.assign(slots, 0);
  mask_ = slots - 1;
  shift_ = 64 - Log2(slots);
  for (size_t index = 0; index < entries_.size(); ++index) {
    size_t slot = SlotOf(entries_[index].chunkId);
    while (slots_[slot] != 0) slot = (slot + 1) & mask_;
    slots_[slot] = static_cast<uint32_t>(index + 1);
  }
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
  const auto inFile = more.lower_bound({pathId, 0});
  if (inFile != more.end() && inFile->pathId == pathId && rank(*inFile) < rank(best)) best = *inFile;
  return best;
}

}  // namespace Vell
