/*
 * Checks the YAML binding against literal expected text: parsed documents are compared as compact
 * JSON, single scalars as a kind and a value, and failures as "!" plus the error. Parsing comes
 * first (scalar typing, containers, refusals, limits), then serializing, then saving and loading
 * in a scratch folder. The expected texts are mostly exact, so a change of wording, key order or
 * float format in the binding shows up here. The round-trip cases feed the serializer's output to
 * the parser, which ties the two sides together.
 */
#include "binding/BindingTextFileByPath.h"
#include "binding/Yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>

#include "base/platform/Folder.h"
#include "binding/Json.h"
#include "tests/base/ScratchFolder.h"

namespace Vell {
namespace {

// The tree as compact JSON, floats as JSON writes them; "!" and the error on failure.
std::string Read(const std::string& yaml) {
  BindingResult result = Yaml::Parse(yaml);
  // No JSON text begins with "!", so a failure cannot pass for a parsed document. An empty
  // document is a success and reads as an empty string.
  if (!result.Succeeded()) return "!" + result.GetError();
  return Json::Serialize(result);
}

// Parses the scalar as the value of a key, so that an indented block scalar has a parent and an
// empty text still yields a value, namely null. The result is the kind, a space and the text: "1"
// gives "unsigned 1", while null gives "empty " with the space left at the end.
std::string KindOf(const std::string& scalar) {
  BindingResult result = Yaml::Parse("v: " + scalar);
  if (!result.Succeeded()) return "!" + result.GetError();
  const BindingProperty& v = result.Find("v");
  return std::string(BindingProperty::KindName(v.Kind())) + " " + v.ToString();
}

TEST(YamlParseTest, PlainScalarsAreTypedQuotedOnesAreText) {
  struct Case {
    const char* scalar;
    const char* expected;
  };
  // An untagged number goes through a double, then becomes an integer if it is whole and fits: 1e3
  // is unsigned 1000, but 1e30 stays a float. That is why 9007199254740993 (2^53 + 1) loses its
  // last unit unless "!!int" reads it directly. 18446744073709551616 is 2^64, one more than
  // uint64_t holds. Words for infinity and overflowing numbers remain text. A literal block is
  // typed like a plain scalar once "|-" strips its line break; with the break kept it is text.
  const Case cases[] = {
      {"1", "unsigned 1"},
      {"-1", "signed -1"},
      {"1.5", "float 1.500000"},
      {"1e3", "unsigned 1000"},
      {"1.0", "unsigned 1"},
      {"+5", "unsigned 5"},
      {"0.5", "float 0.500000"},
      {"1.5e3", "unsigned 1500"},
      {"0x1A", "unsigned 26"},
      {"9007199254740993", "unsigned 9007199254740992"},
      {"!!int 9007199254740993", "unsigned 9007199254740993"},
      {"!!int -5", "signed -5"},
      {"!!float 2", "float 2.000000"},
      {"1e30", "float 1000000000000000019884624838656.000000"},
      {"inf", "string inf"},
      {"-inf", "string -inf"},
      {"1e999", "string 1e999"},
      {"yes", "bool true"},
      {"On", "bool true"},
      {"y", "bool true"},
      {"n", "bool false"},
      {"off", "bool false"},
      {"TRUE", "bool true"},
      {"tRUE", "string tRUE"},
      {"~", "empty "},
      {"null", "empty "},
      {"", "empty "},
      {"''", "string "},
      {"\"1\"", "string 1"},
      {"'yes'", "string yes"},
      {"!!str 1", "string 1"},
      {"!!bool yes", "bool true"},
      {"|-\n  123", "unsigned 123"},
      {"|\n  123\n", "string 123\n"},
      {"!!null ~", "!Unsupported YAML tag 'tag:yaml.org,2002:null'."},
      {"!!int 1x", "!Value 1x for 'yaml' of type uint64_t is in an incorrect format"},
      {"!!int 18446744073709551616", "!Value 18446744073709551616 for 'yaml' of type uint64_t is out of range"},
      {"!!float abc", "!Value abc for 'yaml' of type double is in an incorrect format"},
  };
  for (const Case& c : cases) EXPECT_EQ(KindOf(c.scalar), c.expected) << c.scalar;
  // NaN differs even from itself, so it needs isnan. The 0 passed to GetFloat is not NaN and
  // cannot satisfy the check by itself.
  BindingResult nan = Yaml::Parse("nan");
  EXPECT_TRUE(std::isnan(nan.GetFloat(0)));
}

TEST(YamlParseTest, DocumentsAndContainers) {
  struct Case {
    const char* yaml;
    const char* json;
  };
  // A repeated key merges by kind. In "a: 1, a: [1], a: [2]" the first list replaces the scalar
  // and the second is appended, giving [1,2]; a later scalar replaces a list or a map. Keys stay
  // text even where a value would be typed, so "true" and "1" are names, and they come out sorted.
  const Case cases[] = {
      {"", ""},
      {"# only a comment\n", ""},
      {"[1, [2, 3]]", "[1,[2,3]]"},
      {"a:\n  - x\n  - {b: 2}\nc:\n", R"({"a":["x",{"b":2}],"c":null})"},
      {"true: 1\n1: 2\n'': 3\n", R"({"":3,"1":2,"true":1})"},
      {"a: 1\na: [1]\na: [2]\n", R"({"a":[1,2]})"},
      {"a: [1]\na: 5\n", R"({"a":5})"},
      {"a: 1\na: {b: 2}\n", R"({"a":{"b":2}})"},
      {"a: {b: 2}\na: 3\nc: 4\n", R"({"a":3,"c":4})"},
      {"b: &x [1, 2]\nc: *x\n", R"({"b":[1,2],"c":[1,2]})"},
      {"&k key: 1\nother: *k\n", R"({"key":1,"other":"key"})"},
      {"a: &x 5\nb: [*x, *x]\n", R"({"a":5,"b":[5,5]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.yaml), c.json) << c.yaml;
}

TEST(YamlParseTest, RefusalsNameTheirPlace) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  const Case cases[] = {
      {"a: *nope\n", "!Undefined alias encountered: \"nope\". At line: 1 col: 4"},
      {"a: &x [1, *x]\n", "!Cannot deserialize cyclic aliases. Alias \"x\". At line: 1 col: 11"},
      {"a: &x 1\nb: &x 2\n", "!Duplicate occurrence of anchor \"x\". At line: 2 col: 4"},
      {"? [1]\n: 2\n", "!Unexpected start of sequence. At line: 1 col: 3"},
      {"? {a: 1}\n: 2\n", "!Unexpected start of mapping. At line: 1 col: 3"},
      {"!!int 1: 2\n", "!Invalid mapping key. Only string scalar keys are allowed. At line: 1 col: 1"},
      {"a: &x 1\n*x : 2\n", "!Invalid mapping key. Only string scalar keys are allowed. At line: 2 col: 1"},
      {"a: {b: 1}\na: {c: 2}\n", "!Unexpected start of mapping. At line: 2 col: 4"},
      {"a: 1\n---\nb: 2\n", "!Multi-document YAML is not supported."},
      {"---\n---\nb: 2\n", "!Multi-document YAML is not supported."},
      {"a: 1\nb: 2\n c: 3\n", "!YAML parser error: mapping values are not allowed in this context. At line: 2 col: 2"},
      {"a: \"unterminated\n", "!YAML parser error: found unexpected end of stream. At line: 1 col: 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.yaml), c.error) << c.yaml;
}

TEST(YamlParseTest, NestingAndAliasExpansionAreBounded) {
  EXPECT_EQ(Read(std::string(512, '[') + std::string(512, ']')).substr(0, 3), "[[[");
  // The column is that of the first bracket too many, so 512 levels pass and the 513th is refused.
  EXPECT_EQ(Read(std::string(513, '[') + std::string(513, ']')),
            "!The document is nested more than 512 levels deep. At line: 1 col: 513");
  // These brackets are never closed. The depth message, not a parser error about the missing end,
  // shows that reading stops on the way down.
  EXPECT_EQ(Read(std::string(100000, '[')).substr(0, 4), "!The");

  // Each level doubles the one before: 2^40 nodes if nothing stopped it.
  std::string laughs = "a0: &a0 [x, y]\n";
  for (int i = 1; i <= 40; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
              std::to_string(i - 1) + "]\n";
  }
  const std::string result = Read(laughs);
  // rfind with position 0 tests only the beginning, which leaves the place named after it open.
  EXPECT_EQ(result.rfind("!Aliases expand to more than 1000000 nodes.", 0), 0u) << result.substr(0, 200);

  // An alias may not carry a deep subtree below the allowed depth either.
  std::string deep = "a: &d " + std::string(300, '[') + std::string(300, ']') + "\nb: " +
                     std::string(300, '[') + "*d" + std::string(300, ']') + "\n";
  // Neither line is too deep as written, but the alias puts 300 levels inside 300 others, and 600
  // exceeds 512.
  EXPECT_EQ(Read(deep).rfind("!The document is nested more than 512 levels deep. Alias \"d\".", 0), 0u);
}

TEST(YamlSerializeTest, BlockLayoutWithQuotedStrings) {
  BindingProperty value;
  value["name"] = "x";
  value["list"][0] = 1u;
  value["list"][1] = -2;
  // Keys are written in sorted order, not in the order they were set. The last argument decides
  // whether the "---" line comes first.
  EXPECT_EQ(Yaml::Serialize(value, nullptr, "\r\n", false),
            "list:\r\n- 1\r\n- -2\r\nname: \"x\"\r\n");
  EXPECT_EQ(Yaml::Serialize(value, nullptr, "\n", true), "---\nlist:\n- 1\n- -2\nname: \"x\"\n");

  BindingProperty scalars;
  scalars["f"] = 0.1;
  scalars["tiny"] = 1e-7;
  scalars["flag"] = true;
  // Naming a key without assigning to it is enough to create it, and it is written as null.
  scalars["none"];
  scalars["empty"].MakeCollection();
  scalars["map"].MakeStructure();
  scalars["blob"].SetBlob(std::vector<uint8_t>{'h', 'i'});
  const std::string text = Yaml::Serialize(scalars, nullptr, "\n", false);
  // Floats get six decimals, so 1e-7 is written as 0.000000 and, being whole, reads back as an
  // unsigned zero. A blob is written as base64 and comes back as a string, not as a blob.
  EXPECT_EQ(text,
            "blob: \"aGk=\"\nempty: []\nf: 0.100000\nflag: true\nmap: {}\nnone: null\ntiny: 0.000000\n");
  BindingResult back = Yaml::Parse(text);
  ASSERT_TRUE(back.Succeeded()) << back.GetError();
  EXPECT_EQ(back.Find("f").GetFloat(0), 0.1);
  EXPECT_EQ(back.Find("tiny").Kind(), BindingProperty::kUnsigned);
  EXPECT_EQ(*back.Find("blob").GetString(nullptr), "aGk=");

  EXPECT_EQ(Yaml::Serialize(BindingProperty(), nullptr, "\n", false), "");
  BindingProperty huge;
  huge = 1e300;
  // In fixed notation 1e300 has 301 digits before the point, and the same double must come back.
  EXPECT_EQ(Yaml::Parse(Yaml::Serialize(huge, nullptr, "\n", false)).GetFloat(0), 1e300);
}

TEST(YamlSerializeTest, RoundTripsTrickyTexts) {
  BindingProperty value;
  // Unquoted, these texts would read as something else: a nested key, a list item, a bool, a
  // number or null. Comparing as JSON catches this, because there "123" and 123 differ.
  value["key: with colon"] = "multi\nline \"quoted\" caf\xc3\xa9";
  value["- dash"] = "";
  value["yes"] = "yes";
  value["num"] = "123";
  BindingResult back = Yaml::Parse(Yaml::Serialize(value, nullptr, "\n", false));
  ASSERT_TRUE(back.Succeeded()) << back.GetError();
  EXPECT_EQ(Json::Serialize(back), Json::Serialize(value));

  BindingProperty invalid;
  // The bytes 0xFF and 0xFE never occur in UTF-8. Serialize answers with an empty string, just as
  // it does for an empty property, so only SaveFile tells the two apart by failing.
  invalid["bad"] = std::string("\xff\xfe");
  EXPECT_EQ(Yaml::Serialize(invalid, nullptr, "\n", false), "");
}

class YamlFileTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return folder_ / name; }

  Testing::ScratchFolder folder_;
};

TEST_F(YamlFileTest, SavesWholeOrNotAtAll) {
  const std::string path = Path("product_settings.yaml");
  BindingProperty value;
  value["locale"] = "en_US";
  ASSERT_TRUE(Yaml::SaveFile(path, value, nullptr, "\r\n", false).Succeeded());
  EXPECT_EQ(Testing::ReadWholeFile(path), "locale: \"en_US\"\r\n");
  EXPECT_EQ(Read(Testing::ReadWholeFile(path)), R"({"locale":"en_US"})");
  EXPECT_EQ(Json::Serialize(Yaml::LoadFile(path)), R"({"locale":"en_US"})");

  BindingProperty invalid;
  invalid["bad"] = std::string("\xff");
  auto refused = Yaml::SaveFile(path, invalid, nullptr, "\r\n", false);
  ASSERT_TRUE(refused.Failed());
  EXPECT_STREQ(refused.GetFailure().GetMessage(), "Failed to serialize BindingProperty.");
  // The earlier text must survive, so a value that cannot be serialized has to be refused before
  // the file is emptied.
  EXPECT_EQ(Testing::ReadWholeFile(path), "locale: \"en_US\"\r\n");

  // The folder "gone" does not exist and saving does not create it. Loading reports the same
  // message.
  const std::string missing = Path("gone/x.yaml");
  EXPECT_EQ(std::string(Yaml::SaveFile(missing, value, nullptr, "\n", false).GetFailure().GetMessage()),
            "Couldn't open file: " + missing);
  EXPECT_EQ(Yaml::LoadFile(missing).GetError(), "Couldn't open file: " + missing);
}

// A document saved into an open folder lands there by its name, wherever the folder has
// gone since it was opened; a link at the name is replaced, never written through.
TEST_F(YamlFileTest, BothFormatsSaveIntoAnOpenFolderByOneName) {
  namespace fs = std::filesystem;
  const std::string held = Path("held");
  const std::string moved = Path("held.moved");
  const std::string elsewhere = Path("elsewhere");
  fs::create_directories(held);
  fs::create_directories(elsewhere);
  Testing::WriteWholeFile(elsewhere + "/target", "kept");
  const Platform::OpenedFolder opened = Platform::OpenTrustedFolder(held);
  ASSERT_EQ(opened.error, 0u);
  // The open folder follows the rename, while its old path now leads through a link to
  // "elsewhere". A save that looked the path up again would land there.
  fs::rename(held, moved);
  fs::create_directory_symlink(elsewhere, held);
  BindingProperty value;
  value["locale"] = "en_US";
  const struct {
    const char* name;
    // The YAML call takes one argument more than the JSON call, so the lambdas give both a common
    // signature.
    std::function<MaybeType<Failure, void>(int folder, const std::string& name)> save;
    std::string text;
  } cases[] = {
      {"settings.yaml",
       [&](int folder, const std::string& name) { return Yaml::SaveFileIn(folder, name, value, nullptr, "\r\n", false); },
       "locale: \"en_US\"\r\n"},
      {"installs.json",
       [&](int folder, const std::string& name) { return Json::SaveFileIn(folder, name, value, nullptr, "\r\n"); },
       Json::Serialize(value, nullptr, "\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_symlink(elsewhere + "/target", moved + "/" + c.name);
    auto saved = c.save(opened.folder.Get(), c.name);
    ASSERT_TRUE(saved.Succeeded()) << saved.GetFailure().GetMessage();
    // symlink_status does not follow links, so a link still in place would fail here even if its
    // target were a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(moved + "/" + c.name)));
    EXPECT_EQ(Testing::ReadWholeFile(moved + "/" + c.name), c.text);
    EXPECT_EQ(Testing::ReadWholeFile(elsewhere + "/target"), "kept");
    // The name has to be a single component; one that climbs out of the open folder is refused.
    EXPECT_TRUE(c.save(opened.folder.Get(), std::string("../") + c.name).Failed());
  }
  EXPECT_FALSE(fs::exists(elsewhere + "/settings.yaml"));
}

}  // namespace
}  // namespace Vell
