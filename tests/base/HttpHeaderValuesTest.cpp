/*
 * Pins how a header value is cut into tokens and how a list of values with parameters is built,
 * including how malformed input comes out.
 */
#include "base/HttpHeaderValues.h"

#include <gtest/gtest.h>

namespace Vell::Http {
namespace {

TEST(HttpHeaderValues, TokensKeepTrailingBlanksAndDropEmptyRuns) {
  std::vector<std::string> tokens;
  TokenizeHeaderValue(tokens, " \ta ,;b= c\t", ",;=");
  // Blanks are skipped before a token but kept after it, separators are tokens themselves, and
  // nothing is emitted between "," and ";".
  EXPECT_EQ(tokens, (std::vector<std::string>{"a ", ",", ";", "b", "=", "c\t"}));
  // Reuses the filled vector, so the call has to clear it.
  TokenizeHeaderValue(tokens, "   ", ",");
  EXPECT_TRUE(tokens.empty());
}

TEST(HttpHeaderValues, ListsReadValuesAndParameters) {
  struct Expected {
    std::string value;
    std::map<std::string, std::string> parameters;
  };
  struct Case {
    const char* text;
    std::vector<Expected> entries;
  };
  // Values and parameter names come out in lower case, while a parameter's value keeps its case
  // and its quotes.
  const Case cases[] = {
      {"", {}},
      {"Multipart/ByteRanges; Boundary=AbC", {{"multipart/byteranges", {{"boundary", "AbC"}}}}},
      {"multipart/byteranges;boundary=\"q\"", {{"multipart/byteranges", {{"boundary", "\"q\""}}}}},
      {"text/html;q=0.9, application/json",
       {{"text/html", {{"q", "0.9"}}}, {"application/json", {}}}},
      // A parameter without "=" is empty; of repeated names the first counts.
      {"a; flag; x=1; x=2", {{"a", {{"flag", ""}, {"x", "1"}}}}},
      // Odd input stays readable: a dangling "=" becomes the next entry's value.
      {"a;b=", {{"a", {{"b", ""}}}, {"=", {}}}},
      {", a", {{",", {}}, {"a", {}}}},
  };
  for (const Case& c : cases) {
    std::vector<HeaderValueEntry> entries;
    ParseHeaderValueList(entries, c.text);
    // Fatal, because the loop indexes both lists by the same position.
    ASSERT_EQ(entries.size(), c.entries.size()) << c.text;
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].value, c.entries[i].value) << c.text;
      EXPECT_EQ(entries[i].parameters, c.entries[i].parameters) << c.text;
    }
  }
}

}  // namespace
}  // namespace Vell::Http
