/*
 * Checks BindingProperty as a variant value whose trees keep texts and larger contents in an arena
 * reached through PeekArena. Tests build trees with operator[], Append and the setters, read them
 * back with Find, At and the getters, then look into the arena for reference counts, leftover
 * texts and pages. Dump turns a tree into comparable text and CollectCounts gathers its text
 * counts; with BuildMixedTree they serve the tests that copy, move, drop and rebuild whole trees.
 * Many tests hold references or arena pointers across changes, so the order of their statements is
 * part of what they check. A last test covers the Base64 character filter.
 */
#include "binding/BindingProperty.h"
#include "binding/Base64Char.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace Vell {
namespace {

// Names are copied out in iterator order, so the result stays usable after the value changes and
// can be compared with an expected order, not just a set.
std::vector<std::string> MemberNames(const BindingProperty& value) {
  std::vector<std::string> names;
  for (auto it = value.MembersBegin(); it != value.MembersEnd(); ++it) names.push_back(it->Name());
  return names;
}

// Size depends on the kind: 0 for empty, 1 for a single number, bool or enum, bytes for texts and
// blobs, entries for containers. The text counts 6 because the accented letter takes two UTF-8
// bytes, and list[2] alone gives 3 because elements 0 and 1 come into being with it.
TEST(BindingPropertyTest, KindsAndSizes) {
  BindingProperty empty, flag, negative, big, real, text, blob, enumeration, list, object;
  flag = true;
  negative = int64_t{-3};
  // 2^63 is one more than INT64_MAX, so this number fits only the unsigned kind.
  big = uint64_t{1} << 63;
  real = 1.5;
  text = "h\xc3\xa9llo";
  blob.SetBlob(std::vector<uint8_t>{0x00, 0xFF});
  enumeration.SetEnum(BindingEnumValue{4, nullptr});
  list[2] = 1;
  object["x"] = 1;
  object["y"] = 2;

  // The value is held by reference, so the table looks at the properties themselves and not at
  // copies, which would bring the copy constructor into this test.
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
  // A number outside the kinds gives an empty text. EXPECT_STREQ tells that apart from a null
  // pointer, so callers can print the result without a check.
  EXPECT_STREQ(BindingProperty::KindName(10), "");
  EXPECT_TRUE(negative.IsInteger());
  EXPECT_TRUE(big.IsInteger());
  EXPECT_FALSE(real.IsInteger());
}

// The arena is made on demand: numbers and bools fit in the value itself, so PeekArena still gives
// null after these assignments. Code that calls PeekArena on a root has to expect that null.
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
  // 0xC3 must compare as an unsigned byte. As a signed char it would be negative and come before
  // "B" (0x42) instead of after "b" (0x62).
  value["\xc3\xa9"] = 5;  // bytes above 0x7F sort after ASCII
  const std::vector<std::string> expected = {"B", "a", "ab", "b", "\xc3\xa9"};
  EXPECT_EQ(MemberNames(value), expected);

  // A copy has its own member index, so both its walk order and a lookup by name are checked
  // again.
  BindingProperty copy(value);
  EXPECT_EQ(MemberNames(copy), expected);
  EXPECT_EQ(copy.Find("B").GetSigned(0), 2);
}

TEST(BindingPropertyTest, MemberAccessCreatesOnlyWhenWriting) {
  BindingProperty value;
  value = "text";
  // The address is compared, not just the content: a failed Find hands out the one shared empty
  // value and leaves the text as it is, where operator[] would turn it into a structure.
  EXPECT_EQ(&value.Find("x"), &BindingProperty::SharedEmpty());
  EXPECT_FALSE(value.Has("x"));
  EXPECT_TRUE(value.IsString());

  // Writing access replaces the text by a structure and adds the member, even though nothing is
  // assigned to x yet.
  BindingProperty& x = value["x"];
  EXPECT_TRUE(x.IsEmpty());
  EXPECT_TRUE(value.IsStructure());
  EXPECT_EQ(value.Size(), 1u);
  EXPECT_TRUE(value.Has("x"));
  EXPECT_TRUE(value.Has(std::string("x")));
  EXPECT_EQ(&value.Find(std::string("x")), &x);
  // A member that exists but is empty looks the same through Find as an absent one, apart from its
  // address. Has is the call that tells them apart.
  EXPECT_TRUE(value.Find("x").IsEmpty());
}

// Callers may keep a reference to a member while they add others. An index that moved its values
// when it grows or splits would leave "first" dangling, so both the address and the content are
// checked after 1000 additions.
TEST(BindingPropertyTest, MemberValuesStayInPlaceWhileOthersAreAdded) {
  BindingProperty value;
  BindingProperty& first = value["m"];
  first = 7;
  for (int i = 0; i < 1000; ++i) value[std::to_string(i)] = i;
  EXPECT_EQ(&value.Find("m"), &first);
  EXPECT_EQ(first.GetSigned(0), 7);
}

// Indexing past the end fills the gap: value[3] on an empty value makes elements 0 to 3, all
// empty, and returns the last. At only reads, so At(4) gives the shared empty value and the size
// stays 4.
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

// Growing the array may have to move elements that already own structures and texts. Each element
// reference is used only until the next Append, and the elements are looked up afresh afterwards.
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

// The limit must be tested before the value changes kind. If the text were dropped first and the
// exception thrown after, the caller would lose "kept" to a failed call.
TEST(BindingPropertyTest, ElementLimitIsRefusedWithoutChange) {
  BindingProperty value;
  value = "kept";
  EXPECT_THROW(value[BindingProperty::kMaxElements], std::length_error);
  // For the largest size_t, index + 1 wraps to 0, so a limit check made on the new size instead of
  // the index would let it through.
  EXPECT_THROW(value[size_t{0xFFFFFFFFFFFFFFFF}], std::length_error);
  EXPECT_EQ(*value.GetString(nullptr), "kept");

  BindingProperty list;
  list.MakeCollection();
  // Reserve reports too large a request by returning false, where indexing throws. A granted
  // request makes room only and leaves the size at 0.
  EXPECT_FALSE(list.Reserve(BindingProperty::kMaxElements + 1));
  EXPECT_TRUE(list.Reserve(100));
  EXPECT_EQ(list.Size(), 0u);
}

// GetSigned and GetUnsigned accept just their own kind, so GetSigned(5) on unsigned 9 gives 5.
// GetInteger takes both, and floats too, cut toward zero: 2.9 becomes 2 and -2.9 becomes -2.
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
  // The getters for texts, blobs and enums return a pointer, and for another kind that is the
  // caller's own pointer, which may be null. Dereferencing the result with a null default is sound
  // only when the kind is known.
  EXPECT_EQ(real.GetString(&fallback), &fallback);
  EXPECT_EQ(real.GetBlob(nullptr), nullptr);
  EXPECT_EQ(real.GetEnum(nullptr), nullptr);
}

// Texts follow strtoll with base 0: a 0x prefix means hexadecimal, a leading 0 octal, reading
// stops at the first character that does not fit, and numbers out of range end at the nearest
// limit. "abc" gives 0 and not the default 7, because a text counts as convertible whatever it
// holds.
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
  // 2^64 - 1 keeps its bits and reads as -1; unsigned numbers are not cut off at INT64_MAX. The
  // default is left for kinds without a number, here empty and collection.
  EXPECT_EQ(huge.ToInt64(7), -1);
  EXPECT_EQ(enumeration.ToInt64(7), -1);
  EXPECT_EQ(list.ToInt64(7), 7);
}

TEST(BindingPropertyTest, ToUInt64) {
  BindingProperty big, enumeration, negativeText, real, nan;
  // 1e19 lies between INT64_MAX (about 9.2e18) and UINT64_MAX (about 1.8e19), so a conversion that
  // went through int64_t would lose it.
  big = 1e19;
  enumeration.SetEnum(BindingEnumValue{-1, nullptr});
  negativeText = "-1";
  real = 3.7;
  nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(big.ToUInt64(0), 10000000000000000000u);
  EXPECT_EQ(enumeration.ToUInt64(0), UINT64_MAX);
  EXPECT_EQ(negativeText.ToUInt64(0), UINT64_MAX);
  EXPECT_EQ(real.ToUInt64(0), 3u);
  // C++ leaves the conversion of NaN to an integer undefined, so it needs a case of its own. The
  // result is 0, not the default 9, since the value does hold a float.
  EXPECT_EQ(nan.ToUInt64(9), 0u);
  EXPECT_EQ(BindingProperty().ToUInt64(9), 9u);
}

TEST(BindingPropertyTest, ToStringGivesDisplayText) {
  BindingProperty real, negative, big, flag, text, enumeration, object, list, blob;
  blob.SetBlob(std::vector<uint8_t>{0x00, 0xFF});
  // Blobs are shown as Base64: the bits of 00 FF split into 0, 15 and 60, which are A, P and 8,
  // and one = fills the group of four.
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
  // Floats are written in fixed notation with six decimals. 1e300 has 301 digits before the point,
  // then the point and six decimals make 7 more, so a small fixed buffer would not hold it.
  EXPECT_EQ(large.ToString().size(), 301u + 7u);
}

TEST(BindingPropertyTest, CopyIsDeepAndSharesTextsOnlyWithinATree) {
  BindingProperty source;
  source["name"] = "value";
  source["list"][1] = "value";
  source["blob"].SetBlob(std::vector<uint8_t>{1, 2, 3});
  source["enum"].SetEnum(BindingEnumValue{5, nullptr});

  BindingProperty copy(source);
  // Separate arenas are what make the copy independent: the changes to "copy" below must not show
  // up in "source".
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
  // The two references are source["name"] and source["list"][1]. The copy's use of "value" is
  // counted in its own arena, so 3 here would mean that the trees share storage.
  EXPECT_EQ(text->Count(), 2u);
  source["again"] = source.Find("name");
  EXPECT_EQ(text->Count(), 3u);
  EXPECT_EQ(source.Find("again").GetString(nullptr), source.Find("name").GetString(nullptr));
}

TEST(BindingPropertyTest, CopyingADescendantOverItsAncestorIsSound) {
  BindingProperty value;
  value["inner"]["deep"]["x"] = "kept";
  value["other"] = 1;
  // The source lies inside the value being overwritten. Clearing the target first would destroy
  // "inner" before it is read, so the content has to be secured before the old tree goes.
  value = value.Find("inner");
  EXPECT_EQ(MemberNames(value), std::vector<std::string>{"deep"});
  EXPECT_EQ(*value.Find("deep").Find("x").GetString(nullptr), "kept");

  BindingProperty& inner = value["deep"];
  // The same hazard one level down, this time with a text: "inner" holds the structure that owns
  // "x", and it ends up as the text itself.
  inner = inner.Find("x");
  EXPECT_EQ(*value.Find("deep").GetString(nullptr), "kept");
}

TEST(BindingPropertyTest, MovingRootsExchangesTheirTrees) {
  BindingProperty a, b;
  a["old"] = "a's text";
  b["new"][5] = "b's text";
  BindingPropertyArena* bArena = b.PeekArena();
  // Between two roots a move hands over whole arenas, so no node is copied and pointers into b's
  // arena now belong to a's tree. The later checks compare arena addresses to prove it.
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
  // The member's content lives in tree's arena, which the new root cannot take without taking the
  // whole tree. It is therefore copied over, and the member stays in place as an empty value.
  root = std::move(tree["member"]);
  EXPECT_EQ(*root.Find("x").GetString(nullptr), "text");
  EXPECT_NE(root.PeekArena(), tree.PeekArena());
  EXPECT_TRUE(tree.Has("member"));
  EXPECT_TRUE(tree.Find("member").IsEmpty());

  // Within one tree the content is taken over, also from a descendant.
  tree["a"]["b"]["c"] = 3;
  // Inside one arena the content can be taken over directly, but the source sits below the target:
  // "b" must be detached before the old members of the root are released.
  tree = std::move(tree["a"]);
  EXPECT_EQ(MemberNames(tree), std::vector<std::string>{"b"});
  EXPECT_EQ(tree.Find("b").Find("c").GetSigned(0), 3);
}

// Moving a value into its own descendant would make it contain itself. The rule is that both end
// empty: the target disappears with the content it was part of, so the references "member" and
// "element" must not be used afterwards.
TEST(BindingPropertyTest, MovingAValueIntoItsOwnContentEndsBoth) {
  BindingProperty tree;
  tree["keep"] = "kept";
  tree["a"]["b"]["c"] = "deep text";
  tree["list"][2]["x"] = "listed text";
  BindingProperty& member = tree["a"]["b"];
  member = std::move(tree["a"]);
  BindingProperty& element = tree["list"][1];
  element.MoveFrom(tree["list"]);
  EXPECT_EQ(MemberNames(tree), (std::vector<std::string>{"a", "keep", "list"}));
  EXPECT_TRUE(tree.Find("a").IsEmpty());
  EXPECT_TRUE(tree.Find("list").IsEmpty());
  // Nothing that moved is left behind in the storage.
  const BindingPropertyArena* arena = tree.PeekArena();
  EXPECT_EQ(arena->FindString(BindingStringKey("deep text")), nullptr);
  EXPECT_EQ(arena->FindString(BindingStringKey("listed text")), nullptr);
  // The count catches leftovers that the two lookups would miss, such as the names "b", "c" and
  // "x" from the parts that were dropped.
  EXPECT_EQ(arena->InternedCount(), 4u);  // a, keep, kept, list
}

TEST(BindingPropertyTest, MovingWithinATreeTakesTheContentOver) {
  BindingProperty tree;
  tree["from"]["x"][0] = "moved text";
  tree["to"] = "replaced";
  BindingProperty& to = tree["to"];
  to = std::move(tree["from"]);
  EXPECT_TRUE(tree.Find("from").IsEmpty());
  EXPECT_EQ(*tree.Find("to").Find("x").At(0).GetString(nullptr), "moved text");
  // A count of 1 shows that the text changed owner. A copy whose source was not released would
  // leave 2.
  EXPECT_EQ(tree.PeekArena()->FindString(BindingStringKey("moved text"))->Count(), 1u);
  EXPECT_EQ(tree.PeekArena()->FindString(BindingStringKey("replaced")), nullptr);

  // A value below the root replaced by its own descendants, a level and two levels down.
  BindingProperty& wrapper = tree["wrapper"];
  wrapper["inner"]["deeper"]["leaf"] = "unwrapped";
  wrapper["sibling"] = 1;
  // The target's old content includes the source, so "inner" has to be lifted out first; only then
  // can "sibling" and the emptied "inner" be released.
  wrapper = std::move(wrapper["inner"]);
  EXPECT_EQ(MemberNames(wrapper), std::vector<std::string>{"deeper"});
  wrapper["list"][3]["leaf"] = 2;
  // Here the source is an element of a collection inside the target, so both the array and the
  // structure around it go while its content survives.
  wrapper.MoveFrom(wrapper["list"][3]);
  EXPECT_EQ(MemberNames(wrapper), std::vector<std::string>{"leaf"});
  EXPECT_EQ(wrapper.Find("leaf").GetSigned(0), 2);
  EXPECT_EQ(tree.PeekArena()->FindString(BindingStringKey("unwrapped")), nullptr);
}

TEST(BindingPropertyTest, NamingAMemberWithATextTheValueHolds) {
  const std::string text = "a text long enough to be kept outside its entry";
  BindingProperty tree;
  BindingProperty& value = tree["value"];
  value = text;
  // The name passed in is the very text that this call releases when it turns the value into a
  // structure. It must be interned or copied before the old content goes, or the new member would
  // be named from freed memory. The text is long so that its characters sit on the heap, where
  // such a read is easier to detect.
  value[*value.GetString(nullptr)] = 1;
  EXPECT_EQ(MemberNames(value), std::vector<std::string>{text});

  BindingProperty& list = tree["list"];
  list[0]["inside"] = text + " too";
  // The same through the const char* overload, with a pointer to characters two levels down in the
  // collection being replaced.
  list[list.At(0).Find("inside").GetString(nullptr)->c_str()] = 2;
  EXPECT_EQ(MemberNames(list), std::vector<std::string>{text + " too"});
  EXPECT_EQ(list.Find(text + " too").GetSigned(0), 2);
}

// Removing a member gives back two texts, its name and its value. Both must leave the arena, as
// nothing else refers to them; removing an absent name changes nothing.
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
  // Remove never converts: on a value that is not a structure it does nothing, unlike operator[].
  text.Remove("x");
  EXPECT_TRUE(text.IsString());
}

TEST(BindingPropertyTest, NamesAreWholeTextsEvenWithZeroBytes) {
  BindingProperty value;
  // The explicit length 3 keeps the zero byte in the name. Were names cut at the first zero, this
  // member and "a" would be one and the size 1.
  value[std::string("a\0b", 3)] = 1;
  value["a"] = 2;
  EXPECT_EQ(value.Size(), 2u);
  EXPECT_EQ(value.Find(std::string("a\0b", 3)).GetSigned(0), 1);
  EXPECT_EQ(value.Find("a").GetSigned(0), 2);
}

TEST(BindingPropertyTest, LargeStructuresStayOrderedInAnyInsertionOrder) {
  std::vector<std::string> names;
  // 100003 is prime and does not divide 7919, so the 3000 products leave different remainders and
  // no name repeats. A repeated name would make the expected list longer than the structure.
  for (int i = 0; i < 3000; ++i) names.push_back("member" + std::to_string(i * 7919 % 100003));
  std::vector<std::string> shuffled = names;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));

  BindingProperty value;
  for (const std::string& name : shuffled) value[name] = name;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(MemberNames(value), names);
  for (const std::string& name : names) EXPECT_EQ(*value.Find(name).GetString(nullptr), name);

  // Dropping every second name of the shuffled order thins the index all over instead of emptying
  // it from one end.
  for (size_t i = 0; i < shuffled.size(); i += 2) value.Remove(shuffled[i]);
  std::vector<std::string> remaining;
  for (size_t i = 1; i < shuffled.size(); i += 2) remaining.push_back(shuffled[i]);
  std::sort(remaining.begin(), remaining.end());
  EXPECT_EQ(MemberNames(value), remaining);
  EXPECT_FALSE(value.Has(shuffled[0]));

  BindingProperty copy(value);
  EXPECT_EQ(MemberNames(copy), remaining);
}

TEST(BindingPropertyTest, StructureShrunkToOneIndexLeafTakesNewMembers) {
  // Names in order fill index leaves one after the other; removing all but the last
  // leaf's names leaves a structure with one leaf in a separate leaf list.
  auto name = [](int i) {
    // Padding to four digits makes byte order equal number order: 10 becomes "m0010", which sorts
    // before "m0599".
    std::string text = std::to_string(i);
    return "m" + std::string(4 - text.size(), '0') + text;
  };
  BindingProperty value;
  for (int i = 0; i < 600; ++i) value[name(i)] = i;
  for (int i = 0; i < 520; ++i) value.Remove(name(i));
  ASSERT_EQ(value.Size(), 80u);
  // The 260 names added back sort before the 80 that were kept, and "a" and "z" go beyond both
  // ends, so inserts hit the front, the middle and the back of what is left of the index.
  for (int i = 0; i < 520; i += 2) value[name(i)] = -i;
  value["a"] = 1;
  value["z"] = 2;
  std::vector<std::string> expected = {"a"};
  for (int i = 0; i < 520; i += 2) expected.push_back(name(i));
  for (int i = 520; i < 600; ++i) expected.push_back(name(i));
  expected.push_back("z");
  EXPECT_EQ(MemberNames(value), expected);
  EXPECT_EQ(value.Find(name(10)).GetSigned(0), -10);
  EXPECT_EQ(value.Find(name(599)).GetSigned(0), 599);
}

TEST(BindingPropertyTest, ReservedStructureTakesMembersInAnyOrder) {
  BindingProperty value;
  // On an empty value the call is ignored and does not make a structure, so MakeStructure has to
  // come first.
  value.ReserveMembers(5);
  EXPECT_TRUE(value.IsEmpty()) << "only a structure makes room";
  value.MakeStructure();
  value.ReserveMembers(300);
  // Descending numbers keep the inserts out of name order. The second reservation then meets a
  // filled index and must keep its 300 members.
  for (int i = 299; i >= 0; --i) value["k" + std::to_string(i)] = i;
  value.ReserveMembers(1000);
  EXPECT_EQ(value.Size(), 300u);
  EXPECT_EQ(value.Find("k7").GetSigned(-1), 7);
  EXPECT_EQ(MemberNames(value).front(), "k0");
  // Order is by bytes, not by number: "k299" comes before "k3", and "k99" is the greatest name.
  EXPECT_EQ(MemberNames(value).back(), "k99");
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
  // Each element has a name text of its own, 3000 in all, and the shared texts "id", "name",
  // "tags" and "tag" take the count above that.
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
  // The arena outlives the tree it held: after a plain number replaces the structure it is still
  // there, but with no text left in it.
  EXPECT_EQ(value.PeekArena()->InternedCount(), 0u);
  std::vector<uint8_t> bytes = {9, 8};
  value.SetBlob(std::move(bytes));
  // The vector's buffer was taken over instead of copied, which leaves the caller's vector empty.
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(value.Size(), 2u);
  value.MakeCollection();
  value.Append() = 1;
  value.MakeCollection();
  EXPECT_EQ(value.Size(), 1u) << "an existing collection is kept";
  // Changing to another container kind drops the content, whereas asking for the kind the value
  // already has keeps it, as the second MakeCollection shows.
  value.MakeStructure();
  EXPECT_EQ(value.Size(), 0u);
  std::string moved = "a text long enough to be on the heap";
  value = std::move(moved);
  EXPECT_EQ(*value.GetString(nullptr), "a text long enough to be on the heap");
}

// A canonical text of a whole tree: kinds, names in walk order, texts and payloads.
std::string Dump(const BindingProperty& value) {
  // Recursion gives nested text, for instance {a:signed=1,} for one member. Structures rely on the
  // walk order being fixed by the names, so trees built in different orders give the same text.
  switch (value.Kind()) {
    case BindingProperty::kStructure: {
      std::string out = "{";
      for (auto it = value.MembersBegin(); it != value.MembersEnd(); ++it) {
        out += it->Name() + ":" + Dump(it->Value()) + ",";
      }
      return out + "}";
    }
    case BindingProperty::kCollection: {
      std::string out = "[";
      for (size_t i = 0; i < value.Size(); ++i) out += Dump(value.At(i)) + ",";
      return out + "]";
    }
    case BindingProperty::kString:
      return "'" + *value.GetString(nullptr) + "'";
    default:
      // The kind is written along with the text so that signed 1 and unsigned 1 differ. Blobs show
      // their bytes in Base64, as blob=AQID for 1, 2, 3.
      return std::string(BindingProperty::KindName(value.Kind())) + "=" + value.ToString();
  }
}

// Every text of the tree (values and member names) with its count in the tree's storage.
void CollectCounts(const BindingProperty& value, std::map<std::string, uint32_t>& counts) {
  const BindingPropertyArena* arena = value.PeekArena();
  auto note = [&](const std::string& text) {
    // Empty texts are skipped because they are not interned in the tree's arena, so the lookup
    // below would find no entry.
    if (text.empty()) return;
    const BindingInternedString* entry = arena->FindString(BindingStringKey(text));
    // Inside the lambda a failed ASSERT returns from the lambda only. That protects the Count()
    // call below from a null entry, while the walk of the tree goes on.
    ASSERT_NE(entry, nullptr) << text;
    counts[text] = entry->Count();
  };
  if (value.IsString()) note(*value.GetString(nullptr));
  // This loop runs for values of other kinds too and relies on their member range being empty.
  for (auto it = value.MembersBegin(); it != value.MembersEnd(); ++it) {
    note(it->Name());
    CollectCounts(it->Value(), counts);
  }
  if (value.IsCollection()) {
    for (size_t i = 0; i < value.Size(); ++i) CollectCounts(value.At(i), counts);
  }
}

// A tree that uses every kind and every storage shape: texts in the storage's first
// slab and on pages, texts and members released in between, element arrays small and
// large, structures of one and of several index leaves.
void BuildMixedTree(BindingProperty& root) {
  root["name"] = "root";
  root["blob"].SetBlob(std::vector<uint8_t>{1, 2, 3});
  root["enum"].SetEnum(BindingEnumValue{-4, nullptr});
  root["flags"][2] = true;
  root["numbers"][0] = 1.5;
  root["numbers"][1] = uint64_t{7};
  BindingProperty& records = root["records"];
  for (int i = 0; i < 300; ++i) {
    BindingProperty& record = records.Append();
    record["id"] = i;
    // With 300 records and 40 labels, numbers 0 to 19 occur 8 times and 20 to 39 occur 7 times.
    // CopyOfARootIsAWholeIndependentTree counts on these numbers, and on the 100 records tagged
    // "three".
    record["label"] = "record number " + std::to_string(i % 40);
    record["tag"] = i % 3 == 0 ? "three" : "other";
    record["gone"] = "released " + std::to_string(i);
    // Adding a text and removing it at once leaves released storage between live entries, so a
    // copy also has to cope with gaps.
    record.Remove("gone");
  }
  BindingProperty& wide = root["wide"];
  // 7 and 600 have no common factor, so i * 7 % 600 takes each number from 0 to 599 once, out of
  // order.
  for (int i = 0; i < 600; ++i) wide["member " + std::to_string(i * 7 % 600)] = i;
  root["empty text"] = "";
}

TEST(BindingPropertyTest, CopyOfARootIsAWholeIndependentTree) {
  BindingProperty source;
  BuildMixedTree(source);
  const std::string before = Dump(source);

  BindingProperty copy(source);
  ASSERT_NE(copy.PeekArena(), source.PeekArena());
  EXPECT_EQ(Dump(copy), before);
  EXPECT_EQ(copy.PeekArena()->InternedCount(), source.PeekArena()->InternedCount());
  std::map<std::string, uint32_t> sourceCounts, copyCounts;
  CollectCounts(source, sourceCounts);
  CollectCounts(copy, copyCounts);
  // Equal dumps do not show wrong reference counts. A count too low would free a text while it is
  // still used, one too high would keep it after its last use.
  EXPECT_EQ(copyCounts, sourceCounts);
  EXPECT_EQ(copyCounts["three"], 100u);
  EXPECT_EQ(copyCounts["id"], 300u);
  EXPECT_EQ(copy.PeekArena()->FindString(BindingStringKey("released 5")), nullptr);

  // The copy goes on as a tree of its own: new texts, shared ones, and releases.
  copy["records"][0]["tag"] = "changed";
  copy["records"][1]["label"] = "record number 0";
  copy["added"] = "a text long enough to live on the heap";
  copy.Remove("wide");
  EXPECT_EQ(Dump(source), before);
  EXPECT_EQ(*copy.Find("records").At(0).Find("tag").GetString(nullptr), "changed");
  // The copy began with 8 uses of this label, from records 0, 40 and so on to 280; giving it to
  // record 1 makes 9. Interning must find the copied entry instead of making a second one.
  EXPECT_EQ(copy.PeekArena()->FindString(BindingStringKey("record number 0"))->Count(), 9u);
  EXPECT_EQ(copy.PeekArena()->FindString(BindingStringKey("member 5")), nullptr);
  EXPECT_EQ(source.PeekArena()->FindString(BindingStringKey("member 5"))->Count(), 1u);

  // Assigning over a root that holds a tree drops that tree first.
  BindingProperty target;
  target["old"] = "old text";
  target = source;
  EXPECT_EQ(Dump(target), before);
  EXPECT_EQ(target.PeekArena()->FindString(BindingStringKey("old text")), nullptr);
  // Resetting the source after the assignment shows that the target does not lean on the source's
  // storage.
  source.Reset();
  EXPECT_EQ(Dump(target), before);
}

// Roots are dropped whole, without a walk of their trees: every heap piece a tree holds
// (blob bytes, element arrays and member indexes past the block sizes, characters of long
// texts, including short texts moved in with a large buffer) must still go back, which
// the leak check at exit sees, and trees copied from one another must stay whole.
TEST(BindingPropertyTest, DroppedRootsFreeTheirHeapPiecesAndLeaveCopiesWhole) {
  // Held by pointer so that the root can be destroyed in the middle of the test while its copies
  // live on.
  auto source = std::make_unique<BindingProperty>();
  BuildMixedTree(*source);
  for (int i = 0; i < 50; ++i) {
    (*source)["blobs"][i].SetBlob(std::vector<uint8_t>(100 + i, static_cast<uint8_t>(i)));
    (*source)["long"][i] = "a text long enough for the heap, number " + std::to_string(i % 10);
  }
  std::string roomy;
  // Moving a std::string can carry its buffer along, so this short text may own 200 bytes of heap.
  // Judging by length alone whether there is something to free would miss it.
  roomy.reserve(200);
  roomy = "short";
  (*source)["roomy"] = std::move(roomy);
  (*source)["same tree copy"] = source->Find("long");
  (*source)["long"][3] = "replaced by a text long enough for the heap";
  const std::string before = Dump(*source);
  std::map<std::string, uint32_t> counts;
  CollectCounts(*source, counts);

  BindingProperty whole(*source);
  BindingProperty part;
  part["records"] = source->Find("records");
  part["long"] = source->Find("long");
  const std::string partBefore = Dump(part);
  BindingProperty swapped;
  swapped["old"] = "a text long enough for the heap, dropped with the swap";
  swapped = std::move(whole);
  source.reset();

  EXPECT_EQ(Dump(swapped), before);
  std::map<std::string, uint32_t> swappedCounts;
  CollectCounts(swapped, swappedCounts);
  EXPECT_EQ(swappedCounts, counts);
  EXPECT_EQ(Dump(part), partBefore);
  // The number 3 stood at elements 3, 13, 23, 33 and 43 of "long". Element 3 was replaced before
  // the copy, which leaves 4; the uses in "same tree copy" were not copied into "part".
  EXPECT_EQ(part.PeekArena()->FindString(BindingStringKey("a text long enough for the heap, number 3"))->Count(), 4u);

  // Members dropped one by one before the root goes, and a root reset and built again.
  swapped.Remove("long");
  swapped["blobs"].Reset();
  part.Reset();
  part["again"] = "a text long enough for the heap, again";
  // One text is the name "again", the other its value. Anything more would have survived the
  // Reset.
  EXPECT_EQ(part.PeekArena()->InternedCount(), 2u);
}

TEST(BindingPropertyTest, ResetRootBuildsAgain) {
  BindingProperty value;
  BuildMixedTree(value);
  const std::string built = Dump(value);
  value.Reset();
  EXPECT_EQ(value.PeekArena()->InternedCount(), 0u);
  EXPECT_EQ(value.PeekArena()->PageCount(), 0u);
  BuildMixedTree(value);
  // The rebuilt tree runs on the arena the Reset emptied, so stale state in its index or free
  // storage would show up as a different dump.
  EXPECT_EQ(Dump(value), built);
}

// Many of these names agree in their first seven bytes or more, so a comparison of leading bytes
// alone cannot order them. "address" and the name with a zero byte after it also test that padding
// with zeros is not mistaken for content.
TEST(BindingPropertyTest, NamesSharingTheirFirstBytesKeepByteOrder) {
  const std::vector<std::string> names = {
      std::string("address\0x", 9), "address",        "address_line2", "address_line1",
      "addresses",                    "addresS",        "address_line10", "a",
      std::string("a\0", 2),          "address_line1 ", "\xff",          "addreso"};
  BindingProperty value;
  for (size_t i = 0; i < names.size(); ++i) value[names[i]] = static_cast<int64_t>(i);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    // memcmp compares unsigned bytes, and length decides only when the shorter name is a prefix of
    // the longer: "address_line1" comes before "address_line10". This spells out the order that
    // the index must follow.
    int order = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return order != 0 ? order < 0 : a.size() < b.size();
  });
  EXPECT_EQ(MemberNames(value), sorted);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(value.Find(names[i]).GetSigned(-1), static_cast<int64_t>(i)) << i;
  }
  EXPECT_EQ(value.Size(), names.size()) << "no name was taken for another";
}

// "alpha" is released and interned again each round, with other texts stored in between. An index
// entry or cached name that still pointed to the old storage would then show a filler text.
TEST(BindingPropertyTest, NameReleasedAndAddedAgainIsTheSameText) {
  BindingProperty value;
  for (int round = 0; round < 3; ++round) {
    value["first"]["alpha"] = round;
    value["first"].Remove("alpha");
    // Other texts take the storage the released name had.
    for (int i = 0; i < 50; ++i) value["filler"][i] = "filler text " + std::to_string(round * 50 + i);
    value["second"]["alpha"] = round;
    EXPECT_EQ(MemberNames(value.Find("second")), std::vector<std::string>{"alpha"});
    // Only the member of "second" uses the name now. A count of 2 would mean that the removal from
    // "first" did not give back its reference.
    EXPECT_EQ(value.PeekArena()->FindString(BindingStringKey("alpha"))->Count(), 1u);
    value.Remove("second");
  }
}

TEST(BindingPropertyTest, SetStringTakesLengthAndZeroBytes) {
  BindingProperty value;
  const char bytes[] = {'a', '\0', 'b', 'c'};
  value.SetString(bytes, sizeof bytes);
  EXPECT_EQ(*value.GetString(nullptr), std::string(bytes, sizeof bytes));
  // The length decides, so the characters are not read. The result is the one shared empty text,
  // compared by address, and not a new entry.
  value.SetString("ignored", 0);
  EXPECT_EQ(value.GetString(nullptr), &BindingPropertyArena::EmptyText().Text());
}

TEST(Base64CharTest, AcceptsTheAlphabetAndPaddingOnly) {
  std::string accepted;
  // Going through all 256 byte values also covers those that are negative where char is signed,
  // which would index outside a lookup table if used without a cast. The accepted characters come
  // out in byte order: the 64 of the alphabet and the = sign.
  for (int c = 0; c < 256; ++c) {
    if (Base64::IsBase64Char(static_cast<char>(c))) accepted += static_cast<char>(c);
  }
  EXPECT_EQ(accepted, "+/0123456789=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
}

}  // namespace
}  // namespace Vell
