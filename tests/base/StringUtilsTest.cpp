/*
 * Checks the text helpers of StringUtils, mostly through tables whose rows pair an input with the
 * exact result expected. Affix tests, case mapping, trimming, splitting, joining and replacing are
 * compared directly, with empty and oversized inputs among the rows. Shell quoting is judged by
 * running a real shell on the quoted word, and control escaping by a second pass over the bytes of
 * the result. Failure messages print the input or expected text in most tables, so a failing row
 * can be found without a debugger.
 */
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
  // An empty affix matches at both ends, and an affix longer than the text must give false instead
  // of reading outside it.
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
  // The bytes C3 96 are the UTF-8 form of a non-ASCII capital letter. They must come through both
  // mappings unchanged, since altering either byte alone would make another character or break the
  // sequence.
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
    // The output starts out filled, so a Trim that appended, or left it alone for an all-blank
    // text, would fail here.
    std::string out = "previous";
    Trim(c.text, out, blanks);
    EXPECT_EQ(out, c.expected) << '"' << c.text << '"';
  }
  std::string out;
  // The x between a and b stays: trimming stops at the first byte from each end that is not in the
  // set.
  Trim("xxaxbxx", out, "x");
  EXPECT_EQ(out, "axb");
}

TEST(StringUtils, SplitKeepsEmptyPieces) {
  struct Case {
    std::string text, separator;
    Pieces expected;
  };
  // An empty text yields one empty piece, not none, and an empty separator yields the whole text.
  // In the last row the separator is a single NUL byte, and the expected result is only the piece
  // before the first NUL.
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
  // The count is cut to what is left: first 1 with count 5 joins just b and c. A first equal to
  // the size, 3 here, gives the empty text.
  const Case cases[] = {{0, 3, "a;b;c"}, {1, 5, "b;c"}, {2, 1, "c"}, {3, 1, ""}, {0, 0, ""}};
  for (const Case& c : cases) EXPECT_EQ(Join(items, ";", c.first, c.count), c.expected);
  EXPECT_EQ(Join({}, ";", 0, 4), "");
}

TEST(StringUtils, ReplaceAllNeverRescansTheReplacement) {
  struct Case {
    std::string text, from, to, expected;
  };
  // Matches are taken from left to right without overlap: in "aaa" the first two letters become b
  // and the last one stays, giving "ba". Replacing "." by ".." would not end if the inserted dots
  // were searched again.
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
    // With -c, the argument after the script becomes $0, so the raw text reaches the shell
    // unparsed while the quoted word is parsed. The bracket test exits with 0 only when both are
    // equal.
    EXPECT_EQ(Testing::RunProgram({"/bin/sh", "-c", "[ " + ShellWord(text) + " = \"$0\" ]", text}, 30000), 0)
        << ShellWord(text);
  }
  EXPECT_EQ(ShellWord("--launch-product=demo"), "--launch-product=demo");
}

// What a terminal would take as a line break, a cursor move or an erasure, and bytes that
// are no UTF-8, are escaped; printable text, UTF-8 letters and a backslash stay. Every
// escaped text is one line without a control byte.
TEST(StringUtils, EscapedControlsLeaveOneLineThatShowsWhatItSays) {
  // C2 9B is valid UTF-8 but encodes the control U+009B, so it is escaped as well. Literals are
  // split after some hex escapes because a following digit would be read as part of the escape.
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain /opt/Vell Games", "plain /opt/Vell Games"},
      {"m\nDone in 0.1 s", "m\\nDone in 0.1 s"},
      {"/srv/x\n\033[2K\rDone", "/srv/x\\n\\x1b[2K\\rDone"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8e\xae", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8e\xae"},
      {"c1 \xc2\x9b" "31m", "c1 \\xc2\\x9b31m"},
      {"not utf-8 \xff\x9b" "2K \xc3", "not utf-8 \\xff\\x9b2K \\xc3"},
      {"a\\nb", "a\\nb"},
  };
  for (const auto& c : cases) {
    const std::string shown = EscapeControls(c.text);
    EXPECT_EQ(shown, c.shown) << c.shown;
    for (const char byte : shown) {
      // Where char is signed, bytes from 0x80 up are negative and would fail the comparison with
      // 0x20, so the value is compared unsigned.
      const unsigned char value = static_cast<unsigned char>(byte);
      EXPECT_TRUE(value >= 0x20 && value != 0x7F) << c.shown;
    }
  }
}

}  // namespace
}  // namespace Vell::Text
