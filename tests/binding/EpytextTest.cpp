/*
 * Pins the exact text that the Epytext writers produce for functions, structs, enumerations and
 * events, line ends included. Escape and TypeName are checked first, since their results turn up
 * inside the larger blocks. Where a test needs type entries it creates them in a registry of its
 * own. Blocks are written into string streams and compared whole, so a changed order, space or
 * line break fails.
 */
#include "binding/Epytext.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "binding/BindingRegistry.h"

namespace Vell {
namespace {

// A dash is escaped only as the first character, so "--" becomes "E{-}-", while braces are escaped
// wherever they stand. The text ends at its first NUL, which is why the brace behind it in the
// last case never comes out.
TEST(EpytextTest, EscapesBracesAndALeadingDash) {
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"-x {y}", "E{-}x E{lb}yE{rb}"},
      {"a-b", "a-b"},
      {"--", "E{-}-"},
      {"}{", "E{rb}E{lb}"},
      {"", ""},
      {std::string("ab\0{", 4), "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(Epytext::Escape(c.text), c.escaped) << c.text;
}

TEST(EpytextTest, TypeNamesFollowTheNativeIdAndTheElement) {
  BindingRegistry registry;
  BindingTypeKey pointKey(0x100), levelKey(0x101);
  const BindingTypeEntry* point = registry.CreateType(8, "Point", pointKey, false);
  const BindingTypeEntry* level = registry.CreateType(4, "Level", levelKey, true);
  const struct {
    // The braces hold the native id, the element's id and the type entry. Ids 16 and 17 link to
    // the entry, and 17 without one gives an empty L{}. A list puts the element's name in
    // brackets: {15, 17, point} gives list[L{Point}].
    BindingTypeRef type;
    const char* name;
  } cases[] = {
      {{1}, "bool"},          {{2}, "int8"},        {{3}, "uint8"},   {{4}, "int16"},
      {{5}, "uint16"},        {{6}, "int32"},       {{7}, "uint32"},  {{8}, "int64"},
      {{9}, "uint64"},        {{10}, "float"},      {{11}, "double"}, {{12}, "string"},
      {{13}, "object"},       {{14}, "bytearray"},  {{18}, "callback"}, {{0}, ""},
      {{20}, ""},             {{16, 0, level}, "L{Level}"},           {{17, 0, point}, "L{Point}"},
      {{17}, "L{}"},          {{15, 17, point}, "list[L{Point}]"},    {{15, 15}, "list[list[]]"},
      {{19, 12}, "dict[string]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Epytext::TypeName(c.type), c.name) << c.type.nativeId;
}

TEST(EpytextTest, FunctionBlock) {
  BindingFunctionEntry bare;
  std::ostringstream empty;
  Epytext::WriteFunction(empty, bare);
  EXPECT_EQ(empty.str(), "");

  BindingRegistry registry;
  BindingTypeKey resultKey(0x200);
  const BindingTypeEntry* result = registry.CreateType(8, "Sum", resultKey, false);
  BindingFunctionEntry function;
  function.description = "Adds {two} numbers";
  function.help = "-1 is fine";
  function.arguments.resize(2);
  // The fourth value makes the argument optional. Argument b has 0 there and an empty description,
  // so it gets no @param line, only its @type.
  function.arguments[0] = {"a", 0, "First {addend}", 1, {6}, {12}, nullptr, {}};
  function.arguments[1] = {"b", 0, "", 0, {15, 12}, {}, nullptr, {}};
  function.returnType = {17, 0, result};
  function.tags = {"math", "demo"};
  function.threadSafe = 1;
  // An async function repeats its return type after @async, here L{Sum}, instead of a plain true
  // as @threadsafe has.
  function.async = 1;
  std::ostringstream text;
  Epytext::WriteFunction(text, function);
  EXPECT_EQ(text.str(),
            "Adds E{lb}twoE{rb} numbers\r\n\r\n"
            "E{-}1 is fine\r\n\r\n"
            "@param a: (optional) First E{lb}addendE{rb}\r\n"
            "@type a: int32\r\n"
            "@type b: list[string]\r\n"
            "@rtype: L{Sum}\r\n"
            "@tags: math,demo\r\n"
            "@threadsafe: true\r\n"
            "@async: L{Sum}\r\n");
}

TEST(EpytextTest, StructAndEnumBlocks) {
  BindingRegistry registry;
  BindingTypeKey levelKey(0x300), pointKey(0x301);
  BindingTypeEntry* level = registry.CreateType(4, "Level", levelKey, true);
  level->description = "How {loud}";
  level->tags = {"a", "b"};
  // Inserted as 2, -1, 0 but written as -1, 0, 2: the order follows the value, neither insertion
  // nor name. The type's own description is escaped, an enumerator's is written as it stands.
  for (auto [name, value, description] : {std::tuple<const char*, int32_t, const char*>{"High", 2, "{raw}"},
                                          {"Low", -1, ""},
                                          {"Mid", 0, "middle"}}) {
    level->enumerators[name] = BindingEnumerator{value, name, description, level};
  }
  std::ostringstream enumText;
  Epytext::WriteEnumType(enumText, *level);
  EXPECT_EQ(enumText.str(),
            "How E{lb}loudE{rb}\r\n\r\n"
            "@cvar Low: (-1)\r\n"
            "@cvar Mid: (0) middle\r\n"
            "@cvar High: (2) {raw}\r\n"
            "@tags: a,b\r\n"
            "@size: 4\r\n");

  BindingTypeEntry* point = registry.CreateType(8, "Point", pointKey, false);
  point->fields.resize(2);
  point->fields[0].name = "x";
  point->fields[0].description = "Across {px}";
  point->fields[0].nativeType = {6};
  point->fields[1].name = "level";
  // With an empty description the field still gets its @ivar line, trailing space included, unlike
  // a function's argument.
  point->fields[1].nativeType = {16, 0, level};
  std::ostringstream structText;
  Epytext::WriteStructType(structText, *point);
  EXPECT_EQ(structText.str(),
            "@ivar x: Across {px}\r\n"
            "@type x: int32\r\n"
            "@ivar level: \r\n"
            "@type level: L{Level}\r\n");
}

// The blank line after the description is written even when there is no description, whereas an
// empty function entry writes nothing.
TEST(EpytextTest, EventBlockAlwaysStartsWithItsParagraph) {
  BindingEventEntry event;
  std::ostringstream bare;
  Epytext::WriteEvent(bare, event);
  EXPECT_EQ(bare.str(), "\r\n\r\n");

  event.description = "Fired {now}";
  event.tags = {"x"};
  std::ostringstream text;
  Epytext::WriteEvent(text, event);
  EXPECT_EQ(text.str(), "Fired E{lb}nowE{rb}\r\n\r\n@tags: x\r\n");
}

}  // namespace
}  // namespace Vell
