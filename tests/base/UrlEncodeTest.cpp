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

}  // namespace
}  // namespace Vell
