/*
 * Sends console command lines to a small server and compares the whole reply text, so a changed
 * error wording or JSON escape fails here. The harness's Send passes a line to the message
 * handler, runs the call it yields and returns what the transport wrote. The cases move from
 * syntax errors through command names and argument binding to nesting depth. The last test leaves
 * the server out and checks the tokens themselves.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remoting/ConsoleParser.h"
#include "tests/remoting/ProtocolHarness.h"

namespace Vell {
namespace {

using ConsoleCommandTest = Testing::ProtocolTest;

// The text goes in unescaped, so a case whose message holds a quote must supply the JSON escape
// itself.
std::string Error(const std::string& text) { return "{\"error\":\"" + text + "\"}"; }

// The text after "near:" is the rest of the line from the point of failure: "Same [1 2]" stops at
// "2]", and a line that ends too early leaves it empty.
TEST_F(ConsoleCommandTest, SyntaxProblemsAreReportedFromWhereTheyAre) {
  const struct {
    const char* line;
    std::string reply;
  } cases[] = {
      {"", Error("Expected identifier near: ")},
      {"   ", Error("Expected identifier near: ")},
      {"12 Add", Error("Expected identifier near: 12 Add")},
      {"Add 12abc 1", Error("Invalid integer value: 12abc")},
      {"Add a, b", Error("Syntax error near: , b")},
      {"Same [1 2]", Error("Expected , near: 2]")},
      {"Same [1, 2", Error("Expected ] near: ")},
      {"Same [1,,2]", Error("Missing value near: Same [1,,2]")},
      {"Same {a 1}", Error("Expected : near: 1}")},
      {"Same \"abc", Error("Invalid string value: \\\"abc")},
      {"Same 'QU JD'", Error("Invalid blob value: 'QU JD'")},
      {"Add 1 #", Error("Missing value near: #")},
      {"Add 1 2)", Error("Missing value near: )")},
  };
  for (const auto& c : cases) EXPECT_EQ(Send(c.line), c.reply) << c.line;
  // Hexadecimal and octal numbers are numbers.
  EXPECT_EQ(Send("Add 0x1F 017"), "46");
}

TEST_F(ConsoleCommandTest, NamesIgnoreCaseAndUnknownOnesGetSuggestions) {
  EXPECT_EQ(Send("add 1 2"), "3");
  EXPECT_EQ(Send("ADD 1 2"), "3");
  EXPECT_EQ(Send("Zz"), Error("Unknown command 'Zz'."));
  EXPECT_EQ(Send("Nothing"), Error("Unknown command 'Nothing'."));
  // With a similar name to offer, the error turns from a plain string into an object with message
  // and suggestions.
  EXPECT_EQ(Send("ech"), R"({"error":{"message":"Unknown command 'ech'.","suggestions":["Echo"]}})");
  // Six names match the prefix "aaa" but the reply lists five, which pins the limit on
  // suggestions.
  for (const char* name : {"Aaa1", "Aaa2", "Aaa3", "Aaa4", "Aaa5", "Aaa6"}) {
    server_.RegisterFunction<int32_t()>(name, [] { return 1; });
  }
  EXPECT_EQ(Send("aaa"),
            R"({"error":{"message":"Unknown command 'aaa'.","suggestions":["Aaa1","Aaa2","Aaa3","Aaa4","Aaa5"]}})");
}

// The name of a bool argument acts as a flag only ahead of the positional values. In "Greet Bob
// verbose", Bob has already filled Name, so verbose counts as one value too many.
TEST_F(ConsoleCommandTest, FlagsLeadAndPositionalArgumentsFollow) {
  const struct {
    const char* line;
    std::string reply;
  } cases[] = {
      {"Greet verbose Bob", "\"Dear Bob\""},
      {"Greet VERBOSE \"Bob\"", "\"Dear Bob\""},
      {"Greet Bob", "\"Bob\""},
      {"Greet Bob verbose", Error("Too many parameters specified for 'Greet'.")},
      {"Greet", Error("Argument 'Name' for 'Greet' is required.")},
      {"Greet _", Error("Argument 'Name' for 'Greet' is required.")},
      {"Echo \"a\\\"b\"", "\"a\\\\\\\"b\""},  // the backslash stays in the value
      {"Echo 'QUJD'", "\"QUJD\""},
      {"Echo true", "\"true\""},
      {"Sum (1, 2)", "3"},
      {"Sum {\"x\": 4, y: 5}", "9"},
      {"Sum (1, 2, 3)", Error("Too many tuple elements specified for type 'Point'.")},
      {"Sum {z: 1}", Error("Type 'Point' doesn't have a field named 'z'.")},
      {"Sum 5", Error("Scalar value passed to an argument that is of a complex type.")},
      {"Echo (1, 2)", Error("Tuple value passed to an argument that is not of a user-defined type.")},
      {"Same [1, [a, \"b\"], {k: v}]", R"(["1",["a","b"],{"k":"v"}])"},
      {"Add x 1", Error("Value x for 'a' of type int32 is in an incorrect format")},
  };
  for (const auto& c : cases) EXPECT_EQ(Send(c.line), c.reply) << c.line;
}

TEST_F(ConsoleCommandTest, NestingIsBoundedLikeTheReaders) {
  const std::string deep = "Same " + std::string(100000, '[') + std::string(100000, ']');
  // rfind with position 0 is a prefix test; the remainder of the message, which quotes the input,
  // is not compared.
  EXPECT_EQ(Send(deep).rfind(R"({"error":"Values nested too deeply near: [)", 0), 0u);
  const std::string fine = "Same " + std::string(100, '[') + std::string(100, ']');
  // An array reply starts with '[' while an error starts with '{', so one character tells them
  // apart.
  EXPECT_EQ(Send(fine).front(), '[');
}

TEST(ConsoleTokenizer, CutsLinesIntoTokens) {
  std::vector<ConsoleToken> tokens;
  // The escape \x16 ends before the w, which is no hex digit, so the control byte and "word" form
  // one invalid token.
  ConsoleTokenizer::Tokenize("Foo -1.5e3 +7 truex TRUE 'a' _ \x16word x#", tokens);
  std::vector<uint32_t> kinds;
  for (const ConsoleToken& token : tokens) kinds.push_back(token.kind);
  EXPECT_EQ(kinds, (std::vector<uint32_t>{kConsoleIdentifier, kConsoleFloat, kConsoleInteger, kConsoleIdentifier,
                                          kConsoleBoolean, kConsoleBlob, kConsoleUnderscore, kConsoleInvalid,
                                          kConsoleIdentifier, kConsoleInvalid, kConsoleEnd}));
  EXPECT_EQ(tokens[7].expected, 0);  // the marker after a control word
  EXPECT_EQ(tokens[9].expected, 1);  // a stray character
  // The line is 39 characters long, so the end token starts just past the last one.
  EXPECT_EQ(tokens.back().start, 39u);
}

}  // namespace
}  // namespace Vell
