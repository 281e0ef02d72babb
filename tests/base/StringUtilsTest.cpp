#include "base/StringUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace Vell::Text {
namespace {

using Pieces = std::vector<std::string>;

TEST(StringUtils, PrefixAndSuffixTests) {
  struct Case {
    std::string text, affix;
    bool starts, ends;
  };
  const Case cases[] = {
      {"abc", "", true, true},    {"ab", "abc", false, false}, {"abc", "ab", true, false},
      {"abc", "bc", false, true}, {"abc", "abc", true, true},  {"", "a", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StartsWith(c.text, c.affix), c.starts) << c.text << " / " << c.affix;
    EXPECT_EQ(EndsWith(c.text, c.affix), c.ends) << c.text << " / " << c.affix;
  }
}

TEST(StringUtils, CaseMappingTouchesOnlyAsciiLetters) {
  const std::string mixed = "Hello, W\xC3\x96rld 42!";
  EXPECT_EQ(ToLower(mixed), "hello, w\xC3\x96rld 42!");
  EXPECT_EQ(ToUpper(mixed), "HELLO, W\xC3\x96RLD 42!");
  std::string inPlace = mixed;
  ToLowerInPlace(inPlace);
  EXPECT_EQ(inPlace, ToLower(mixed));
}

TEST(StringUtils, TrimRemovesTheGivenBytesAtBothEnds) {
  const char* blanks = " \t\n\r\f\v";
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {{"  key = value \r\n", "key = value"},
                        {"\t\v\f", ""},
                        {"", ""},
                        {"inner  space", "inner  space"}};
  for (const Case& c : cases) {
    std::string out = "previous";
    Trim(c.text, out, blanks);
    EXPECT_EQ(out, c.expected) << '"' << c.text << '"';
  }
  std::string out;
  Trim("xxaxbxx", out, "x");
  EXPECT_EQ(out, "axb");
}

TEST(StringUtils, SplitKeepsEmptyPieces) {
  struct Case {
    std::string text, separator;
    Pieces expected;
  };
  const Case cases[] = {
      {"a,,b", ",", {"a", "", "b"}},
      {"", ",", {""}},
      {"a,", ",", {"a", ""}},
      {",a", ",", {"", "a"}},
      {"abc", ",", {"abc"}},
      {"a::b::c", "::", {"a", "b", "c"}},
      {"abc", "", {"abc"}},
      {std::string("a\0b\0c", 5), std::string("\0", 1), {"a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.text, c.separator), c.expected) << c.text;
}

TEST(StringUtils, JoinClipsTheRange) {
  const Pieces items = {"a", "b", "c"};
  struct Case {
    size_t first, count;
    std::string expected;
  };
  const Case cases[] = {{0, 3, "a;b;c"}, {1, 5, "b;c"}, {2, 1, "c"}, {3, 1, ""}, {0, 0, ""}};
  for (const Case& c : cases) EXPECT_EQ(Join(items, ";", c.first, c.count), c.expected);
  EXPECT_EQ(Join({}, ";", 0, 4), "");
}

TEST(StringUtils, ReplaceAllNeverRescansTheReplacement) {
  struct Case {
    std::string text, from, to, expected;
  };
  const Case cases[] = {
      {"aaa", "aa", "b", "ba"},   {"aaa", "a", "a", "aaa"},   {"abc", "x", "y", "abc"},
      {"", "a", "b", ""},         {"abc", "", "x", "abc"},    {"a.b.c", ".", "..", "a..b..c"},
      {"xax", "x", "", "a"},      {"path/to/file", "/", "\\", "path\\to\\file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.expected) << c.text;
  }
  EXPECT_EQ(ReplaceAllWide(u"C:/a/b", u"/", u"\\\\"), u"C:\\\\a\\\\b");
}

// The shell itself reads each word back as the one argument it was made from.
TEST(StringUtils, AShellWordIsReadBackAsTheTextItWasMadeFrom) {
  const std::string texts[] = {"plain-1.0", "/opt/Vell Games/Vell Client", "the players' drive", "''", "",
                               "$HOME `id` $(id)", "a\"b\\c", "*?[a]", "~root", "x;y|z&w", "two\nlines",
                               "--client-config-url=http://127.0.0.1:8080/a?b=c&d=e"};
  for (const std::string& text : texts) {
    EXPECT_EQ(Testing::RunProgram({"/bin/sh", "-c", "[ " + ShellWord(text) + " = \"$0\" ]", text}, 30000), 0)
        << ShellWord(text);
  }
  EXPECT_EQ(ShellWord("--launch-product=demo"), "--launch-product=demo");
}

}  // namespace
}  // namespace Vell::Text
