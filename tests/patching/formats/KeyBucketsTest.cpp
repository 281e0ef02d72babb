/*
 * Compares SortByKey and FillSortedByKey with std::stable_sort on generated records, where each
 * record carries its input position so that ties can be checked. The sorted reference also
 * supplies the key bits that differ, which the fill needs beforehand, and the fill's directory is
 * then asked for keys that are present and absent.
 */
#include "patching/formats/KeyBuckets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace Vell {
namespace {

struct Record {
  uint64_t key;
  uint32_t order;  // position before sorting
};

TEST(KeyBuckets, SortsLikeAStableSortAndFindsTheFirstOfEachKey) {
  struct Case {
    const char* name;
    size_t count;
    uint64_t (*key)(uint64_t i, uint64_t random);
  };
  // The shapes stress the split into buckets: "few values" differs only in bits 60 and 61, and
  // "one bucket crowded" puts nine of ten keys below 100.
  const Case cases[] = {
      {"hashes", 100000, [](uint64_t, uint64_t r) { return r; }},
      {"narrow range", 50000, [](uint64_t, uint64_t r) { return 1000 + r % 3000; }},
      {"few values", 50000, [](uint64_t, uint64_t r) { return (r % 4) << 60; }},
      {"one value", 5000, [](uint64_t, uint64_t) { return uint64_t{42}; }},
      {"descending", 20000, [](uint64_t i, uint64_t) { return ~i; }},
      {"one bucket crowded", 20000, [](uint64_t i, uint64_t r) { return i % 10 == 0 ? r : r % 100; }},
      {"small", 300, [](uint64_t, uint64_t r) { return r % 50; }},
  };
  for (const Case& c : cases) {
    std::vector<Record> records;
    // A fixed start value gives the same keys on each run. It must not be zero, since these shifts
    // and XORs would then yield zero forever.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < c.count; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      records.push_back({c.key(i, state), static_cast<uint32_t>(i)});
    }
    std::vector<Record> expected = records;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Record& a, const Record& b) { return a.key < b.key; });
    std::vector<Record> scratch;
    SortByKey(records, scratch, [](const Record& r) { return r.key; });
    ASSERT_EQ(records.size(), expected.size()) << c.name;
    for (size_t i = 0; i < records.size(); ++i) {
      ASSERT_EQ(records[i].key, expected[i].key) << c.name << " at " << i;
      ASSERT_EQ(records[i].order, expected[i].order) << c.name << " at " << i;
    }

    // Filled straight into place, with a directory that finds the first of each key.
    uint64_t differing = 0;
    // Collects the bits in which any key differs from the first; for "one value" it stays 0.
    for (const Record& r : expected) differing |= r.key ^ expected[0].key;
    std::vector<Record> filled;
    const BucketDirectory directory = FillSortedByKey(
        filled, differing, expected.size(),
        [&records](auto&& visit) {
          // records is sorted by now, so the input order is restored for the stability check to
          // mean anything.
          std::vector<Record> byOrder = records;
          std::sort(byOrder.begin(), byOrder.end(),
                    [](const Record& a, const Record& b) { return a.order < b.order; });
          for (const Record& r : byOrder) visit(r);
        },
        [](const Record& r) { return r.key; });
    ASSERT_EQ(filled.size(), expected.size()) << c.name;
    for (size_t i = 0; i < filled.size(); ++i) {
      ASSERT_EQ(filled[i].order, expected[i].order) << c.name << " at " << i;
      const Record* found = directory.Find(filled, filled[i].key, [](const Record& r) { return r.key; });
      ASSERT_NE(found, nullptr) << c.name;
      ASSERT_EQ(found->key, filled[i].key);
      // The first half guards the second, which would otherwise read before the first element.
      ASSERT_TRUE(found == &filled[0] || (found - 1)->key != found->key) << c.name << " at " << i;
    }
    for (uint64_t absent : {expected.front().key - 1, expected.back().key + 1}) {
      // The subtraction and addition can wrap, for example from 0 to the largest key, so a result
      // equal to either end is skipped.
      if (absent == expected.front().key || absent == expected.back().key) continue;
      EXPECT_EQ(directory.Find(filled, absent, [](const Record& r) { return r.key; }), nullptr) << c.name;
    }
  }
}

}  // namespace
}  // namespace Vell
