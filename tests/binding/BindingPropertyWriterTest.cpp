/*
 * Builds small property trees by hand and checks what a writer is told about them.
 * WalkBindingProperty drives the writer's calls. RecordingWriter keeps each call as a word, so
 * Walk can compare order and pairing, while Raw feeds RawTextWriter and compares the bytes it
 * collected. The registry matters only for enumerations, whose names are looked up in it.
 */
#include "binding/BindingPropertyWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binding/BindingRegistry.h"
#include "binding/RawTextWriter.h"

namespace Vell {
namespace {

// Records every call as one short word, so a test can compare the whole sequence.
class RecordingWriter : public BindingPropertyWriter {
 public:
  std::vector<std::string> calls;

  void Null() override { calls.push_back("null"); }
  void Bool(bool value) override { calls.push_back(value ? "true" : "false"); }
  void Signed(int64_t value) override { calls.push_back("s" + std::to_string(value)); }
  void Unsigned(uint64_t value) override { calls.push_back("u" + std::to_string(value)); }
  void Float(double value) override { calls.push_back("f" + std::to_string(value)); }
  void String(const std::string& text) override { calls.push_back("'" + text + "'"); }
  void Blob(const std::vector<uint8_t>& bytes) override {
    calls.push_back("blob" + std::to_string(bytes.size()));
  }
  // Hands the choice to WriteEnumNameOrValue, which calls back into this writer: a known
  // enumerator arrives through String as 'Red', any other through Signed as s-1.
  void Enum(const BindingEnumValue& value) override { WriteEnumNameOrValue(value, registry); }
  void BeginCollection(uint32_t count) override { calls.push_back("[" + std::to_string(count)); }
  void BeginElement(uint32_t index) override { calls.push_back("<" + std::to_string(index)); }
  void EndElement(uint32_t index) override { calls.push_back(">" + std::to_string(index)); }
  void EndCollection() override { calls.push_back("]"); }
  void BeginStructure(uint32_t count) override { calls.push_back("{" + std::to_string(count)); }
  void MemberKey(const std::string& name) override { calls.push_back(name + ":"); }
  void EndMember(const std::string& name) override { calls.push_back("/" + name); }
  void EndStructure() override { calls.push_back("}"); }

  // Must be set before the walk starts; while it is null, enumerations are recorded as numbers.
  const BindingRegistry* registry = nullptr;
};

std::vector<std::string> Walk(const BindingProperty& value, const BindingRegistry* registry = nullptr) {
  RecordingWriter writer;
  writer.registry = registry;
  WalkBindingProperty(value, writer);
  return writer.calls;
}

using Calls = std::vector<std::string>;

// Byte order puts "B" (0x42) before "a" (0x61) and "b" (0x62), although "b" was stored first.
// Index 1 of "B" is never assigned, yet it counts towards the three elements and is visited as
// null.
TEST(WalkBindingPropertyTest, VisitsMembersInByteOrderWithPairedCalls) {
  BindingProperty value;
  value["b"] = 1;
  value["B"][0] = true;
  value["B"][2] = "x";
  value["a"].MakeStructure();
  EXPECT_EQ(Walk(value), (Calls{"{3", "B:", "[3", "<0", "true", ">0", "<1", "null", ">1", "<2", "'x'",
                                ">2", "]", "/B", "a:", "{0", "}", "/a", "b:", "s1", "/b", "}"}));

  BindingProperty empty;
  empty.MakeCollection();
  EXPECT_EQ(Walk(empty), (Calls{"[0", "]"}));
  EXPECT_EQ(Walk(BindingProperty()), (Calls{"null"}));
}

TEST(WalkBindingPropertyTest, EnumerationsByNameOnlyWhenTheRegistryKnowsThem) {
  BindingRegistry registry;
  BindingTypeKey key(0x4711);
  BindingTypeKey unknownKey(0x4712);
  BindingTypeEntry* type = registry.CreateType(4, "Color", key, true);
  type->enumerators["Red"] = BindingEnumerator{-1, "Red", "", type};

  // Three cases: a known type and value, a type id the registry lacks, and a known type with no
  // enumerator for 7. Only the first can give a name.
  BindingProperty value;
  value[0].SetEnum({-1, &key});
  value[1].SetEnum({-1, &unknownKey});
  value[2].SetEnum({7, &key});
  EXPECT_EQ(Walk(value, &registry),
            (Calls{"[3", "<0", "'Red'", ">0", "<1", "s-1", ">1", "<2", "s7", ">2", "]"}));
  EXPECT_EQ(Walk(value), (Calls{"[3", "<0", "s-1", ">0", "<1", "s-1", ">1", "<2", "s7", ">2", "]"}));
}

TEST(WalkBindingPropertyTest, DeepTreesDoNotDeepenTheStack) {
  BindingProperty root;
  BindingProperty* node = &root;
  constexpr int kDepth = 100000;
  for (int i = 0; i < kDepth; ++i) node = &(*node)[0];
  *node = 5;
  RecordingWriter writer;
  WalkBindingProperty(root, writer);
  // Each level makes four calls, "[1", "<0", ">0" and "]", and the innermost value adds one:
  // 400001 in all. Two of the four come on the way down, so the value sits at index 200000.
  ASSERT_EQ(writer.calls.size(), size_t{kDepth} * 4 + 1);
  EXPECT_EQ(writer.calls[kDepth * 2], "s5");
  EXPECT_EQ(writer.calls.back(), "]");
  // Releasing a tree recurses per level: cut it from the bottom up, a slice at a time.
  for (int depth = kDepth - 1000; depth > 0; depth -= 1000) {
    // The first cut is at depth 99000 and the last at 1000, so no single release goes deeper than
    // about a thousand levels, including the one when root goes out of scope.
    BindingProperty* cut = &root;
    for (int i = 0; i < depth; ++i) cut = &(*cut)[0];
    cut->Reset();
  }
}

// Builds the string from a range, not from a C string, so a zero byte inside a blob is kept.
std::string Raw(const BindingProperty& value) {
  RawTextWriter writer(nullptr);
  WalkBindingProperty(value, writer);
  return std::string(writer.Bytes().begin(), writer.Bytes().end());
}

TEST(RawTextWriterTest, WritesScalarsAndNamesRunTogether) {
  BindingProperty value;
  value["b"][0] = true;
  value["b"][1] = "x";
  value["a"] = 1u;
  EXPECT_EQ(Raw(value), "a1btruex");

  struct Case {
    BindingProperty value;
    std::string expected;
  };
  BindingProperty blob;
  blob.SetBlob(std::vector<uint8_t>{0x00, 0xFF});
  BindingProperty negative;
  negative = -42;
  const Case cases[] = {
      {BindingProperty() = 0.1, "0.1"},
      {BindingProperty() = 1e20, "1e+20"},
      {blob, std::string("\0\xFF", 2)},
      {negative, "-42"},
      {BindingProperty() = uint64_t{18446744073709551615u}, "18446744073709551615"},
      {BindingProperty() = false, "false"},
      {BindingProperty(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Raw(c.value), c.expected);
}

}  // namespace
}  // namespace Vell
