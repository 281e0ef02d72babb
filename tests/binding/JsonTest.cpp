/*
 * Checks Json in both directions: property trees written as text, text read into trees, and both
 * through files. Trees are mostly compared by their serialized form, so the reading tests lean on
 * the layouts and scalar forms that the writing tests pin first. Reading reports through
 * BindingResult, which gives either the tree or an error text, while saving returns a separate
 * success or failure. The tests on repeated shapes and large documents also run TextCountsDiffer
 * on the tree, because a wrong holder count would not show in the serialized text.
 */
#include "binding/BindingTextFileByPath.h"
#include "binding/Json.h"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "binding/BindingRegistry.h"
#include "binding/JsonWriter.h"
#include "tests/base/ScratchFolder.h"
#include "tests/binding/BindingPropertyModel.h"

namespace Vell {
namespace {

// Member b is set before a, yet the expected texts list a first, so this small tree also shows
// that members are written in name order. Indexing with a number turns b into a collection.
BindingProperty Sample() {
  BindingProperty value;
  value["b"][0] = true;
  value["a"] = 1u;
  return value;
}

TEST(JsonSerializeTest, CompactAndIndentedLayouts) {
  // A null or empty line break selects the compact layout. Any other string given here is used as
  // the line break itself, together with an indent of four spaces per level.
  EXPECT_EQ(Json::Serialize(Sample()), R"({"a":1,"b":[true]})");
  EXPECT_EQ(Json::Serialize(Sample(), nullptr, ""), R"({"a":1,"b":[true]})");
  EXPECT_EQ(Json::Serialize(Sample(), nullptr, "\n"),
            "{\n    \"a\": 1,\n    \"b\": [\n        true\n    ]\n}");
  EXPECT_EQ(Json::Serialize(Sample(), nullptr, "\r\n"),
            "{\r\n    \"a\": 1,\r\n    \"b\": [\r\n        true\r\n    ]\r\n}");
  BindingProperty empties;
  empties["list"].MakeCollection();
  empties["map"].MakeStructure();
  // Indexing alone creates the member. It stays empty and is written as null, while an empty root,
  // checked below, gives no text at all.
  empties["nothing"];
  EXPECT_EQ(Json::Serialize(empties, nullptr, "\n"),
            "{\n    \"list\": [],\n    \"map\": {},\n    \"nothing\": null\n}");
  EXPECT_EQ(Json::Serialize(BindingProperty()), "");
  EXPECT_EQ(Json::Serialize(BindingProperty(), nullptr, "\n"), "");
}

TEST(JsonSerializeTest, ScalarForms) {
  struct Case {
    BindingProperty value;
    std::string expected;
  };
  BindingProperty blob;
  // Blobs are written as Base64 strings. Three bytes fill one group of four characters, so "hi!"
  // gives aGkh without padding.
  blob.SetBlob(std::vector<uint8_t>{'h', 'i', '!'});
  BindingProperty text;
  text = std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9\0", 17);
  const Case cases[] = {
      {BindingProperty() = 1.0, "1.0"},
      {BindingProperty() = -0.0, "-0.0"},
      {BindingProperty() = 0.1, "0.1"},
      {BindingProperty() = 1e21, "1e21"},
      {BindingProperty() = 1e-7, "1e-7"},
      {BindingProperty() = int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
      {BindingProperty() = uint64_t{18446744073709551615u}, "18446744073709551615"},
      {blob, "\"aGkh\""},
      {text, "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001F\x7f\xc3\xa9\\u0000\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Json::Serialize(c.value), c.expected);
}

// Strings are escaped as RapidJSON's own writer escapes them: every byte value, at every
// place of a text long enough to be copied in whole runs, alone and next to others.
TEST(JsonSerializeTest, StringsEscapeEveryByteAsRapidJsonDoes) {
  auto rapid = [](const std::string& text) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return std::string(buffer.GetString(), buffer.GetSize());
  };
  for (int byte = 0; byte < 256; ++byte) {
    // The places lie at both ends of the 39 characters and around multiples of 16, so a special
    // byte falls just before, on and just after the edge of a 16-byte run.
    for (size_t at : {0, 1, 15, 16, 17, 31, 38}) {
      std::string text(39, 'x');
      text[at] = static_cast<char>(byte);
      // The quote that follows makes two neighbouring bytes need escaping, which a copy of whole
      // runs has to get right. At place 38 there is no next character, so there the byte stands
      // without one.
      if (at + 1 < text.size()) text[at + 1] = '"';
      BindingProperty value;
      value = text;
      // Stops at the first mismatch; one fault in the escaping could otherwise report up to 1792
      // failures, 256 bytes at seven places each.
      ASSERT_EQ(Json::Serialize(value), rapid(text)) << "byte " << byte << " at " << at;
    }
  }
}

TEST(JsonSerializeTest, NonFiniteFloatsAreNull) {
  BindingProperty value;
  // JSON has no spelling for NaN or the infinities. Writing them as null keeps the text readable,
  // as the Parse below confirms, at the price that the values come back empty.
  value[0] = std::numeric_limits<double>::quiet_NaN();
  value[1] = std::numeric_limits<double>::infinity();
  value[2] = -std::numeric_limits<double>::infinity();
  value[3] = 2.5;
  const std::string text = Json::Serialize(value);
  EXPECT_EQ(text, "[null,null,null,2.5]");
  EXPECT_TRUE(Json::Parse(text).Succeeded());
  // A root that is NaN is still a value and gives "null", unlike an empty root, which gives an
  // empty text.
  EXPECT_EQ(Json::Serialize(BindingProperty() = std::nan("")), "null");
}

TEST(JsonSerializeTest, EnumerationsByName) {
  BindingRegistry registry;
  BindingTypeKey key(0x4711);
  BindingTypeEntry* type = registry.CreateType(4, "Mode", key, true);
  type->enumerators["Fast"] = BindingEnumerator{2, "Fast", "", type};
  BindingProperty value;
  // The property carries the number and a pointer to the type's key, not the name. The name is
  // looked up while writing, so it takes both a registry and an enumerator with that value: 2
  // becomes "Fast", while -3 has no enumerator and stays a number.
  value["known"].SetEnum({2, &key});
  value["unknown"].SetEnum({-3, &key});
  EXPECT_EQ(Json::Serialize(value, &registry), R"({"known":"Fast","unknown":-3})");
  EXPECT_EQ(Json::Serialize(value), R"({"known":2,"unknown":-3})");
}

// Texts are written into the thread's scratch buffer: a writer that runs while another
// holds it, a text far larger than what the scratch keeps, and writers on other threads
// must each get their own text whole.
TEST(JsonSerializeTest, WritersThatOverlapOrGrowLargeKeepTheirTexts) {
  BindingProperty small;
  small["name"] = "small";
  BindingProperty large;
  // The elements add up to 108,891 characters of text. The assertion below keeps the test honest:
  // if kKeptScratch grew beyond that, the case of a text too large to keep would no longer be
  // reached.
  for (int i = 0; i < 5000; ++i) large[i] = "element number " + std::to_string(i);
  const std::string largeText = Json::Serialize(large);
  ASSERT_GT(largeText.size(), JsonTextBuffer::kKeptScratch);
  EXPECT_EQ(Json::Serialize(small), R"({"name":"small"})");  // the scratch now holds a block

  JsonWriter outer(nullptr);
  outer.BeginStructure(1);
  outer.MemberKey("inner");
  // This whole text is written and returned between the outer writer's key and its value. Sharing
  // one buffer without noticing the holder would mix the two; instead the inner text arrives
  // intact and is then escaped as a string value.
  const std::string inner = Json::Serialize(small);  // while the outer writer holds the scratch
  outer.String(inner);
  outer.EndStructure();
  EXPECT_EQ(outer.TakeText(), R"({"inner":"{\"name\":\"small\"}"})");
  EXPECT_EQ(inner, R"({"name":"small"})");

  // Large and small again after the overlap, to show that the scratch came back in a usable state
  // once the outer writer had given up its text.
  EXPECT_EQ(Json::Serialize(large), largeText);
  EXPECT_EQ(Json::Serialize(small), R"({"name":"small"})");
  // Nested deeper than the levels the thread's scratch holds, alone and while the scratch
  // is held by another writer.
  BindingProperty deep;
  // Walks down while building: even steps enter element 0 of a collection, odd steps member "k" of
  // a structure. Two steps would give [{"k":1}]; a hundred give a hundred levels, with the number
  // in the innermost one.
  BindingProperty* node = &deep;
  for (int i = 0; i < 100; ++i) node = i % 2 == 0 ? &(*node)[0] : &(*node)["k"];
  *node = 1;
  std::string deepText;
  for (int i = 0; i < 100; ++i) deepText += i % 2 == 0 ? "[" : "{\"k\":";
  deepText += "1";
  // Closes in reverse order, from step 99 down to 0, so each bracket matches the opening made by
  // the same parity above.
  for (int i = 99; i >= 0; --i) deepText += i % 2 == 0 ? "]" : "}";
  EXPECT_EQ(Json::Serialize(deep), deepText);
  // With an unfinished collection open, this writer occupies the scratch, so the deep tree has to
  // be written with level storage from elsewhere. The expected text is the same as when it was
  // free.
  JsonWriter holder(nullptr);
  holder.BeginCollection(1);
  EXPECT_EQ(Json::Serialize(deep), deepText);
  holder.EndCollection();
  std::string fromThread;
  // The new thread starts with its own thread-local scratch. Joining before the comparison is what
  // makes reading fromThread free of a race.
  std::thread([&] { fromThread = Json::Serialize(large); }).join();
  EXPECT_EQ(fromThread, largeText);
}

TEST(JsonParseTest, ValueKinds) {
  struct Case {
    const char* text;
    uint8_t kind;
    // What ToString gives for the value, not its JSON form: floats come with six decimals, so 5.0
    // shows as 5.000000.
    std::string shown;
  };
  const Case cases[] = {
      {"5", BindingProperty::kUnsigned, "5"},
      {"-5", BindingProperty::kSigned, "-5"},
      {"5.0", BindingProperty::kFloat, "5.000000"},
      {"1e2", BindingProperty::kFloat, "100.000000"},
      {"18446744073709551615", BindingProperty::kUnsigned, "18446744073709551615"},
      {"18446744073709551616", BindingProperty::kFloat, "18446744073709551616.000000"},
      {"-9223372036854775808", BindingProperty::kSigned, "-9223372036854775808"},
      {"true", BindingProperty::kBool, "true"},
      {" \"a\\u00e9\\ud83d\\ude00\" ", BindingProperty::kString, "a\xc3\xa9\xf0\x9f\x98\x80"},
      {"null", BindingProperty::kEmpty, ""},
      {"", BindingProperty::kEmpty, ""},
      {" \r\n\t ", BindingProperty::kEmpty, ""},
  };
  for (const Case& c : cases) {
    BindingResult result = Json::Parse(c.text);
    ASSERT_TRUE(result.Succeeded()) << c.text << ": " << result.GetError();
    EXPECT_EQ(result.Kind(), c.kind) << c.text;
    EXPECT_EQ(result.ToString(), c.shown) << c.text;
  }
  // A NUL inside a string value is kept, so the comparison needs the length of 3. Keys behave
  // differently and end at their first NUL.
  BindingResult withNul = Json::Parse(std::string("\"a\\u0000b\""));
  EXPECT_EQ(*withNul.GetString(nullptr), std::string("a\0b", 3));
  EXPECT_TRUE(Json::Parse(nullptr).Succeeded());
}

TEST(JsonParseTest, ErrorsNameTheProblemAndTheOffset) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Offsets count from 0 and point at the character that cannot be accepted: in {"a":1,} the
  // closing brace is at 7. When the text simply stops, the offset is its length, as 4 for the
  // unclosed "abc. Comments, NaN and trailing commas are refused, so the accepted grammar is plain
  // JSON.
  const Case cases[] = {
      {"1 2", "Error: The document root must not be followed by other values. at offset 2."},
      {"{\"a\":1,}", "Error: Missing a name for object member. at offset 7."},
      {"[1,]", "Error: Invalid value. at offset 3."},
      {"{\"a\" 1}", "Error: Missing a colon after a name of object member. at offset 5."},
      {"[1 2]", "Error: Missing a comma or ']' after an array element. at offset 3."},
      {"\"abc", "Error: Missing a closing quotation mark in string. at offset 4."},
      {"\"\\x\"", "Error: Invalid escape character in string. at offset 1."},
      {"1.", "Error: Miss fraction part in number. at offset 2."},
      {"NaN", "Error: Invalid value. at offset 0."},
      {"// comment\n1", "Error: Invalid value. at offset 0."},
  };
  for (const Case& c : cases) {
    BindingResult result = Json::Parse(c.text);
    EXPECT_FALSE(result.Succeeded()) << c.text;
    EXPECT_EQ(result.GetError(), c.error) << c.text;
  }
}

TEST(JsonParseTest, NumbersBeyondDoublesAreRefused) {
  // The second was found by fuzzing: depending on how the compiler arranges the quick
  // decimal conversion, it overflowed to an infinity that the reader did not report.
  for (const char* text : {"1e400", "[2.22011111115e310]", "-1e309"}) {
    BindingResult result = Json::Parse(text);
    EXPECT_FALSE(result.Succeeded()) << text;
    // Tests only that the message starts this way, since rfind from position 0 can match nowhere
    // else. The offset behind it is left open.
    EXPECT_EQ(result.GetError().rfind("Error: Number too big to be stored in double. at offset ", 0), 0u)
        << result.GetError();
  }
}

TEST(JsonParseTest, BuildsContainersAndMergesRepeatedKeys) {
  BindingResult list = Json::Parse("[null, 1, [2], {}]");
  ASSERT_TRUE(list.Succeeded());
  ASSERT_EQ(list.Size(), 4u);
  EXPECT_TRUE(list.At(0).IsEmpty());
  EXPECT_EQ(list.At(1).GetUnsigned(0), 1u);
  EXPECT_EQ(list.At(2).At(0).GetUnsigned(0), 2u);
  EXPECT_TRUE(list.At(3).IsStructure());

  // What a repeated key does depends on both values. Arrays are appended ([1] and [2] give [1,2]),
  // objects are merged, null leaves the earlier value alone, and otherwise the later value
  // replaces the earlier one, as 5 gives way to {"z":3} and [1] to 7. MessagePack::Parse treats
  // repeated arrays differently.
  BindingResult merged = Json::Parse(
      R"({"a":[1],"a":[2],"b":1,"b":null,"c":{"x":1},"c":{"y":2},"d":5,"d":{"z":3},"e":[1],"e":7})");
  ASSERT_TRUE(merged.Succeeded()) << merged.GetError();
  EXPECT_EQ(Json::Serialize(merged), R"({"a":[1,2],"b":1,"c":{"x":1,"y":2},"d":{"z":3},"e":7})");

  BindingResult nulKey = Json::Parse(R"({"k\u0000tail":1})");
  EXPECT_EQ(nulKey.Find("k").GetUnsigned(0), 1u);
}

// Records read after others of their shape reuse the names read before; whatever the
// next record holds, the tree is the one the keys spell, and every name stays counted once
// per holder.
TEST(JsonParseTest, RecordsReadTheSameWhateverTheShapesBefore) {
  struct Case {
    const char* text;
    const char* json;
  };
  // The first record of a group sets the names expected in the next ones; the rest then depart
  // from them by order, by missing or extra members, by repeats, or by nesting. A wrongly reused
  // name would show as a value under the wrong key or as members out of order.
  const Case cases[] = {
      {R"([{"a":1,"b":2},{"a":3,"b":4},{"a":5,"b":6}])", R"([{"a":1,"b":2},{"a":3,"b":4},{"a":5,"b":6}])"},
      {R"([{"a":1,"b":2},{"b":3,"a":4},{"a":5},{"a":6,"c":7,"b":8}])",
       R"([{"a":1,"b":2},{"a":4,"b":3},{"a":5},{"a":6,"b":8,"c":7}])"},
      {R"([{"b":1,"a":2},{"b":3,"a":4}])", R"([{"a":2,"b":1},{"a":4,"b":3}])"},
      {R"([{"a":1,"b":2},{"a":3,"a":4,"b":5},{"a":6,"b":7,"b":null}])", R"([{"a":1,"b":2},{"a":4,"b":5},{"a":6,"b":7}])"},
      // A record merged into one read before: its names go where they sort.
      {R"([{"r":{"a":0},"x":{"a":1,"b":2},"r":{"a":3,"b":4}}])", R"([{"r":{"a":3,"b":4},"x":{"a":1,"b":2}}])"},
      {R"([{"r":{"c":0},"x":{"a":1,"b":2},"r":{"a":3,"b":4}}])", R"([{"r":{"a":3,"b":4,"c":0},"x":{"a":1,"b":2}}])"},
      // The record whose names are expected next is dropped by a repeated key.
      {R"([{"a":{"x":1},"a":5,"b":{"x":2}}])", R"([{"a":5,"b":{"x":2}}])"},
      // A lone object, and records at once below it.
      {R"({"b":1,"a":{"k\u0000z":2},"a":{"y":3}})", R"({"a":{"k":2,"y":3},"b":1})"},
      {R"([{"":1},{"":2},{"k\u0000a":3},{"k\u0000b":4}])", R"([{"":1},{"":2},{"k":3},{"k":4}])"},
      {R"([{"a":{"x":1,"y":2}},{"a":{"x":3,"y":4}},{"a":[{"x":5}]}])",
       R"([{"a":{"x":1,"y":2}},{"a":{"x":3,"y":4}},{"a":[{"x":5}]}])"},
  };
  for (const Case& c : cases) {
    BindingResult result = Json::Parse(c.text);
    ASSERT_TRUE(result.Succeeded()) << c.text << ": " << result.GetError();
    EXPECT_EQ(Json::Serialize(result), c.json) << c.text;
    // An empty string means the counts agree. The check matters here because a name reused without
    // being counted again would still serialize correctly.
    EXPECT_EQ(PropertyModel::TextCountsDiffer(result), "") << c.text;
  }
}

// In a large document the reader interns its string values a few texts after it reads
// them; every one still ends in its place, counted once per holder, whatever happens
// around it meanwhile: its array growing (elements move), its key repeated with another
// value, the same text again, or a failure.
TEST(JsonParseTest, StringValuesEndWhereTheDocumentPutsThem) {
  // Enough texts ahead of each case for a text table too large to be read at once.
  std::string padding = R"({"padding":[)";
  for (int i = 0; i < 2000; ++i) padding += (i == 0 ? "\"padding " : ",\"padding ") + std::to_string(i) + "\"";
  // Leaves the outer object open after "case":, so each text below supplies that value and the
  // closing brace is added when it is parsed.
  padding += R"(],"case":)";
  std::string many = "[";
  // Forty elements but only thirty different texts: elements 30 to 39 repeat 0 to 9, so a text can
  // come up again in the same array.
  for (int i = 0; i < 40; ++i) many += (i == 0 ? "\"text " : ",\"text ") + std::to_string(i % 30) + "\"";
  many += "]";
  std::string nested = "[";
  // Many short arrays, so that arrays begin and end while texts read earlier may still be waiting
  // for their place.
  for (int i = 0; i < 12; ++i) nested += std::string(i == 0 ? "" : ",") + R"(["x)" + std::to_string(i) + R"(","y","z"])";
  nested += "]";
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {many, many},
      {nested, nested},
      {R"({"a":"first","a":"second","b":"second"})", R"({"a":"second","b":"second"})"},
      {R"({"a":"first","a":{"x":"first"}})", R"({"a":{"x":"first"}})"},
      {R"({"a":"first","a":["first"],"a":["second"]})", R"({"a":["first","second"]})"},
      {R"({"a":"first","a":null,"a":7,"b":"first"})", R"({"a":7,"b":"first"})"},
      {R"({"a":{"x":"first","y":"second"},"a":5,"z":"first"})", R"({"a":5,"z":"first"})"},
      {R"(["same text","same text","other","same text",""])", R"(["same text","same text","other","same text",""])"},
  };
  for (const Case& c : cases) {
    BindingResult result = Json::Parse(padding + c.text + "}");
    ASSERT_TRUE(result.Succeeded()) << c.text << ": " << result.GetError();
    // Only the case is compared, but the counts below cover the whole document, padding included.
    EXPECT_EQ(Json::Serialize(result.Find("case")), c.json) << c.text;
    EXPECT_EQ(PropertyModel::TextCountsDiffer(result), "") << c.text;
  }
  // The failures come at the end of an array, after a key without its colon, and at a stray
  // character behind a finished value. Texts may still be waiting at that moment, so the counts
  // must agree for what is left in the failed result too.
  for (const char* broken : {R"(["a","b","c","d",)", R"({"a":"x","b":"y","c")", R"(["text",["more",{"k":"v"}]]x)"}) {
    BindingResult result = Json::Parse(padding + broken);
    EXPECT_FALSE(result.Succeeded()) << broken;
    EXPECT_EQ(PropertyModel::TextCountsDiffer(result), "") << broken;
  }
}

TEST(JsonParseTest, NestingIsBounded) {
  // Both containers count toward the limit of 512. Arrays are tried well below it, objects exactly
  // on it.
  std::string deep = std::string(400, '[') + std::string(400, ']');
  EXPECT_TRUE(Json::Parse(deep).Succeeded());
  std::string objects;
  for (int i = 0; i < 512; ++i) objects += "{\"a\":";
  objects += "1" + std::string(512, '}');
  EXPECT_TRUE(Json::Parse(objects).Succeeded());

  std::string tooDeep = std::string(513, '[') + std::string(513, ']');
  BindingResult result = Json::Parse(tooDeep);
  EXPECT_FALSE(result.Succeeded());
  // The brackets sit at offsets 0 to 512, so the offset reported is the one just behind the 513th
  // bracket.
  EXPECT_EQ(result.GetError(), "Error: The document is nested more than 512 levels deep. at offset 513.");
  // A million levels must end in an ordinary error: the depth is checked on the way down, not
  // after the document has been read.
  BindingResult huge = Json::Parse(std::string(1000000, '['));
  EXPECT_FALSE(huge.Succeeded());
}

TEST(JsonParseTest, RoundTripsItsOwnOutput) {
  BindingProperty value;
  value["name"] = "caf\xc3\xa9 \"quoted\"\n";
  value["numbers"][0] = -1;
  value["numbers"][1] = 2u;
  value["numbers"][2] = 0.1;
  value["numbers"][3] = 1e300;
  value["nested"]["empty"].MakeCollection();
  value["nested"]["flag"] = false;
  // The cast gives the list one element type; a bare nullptr next to string literals would leave
  // it without a deducible one. Each layout must read back to the same tree, compared in compact
  // form.
  for (const char* lineBreak : {static_cast<const char*>(nullptr), "\n", "\r\n"}) {
    const std::string text = Json::Serialize(value, nullptr, lineBreak);
    BindingResult back = Json::Parse(text);
    ASSERT_TRUE(back.Succeeded()) << back.GetError();
    EXPECT_EQ(Json::Serialize(back), Json::Serialize(value));
  }
}

// Gives each file test a scratch folder of its own, since GoogleTest builds a new fixture object
// per test, so names such as keep.json cannot collide between tests.
class JsonFileTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return folder_ / name; }

  Testing::ScratchFolder folder_;
};

TEST_F(JsonFileTest, SavesAndLoads) {
  const std::string path = Path("registry.json");
  ASSERT_TRUE(Json::SaveFile(path, Sample(), nullptr, "\r\n").Succeeded());
  // The file holds exactly the serialized text, with \r\n kept as given and nothing added at the
  // end.
  EXPECT_EQ(Testing::ReadWholeFile(path), Json::Serialize(Sample(), nullptr, "\r\n"));
  BindingResult loaded = Json::LoadFile(path);
  ASSERT_TRUE(loaded.Succeeded());
  EXPECT_EQ(Json::Serialize(loaded), Json::Serialize(Sample()));

  Testing::WriteWholeFile(Path("bad.json"), "[1,");
  // Errors from a file's content read the same as from Json::Parse and do not name the file; only
  // a file that cannot be read is named.
  EXPECT_EQ(Json::LoadFile(Path("bad.json")).GetError(),
            "Error: Invalid value. at offset 3.");
}

TEST_F(JsonFileTest, FailuresLeaveTheOldFileWhole) {
  const std::string path = Path("keep.json");
  Testing::WriteWholeFile(path, "{\"old\":true}");

  // An empty property serializes to no text, which SaveFile reports as a failure. The old content
  // must survive that, so the file may not be emptied before the text is known to exist.
  auto empty = Json::SaveFile(path, BindingProperty());
  ASSERT_TRUE(empty.Failed());
  EXPECT_STREQ(empty.GetFailure().GetMessage(), "Failed to serialize BindingProperty.");
  EXPECT_EQ(Testing::ReadWholeFile(path), "{\"old\":true}");

  // SaveFile does not create folders on the way to the file. The failure carries the path in its
  // message and has a "filename" field as well.
  const std::string missing = Path("no/such/folder.json");
  auto noFolder = Json::SaveFile(missing, Sample());
  ASSERT_TRUE(noFolder.Failed());
  EXPECT_EQ(std::string(noFolder.GetFailure().GetMessage()), "Couldn't open file: " + missing);
  EXPECT_EQ(noFolder.GetFailure().GetFields().count("filename"), 1u);

  EXPECT_EQ(Json::LoadFile(missing).GetError(), "Couldn't read file: " + missing);
  // A folder exists but cannot be read as a file; it must end in the same error as a missing path,
  // not in an empty document.
  const std::string folder = folder_.Path().string();
  EXPECT_EQ(Json::LoadFile(folder).GetError(), "Couldn't read file: " + folder);
}

}  // namespace
}  // namespace Vell
