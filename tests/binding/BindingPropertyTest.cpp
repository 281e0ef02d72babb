#include "binding/BindingProperty.h"
#include "binding/Base64Char.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace Vell {
namespace {

std::vector<std::string> MemberNames(const BindingProperty& value) {
  std::vector<std::string> names;
  for (auto it = value.MembersBegin(); it != value.MembersEnd(); ++it) names.push_back(it->Name());
  return names;
}

TEST(BindingPropertyTest, KindsAndSizes) {
  BindingProperty empty, flag, negative, big, real, text, blob, enumeration, list, object;
  flag = true;
  negative = int64_t{-3};
  big = uint64_t{1} << 63;
  real = 1.5;
  text = "h\xc3\xa9llo";
  blob.SetBlob(std::vector<uint8_t>{0x00, 0xFF});
  enumeration.SetEnum(BindingEnumValue{4, nullptr});
  list[2] = 1;
  object["x"] = 1;
  object["y"] = 2;

  struct Case {
    const BindingProperty& value;
    uint8_t kind;
    const char* name;
    size_t size;
  } cases[] = {
      {empty, BindingProperty::kEmpty, "empty", 0},
      {flag, BindingProperty::kBool, "bool", 1},
      {negative, BindingProperty::kSigned, "signed", 1},
      {big, BindingProperty::kUnsigned, "unsigned", 1},
      {real, BindingProperty::kFloat, "float", 1},
      {text, BindingProperty::kString, "string", 6},
      {blob, BindingProperty::kBlob, "blob", 2},
      {enumeration, BindingProperty::kEnum, "enum", 1},
      {list, BindingProperty::kCollection, "collection", 3},
      {object, BindingProperty::kStructure, "structure", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.Kind(), c.kind) << c.name;
    EXPECT_STREQ(BindingProperty::KindName(c.value.Kind()), c.name);
    EXPECT_EQ(c.value.Size(), c.size) << c.name;
  }
  EXPECT_STREQ(BindingProperty::KindName(10), "");
  EXPECT_TRUE(negative.IsInteger());
  EXPECT_TRUE(big.IsInteger());
  EXPECT_FALSE(real.IsInteger());
}

TEST(BindingPropertyTest, PlainValuesNeedNoStorage) {
  BindingProperty value;
  value = 42;
  value = 2.5;
  value = false;
  value = "";
  EXPECT_EQ(value.PeekArena(), nullptr);
  EXPECT_TRUE(value.IsString());
  EXPECT_EQ(*value.GetString(nullptr), "");
  BindingProperty copy(value);
  EXPECT_TRUE(copy.IsString());
}

TEST(BindingPropertyTest, MembersAreWalkedInByteOrder) {
  BindingProperty value;
  value["b"] = 1;
  value["B"] = 2;
  value["a"] = 3;
  value["ab"] = 4;
  value["\xc3\xa9"] = 5;  // bytes above 0x7F sort after ASCII
  const std::vector<std::string> expected = {"B", "a", "ab", "b", "\xc3\xa9"};
  EXPECT_EQ(MemberNames(value), expected);

  BindingProperty copy(value);
  EXPECT_EQ(MemberNames(copy), expected);
  EXPECT_EQ(copy.Find("B").GetSigned(0), 2);
}

TEST(BindingPropertyTest, MemberAccessCreatesOnlyWhenWriting) {
  BindingProperty value;
  value = "text";
  EXPECT_EQ(&value.Find("x"), &BindingProperty::SharedEmpty());
  EXPECT_FALSE(value.Has("x"));
  EXPECT_TRUE(value.IsString());

  BindingProperty& x = value["x"];
  EXPECT_TRUE(x.IsEmpty());
  EXPECT_TRUE(value.IsStructure());
  EXPECT_EQ(value.Size(), 1u);
  EXPECT_TRUE(value.Has("x"));
  EXPECT_TRUE(value.Has(std::string("x")));
  EXPECT_EQ(&value.Find(std::string("x")), &x);
  EXPECT_TRUE(value.Find("x").IsEmpty());
}

TEST(BindingPropertyTest, MemberValuesStayInPlaceWhileOthersAreAdded) {
  BindingProperty value;
  BindingProperty& first = value["m"];
  first = 7;
  for (int i = 0; i < 1000; ++i) value[std::to_string(i)] = i;
  EXPECT_EQ(&value.Find("m"), &first);
  EXPECT_EQ(first.GetSigned(0), 7);
}

TEST(BindingPropertyTest, IndexingGrowsACollection) {
  BindingProperty value;
  BindingProperty& last = value[3];
  EXPECT_TRUE(value.IsCollection());
  EXPECT_EQ(value.Size(), 4u);
  EXPECT_EQ(&value.At(3), &last);
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(value.At(i).IsEmpty());
  EXPECT_EQ(&value.At(4), &BindingProperty::SharedEmpty());

  BindingProperty other;
  other.Append() = "only";
  EXPECT_EQ(other.Size(), 1u);
  EXPECT_EQ(*other.At(0).GetString(nullptr), "only");
  EXPECT_EQ(&other.Find("x"), &BindingProperty::SharedEmpty());
}

TEST(BindingPropertyTest, ElementsSurviveGrowth) {
  BindingProperty value;
  for (int i = 0; i < 2000; ++i) {
    BindingProperty& element = value.Append();
    element["n"] = i;
    element["s"] = std::to_string(i);
  }
  ASSERT_EQ(value.Size(), 2000u);
  for (int i = 0; i < 2000; ++i) {
    EXPECT_EQ(value.At(i).Find("n").GetSigned(-1), i);
    EXPECT_EQ(*value.At(i).Find("s").GetString(nullptr), std::to_string(i));
  }
}

TEST(BindingPropertyTest, ElementLimitIsRefusedWithoutChange) {
  BindingProperty value;
  value = "kept";
  EXPECT_THROW(value[BindingProperty::kMaxElements], std::length_error);
  EXPECT_THROW(value[size_t{0xFFFFFFFFFFFFFFFF}], std::length_error);
  EXPECT_EQ(*value.GetString(nullptr), "kept");

  BindingProperty list;
  list.MakeCollection();
  EXPECT_FALSE(list.Reserve(BindingProperty::kMaxElements + 1));
  EXPECT_TRUE(list.Reserve(100));
  EXPECT_EQ(list.Size(), 0u);
}

TEST(BindingPropertyTest, GettersGiveTheDefaultForOtherKinds) {
  BindingProperty unsignedValue, real, negativeReal, text;
  unsignedValue = uint64_t{9};
  real = 2.9;
  negativeReal = -2.9;
  text = "t";
  EXPECT_EQ(unsignedValue.GetSigned(5), 5);
  EXPECT_EQ(unsignedValue.GetUnsigned(5), 9u);
  EXPECT_EQ(unsignedValue.GetInteger(5), 9);
  EXPECT_EQ(real.GetInteger(0), 2);
  EXPECT_EQ(negativeReal.GetInteger(0), -2);
  EXPECT_EQ(text.GetInteger(5), 5);
  EXPECT_FALSE(text.GetBool(false));
  EXPECT_DOUBLE_EQ(text.GetFloat(0.5), 0.5);
  std::string fallback = "fallback";
  EXPECT_EQ(real.GetString(&fallback), &fallback);
  EXPECT_EQ(real.GetBlob(nullptr), nullptr);
  EXPECT_EQ(real.GetEnum(nullptr), nullptr);
}

TEST(BindingPropertyTest, ToInt64ReadsTextsAsStrtoll) {
  struct Case {
    const char* text;
    int64_t expected;
  } cases[] = {
      {"0x10", 16}, {"010", 8}, {"12abc", 12}, {"abc", 0}, {"  -5", -5},
      {"99999999999999999999", INT64_MAX}, {"-99999999999999999999", INT64_MIN},
  };
  for (const Case& c : cases) {
    BindingProperty value;
    value = c.text;
    EXPECT_EQ(value.ToInt64(7), c.expected) << c.text;
  }
  BindingProperty empty, flag, real, huge, enumeration, list;
  flag = true;
  real = -2.9;
  huge = uint64_t{18446744073709551615u};
  enumeration.SetEnum(BindingEnumValue{-1, nullptr});
  list[0] = 1;
  EXPECT_EQ(empty.ToInt64(7), 7);
  EXPECT_EQ(flag.ToInt64(7), 1);
  EXPECT_EQ(real.ToInt64(7), -2);
  EXPECT_EQ(huge.ToInt64(7), -1);
  EXPECT_EQ(enumeration.ToInt64(7), -1);
  EXPECT_EQ(list.ToInt64(7), 7);
}

TEST(BindingPropertyTest, ToUInt64) {
  BindingProperty big, enumeration, negativeText, real, nan;
  big = 1e19;
  enumeration.SetEnum(BindingEnumValue{-1, nullptr});
  negativeText = "-1";
  real = 3.7;
  nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(big.ToUInt64(0), 10000000000000000000u);
  EXPECT_EQ(enumeration.ToUInt64(0), UINT64_MAX);
  EXPECT_EQ(negativeText.ToUInt64(0), UINT64_MAX);
  EXPECT_EQ(real.ToUInt64(0), 3u);
  EXPECT_EQ(nan.ToUInt64(9), 0u);
  EXPECT_EQ(BindingProperty().ToUInt64(9), 9u);
}

TEST(BindingPropertyTest, ToStringGivesDisplayText) {
  BindingProperty real, negative, big, flag, text, enumeration, object, list, blob;
  blob.SetBlob(std::vector<uint8_t>{0x00, 0xFF});
  EXPECT_EQ(blob.ToString(), "AP8=");
  real = 1.5;
  negative = -3;
  big = uint64_t{18446744073709551615u};
  flag = false;
  text = "as is";
  enumeration.SetEnum(BindingEnumValue{-12, nullptr});
  object["a"] = 1;
  list[0] = 1;
  EXPECT_EQ(real.ToString(), "1.500000");
  EXPECT_EQ(negative.ToString(), "-3");
  EXPECT_EQ(big.ToString(), "18446744073709551615");
  EXPECT_EQ(flag.ToString(), "false");
  EXPECT_EQ(text.ToString(), "as is");
  EXPECT_EQ(enumeration.ToString(), "-12");
  EXPECT_EQ(object.ToString(), "");
  EXPECT_EQ(list.ToString(), "");
  EXPECT_EQ(BindingProperty().ToString(), "");
  BindingProperty large;
  large = 1e300;
  EXPECT_EQ(large.ToString().size(), 301u + 7u);
}

TEST(BindingPropertyTest, CopyIsDeepAndSharesTextsOnlyWithinATree) {
  BindingProperty source;
  source["name"] = "value";
  source["list"][1] = "value";
  source["blob"].SetBlob(std::vector<uint8_t>{1, 2, 3});
  source["enum"].SetEnum(BindingEnumValue{5, nullptr});

  BindingProperty copy(source);
  EXPECT_NE(copy.PeekArena(), source.PeekArena());
  copy["name"] = "changed";
  copy["list"][0] = 1;
  EXPECT_EQ(*source.Find("name").GetString(nullptr), "value");
  EXPECT_TRUE(source.Find("list").At(0).IsEmpty());
  EXPECT_EQ(*copy.Find("blob").GetBlob(nullptr), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(copy.Find("enum").GetEnum(nullptr)->value, 5);

  // Within one tree the copy holds one more reference to the same text.
  BindingPropertyArena* arena = source.PeekArena();
  const BindingInternedString* text = arena->FindString(BindingStringKey("value"));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->Count(), 2u);
  source["again"] = source.Find("name");
  EXPECT_EQ(text->Count(), 3u);
  EXPECT_EQ(source.Find("again").GetString(nullptr), source.Find("name").GetString(nullptr));
}

TEST(BindingPropertyTest, CopyingADescendantOverItsAncestorIsSound) {
  BindingProperty value;
  value["inner"]["deep"]["x"] = "kept";
  value["other"] = 1;
  value = value.Find("inner");
  EXPECT_EQ(MemberNames(value), std::vector<std::string>{"deep"});
  EXPECT_EQ(*value.Find("deep").Find("x").GetString(nullptr), "kept");

  BindingProperty& inner = value["deep"];
  inner = inner.Find("x");
  EXPECT_EQ(*value.Find("deep").GetString(nullptr), "kept");
}

TEST(BindingPropertyTest, MovingRootsExchangesTheirTrees) {
  BindingProperty a, b;
  a["old"] = "a's text";
  b["new"][5] = "b's text";
  BindingPropertyArena* bArena = b.PeekArena();
  a = std::move(b);
  EXPECT_EQ(a.PeekArena(), bArena);
  EXPECT_EQ(*a.Find("new").At(5).GetString(nullptr), "b's text");
  EXPECT_TRUE(b.IsEmpty());
  // b now holds a's former storage, emptied: nothing of a's tree is left in it.
  ASSERT_NE(b.PeekArena(), nullptr);
  EXPECT_EQ(b.PeekArena()->InternedCount(), 0u);

  BindingProperty c(std::move(a));
  EXPECT_EQ(c.PeekArena(), bArena);
  EXPECT_TRUE(a.IsEmpty());
}

TEST(BindingPropertyTest, MovingAMemberCopiesItAcrossTrees) {
  BindingProperty tree;
  tree["member"]["x"] = "text";
  tree["y"] = 1;
  BindingProperty root;
  root = std::move(tree["member"]);
  EXPECT_EQ(*root.Find("x").GetString(nullptr), "text");
  EXPECT_NE(root.PeekArena(), tree.PeekArena());
  EXPECT_TRUE(tree.Has("member"));
  EXPECT_TRUE(tree.Find("member").IsEmpty());

  // Within one tree the content is taken over, also from a descendant.
  tree["a"]["b"]["c"] = 3;
  tree = std::move(tree["a"]);
  EXPECT_EQ(MemberNames(tree), std::vector<std::string>{"b"});
  EXPECT_EQ(tree.Find("b").Find("c").GetSigned(0), 3);
}

TEST(BindingPropertyTest, RemoveDropsTheMemberAndItsName) {
  BindingProperty value;
  value["keep"] = 1;
  value["gone"] = "text";
  BindingPropertyArena* arena = value.PeekArena();
  value.Remove("absent");
  EXPECT_EQ(value.Size(), 2u);
  value.Remove(std::string("gone"));
  EXPECT_EQ(MemberNames(value), std::vector<std::string>{"keep"});
  EXPECT_EQ(arena->FindString(BindingStringKey("gone")), nullptr);
  EXPECT_EQ(arena->FindString(BindingStringKey("text")), nullptr);

  BindingProperty text;
  text = "not a structure";
  text.Remove("x");
  EXPECT_TRUE(text.IsString());
}

TEST(BindingPropertyTest, NamesAreWholeTextsEvenWithZeroBytes) {
  BindingProperty value;
  value[std::string("a\0b", 3)] = 1;
  value["a"] = 2;
  EXPECT_EQ(value.Size(), 2u);
  EXPECT_EQ(value.Find(std::string("a\0b", 3)).GetSigned(0), 1);
  EXPECT_EQ(value.Find("a").GetSigned(0), 2);
}

TEST(BindingPropertyTest, LargeStructuresStayOrderedInAnyInsertionOrder) {
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) names.push_back("member" + std::to_string(i * 7919 % 100003));
  std::vector<std::string> shuffled = names;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));

  BindingProperty value;
  for (const std::string& name : shuffled) value[name] = name;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(MemberNames(value), names);
  for (const std::string& name : names) EXPECT_EQ(*value.Find(name).GetString(nullptr), name);

  for (size_t i = 0; i < shuffled.size(); i += 2) value.Remove(shuffled[i]);
  std::vector<std::string> remaining;
  for (size_t i = 1; i < shuffled.size(); i += 2) remaining.push_back(shuffled[i]);
  std::sort(remaining.begin(), remaining.end());
  EXPECT_EQ(MemberNames(value), remaining);
  EXPECT_FALSE(value.Has(shuffled[0]));

  BindingProperty copy(value);
  EXPECT_EQ(MemberNames(copy), remaining);
}

TEST(BindingPropertyTest, ResetReleasesEveryPageAndText) {
  BindingProperty value;
  for (int i = 0; i < 3000; ++i) {
    BindingProperty& element = value.Append();
    element["id"] = i;
    element["name"] = "element " + std::to_string(i);
    element["tags"][2] = "tag";
  }
  BindingPropertyArena* arena = value.PeekArena();
  EXPECT_GT(arena->PageCount(), 0u);
  EXPECT_GT(arena->InternedCount(), 3000u);
  value.Reset();
  EXPECT_TRUE(value.IsEmpty());
  EXPECT_EQ(value.PeekArena(), arena) << "a reset root keeps its storage for reuse";
  EXPECT_EQ(arena->PageCount(), 0u);
  EXPECT_EQ(arena->InternedCount(), 0u);
}

TEST(BindingPropertyTest, SettersReplaceEveryKind) {
  BindingProperty value;
  value["a"]["b"] = "x";
  value = 1;
  EXPECT_EQ(value.GetSigned(0), 1);
  EXPECT_EQ(value.PeekArena()->InternedCount(), 0u);
  std::vector<uint8_t> bytes = {9, 8};
  value.SetBlob(std::move(bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(value.Size(), 2u);
  value.MakeCollection();
  value.Append() = 1;
  value.MakeCollection();
  EXPECT_EQ(value.Size(), 1u) << "an existing collection is kept";
  value.MakeStructure();
  EXPECT_EQ(value.Size(), 0u);
  std::string moved = "a text long enough to be on the heap";
  value = std::move(moved);
  EXPECT_EQ(*value.GetString(nullptr), "a text long enough to be on the heap");
}

TEST(Base64CharTest, AcceptsTheAlphabetAndPaddingOnly) {
  std::string accepted;
  for (int c = 0; c < 256; ++c) {
    if (Base64::IsBase64Char(static_cast<char>(c))) accepted += static_cast<char>(c);
  }
  EXPECT_EQ(accepted, "+/0123456789=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
}

}  // namespace
}  // namespace Vell
