#include "base/UrlEncode.h"

#include <gtest/gtest.h>

namespace Vell {
namespace {

TEST(UrlEncode, EscapesEveryByteButTheUnreservedOnes) {
  struct Case {
    std::string text;
    bool encodeSlash;
    const char* encoded;
  };
  const Case cases[] = {
      {"", false, ""},
      {"AZaz09-_.~", false, "AZaz09-_.~"},
      {"cdn.example.com", true, "cdn.example.com"},
      {"a b+c&d=e?f#g", false, "a%20b%2Bc%26d%3De%3Ff%23g"},
      {"path/to/file", false, "path/to/file"},
      {"path/to/file", true, "path%2Fto%2Ffile"},
      {"100%", false, "100%25"},
      {"\xC3\xA9", false, "%C3%A9"},
      {std::string("nul\0byte", 8), false, "nul%00byte"},
      {"\x7F\xFF", false, "%7F%FF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UrlEncode(c.text, c.encodeSlash), c.encoded) << c.text;
  }
}

TEST(UrlDecode, DecodesEscapesAndPlusAndDropsCutOffPercents) {
  const struct {
    const char* encoded;
    const char* decoded;
  } cases[] = {
      {"%41%62", "Ab"},         {"100%", "100"},          {"a%4", "a4"},        {"a+b", "a b"},
      {"a%2Fb+c", "a/b c"},     {"%c3%A9", "\xC3\xA9"},   {"%zz1", "%zz1"},     {"", ""},
      {"%%41", "%A"},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlDecode(c.encoded), c.decoded) << c.encoded;
  EXPECT_EQ(UrlDecode("%00x"), std::string("\0x", 2));
  EXPECT_EQ(UrlEncode("a b/\xC3\xA9", false), "a%20b/%C3%A9");
  EXPECT_EQ(UrlEncode("a b/\xC3\xA9", true), "a%20b%2F%C3%A9");
  const std::string all = [] {
    std::string bytes;
    for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
    return bytes;
  }();
  EXPECT_EQ(UrlDecode(UrlEncode(all, true)), all);
}

}  // namespace
}  // namespace Vell
