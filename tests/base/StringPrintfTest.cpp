/*
 * Pins down the format language of StringPrintf, which looks like C's but knows the real type of
 * each argument. A directive names its argument by number or takes the next in order, may draw
 * width and precision from other arguments, and falls back to the type's default form when its
 * letter does not fit. One that cannot be served ends the text there, and what came before it
 * stays. Results are cut at 4095 characters, or at the size handed to FormatToBufferWith. The
 * closing test holds integers and texts against std::snprintf.
 */
#include "base/StringPrintf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace Vell {
namespace {

enum class Color { Red = 3 };

struct Case {
  const char* format;
  const char* expected;
};

// Runs every format against the same arguments, so a table can show how the format alone picks
// among them.
template <typename... Args>
void ExpectAll(const std::vector<Case>& cases, const Args&... args) {
  for (const Case& c : cases) {
    EXPECT_EQ(StringPrintf(c.format, args...), c.expected) << "format: \"" << c.format << "\"";
  }
}

TEST(StringPrintf, LiteralsAndEscapes) {
  ExpectAll({{"", ""}, {"plain text", "plain text"}, {"%%", "%"}, {"100%% sure", "100% sure"},
             {"%%%%", "%%"}});
  // A null format gives an empty text.
  EXPECT_EQ(StringPrintf(nullptr), "");
}

TEST(StringPrintf, PositionalReferences) {
  const std::string a = "alpha";
  const int b = 42;
  const char* c = "gamma";
  // Without '$' the number is the whole directive, so the 'd' of "%2d" is plain text. A numbered
  // reference does not move the running position: after "%3$s" the next "%s" still takes the first
  // argument.
  ExpectAll({{"%1", "alpha"},
             {"%2", "42"},
             {"%2d", "42d"},
             {"%3:%1", "gamma:alpha"},
             {"%1$s %s", "alpha alpha"},
             {"%2$5d|%1$-7s|", "   42|alpha  |"},
             {"%s %s %s", "alpha 42 gamma"},
             {"%3$s %s", "gamma alpha"},
             {"%2 %s", "42 alpha"},
             // An index beyond the arguments reads as a width of the next argument.
             {"%9s|", "    alpha|"},
             {"%4", "alpha"}},
            a, b, c);
}

TEST(StringPrintf, TwoDigitIndexNeedsThatManyArguments) {
  // With ten arguments, 10 is an index and the 's' is left as text. With three, the same digits
  // are a width: nine blanks and the 1.
  EXPECT_EQ(StringPrintf("%10s", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10), "10s");
  EXPECT_EQ(StringPrintf("%10s", 1, 2, 3), "         1");
  // A flag ahead of the digits rules out an index, so 10 is a width even though ten arguments are
  // there.
  EXPECT_EQ(StringPrintf("%-10s|", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10), "1         |");
}

TEST(StringPrintf, WrongLettersFallBackToTheTypesDefault) {
  const long long big = 0x100000005LL;
  EXPECT_EQ(StringPrintf("%s", -7), "-7");
  // 'f' does not suit an integer, so it prints as a decimal. No "ll" was given, so just the low 32
  // bits count: 0x100000005 leaves 5.
  EXPECT_EQ(StringPrintf("%f", big), "5");
  EXPECT_EQ(StringPrintf("%c", std::string("text")), "text");
  EXPECT_EQ(StringPrintf("%d", "text"), "text");
  EXPECT_EQ(StringPrintf("%s", 2.5), "2.5");
  EXPECT_EQ(StringPrintf("%d", 2.5f), "2.5");
  // A letter that does suit the type is obeyed: 'A' is 65, which is 41 in hexadecimal.
  EXPECT_EQ(StringPrintf("%x", 'A'), "41");
  EXPECT_EQ(StringPrintf("%s", 'A'), "A");
  EXPECT_EQ(StringPrintf("%s", Color::Red), "3");
  // No type accepts 'n': nothing is ever written through an argument.
  EXPECT_EQ(StringPrintf("%n|%s", 5, 6), "5|6");
}

TEST(StringPrintf, DefaultConversionsByType) {
  const unsigned long long all = 0xFFFFFFFFFFFFFFFFULL;
  const unsigned char byte = 200;
  const unsigned short word = 65000;
  const char letter = 'z';
  const char array[] = "array";
  char mutableText[] = "mutable";
  char* pointer = mutableText;
  const char* nullText = nullptr;
  // A bare number carries no length to cut the value to, so all 64 bits show, unlike "%f" on a
  // long long above.
  EXPECT_EQ(StringPrintf("%1", all), "18446744073709551615");
  EXPECT_EQ(StringPrintf("%1", -1LL), "-1");
  EXPECT_EQ(StringPrintf("%1", -1L), "-1");
  EXPECT_EQ(StringPrintf("%1", 4000000000UL), "4000000000");
  EXPECT_EQ(StringPrintf("%1 %2", true, false), "1 0");
  EXPECT_EQ(StringPrintf("%1 %2", byte, word), "200 65000");
  EXPECT_EQ(StringPrintf("%1", letter), "z");
  // As a double, 0.1f is about 0.100000001, so a default form with more digits would give it away.
  EXPECT_EQ(StringPrintf("%1 %2", 1.5, 0.1f), "1.5 0.1");
  EXPECT_EQ(StringPrintf("%1 %2", array, pointer), "array mutable");
  EXPECT_EQ(StringPrintf("%s", nullText), "(null)");
  EXPECT_EQ(StringPrintf("%1", Color::Red), "3");
}

TEST(StringPrintf, CallersLengthModifiersDecideTheWidthShown) {
  const long long big = 0x1234567890LL;
  EXPECT_EQ(StringPrintf("%016llX", big), "0000001234567890");
  // Without "ll" the value is cut to its low 32 bits: 0x1234567890 becomes 0x34567890.
  EXPECT_EQ(StringPrintf("%X", big), "34567890");
  // "hh" keeps 8 bits, 300 - 256 = 44, and "h" keeps 16, 70000 - 65536 = 4464.
  EXPECT_EQ(StringPrintf("%hhd %hu", 300, 70000), "44 4464");
  // Modifiers that would make the C formatter read another kind of value are applied
  // to the value itself.
  EXPECT_EQ(StringPrintf("%lld", -5), "-5");
  EXPECT_EQ(StringPrintf("%ls|%hs", "wide", "short"), "wide|short");
  EXPECT_EQ(StringPrintf("%Lf %hhf", 1.5, 2.5), "1.500000 2.500000");
  EXPECT_EQ(StringPrintf("%lc", 'q'), "q");
}

TEST(StringPrintf, StarWidthAndPrecision) {
  EXPECT_EQ(StringPrintf("[%*d]", 5, 42), "[   42]");
  EXPECT_EQ(StringPrintf("[%-*d]", 5, 42), "[42   ]");
  // A negative width from an argument means left-aligned at its size: -5 acts like "-5".
  EXPECT_EQ(StringPrintf("[%*d]", -5, 42), "[42   ]");
  EXPECT_EQ(StringPrintf("[%.*f]", 2, 3.14159), "[3.14]");
  EXPECT_EQ(StringPrintf("[%.*s]", 3, "abcdef"), "[abc]");
  // A negative precision counts as none, so the text is not shortened.
  EXPECT_EQ(StringPrintf("[%.*s]", -1, "abcdef"), "[abcdef]");
  EXPECT_EQ(StringPrintf("[%*.*f]", 8, 2, 3.14159), "[    3.14]");
  // Width, precision and value are all picked by number. 2.25 is an exact tie at one decimal and
  // goes to the even digit, 2.2.
  EXPECT_EQ(StringPrintf("[%3$*1$.*2$f]", 8, 1, 2.25), "[     2.2]");
  // Digits after '*' without a '$' are passed over. The width is 4 from the argument, not 3, and 3
  // is not taken as an index either.
  EXPECT_EQ(StringPrintf("[%*3d]", 4, 7), "[   7]");
}

TEST(StringPrintf, UnusableStarEndsTheText) {
  // Width must come from an integer. Text, a float and an enum are all refused, and the 'b' after
  // the directive is lost with it.
  EXPECT_EQ(StringPrintf("a%*db", std::string("5"), 1), "a");
  EXPECT_EQ(StringPrintf("a%*db", 2.0f, 1), "a");
  EXPECT_EQ(StringPrintf("a%*db", Color::Red, 1), "a");
  // '*' naming an argument that does not exist, sequentially or by number.
  EXPECT_EQ(StringPrintf("a%*db", 5), "a");
  EXPECT_EQ(StringPrintf("a%*9$db", 5, 6), "a");
  EXPECT_EQ(StringPrintf("a%.*9$db", 5, 6), "a");
  EXPECT_EQ(StringPrintf("a%*d"), "a");
}

TEST(StringPrintf, MissingArgumentsEndTheText) {
  // The blank before the second "%s" is kept, and " three" after it is not.
  EXPECT_EQ(StringPrintf("one %s two %s three", "x"), "one x two ");
  EXPECT_EQ(StringPrintf("none %d here"), "none ");
  // A lone '%' at the end takes the next argument in its default form.
  EXPECT_EQ(StringPrintf("end %", 9), "end 9");
  EXPECT_EQ(StringPrintf("end %"), "end ");
  EXPECT_EQ(StringPrintf("%s %", 1, "two"), "1 two");
}

TEST(StringPrintf, LongDirectivesEndTheText) {
  // A directive has a length limit. Here '%', 57 digits and 'd' make 59 characters, already too
  // many, and the second text has one more.
  const std::string width58 = "before%" + std::string(57, '1') + "dafter";
  const std::string width59 = "before%" + std::string(58, '1') + "dafter";
  EXPECT_EQ(StringPrintf(width58.c_str(), 1), "before");
  EXPECT_EQ(StringPrintf(width59.c_str(), 1), "before");
  const std::string flags = "x%" + std::string(70, '-') + "d";
  EXPECT_EQ(StringPrintf(flags.c_str(), 1), "x");
  // At 53 characters this one is within the limit. Repeated '-' flags act as one: the 1 is
  // left-aligned in a width of 5.
  const std::string manyFlags = "%" + std::string(50, '-') + "5d|";
  EXPECT_EQ(StringPrintf(manyFlags.c_str(), 1), "1    |");
  // Short enough to parse, far too wide to print: cut, never looping over the width.
  EXPECT_EQ(StringPrintf("%2000000000d", 1).size(), 4095u);
  // 99999999999 is beyond the largest 32-bit int, 2147483647, and ends the text, where the width
  // above was merely cut.
  EXPECT_EQ(StringPrintf("x%99999999999d", 1), "x");
  EXPECT_EQ(StringPrintf("x%.999999999fy", 1.0), "x");
  // The smallest int cannot be turned into a positive width, since 2147483648 does not fit in an
  // int.
  EXPECT_EQ(StringPrintf("[%*d]", -2147483647 - 1, 1), "[");
}

TEST(StringPrintf, OutputIsCutAt4095Characters) {
  const std::string long5000(5000, 'a');
  EXPECT_EQ(StringPrintf("%s", long5000), std::string(4095, 'a'));
  EXPECT_EQ(StringPrintf(long5000.c_str()), std::string(4095, 'a'));
  // 4093 characters leave room for two more: "12" of 12345, then exactly "xy" with nothing left
  // for "z".
  const std::string almost(4093, 'b');
  EXPECT_EQ(StringPrintf("%s%d", almost, 12345), almost + "12");
  EXPECT_EQ(StringPrintf("%s%s%s", almost, "xy", "z"), almost + "xy");
  std::string out = "old";
  // The old content is replaced, not added to, and the result is the new length.
  EXPECT_EQ(StringPrintfTo(out, "%s-%d", std::string("new"), 7), 5u);
  EXPECT_EQ(out, "new-7");
}

TEST(StringPrintf, CharacterArraysStopAtTheirEnd) {
  // No NUL ends this array, so its size of 4 has to bound the read. A shorter text in a larger
  // array still stops at its NUL.
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(StringPrintf("[%s]", unterminated), "[abcd]");
  const char shortText[16] = "ab";
  EXPECT_EQ(StringPrintf("[%s]", shortText), "[ab]");
}

TEST(StringPrintf, TinyBufferKeepsTheTerminator) {
  char buffer[4];
  const int value = 123456;
  // The return value counts what was written, 3, not the 6 that the number needs as std::snprintf
  // would. One byte of the four goes to the terminator.
  EXPECT_EQ(FormatToBufferWith(buffer, sizeof(buffer), "%d", value), 3u);
  EXPECT_STREQ(buffer, "123");
  // A size of 1 holds the terminator and nothing else.
  EXPECT_EQ(FormatToBufferWith(buffer, 1, "%d", value), 0u);
  EXPECT_STREQ(buffer, "");
}

// The integer and text conversions are written by hand; they must print exactly what
// the C formatter prints for the same directive and a value of the matching type.
TEST(StringPrintf, MatchesTheCFormatterOnIntegersAndTexts) {
  // 11 flag sets, 4 widths and 5 precisions make 220 combinations, each tried with every integer
  // letter, value and text below.
  const char* flagSets[] = {"", "-", "+", " ", "#", "0", "-0", "+0", "#0", "- #", "+ "};
  const char* widths[] = {"", "3", "6", "22"};
  const char* precisions[] = {"", ".", ".0", ".3", ".21"};
  const long long values[] = {0, 1, -1, 7, 255, -255, 2147483647LL, -2147483647LL - 1,
                              0x123456789ALL, -0x123456789ALL};
  const char* texts[] = {"", "a", "hello world"};
  for (const char* flags : flagSets) {
    for (const char* width : widths) {
      for (const char* precision : precisions) {
        for (const char conversion : {'d', 'i', 'u', 'o', 'x', 'X'}) {
          const std::string directive32 = std::string("<%") + flags + width + precision + conversion + ">";
          const std::string directive64 = std::string("<%") + flags + width + precision + "ll" + conversion + ">";
          // The 32-bit directive gets the value cut to int on both sides, so 0x123456789A is
          // compared as 0x3456789A. The "ll" form gets it whole.
          for (long long value : values) {
            // 128 is ample: the longest 64-bit octal number has 22 digits, and the widest field is
            // 22 as well.
            char expected[128];
            std::snprintf(expected, sizeof(expected), directive32.c_str(), static_cast<int>(value));
            EXPECT_EQ(StringPrintf(directive32.c_str(), static_cast<int>(value)), expected) << directive32;
            std::snprintf(expected, sizeof(expected), directive64.c_str(), value);
            EXPECT_EQ(StringPrintf(directive64.c_str(), value), expected) << directive64;
          }
        }
        const std::string textDirective = std::string("<%") + flags + width + precision + "s>";
        for (const char* text : texts) {
          char expected[128];
          std::snprintf(expected, sizeof(expected), textDirective.c_str(), text);
          EXPECT_EQ(StringPrintf(textDirective.c_str(), text), expected) << textDirective;
        }
        // C defines no precision for "%c", so std::snprintf is a fair measure only where the
        // precision is empty.
        if (std::string(precision).empty()) {
          const std::string charDirective = std::string("<%") + flags + width + "c>";
          char expected[128];
          std::snprintf(expected, sizeof(expected), charDirective.c_str(), 'q');
          EXPECT_EQ(StringPrintf(charDirective.c_str(), 'q'), expected) << charDirective;
        }
      }
    }
  }
}

}  // namespace
}  // namespace Vell
