/*
 * Checks that FieldMap behaves as a map that remembers insertion order, for small maps and for
 * ones that outgrow the inline slots. Numbered builds maps with the keys f0, f1 and so on, and
 * Names reads the keys back in iteration order. The tests then change, copy, move and compare such
 * maps.
 */
#include "base/StructuredFields.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace Vell::StructuredLogging {
namespace {

std::vector<std::string> Names(const FieldMap& map) {
  std::vector<std::string> names;
  for (const auto& [name, field] : map) names.push_back(name);
  return names;
}

// Fills past the inline slots when `count` exceeds them.
FieldMap Numbered(int count) {
  FieldMap map;
  for (int i = 0; i < count; ++i) map.insert_or_assign("f" + std::to_string(i), Field::Int(i));
  return map;
}

TEST(FieldMap, InsertReplaceAndEraseKeepInsertionOrder) {
  // The same steps run on a smaller and a larger map, so that both kinds of storage have to give
  // the same answers.
  for (int count : {3, 9}) {
    FieldMap map = Numbered(count);
    EXPECT_FALSE(map.insert_or_assign("f1", Field::Text("one")).second);
    EXPECT_TRUE(map.try_emplace("extra", Field::Bool(true)).second);
    EXPECT_FALSE(map.try_emplace("f0", Field::Text("ignored")).second);
    EXPECT_EQ(map.size(), static_cast<size_t>(count) + 1);
    EXPECT_EQ(map.at("f1"), Field::Text("one"));
    EXPECT_EQ(map.at("f0"), Field::Int(0));

    EXPECT_EQ(map.erase("f0"), 1u);
    EXPECT_EQ(map.erase("f0"), 0u);
    EXPECT_EQ(map.find("f0"), map.end());
    // Replacing f1 keeps its place and erasing f0 closes the gap: for a count of 3 the order is
    // f1, f2, extra.
    std::vector<std::string> expected;
    for (int i = 1; i < count; ++i) expected.push_back("f" + std::to_string(i));
    expected.push_back("extra");
    EXPECT_EQ(Names(map), expected) << count;
    EXPECT_THROW(map.at("missing"), std::out_of_range);
    map["made"].tag = Field::kBool;
    EXPECT_EQ(map.count("made"), 1u);
  }
}

TEST(FieldMap, CopyAndMoveAcrossInlineAndHeapStorage) {
  for (int count : {0, 2, 4, 5, 12}) {
    const FieldMap original = Numbered(count);
    FieldMap copy = original;
    EXPECT_EQ(copy, original);
    FieldMap moved = std::move(copy);
    EXPECT_EQ(moved, original) << count;
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move)

    // The targets already hold other entries, 7 and then 6, so an assignment that left old ones
    // behind would compare unequal.
    FieldMap target = Numbered(7);
    target = std::move(moved);
    EXPECT_EQ(target, original);
    target = Numbered(6);
    target = original;
    EXPECT_EQ(target, original);
    // A map that was moved from must be usable again, not merely empty.
    copy.insert_or_assign("reused", Field::Int(1));
    EXPECT_EQ(copy.size(), 1u);
  }
}

TEST(FieldMap, KeyFromTheMapItselfSurvivesGrowth) {
  FieldMap map = Numbered(FieldMap::kInlineCapacity);
  const std::string& key = map.begin()->first;
  map.insert_or_assign(std::string_view(key), Field::Int(42));
  // The map is full, so this insertion moves the entries while the key still points into the old
  // f0 string. The key has to be copied before that storage is released.
  map.try_emplace(std::string_view(map.begin()->first.data(), 1), Field::Int(7));  // "f", grows
  EXPECT_EQ(map.at("f"), Field::Int(7));
  EXPECT_EQ(map.at("f0"), Field::Int(42));
}

TEST(FieldMap, EqualityIgnoresOrder) {
  const FieldMap a{{"x", Field::Int(1)}, {"y", Field::Text("t")}};
  const FieldMap b{{"y", Field::Text("t")}, {"x", Field::Int(1)}};
  // The number is the same, but a signed and an unsigned field count as different values.
  const FieldMap c{{"y", Field::Text("t")}, {"x", Field::UInt(1)}};
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);
  // The inner parentheses are needed: the preprocessor would otherwise split the macro's argument
  // at the comma inside the braces.
  EXPECT_FALSE((a == FieldMap{{"x", Field::Int(1)}}));
}

}  // namespace
}  // namespace Vell::StructuredLogging
