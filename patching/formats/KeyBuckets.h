// KeyBuckets: sorting and finding records by an unsigned 64-bit key through buckets of
// the key's high bits, for the large indexes of release manifests (millions of chunk
// IDs) and the like.
//
// Chunk, file and path IDs are hashes, spread evenly over their range. Taking the
// highest bits in which the keys differ as a bucket number, one counting pass places
// every record in its bucket, and the buckets, a few records each, are finished by
// insertion: several times faster than a comparison sort, and without a second buffer
// of the records' size when they are written straight into place (FillSortedByKey). The
// bucket starts of a sorted vector then find a key with one look at its bucket instead of
// a binary search over millions of records (BucketDirectory). Keys that are not spread
// evenly still come out right: a crowded bucket falls back to std::stable_sort, and its
// look-ups to a binary search.
//
// All sorts here are stable: records of equal keys keep the order they were given in.
// Pure functions and plain values; safe on any thread for distinct objects.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Vell {

// Which bucket a key falls in: `bits` bits of the key from bit `shift` upward.
struct KeyBuckets {
  int shift = 0;
  int bits = 0;

  // About `perBucket` of `count` keys per bucket, at most 2^maxBits buckets, over the
  // highest bits set in `differing` (the OR of every key XOR any one of them).
  static KeyBuckets For(uint64_t differing, size_t count, size_t perBucket, int maxBits) {
    KeyBuckets buckets;
    if (differing == 0) return buckets;
    const int topBit = 63 - __builtin_clzll(differing);
    while (buckets.bits < maxBits && (size_t{1} << buckets.bits) * perBucket < count) ++buckets.bits;
    buckets.bits = std::min(buckets.bits, topBit + 1);
    buckets.shift = topBit + 1 - buckets.bits;
    return buckets;
  }

  size_t Count() const { return size_t{1} << bits; }
  size_t Of(uint64_t key) const {
    return bits == 0 ? 0 : static_cast<size_t>((key >> shift) & ((uint64_t{1} << bits) - 1));
  }
};

namespace KeyBucketsDetail {

// Sorts each bucket [starts[b], starts[b + 1]) of `items` in place, stably.
template <typename T, typename KeyOf>
void SortBuckets(std::vector<T>& items, const std::vector<uint32_t>& starts, KeyOf& keyOf) {
  for (size_t b = 0; b + 1 < starts.size(); ++b) {
    const size_t begin = starts[b];
    const size_t end = starts[b + 1];
    if (end - begin <= 1) continue;
    if (end - begin > 64) {
      std::stable_sort(items.begin() + begin, items.begin() + end,
                       [&keyOf](const T& a, const T& c) { return keyOf(a) < keyOf(c); });
      continue;
    }
    for (size_t i = begin + 1; i < end; ++i) {
      T item = items[i];
      const uint64_t key = keyOf(item);
      size_t j = i;
      while (j > begin && keyOf(items[j - 1]) > key) {
        items[j] = items[j - 1];
        --j;
      }
      items[j] = item;
    }
  }
}

}  // namespace KeyBucketsDetail

// The start of every bucket in a vector sorted by key, and one past the last record at
// the end: the records of bucket b are [starts[b], starts[b + 1]). Vectors of up to
// 2^32 - 1 records.
struct BucketDirectory {
  KeyBuckets buckets;
  std::vector<uint32_t> starts;

  // Counts the records of a sorted vector into `buckets`.
  template <typename T, typename KeyOf>
  void Build(const std::vector<T>& sorted, const KeyBuckets& layout, KeyOf keyOf) {
    buckets = layout;
    starts.assign(buckets.Count() + 1, 0);
    for (const T& item : sorted) ++starts[buckets.Of(keyOf(item)) + 1];
    for (size_t b = 0; b < buckets.Count(); ++b) starts[b + 1] += starts[b];
  }

  // The first record of `sorted` whose key is `key`, or null. `sorted` is the vector the
  // directory was built from (an empty directory searches all of it).
  template <typename T, typename KeyOf>
  const T* Find(const std::vector<T>& sorted, uint64_t key, KeyOf keyOf) const {
    size_t begin = 0;
    size_t end = sorted.size();
    if (!starts.empty()) {
      const size_t b = buckets.Of(key);
      begin = starts[b];
      end = starts[b + 1];
    }
    auto less = [&keyOf](const T& item, uint64_t wanted) { return keyOf(item) < wanted; };
    auto it = std::lower_bound(sorted.begin() + begin, sorted.begin() + end, key, less);
    if (it == sorted.begin() + end || keyOf(*it) != key) return nullptr;
    return &*it;
  }

  // Where the bucket of `key` starts, for prefetching before a Find.
  const uint32_t* BucketOf(uint64_t key) const { return starts.data() + buckets.Of(key); }
};

// Fills `out` with records sorted by key, stably, writing each straight into its place.
// `forEach(visit)` must call `visit(record)` for the same records in the same order each
// time; it is called twice. `differing` is the OR of every record's key XOR any one
// record's key (0 when all keys are equal), which the caller gathers on its own pass over
// the records. Returns the directory of the result, with about `perBucket` records per
// bucket (at most 2^20 buckets).
template <typename T, typename ForEach, typename KeyOf>
BucketDirectory FillSortedByKey(std::vector<T>& out, uint64_t differing, size_t count,
                                ForEach&& forEach, KeyOf keyOf, size_t perBucket = 4) {
  BucketDirectory directory;
  directory.buckets = KeyBuckets::For(differing, count, perBucket, 20);
  const KeyBuckets& buckets = directory.buckets;
  std::vector<uint32_t>& starts = directory.starts;
  starts.assign(buckets.Count() + 1, 0);
  forEach([&](const T& item) { ++starts[buckets.Of(keyOf(item)) + 1]; });
  for (size_t b = 0; b < buckets.Count(); ++b) starts[b + 1] += starts[b];

  out.resize(starts.back());
  {
    std::vector<uint32_t> next(starts.begin(), starts.end() - 1);
    forEach([&](const T& item) { out[next[buckets.Of(keyOf(item))]++] = item; });
  }
  KeyBucketsDetail::SortBuckets(out, starts, keyOf);
  return directory;
}

// Sorts `items` by key, stably (`scratch` is working space, reused across calls).
template <typename T, typename KeyOf>
void SortByKey(std::vector<T>& items, std::vector<T>& scratch, KeyOf keyOf) {
  if (items.size() < 512) {
    std::stable_sort(items.begin(), items.end(),
                     [&keyOf](const T& a, const T& b) { return keyOf(a) < keyOf(b); });
    return;
  }
  uint64_t differing = 0;
  for (const T& item : items) differing |= keyOf(item) ^ keyOf(items[0]);
  FillSortedByKey(
      scratch, differing, items.size(),
      [&items](auto&& visit) {
        for (const T& item : items) visit(item);
      },
      keyOf, 32);
  items.swap(scratch);
}

}  // namespace Vell
