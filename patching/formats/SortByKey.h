// SortByKey: a stable sort of records by an unsigned 64-bit key, for the large indexes
// of release manifests (millions of chunk IDs) and the like.
//
// Chunk, file and path IDs are hashes, spread evenly over their range: one counting pass
// on the highest bits in which the keys differ puts every record into its bucket, and the
// buckets, a few dozen records each, are finished by insertion. That is several times
// faster than a comparison sort on millions of records. Keys that are not spread evenly
// still sort correctly: a bucket that holds many records falls back to std::stable_sort.
//
// Records of equal keys keep their order. `scratch` is working space of the caller's
// (reused across calls to save the allocation); the records end up in `items`. Pure
// function of its arguments; safe on any thread for distinct vectors.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Vell {

template <typename T, typename KeyOf>
void SortByKey(std::vector<T>& items, std::vector<T>& scratch, KeyOf keyOf) {
  const size_t count = items.size();
  auto less = [&keyOf](const T& a, const T& b) { return keyOf(a) < keyOf(b); };
  if (count < 512) {
    std::stable_sort(items.begin(), items.end(), less);
    return;
  }

  const uint64_t first = keyOf(items[0]);
  uint64_t differing = 0;
  for (const T& item : items) differing |= keyOf(item) ^ first;
  if (differing == 0) return;

  // About 32 records per bucket, at most 2^16 buckets, taken from the highest bits that
  // differ so that a narrow key range still spreads.
  const int topBit = 63 - __builtin_clzll(differing);
  int bits = 1;
  while (bits < 16 && (size_t{1} << (bits + 5)) < count) ++bits;
  bits = std::min(bits, topBit + 1);
  const int shift = topBit + 1 - bits;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  const size_t buckets = size_t{1} << bits;

  std::vector<size_t> starts(buckets + 1, 0);
  for (const T& item : items) ++starts[((keyOf(item) >> shift) & mask) + 1];
  for (size_t b = 0; b < buckets; ++b) starts[b + 1] += starts[b];

  scratch.resize(count);
  std::vector<size_t> next(starts.begin(), starts.end() - 1);
  for (const T& item : items) scratch[next[(keyOf(item) >> shift) & mask]++] = item;

  for (size_t b = 0; b < buckets; ++b) {
    const size_t begin = starts[b];
    const size_t end = starts[b + 1];
    if (end - begin <= 1) continue;
    if (end - begin > 64) {
      std::stable_sort(scratch.begin() + begin, scratch.begin() + end, less);
      continue;
    }
    for (size_t i = begin + 1; i < end; ++i) {
      T item = scratch[i];
      const uint64_t key = keyOf(item);
      size_t j = i;
      while (j > begin && keyOf(scratch[j - 1]) > key) {
        scratch[j] = scratch[j - 1];
        --j;
      }
      scratch[j] = item;
    }
  }
  items.swap(scratch);
}

}  // namespace Vell
