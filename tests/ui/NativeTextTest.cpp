/*
 * Checks text measuring, drawing and wrapping against a real font set, and the line-break and
 * byte-size helpers against tables. Apart from a few fixed positions, the layout tests hard-code
 * no glyph sizes: they measure pieces of the text first, then compare the rectangles returned by
 * the drawing calls with sums of those measurements. The fixture supplies the registered fonts and
 * a 400 by 300 bitmap painted in one colour, and tests that look for ink repaint it between
 * drawings. The LineBreak and FormatByteSize tests use no fixture, since they need neither fonts
 * nor a bitmap.
 */
#include "ui/NativeText.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "base/TextConverter.h"
#include "tests/ui/UiTestSupport.h"
#include "ui/NativeResourceManager.h"

namespace Vell {
namespace {

// The colours are fully opaque because HasColour compares whole pixels, alpha included, and
// drawing leaves the bitmap opaque.
constexpr Color kInk = 0xFF102030u;
constexpr Color kLinkInk = 0xFFD02040u;
constexpr uint32_t kPaper = 0xFFFFFFFFu;

class NativeTextTest : public ::testing::Test {
 protected:
  // No NativeText call is handed a resource manager, but this one is the process-wide manager for
  // as long as the fixture lives. The archive has to be mounted before RegisterFonts, which takes
  // the fonts from it.
  NativeTextTest() : resources_(""), bitmap_(400, 300) {
    EXPECT_TRUE(resources_.MountWadFromResource("Fonts", "fonts.wad").Succeeded());
    EXPECT_TRUE(resources_.RegisterFonts().Succeeded());
    Fill(kPaper);
  }

  void Fill(uint32_t pixel) {
    for (int32_t y = 0; y < bitmap_.Height(); ++y) {
      for (int32_t x = 0; x < bitmap_.Width(); ++x) bitmap_.PixelAt(x, y) = pixel;
    }
  }
  // Returns a zero size on failure, so a test that goes on after the failed expectation never
  // dereferences an empty result.
  Size Measure(const std::string& text, int32_t style = kBody1) {
    auto size = NativeText::Measure(bitmap_, style, text);
    EXPECT_TRUE(size.Succeeded()) << text;
    return size.Succeeded() ? *size : Size{};
  }
  // Whether any pixel inside `rect` (clipped) holds `colour` exactly.
  bool HasColour(const Rect& rect, Color colour) const {
    // Right and bottom are exclusive. Clipping lets callers pass rectangles that hang over the
    // edge, and an empty or wholly outside rectangle gives false. Blended edge pixels do not
    // match, so a hit needs a pixel the glyph covers fully.
    for (int32_t y = std::max(rect.top, 0); y < std::min(rect.bottom, bitmap_.Height()); ++y) {
      for (int32_t x = std::max(rect.left, 0); x < std::min(rect.right, bitmap_.Width()); ++x) {
        if (bitmap_.PixelAt(x, y) == colour) return true;
      }
    }
    return false;
  }

  NativeResourceManager resources_;
  NativeBitmap bitmap_;
};

TEST_F(NativeTextTest, EmptyTextDrawsNothingAndGivesAnEmptyRectangleAtThePoint) {
  // Starts from zero alpha, so that a change to the alpha channel alone would show in the last
  // check.
  Fill(0x00000000u);
  auto drawn = NativeText::Draw(bitmap_, Point{17, 23}, kBody1, "", kInk, NativeText::kAlignCenter,
                                NativeText::kAlignMiddle);
  ASSERT_TRUE(drawn.Succeeded());
  EXPECT_EQ(drawn->left, 17);
  EXPECT_EQ(drawn->top, 23);
  EXPECT_EQ(drawn->right, 17);
  EXPECT_EQ(drawn->bottom, 23);
  EXPECT_EQ(bitmap_.PixelAt(0, 0), 0u);  // not even made opaque
}

TEST_F(NativeTextTest, RunsArePlacedByTheirAlignment) {
  // Caption carries a spacing of 1.1: the run's width is the advances' sum times it.
  for (int32_t style : {int32_t{kBody1}, int32_t{kCaption}}) {
    const std::string text = "Vell Client 3";
    const Size size = Measure(text, style);
    const double spacing = resources_.GetFontStyle(style)->spacing;
    // Measure leaves the style's spacing out, so it is applied here, and the cast drops the
    // fraction: a measured 95 at 1.1 is 104.5 and becomes 104. Rounding instead would put the
    // right-aligned and centred cases one pixel off.
    const auto width = static_cast<int32_t>(size.width * spacing);
    const int32_t x = 201, y = 151;
    // Each case gives the expected left and top corner. Centring uses integer halves: a width of
    // 105 puts the left edge at 201 - 52 = 149.
    const struct {
      int32_t h, v, left, top;
    } cases[] = {
        {NativeText::kAlignLeft, NativeText::kAlignTop, x, y},
        {NativeText::kAlignRight, NativeText::kAlignBottom, x - width, y - size.height},
        {NativeText::kAlignCenter, NativeText::kAlignMiddle, x - width / 2, y - size.height / 2},
        {NativeText::kAlignLeft, NativeText::kAlignBottom, x, y - size.height},
    };
    for (const auto& c : cases) {
      // Repainted for each case, as ink left by the previous alignment would otherwise count as
      // stray ink, or as the solid pixels looked for below.
      Fill(kPaper);
      auto drawn = NativeText::Draw(bitmap_, Point{x, y}, style, text, kInk, c.h, c.v);
      ASSERT_TRUE(drawn.Succeeded());
      EXPECT_EQ(drawn->left, c.left) << style << " " << c.h << c.v;
      EXPECT_EQ(drawn->top, c.top) << style << " " << c.h << c.v;
      EXPECT_EQ(drawn->right, c.left + width);
      EXPECT_EQ(drawn->bottom, c.top + size.height);
      EXPECT_TRUE(HasColour(*drawn, kInk)) << "solid glyph pixels inside the run";
      // Ink stays inside the run's rectangle, give or take a glyph's overhang.
      const Rect outside[] = {{0, 0, 400, drawn->top - 2}, {0, drawn->bottom + 2, 400, 300}};
      for (const Rect& r : outside) {
        for (int32_t py = std::max(r.top, 0); py < std::min(r.bottom, 300); ++py) {
          // ASSERT stops at the first stray pixel; an EXPECT could report thousands of them.
          for (int32_t px = 0; px < 400; ++px) ASSERT_EQ(bitmap_.PixelAt(px, py), kPaper) << px << "," << py;
        }
      }
    }
  }
}

// The fill has alpha 0x40 and the same red, green and blue as kInk, so the expected value equals
// the ink. The corners checked are far from the letter at (5, 5), so they can only have got there
// by having their alpha raised.
TEST_F(NativeTextTest, DrawingMakesTheWholeBitmapOpaque) {
  Fill(0x40102030u);
  ASSERT_TRUE(NativeText::Draw(bitmap_, Point{5, 5}, kBody2, "a", kInk, 0, 1).Succeeded());
  EXPECT_EQ(bitmap_.PixelAt(399, 299), 0xFF102030u);
  EXPECT_EQ(bitmap_.PixelAt(0, 299), 0xFF102030u);
}

TEST_F(NativeTextTest, GlyphsNeverLandOutsideTheBitmap) {
  NativeBitmap small(7, 5);
  // The points put the run across an edge or far outside. The extreme ones probe the arithmetic:
  // INT_MAX - 3 plus a width of 10 does not fit in 32 bits, nor does INT_MIN less a width when the
  // run is right-aligned.
  const Point points[] = {{-3, -2}, {5, 3}, {INT_MIN, INT_MIN}, {INT_MAX, INT_MAX}, {INT_MIN, INT_MAX},
                          {INT_MAX - 3, 2}, {-20, 2}};
  for (const Point& point : points) {
    for (int32_t h = 0; h < 3; ++h) {
      for (int32_t v = 0; v < 3; ++v) {
        // The text mixes sequences of one, two and three bytes.
        auto drawn = NativeText::Draw(small, point, kH5, "Wj\xC3\x86g\xE2\x80\xA6", kInk, h, v);
        ASSERT_TRUE(drawn.Succeeded()) << point.x << "," << point.y;
        // The rectangle may lie off the bitmap, so only its order is checked. A right edge that
        // wrapped round to a negative number would land below the left one.
        EXPECT_LE(drawn->left, drawn->right);
        EXPECT_LE(drawn->top, drawn->bottom);
      }
    }
  }
}

TEST_F(NativeTextTest, TextThatIsNotUtf8FailsWithTheExtentText) {
  // 0xC3 opens a two-byte sequence that never gets its second byte. The message repeats the text
  // byte for byte, broken end included.
  auto measured = NativeText::Measure(bitmap_, kBody1, "ab\xC3");
  ASSERT_TRUE(measured.Failed());
  EXPECT_STREQ(measured.GetFailure().GetMessage(), "Failed to get text pixel extent, 'ab\xC3'.");
  EXPECT_TRUE(NativeText::Draw(bitmap_, Point{1, 1}, kBody1, "\xFF", kInk, 0, 0).Failed());
  // The paragraph is valid and holds no <link> mark, so the bad link text alone makes the call
  // fail. 0x80 is a continuation byte with nothing before it. The null list shows that a caller
  // may decline the link rectangles.
  EXPECT_TRUE(NativeText::DrawRich(bitmap_, nullptr, Point{0, 0}, 100, kBody1, "x", kInk, std::string("\x80"),
                                   kLinkInk, 0, 1)
                  .Failed());
}

TEST_F(NativeTextTest, EllipsisCutsWholeCodePoints) {
  // Two-, three- and four-byte sequences at the cut: a cut inside one would leave text
  // that is not UTF-8, which cannot be drawn.
  const std::string texts[] = {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80",
                               "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
                               "ab\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E"};
  const std::string ellipsis = "\xE2\x80\xA6";
  for (const std::string& text : texts) {
    const int32_t full = Measure(text).width;
    // The widths cover an exact fit, the smallest possible overflow, a cut near the middle, and
    // limits so small that little or nothing of the text is left.
    for (int32_t maxWidth : {full, full - 1, full / 2, 3, 0}) {
      std::u32string kept = Text::Utf8ToUtf32(text);
      std::string expected = text;
      // A text exactly as wide as the limit is kept whole and gets no ellipsis.
      if (full > maxWidth) {
        // Works out the expected cut the slow way, dropping one code point at a time. With a limit
        // of 50 and an ellipsis of 10, the longest beginning of at most 40 stays. The loop also
        // ends when nothing is left, so at a limit of 0 the ellipsis is still expected, although
        // it is wider than the limit.
        while (!kept.empty() && Measure(ellipsis).width + Measure(Text::Utf32ToUtf8(kept)).width > maxWidth) {
          kept.pop_back();
        }
        expected = Text::Utf32ToUtf8(kept) + ellipsis;
      }
      auto drawn = NativeText::DrawWithEllipsis(bitmap_, Point{0, 0}, maxWidth, kBody1, text, kInk, 0, 1);
      ASSERT_TRUE(drawn.Succeeded()) << text << " " << maxWidth;
      // Measure ignores spacing, so this comparison holds only while the spacing of kBody1 leaves
      // the width unchanged. A style such as kCaption would need the factor applied first.
      EXPECT_EQ(drawn->right - drawn->left, Measure(expected).width) << text << " " << maxWidth;
    }
  }
}

TEST_F(NativeTextTest, ParagraphsWrapAtBreaksAndStackTheirLines) {
  const std::string text = "The quick brown fox jumps over the lazy dog again and again";
  const int32_t line = Measure("x").height;
  // The two spare pixels keep the first break after "fox" from hanging on an exact fit.
  const int32_t maxWidth = Measure("The quick brown fox").width + 2;
  auto bounds = NativeText::DrawRich(bitmap_, nullptr, Point{10, 20}, maxWidth, kBody1, text, kInk, std::nullopt,
                                     kLinkInk, NativeText::kAlignLeft, NativeText::kAlignTop);
  ASSERT_TRUE(bounds.Succeeded());
  EXPECT_EQ(bounds->left, 10);
  EXPECT_EQ(bounds->top, 20);
  EXPECT_LE(bounds->right - bounds->left, maxWidth);
  // The remainder is checked as well because the division below would hide part of a line: at a
  // line height of 20, a height of 90 also divides to 4.
  EXPECT_EQ((bounds->bottom - bounds->top) % line, 0);
  EXPECT_EQ((bounds->bottom - bounds->top) / line, 4);  // "...fox " / "jumps over the " / ... / "again"

  // A line feed is a required break, even with room to spare.
  auto forced = NativeText::DrawRich(bitmap_, nullptr, Point{0, 0}, 1000, kBody1, "one\ntwo", kInk, std::nullopt,
                                     kLinkInk, 0, 1);
  ASSERT_TRUE(forced.Succeeded());
  EXPECT_EQ(forced->bottom - forced->top, 2 * line);
}

TEST_F(NativeTextTest, AWordLongerThanTheLineIsCutAtTheLastCodePointThatFits) {
  const std::string word = "Pneumonoultramicroscopicsilicovolcanoconiosis";
  // No slack here: the limit is exactly the width of the first 13 letters, so a piece that just
  // fits must be accepted.
  const int32_t maxWidth = Measure("Pneumonoultra").width;
  auto bounds = NativeText::DrawRich(bitmap_, nullptr, Point{0, 0}, maxWidth, kBody1, word + " ok", kInk,
                                     std::nullopt, kLinkInk, 0, 1);
  ASSERT_TRUE(bounds.Succeeded());
  EXPECT_EQ(bounds->right, maxWidth);  // the first line holds exactly "Pneumonoultra"
  // The word is cut more than once: 45 letters at about 13 a line take at least three lines.
  EXPECT_GT(bounds->bottom, 2 * Measure("x").height);
}

TEST_F(NativeTextTest, TheLinkIsDrawnInItsColourAndReportedPieceByPiece) {
  const int32_t line = Measure("x").height;
  const std::string text = "Read the <link> before you go on.";
  const std::string link = "terms of use and the privacy notice";
  // Wide enough for everything on one line: one link rectangle where the link stands.
  std::vector<Rect> rects;
  auto one = NativeText::DrawRich(bitmap_, &rects, Point{0, 0}, 1000, kBody1, text, kInk, link, kLinkInk, 0, 1);
  ASSERT_TRUE(one.Succeeded());
  ASSERT_EQ(rects.size(), 1u);
  // The link starts where the text before its mark ends, and the space in front belongs to that
  // text, not to the link.
  EXPECT_EQ(rects[0].left, Measure("Read the ").width);
  EXPECT_EQ(rects[0].right - rects[0].left, Measure(link).width);
  EXPECT_TRUE(HasColour(rects[0], kLinkInk));
  EXPECT_FALSE(HasColour(Rect{0, 0, rects[0].left, line}, kLinkInk));

  // Narrow: the link wraps inside itself and gives two rectangles on successive lines.
  Fill(kPaper);
  rects.clear();
  // The limit ends inside the link: "terms of use and the" stays on the first line and "privacy
  // notice" opens the second, hence a second rectangle starting at 0.
  const int32_t maxWidth = Measure("Read the terms of use and the").width + 1;
  auto two = NativeText::DrawRich(bitmap_, &rects, Point{0, 0}, maxWidth, kBody1, text, kInk, link, kLinkInk, 0, 1);
  ASSERT_TRUE(two.Succeeded());
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[0].top, 0);
  EXPECT_EQ(rects[1].top, line);
  EXPECT_EQ(rects[1].left, 0);
  for (const Rect& r : rects) EXPECT_TRUE(HasColour(r, kLinkInk));
}

TEST_F(NativeTextTest, ALinkThatOverflowsAtItsFirstCodePointMovesWholeToTheNextLine) {
  const int32_t line = Measure("x").height;
  std::vector<Rect> rects;
  // Only two pixels remain after "Please read ", too few for the first letter of the link. The
  // link then moves down whole and gives one rectangle, with no empty piece left on the first
  // line.
  const int32_t maxWidth = Measure("Please read ").width + 2;
  auto bounds = NativeText::DrawRich(bitmap_, &rects, Point{5, 0}, maxWidth, kBody1, "Please read <link>", kInk,
                                     std::string("this"), kLinkInk, 0, 1);
  ASSERT_TRUE(bounds.Succeeded());
  ASSERT_EQ(rects.size(), 1u);
  // A wrapped line goes back to the x of the point, here 5, and not to the edge of the bitmap.
  EXPECT_EQ(rects[0].left, 5);
  EXPECT_EQ(rects[0].top, line);
  EXPECT_EQ(rects[0].right - rects[0].left, Measure("this").width);
}

TEST_F(NativeTextTest, WithoutALinkTheMarkUpIsPlainText) {
  std::vector<Rect> rects;
  auto bounds = NativeText::DrawRich(bitmap_, &rects, Point{0, 0}, 1000, kBody1, "see <link> here", kInk,
                                     std::nullopt, kLinkInk, 0, 1);
  ASSERT_TRUE(bounds.Succeeded());
  EXPECT_TRUE(rects.empty());
  // The mark is measured with the rest, so its seven...
  EXPECT_EQ(bounds->right, Measure("see <link> here").width);
}

// Index i asks about the gap between text[i] and text[i + 1]. In "a b", index 0 is the gap before
// the space, where no break is allowed, and index 1 the gap after it, where one is. At the last
// index there is no next character, and the answer is a required break.
TEST(LineBreak, PairRules) {
  const struct {
    const char32_t* text;
    size_t i;
    int32_t expected;
  } cases[] = {
      {U"a (b", 1, NativeText::kBreakAllowed},  // space, then an opening parenthesis
      {U"(b)", 1, NativeText::kNoBreak},        // never before a closing parenthesis
      {U"x )", 1, NativeText::kNoBreak},
      {U"a]", 0, NativeText::kNoBreak},  // closing bracket (CL)
      {U"12", 0, NativeText::kNoBreak},
      {U"a1", 0, NativeText::kNoBreak},
      {U"1a", 0, NativeText::kNoBreak},
      {U"a b", 0, NativeText::kNoBreak},  // never before a space
      {U"a b", 1, NativeText::kBreakAllowed},
      {U"a\nb", 1, NativeText::kBreakRequired},
      {U"a\r\nb", 1, NativeText::kNoBreak},  // CR LF stay together
      {U"a\r\nb", 2, NativeText::kBreakRequired},
      {U"a\rb", 1, NativeText::kBreakRequired},
      {U"ab", 1, NativeText::kBreakRequired},  // the end of the text
      {U"a-b", 0, NativeText::kNoBreak},
      {U"a-b", 1, NativeText::kBreakAllowed},
      {U"a\u200Bb", 1, NativeText::kBreakAllowed},  // after a zero-width space
      {U"a\u00A0b", 0, NativeText::kNoBreak},       // no-break space
      {U"a\u00A0b", 1, NativeText::kNoBreak},
      {U"\"a\"", 0, NativeText::kNoBreak},
      {U"$5", 0, NativeText::kNoBreak},
      {U"5%", 0, NativeText::kNoBreak},
      {U"a!", 0, NativeText::kNoBreak},
      {U"a,b", 1, NativeText::kBreakAllowed},
      {U"1,5", 1, NativeText::kNoBreak},
      {U"( a", 1, NativeText::kNoBreak},  // spaces after an opening parenthesis
      {U"a\u0301b", 0, NativeText::kNoBreak},  // a combining mark stays with its base
      {U"\u4E00\u4E01", 0, NativeText::kBreakAllowed},  // between ideographs
      {U"\u0E01\u0E02", 0, NativeText::kBreakAllowed},  // Thai (SA) may break anywhere
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NativeText::BreakOpportunity(c.text, c.i), c.expected)
        << Text::Utf32ToUtf8(c.text) << " at " << c.i;
  }
}

TEST(LineBreak, ClassesComeFromTheUnicodeTable) {
  // Has to exist before the lookups, because the check near the end searches for a line logged
  // while they run.
  Testing::LoggedLines logged;
  const struct {
    char32_t codePoint;
    int32_t expected;
  } cases[] = {
      {U'A', NativeText::kAL},          {U'0', NativeText::kNU},        {U' ', NativeText::kSP},
      {U'\u0085', NativeText::kBK},     {U'\u4E00', NativeText::kID},   {U'\u0378', NativeText::kXX},
      {U'\U000E0001', NativeText::kCM}, {U'\U0010FFFD', NativeText::kXX}, {char32_t{0x110000}, NativeText::kXX},
      {char32_t{0xFFFFFFFF}, NativeText::kXX},
  };
  for (const auto& c : cases) {
    // Builds a one-character string straight from the number, which lets the table include values
    // above 0x10FFFF. Those are not Unicode code points and must give kXX, as an unassigned one
    // does.
    EXPECT_EQ(NativeText::LineBreakClass(std::u32string(1, c.codePoint), 0), c.expected) << std::hex
                                                                                       << uint32_t{c.codePoint};
  }
  // An index equal to the length is a valid question with its own answer, kEndOfText.
  EXPECT_EQ(NativeText::LineBreakClass(U"a", 1), NativeText::kEndOfText);
  EXPECT_TRUE(logged.Contains("ALE-10002301"));
  EXPECT_STRNE(NativeText::LineBreakUnicodeVersion(), "unknown");
}

TEST(FormatByteSize, UnitsAndRounding) {
  // A unit's upper limit still belongs to it: 1048576 bytes are 1024 KB, and one byte more
  // switches to MB. KB drops the fraction, so 1023 bytes show as 0, while MB and GB carry one
  // decimal. The largest value is a byte short of 2^34 GB and rounds up to it.
  const struct {
    uint64_t bytes;
    const char* expected;
  } cases[] = {
      {0, "0 KB"},
      {1023, "0 KB"},
      {1048576, "1024 KB"},
      {1048577, "1.0 MB"},
      {157286400, "150.0 MB"},
      {2147483648ull, "2048.0 MB"},
      {2147483649ull, "2.0 GB"},
      {3221225472ull, "3.0 GB"},
      {UINT64_MAX, "17179869184.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatByteSize(c.bytes), c.expected) << c.bytes;
}

}  // namespace
}  // namespace Vell
