/*
 * Checks MessagePack against bytes written out by hand, in both directions, and its quick test for
 * the format. The writing tests pin the marker, length and byte order of each kind; the reading
 * tests feed bytes from Pack or from the small builders and compare the tree through
 * Json::Serialize, so they depend on the JSON writer too. Beside values they watch how many bytes
 * were consumed and, for reused names and delayed texts, the holder counts reported by
 * TextCountsDiffer. Bytes that run out between values end a document normally, while bytes that
 * run out inside one are an error.
 */
#include "binding/MessagePack.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "binding/BindingRegistry.h"
#include "binding/Json.h"
#include "tests/binding/BindingPropertyModel.h"

namespace Vell {
namespace {

using Bytes = std::vector<uint8_t>;

// Without a registry, and with names switched off, enumerations are packed as plain numbers.
Bytes Pack(const BindingProperty& value) { return MessagePack::Serialize(value, nullptr, false); }

BindingResult Unpack(const Bytes& bytes, uint32_t* consumedOut = nullptr) {
  // Starts from a value no test expects, so a Parse that returned without setting it would not
  // pass for 0 bytes consumed.
  uint32_t consumed = 0xFFFFFFFF;
  BindingResult result = MessagePack::Parse(bytes.data(), static_cast<uint32_t>(bytes.size()), consumed);
  if (consumedOut != nullptr) *consumedOut = consumed;
  return result;
}

// For comparing only the marker and length. The count must not exceed the size, since the end
// iterator is not checked.
Bytes Prefix(const Bytes& bytes, size_t count) { return Bytes(bytes.begin(), bytes.begin() + count); }

// Pieces of a document written by hand, in any key order: `Map(2) + Key("a") + ...`.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The count shares a byte with the marker, so it has to stay below 16: Map(16) would come out as
// 0x90, the marker of an empty array.
Bytes Map(uint8_t pairs) { return {static_cast<uint8_t>(0x80 | pairs)}; }
// Up to 15 elements. Array(16) would set a bit that is already set and give 0x90, an empty array.
Bytes Array(uint8_t count) { return {static_cast<uint8_t>(0x90 | count)}; }
// Also serves for string values, since keys and strings are encoded alike. The text must be
// shorter than 32 bytes; at 32 the length vanishes into the marker and the bytes announce an empty
// string.
Bytes Key(const std::string& text) {
  Bytes bytes{static_cast<uint8_t>(0xA0 | text.size())};
  return bytes + Bytes(text.begin(), text.end());
}
// Right only from 0 to 127, where a byte stands for itself. From 0x80 on it would be read as a
// marker.
Bytes Int(uint8_t value) { return {value}; }

TEST(MessagePackWriteTest, SmallestEncodingOfEachKind) {
  struct Case {
    BindingProperty value;
    Bytes expected;
  };
  // The kind matters as well as the number: 200 takes CC C8 when unsigned but D1 00 C8 when
  // signed, because C8 as a signed byte would mean -56. Negative numbers fit in the marker down to
  // -32. A double shrinks to four bytes only if nothing is lost, which holds for 0.5 and not for
  // 0.1.
  const Case cases[] = {
      {BindingProperty() = 5u, {0x05}},
      {BindingProperty() = 200u, {0xCC, 0xC8}},
      {BindingProperty() = 65535u, {0xCD, 0xFF, 0xFF}},
      {BindingProperty() = 65536u, {0xCE, 0x00, 0x01, 0x00, 0x00}},
      {BindingProperty() = uint64_t{1} << 32, {0xCF, 0, 0, 0, 1, 0, 0, 0, 0}},
      {BindingProperty() = -32, {0xE0}},
      {BindingProperty() = -33, {0xD0, 0xDF}},
      {BindingProperty() = 127, {0x7F}},
      {BindingProperty() = 128, {0xD1, 0x00, 0x80}},
      {BindingProperty() = 200, {0xD1, 0x00, 0xC8}},
      {BindingProperty() = -40000, {0xD2, 0xFF, 0xFF, 0x63, 0xC0}},
      {BindingProperty() = int64_t{-1} << 40, {0xD3, 0xFF, 0xFF, 0xFF, 0x00, 0, 0, 0, 0}},
      {BindingProperty() = 0.5, {0xCA, 0x3F, 0x00, 0x00, 0x00}},
      {BindingProperty() = 0.1, {0xCB, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}},
      {BindingProperty() = true, {0xC3}},
      {BindingProperty() = false, {0xC2}},
      {BindingProperty() = "abc", {0xA3, 'a', 'b', 'c'}},
  };
  for (const Case& c : cases) EXPECT_EQ(Pack(c.value), c.expected) << c.value.ToString();

  // NaN stays in the eight-byte form, nine bytes with its marker.
  EXPECT_EQ(Pack(BindingProperty() = std::nan("")).size(), 9u);
  // An empty root packs to no bytes at all, while an empty member inside a map is written as 0xC0.
  EXPECT_EQ(Pack(BindingProperty()), Bytes{});
}

TEST(MessagePackWriteTest, LengthPrefixesAtTheirBoundaries) {
  // Each pair of sizes lies on both sides of a change of form: 31 characters still fit into the
  // marker, 32 need a length byte, 256 two and 65536 four. Lengths are big-endian, so 256 is 01
  // 00.
  EXPECT_EQ(Pack(BindingProperty() = std::string(31, 'x'))[0], 0xBF);
  EXPECT_EQ(Prefix(Pack(BindingProperty() = std::string(32, 'x')), 2), (Bytes{0xD9, 0x20}));
  EXPECT_EQ(Prefix(Pack(BindingProperty() = std::string(256, 'x')), 3), (Bytes{0xDA, 0x01, 0x00}));
  EXPECT_EQ(Prefix(Pack(BindingProperty() = std::string(65536, 'x')), 5), (Bytes{0xDB, 0, 1, 0, 0}));

  BindingProperty blob;
  // Blobs have no form with the length inside the marker, so even short ones carry a length byte.
  // It reaches up to 255.
  blob.SetBlob(Bytes(255, 7));
  EXPECT_EQ(Prefix(Pack(blob), 2), (Bytes{0xC4, 0xFF}));
  blob.SetBlob(Bytes(256, 7));
  EXPECT_EQ(Prefix(Pack(blob), 3), (Bytes{0xC5, 0x01, 0x00}));

  BindingProperty list;
  for (int i = 0; i < 15; ++i) list[i] = i;
  EXPECT_EQ(Pack(list)[0], 0x9F);
  // The sixteenth element moves the count out of the marker: 0x9F becomes DC 00 10.
  list[15] = 15;
  EXPECT_EQ(Prefix(Pack(list), 3), (Bytes{0xDC, 0x00, 0x10}));

  BindingProperty map;
  for (int i = 0; i < 15; ++i) map["k" + std::to_string(i)] = i;
  EXPECT_EQ(Pack(map)[0], 0x8F);
  // Indexing alone adds the sixteenth member. It is empty but still counted, which pushes the map
  // into its two-byte form.
  map["k15"];
  EXPECT_EQ(Prefix(Pack(map), 3), (Bytes{0xDE, 0x00, 0x10}));
}

TEST(MessagePackWriteTest, TextsOfEveryShortLengthKeepTheirBytes) {
  // Short texts are copied by length class; every byte must land in its place.
  for (size_t length = 0; length <= 40; ++length) {
    std::string text;
    // Consecutive characters are all different, up to 'h' at length 40, so a byte copied to the
    // wrong place or twice cannot go unnoticed.
    for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('A' + i));
    Bytes expected;
    if (length < 32) {
      expected.push_back(static_cast<uint8_t>(0xA0 + length));
    } else {
      expected = {0xD9, static_cast<uint8_t>(length)};
    }
    expected.insert(expected.end(), text.begin(), text.end());
    BindingProperty value;
    // The same text serves as key and value, so both paths are checked at once. After the one-pair
    // marker 0x81 the packed bytes must be the same encoding twice.
    value[text] = text;
    Bytes packed = Pack(value);
    ASSERT_EQ(packed[0], 0x81);
    packed.erase(packed.begin());
    Bytes twice = expected;
    twice.insert(twice.end(), expected.begin(), expected.end());
    EXPECT_EQ(packed, twice) << length;
  }
}

TEST(MessagePackWriteTest, StructuresInNameOrderAndEnumerations) {
  BindingRegistry registry;
  BindingTypeKey key(0x4711);
  BindingTypeEntry* type = registry.CreateType(4, "Mode", key, true);
  type->enumerators["On"] = BindingEnumerator{1, "On", "", type};

  BindingProperty value;
  value["b"].SetEnum({1, &key});
  value["a"];
  // Names need the registry and the flag together; with either one missing the number 1 is written
  // instead. Member a comes first although it was set last.
  EXPECT_EQ(MessagePack::Serialize(value, &registry, true),
            (Bytes{0x82, 0xA1, 'a', 0xC0, 0xA1, 'b', 0xA2, 'O', 'n'}));
  EXPECT_EQ(MessagePack::Serialize(value, &registry, false), (Bytes{0x82, 0xA1, 'a', 0xC0, 0xA1, 'b', 0x01}));
  EXPECT_EQ(MessagePack::Serialize(value, nullptr, true), (Bytes{0x82, 0xA1, 'a', 0xC0, 0xA1, 'b', 0x01}));
}

TEST(MessagePackReadTest, RoundTripKeepsKinds) {
  BindingProperty value;
  value["unsignedSmall"] = 5u;
  value["unsignedLarge"] = 200u;
  value["signed"] = -100000;
  value["float"] = 0.5;
  value["double"] = 0.1;
  value["text"] = std::string(300, 'y');
  value["blob"].SetBlob(Bytes{0, 1, 2});
  // Setting element 1 leaves element 0 in place but empty, which must come back as an empty
  // element and not shift the list.
  value["list"][1] = true;
  value["nested"]["deeper"]["x"] = uint64_t{18446744073709551615u};
  BindingResult back = Unpack(Pack(value));
  ASSERT_TRUE(back.Succeeded()) << back.GetError();
  // The small unsigned 5 is written as the single byte 05, which says nothing about its sign, so
  // it comes back signed. Its kind is therefore not restored; the JSON comparison at the end does
  // not see the difference, since both kinds give the same digits.
  EXPECT_EQ(back.Find("unsignedSmall").Kind(), BindingProperty::kSigned);  // fixints read signed
  EXPECT_EQ(back.Find("unsignedLarge").GetUnsigned(0), 200u);
  EXPECT_EQ(back.Find("signed").GetSigned(0), -100000);
  EXPECT_EQ(back.Find("float").GetFloat(0), 0.5);
  EXPECT_EQ(back.Find("double").GetFloat(0), 0.1);
  EXPECT_EQ(back.Find("blob").Kind(), BindingProperty::kBlob);
  EXPECT_TRUE(back.Find("list").At(0).IsEmpty());
  EXPECT_EQ(Json::Serialize(back), Json::Serialize(value));
}

TEST(MessagePackReadTest, StopsAtTheEndOfTheRootOrOfTheBytes) {
  struct Case {
    Bytes bytes;
    std::string json;
    uint32_t consumed;
  };
  // Reading stops after one root value, so in 05 06 the second byte is left and 1 is consumed. If
  // the bytes end early, what was complete is kept: an array of two holding one reads as [1], and
  // a key without its value is dropped but counts as consumed.
  const Case cases[] = {
      {{}, "", 0},
      {{0x05, 0x06}, "5", 1},
      {{0x92, 0x01}, "[1]", 2},
      {{0x82, 0xA1, 'a', 0x01, 0xA1, 'b'}, R"({"a":1})", 6},
      {{0xC0, 0x01}, "", 1},
      {{0x81, 0xA3, 'a', 0, 'b', 0x07}, R"({"a":7})", 6},
  };
  for (const Case& c : cases) {
    uint32_t consumed = 0;
    BindingResult result = Unpack(c.bytes, &consumed);
    ASSERT_TRUE(result.Succeeded()) << result.GetError();
    EXPECT_EQ(Json::Serialize(result), c.json);
    EXPECT_EQ(consumed, c.consumed);
  }
}

TEST(MessagePackReadTest, FailuresGivePositions) {
  struct Case {
    Bytes bytes;
    std::string error;
  };
  // The position is the number of bytes read when the trouble is noticed, marker and length
  // included: in DB FF FF FF FF the string starts after 5. The reserved byte C1 and the extension
  // types D4 and C7 are refused. Huge sizes must be compared with the bytes left and not be added
  // to a position, where they could overflow.
  const Case cases[] = {
      {{0x81, 0x01, 0x02}, "Invalid MessagePack data at position 2. Map keys must be strings."},
      {{0xC1}, "Invalid MessagePack data at position 1."},
      {{0xD4, 0x00, 0x00}, "Invalid MessagePack data at position 1."},
      {{0xC7, 0x01, 0x00, 0x00}, "Invalid MessagePack data at position 1."},
      {{0xCC}, "Invalid MessagePack data. 8-bit integer value at position 1 is truncated."},
      {{0xCD, 0x01}, "Invalid MessagePack data. 16-bit integer value at position 1 is truncated."},
      {{0xCE, 0x01, 0x02}, "Invalid MessagePack data. 32-bit integer value at position 1 is truncated."},
      {{0x91, 0xCB, 0, 0}, "Invalid MessagePack data. 64-bit integer value at position 2 is truncated."},
      {{0xA3, 0x61}, "Invalid MessagePack data. String of size 3 at position 1 is truncated."},
      {{0xDB, 0xFF, 0xFF, 0xFF, 0xFF, 'a'},
       "Invalid MessagePack data. String of size 4294967295 at position 5 is truncated."},
      {{0xC6, 0x7F, 0xFF, 0xFF, 0xFF, 1, 2},
       "Invalid MessagePack data. Raw bytes of size 2147483647 at position 5 are truncated."},
      {{0x81, 0xDA, 0x00}, "Invalid MessagePack data. 16-bit integer value at position 2 is truncated."},
  };
  for (const Case& c : cases) {
    uint32_t consumed = 0;
    BindingResult result = Unpack(c.bytes, &consumed);
    EXPECT_FALSE(result.Succeeded());
    EXPECT_EQ(result.GetError(), c.error);
    // A failure leaves no half-read tree behind: even the map opened in the first case is gone
    // from the result.
    EXPECT_EQ(result.Size(), 1u);  // only "error"
  }
}

TEST(MessagePackReadTest, RepeatedKeysAddressTheMemberAlreadyThere) {
  // {"a":[1,2,3], "a":[9], "m":{"x":1}, "m":{"y":2}, "s":[1], "s":5}
  const Bytes bytes = {0x86, 0xA1, 'a', 0x93, 1, 2, 3, 0xA1, 'a', 0x91, 9,
                       0xA1, 'm', 0x81, 0xA1, 'x', 1, 0xA1, 'm', 0x81, 0xA1, 'y', 2,
                       0xA1, 's', 0x91, 1, 0xA1, 's', 5};
  BindingResult result = Unpack(bytes);
  ASSERT_TRUE(result.Succeeded()) << result.GetError();
  // Repeated arrays are overlaid by index here, so [9] over [1,2,3] gives [9,2,3], where
  // Json::Parse would append. Maps are merged, and the number 5 replaces the array before it.
  EXPECT_EQ(Json::Serialize(result), R"({"a":[9,2,3],"m":{"x":1,"y":2},"s":5})");
}

// Maps read after others of their shape reuse the names read before; whatever the next
// map holds, the tree is the one the keys spell, and every name stays counted once per
// holder.
TEST(MessagePackReadTest, MapsReadTheSameWhateverTheShapesBefore) {
  struct Case {
    Bytes bytes;
    std::string json;
  };
  const Case cases[] = {
      {Array(3) + Map(2) + Key("a") + Int(1) + Key("b") + Int(2) + Map(2) + Key("a") + Int(3) + Key("b") + Int(4) +
           Map(1) + Key("a") + Int(5),
       R"([{"a":1,"b":2},{"a":3,"b":4},{"a":5}])"},
      {Array(3) + Map(2) + Key("a") + Int(1) + Key("b") + Int(2) + Map(2) + Key("b") + Int(3) + Key("a") + Int(4) +
           Map(3) + Key("b") + Int(5) + Key("a") + Int(6) + Key("c") + Int(7),
       R"([{"a":1,"b":2},{"a":4,"b":3},{"a":6,"b":5,"c":7}])"},
      {Array(2) + Map(2) + Key("a") + Int(1) + Key("b") + Int(2) + Map(3) + Key("a") + Int(3) + Key("a") + Int(4) +
           Key("b") + Int(5),
       R"([{"a":1,"b":2},{"a":4,"b":5}])"},
      // A map merged into one read before: its names go where they sort.
      {Array(1) + Map(3) + Key("r") + Map(1) + Key("c") + Int(0) + Key("x") + Map(2) + Key("a") + Int(1) + Key("b") +
           Int(2) + Key("r") + Map(2) + Key("a") + Int(3) + Key("b") + Int(4),
       R"([{"r":{"a":3,"b":4,"c":0},"x":{"a":1,"b":2}}])"},
      // The map whose names are expected next is dropped by a repeated key.
      {Array(1) + Map(3) + Key("a") + Map(1) + Key("x") + Int(1) + Key("a") + Int(5) + Key("b") + Map(1) + Key("x") +
           Int(2),
       R"([{"a":5,"b":{"x":2}}])"},
      // A lone map, and maps at once below it.
      {Map(3) + Key("b") + Int(1) + Key("a") + Map(1) + Key(std::string("k\0z", 3)) + Int(2) + Key("a") + Map(1) +
           Key("y") + Int(3),
       R"({"a":{"k":2,"y":3},"b":1})"},
      // Keys end at their first NUL byte.
      {Array(2) + Map(1) + Key(std::string("k\0a", 3)) + Int(1) + Map(1) + Key(std::string("k\0b", 3)) + Int(2),
       R"([{"k":1},{"k":2}])"},
  };
  for (const Case& c : cases) {
    uint32_t consumed = 0;
    BindingResult result = Unpack(c.bytes, &consumed);
    ASSERT_TRUE(result.Succeeded()) << c.json << ": " << result.GetError();
    EXPECT_EQ(Json::Serialize(result), c.json);
    // The cases hold complete documents, so anything but the full size would mean that a key or
    // value was skipped or read twice.
    EXPECT_EQ(consumed, c.bytes.size()) << c.json;
    // Catches what the JSON comparison cannot: a name taken over from an earlier map without being
    // counted for its new holder.
    EXPECT_EQ(PropertyModel::TextCountsDiffer(result), "") << c.json;
  }
}

// In a large document the reader interns its string values a few texts after it reads
// them; every one still ends in its place, counted once per holder: in an array that
// grows past what it announced room for, under a key repeated with another value, in an
// array read again over an older one, and when the bytes break off.
TEST(MessagePackReadTest, StringValuesEndWhereTheBytesPutThem) {
  // Enough texts ahead of each case for a text table too large to be read at once.
  BindingProperty texts;
  for (int i = 0; i < 2000; ++i) texts[i] = "padding " + std::to_string(i);
  // A map of two whose second value is still missing. Each case below supplies exactly that value
  // and needs nothing to close it, since counts stand in front.
  const Bytes padding = Map(2) + Key("padding") + Pack(texts) + Key("case");
  BindingProperty many;
  // Texts 0 to 9 come a second time as elements 30 to 39, so the same text is met again within one
  // array.
  for (int i = 0; i < 40; ++i) many[i] = "text " + std::to_string(i % 30);
  // An array of 40 texts announced as holding 40, then as holding more than it does
  // (room is reserved for what the bytes left can hold, and grows as texts arrive).
  Bytes announced = Pack(many);
  // Makes sure the array has the two-byte count, because the next lines change it in place. The
  // bytes start DC 00 28, 28 being 40.
  ASSERT_EQ(announced[0], 0xDC);
  Bytes overAnnounced = announced;
  // Now announces 255 elements while holding 40. The bytes end with the array, so it is read as
  // the 40 that are there.
  overAnnounced[2] = 0xFF;
  struct Case {
    Bytes bytes;
    std::string json;
  };
  const Case cases[] = {
      {announced, Json::Serialize(many)},
      {overAnnounced, Json::Serialize(many)},
      {Map(3) + Key("a") + Key("first") + Key("a") + Key("second") + Key("b") + Key("second"),
       R"({"a":"second","b":"second"})"},
      {Map(2) + Key("a") + Key("first") + Key("a") + Map(1) + Key("x") + Key("first"), R"({"a":{"x":"first"}})"},
      {Map(3) + Key("a") + Array(2) + Key("first") + Key("second") + Key("a") + Array(1) + Key("third") + Key("b") +
           Key("first"),
       R"({"a":["third","second"],"b":"first"})"},
      {Map(3) + Key("a") + Key("first") + Key("a") + Bytes{0xC0} + Key("b") + Key("first"), R"({"a":"first","b":"first"})"},
      {Array(4) + Key("same text") + Key("same text") + Key("other") + Key("same text"),
       R"(["same text","same text","other","same text"])"},
  };
  for (const Case& c : cases) {
    BindingResult result = Unpack(padding + c.bytes);
    ASSERT_TRUE(result.Succeeded()) << c.json << ": " << result.GetError();
    EXPECT_EQ(Json::Serialize(result.Find("case")), c.json);
    EXPECT_EQ(PropertyModel::TextCountsDiffer(result), "") << c.json;
  }
  // The third text announces five bytes and holds one, so reading fails while earlier texts may
  // still be waiting. The counts of what the failed result holds must agree nonetheless.
  BindingResult broken = Unpack(padding + Array(3) + Key("one") + Key("two") + Bytes{0xA5, 't'});
  EXPECT_FALSE(broken.Succeeded());
  EXPECT_EQ(PropertyModel::TextCountsDiffer(broken), "");
}

TEST(MessagePackReadTest, HostileCountsAndDepthAreRefused) {
  // An array that announces four billion elements but holds two reads as those two.
  BindingResult announced = Unpack({0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02});
  ASSERT_TRUE(announced.Succeeded());
  // The count is not trusted as a size: reserving room for 4294967295 elements up front would
  // exhaust memory for seven bytes of input.
  EXPECT_EQ(announced.Size(), 2u);
  // So does a map of four billion pairs.
  BindingResult pairs = Unpack({0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0xA1, 'k', 0x01});
  ASSERT_TRUE(pairs.Succeeded());
  EXPECT_EQ(Json::Serialize(pairs), R"({"k":1})");

  // 512 arrays of one element inside each other, the deepest document accepted.
  Bytes nested(512, 0x91);
  nested.push_back(0x01);
  EXPECT_TRUE(Unpack(nested).Succeeded());
  Bytes tooDeep(100000, 0xDD);
  // Turns the bytes into array headers of five: DD with the count 7F 7F DD DD. Each header opens
  // one more level, 20000 in all. The 513th goes beyond the limit and ends at 513 times 5, the
  // position 2565 in the error.
  for (size_t i = 0; i < tooDeep.size(); i += 5) tooDeep[i + 1] = tooDeep[i + 2] = 0x7F;
  BindingResult deep = Unpack(tooDeep);
  EXPECT_FALSE(deep.Succeeded());
  EXPECT_EQ(deep.GetError(), "Invalid MessagePack data at position 2565. Nesting is deeper than 512 levels.");
}

// Looks at the first byte only and accepts just the array and map markers. A scalar such as 0x00
// is valid MessagePack but refused here, and so are '{' and '[', with which JSON documents begin.
TEST(MessagePackSniffTest, ArraysAndMapsOnly) {
  const uint8_t yes[] = {0x80, 0x8F, 0x90, 0x9F, 0xDC, 0xDD, 0xDE, 0xDF};
  const uint8_t no[] = {0x00, 0x7F, 0xA0, 0xC0, 0xDB, 0xE0, '{', '['};
  for (uint8_t b : yes) EXPECT_TRUE(MessagePack::LooksLikeMessagePack(&b, 1)) << int(b);
  for (uint8_t b : no) EXPECT_FALSE(MessagePack::LooksLikeMessagePack(&b, 1)) << int(b);
  // The first byte would be accepted, so the false result comes from the length of 0: it must be
  // checked before the byte is read, which the null pointer below needs as well.
  EXPECT_FALSE(MessagePack::LooksLikeMessagePack(yes, 0));
  EXPECT_FALSE(MessagePack::LooksLikeMessagePack(nullptr, 0));
}

}  // namespace
}  // namespace Vell
