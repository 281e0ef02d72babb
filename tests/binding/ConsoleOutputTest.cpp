/*
 * Compares, byte for byte, two coloured renderings of BindingProperty values for a terminal: a
 * JSON-like text and YAML. The expected strings are put together from the escape sequences below,
 * so a changed colour, blank or line ending makes a comparison fail. The YAML tests also cover the
 * markers, two dollar signs and a digit, that ReplaceColorMarkers turns into those sequences.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "binding/BindingRegistry.h"
#include "binding/ColorYamlWriter.h"
#include "binding/ConsoleColors.h"
#include "binding/ConsoleTextWriter.h"
#include "binding/Yaml.h"

namespace Vell {
namespace {

const std::string kReset = "\x1b[0m";
const std::string kNullOrBool = "\x1b[38;5;31m";
const std::string kNumber = "\x1b[38;5;158m";
const std::string kBlob = "\x1b[38;5;183m";
const std::string kString = "\x1b[38;5;223m";
// Closes each coloured scalar in place of a full reset, so punctuation after a value takes this
// colour. The full reset is expected only at the end of failures.
const std::string kAfter = "\x1b[38;5;245m";  // also the key colour
const std::string kFailure = "\x1b[38;5;124m";

std::string Console(const BindingProperty& value) { return ConsoleText::FormatResult(value, nullptr, "\n"); }

TEST(ConsoleTextTest, ScalarsAreColouredByKind) {
  BindingProperty blob;
  blob.SetBlob(std::vector<uint8_t>{'h', 'i'});
  const struct {
    BindingProperty value;
    std::string shown;
  } cases[] = {
      {BindingProperty() = true, kNullOrBool + "true" + kAfter},
      {BindingProperty() = int64_t{9007199254740991}, kNumber + "9007199254740991" + kAfter},
      {BindingProperty() = int64_t{-9007199254740992}, kNumber + "-9007199254740992" + kAfter},
      {BindingProperty() = int64_t{9007199254740992}, kString + "\"9007199254740992\"" + kAfter},
      {BindingProperty() = int64_t{-9007199254740993}, kString + "\"-9007199254740993\"" + kAfter},
      {BindingProperty() = uint64_t{9007199254740991u}, kNumber + "9007199254740991" + kAfter},
      {BindingProperty() = uint64_t{9007199254740992u}, kString + "\"9007199254740992\"" + kAfter},
      {BindingProperty() = 0.1, kNumber + "0.10000000000000000555" + kAfter},
      {BindingProperty() = 1e300, kNumber + "1.0000000000000000525e+300" + kAfter},
      {BindingProperty() = std::string("a\"\\\b\t\n\f\r\x01\x1f\xc3\xa9"),
       kString + "\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001F\xc3\xa9\"" + kAfter},
      {blob, kBlob + "\"aGk=\"" + kAfter},
  };
  for (const auto& c : cases) EXPECT_EQ(Console(c.value), c.shown + "\n") << c.value.ToString();
  // An empty value prints nothing at all, not even the line ending that follows other values.
  EXPECT_EQ(Console(BindingProperty()), "");
}

TEST(ConsoleTextTest, ContainersAreIndentedByFourBlanksPerLevel) {
  BindingProperty value;
  // Indexing creates the containers on the way: a number makes a collection, a name a structure.
  // The empty ones need the explicit Make calls, and print as {} or [] on one line.
  value["a"][0] = 1;
  value["a"][1] = 2;
  value["b"].MakeStructure();
  value["c\"d"].MakeCollection();
  value["e"]["f"] = true;
  const std::string key = "\x1b[38;5;245m";
  const std::string expected = "{\r\n"
                               "    " + key + "\"a\"" + kAfter + " : [\r\n"
                               "        " + kNumber + "1" + kAfter + ",\r\n"
                               "        " + kNumber + "2" + kAfter + "\r\n"
                               "    ],\r\n"
                               "    " + key + "\"b\"" + kAfter + " : {},\r\n"
                               "    " + key + "\"c\"d\"" + kAfter + " : [],\r\n"
                               "    " + key + "\"e\"" + kAfter + " : {\r\n"
                               "        " + key + "\"f\"" + kAfter + " : " + kNullOrBool + "true" + kAfter + "\r\n"
                               "    }\r\n"
                               "}\r\n";
  EXPECT_EQ(ConsoleText::FormatResult(value, nullptr, "\r\n"), expected);

  BindingProperty empty;
  empty.MakeCollection();
  EXPECT_EQ(Console(empty), "[]\n");
}

TEST(ConsoleTextTest, FailuresAreWrappedInTheFailureColour) {
  // Inside a failure no further colours appear; one colour spans the whole text. The JSON-like
  // form ends without a line break, while the YAML form has one before the reset.
  BindingResult failed = BindingResult::FromError("No \"such\" thing");
  EXPECT_EQ(ConsoleText::FormatResult(failed, nullptr, "\r\n"),
            kFailure + "{\r\n    \"error\": \"No \\\"such\\\" thing\"\r\n}" + kReset);
  EXPECT_EQ(Yaml::FormatResult(failed, nullptr, "\n", false), kFailure + "error: \"No \\\"such\\\" thing\"\n" + kReset);
}

TEST(ColorYamlTest, ScalarsAndKeysCarryTheirColours) {
  // Keys are set in mixed order but expected sorted: f, k, list, n, t, u. Quotes stay outside the
  // colour of the text, and doubles have six decimals here, unlike the 20 digits of the other
  // writer.
  BindingProperty value;
  value["k"] = "x";
  value["n"] = -3;
  value["u"] = 7u;
  value["f"] = 0.5;
  value["t"] = false;
  value["list"][0] = "y";
  value["list"][1].SetBlob(std::vector<uint8_t>{1});
  const std::string key = "\x1b[38;5;245m";
  EXPECT_EQ(Yaml::ToColorText(value, nullptr, "\n", false),
            key + "f" + kAfter + ": " + kNumber + "0.500000" + kAfter + "\n" +
            key + "k" + kAfter + ": \"" + kString + "x" + kAfter + "\"\n" +
            key + "list" + kAfter + ":\n" +
            "- \"" + kString + "y" + kAfter + "\"\n" +
            "- \"" + kBlob + "AQ==" + kAfter + "\"\n" +
            key + "n" + kAfter + ": " + kNumber + "-3" + kAfter + "\n" +
            key + "t" + kAfter + ": " + kNullOrBool + "false" + kAfter + "\n" +
            key + "u" + kAfter + ": " + kNumber + "7" + kAfter + "\n");
  EXPECT_EQ(Yaml::ToColorText(BindingProperty(), nullptr, "\n", false), "");
  // The last argument set to true puts the document start "--- " before the value.
  EXPECT_EQ(Yaml::FormatResult(BindingProperty() = "x", nullptr, "\r\n", true),
            "--- \"" + kString + "x" + kAfter + "\"\r\n");
}

TEST(ColorYamlTest, MarkersBecomeColoursWhereverTheyStand) {
  // A marker needs a digit right after the two dollar signs; otherwise the text stays as it is,
  // also at the end. 9 is removed without adding a colour. In "$$$7" the first dollar sign is kept
  // and the remaining "$$7" is replaced. 1 and 2 share a colour, as do 3, 4 and 5.
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"$$6a$$0", kString + "a" + kAfter},
      {"$$9b", "b"},
      {"$$", "$$"},
      {"$$x", "$$x"},
      {"a$$", "a$$"},
      {"$$$7", "$" + kBlob},
      {"$$1$$2$$3$$4$$5$$8", kNullOrBool + kNullOrBool + kNumber + kNumber + kNumber + "\x1b[38;5;245m"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceColorMarkers(c.text), c.shown) << c.text;
  // libyaml hands its output over in pieces; a marker cut between two is still replaced.
  BindingProperty large;
  // 20000 entries give more than 200000 bytes of output, enough to be delivered in many pieces. A
  // marker missed at any cut would leave a "$$" behind, since the values contain none themselves.
  for (int i = 0; i < 20000; ++i) large[static_cast<size_t>(i)] = "v" + std::to_string(i);
  const std::string text = Yaml::ToColorText(large, nullptr, "\n", false);
  EXPECT_GT(text.size(), 200000u);
  EXPECT_EQ(text.find("$$"), std::string::npos);
  // A text that holds a marker of its own is coloured as well.
  EXPECT_EQ(Yaml::ToColorText(BindingProperty() = "$$5", nullptr, "\n", false),
            "\"" + kString + kNumber + kAfter + "\"\n");
}

}  // namespace
}  // namespace Vell
