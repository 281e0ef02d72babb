/*
 * Sorts the same records with SortByKey and with std::stable_sort and expects identical results,
 * equal keys included. The key shapes range from evenly spread to all equal, and the counts from
 * 300 to 100000.
 */
#include "patching/formats/SortByKey.h"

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

TEST(SortByKey, MatchesAStableSortForSpreadNarrowAndRepeatedKeys) {
  struct Case {
    const char* name;
    size_t count;
    uint64_t (*key)(uint64_t i, uint64_t random);
  };
  // In the crowded case one key in ten is spread over all 64 bits and the rest lie below 100, so
  // dividing the range evenly puts nearly everything in one place.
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
    // The fixed seed makes each run repeatable. It must not be zero, because these shifts and XORs
    // would then yield only zeros.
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
      // Catches equal keys that changed places, which the key comparison can't see.
      ASSERT_EQ(records[i].order, expected[i].order) << c.name << " at " << i;
    }
  }
}

}  // namespace
}  // namespace Vell
