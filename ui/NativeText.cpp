/*
 * Measures text and draws it into a bitmap. The calls turn UTF-8 into code points, fetch the
 * style's font from the bitmap's own cache, lay out one glyph per code point and blend the glyphs'
 * coverage over the pixels. DrawWithEllipsis shortens the text by repeated measuring before it
 * draws; DrawRich walks a main text and an inserted link text, draws one segment at a time and
 * asks BreakOpportunity where a line may end. Problems come back as failures, and segments drawn
 * before one stay in the bitmap. A byte size formatter stands apart from the rest.
 */
#include "ui/NativeText.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/AssertionReport.h"
#include "base/StringPrintf.h"
#include "base/TextConverter.h"
#include "ui/LineBreakTable.h"
#include "ui/NativeResourceManager.h"

namespace Vell {

namespace NativeText {

namespace {

constexpr char32_t kLinkMark[] = U"<link>";
constexpr size_t kLinkMarkLength = 6;

Failure ExtentFailure(const std::string& text) {
  Failure failure;
  failure.SetMessage(StringPrintf("Failed to get text pixel extent, '%s'.", text));
  return failure;
}

// Layout runs in 64 bits so that far-off positions and long runs do not wrap; only results are
// brought back into range, 3000000000 becoming 2147483647.
int32_t Saturate(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// The bitmap's font for `style`, made on first use.
MaybeType<Failure, NativeFont*> FontFor(NativeBitmap& target, int32_t style) {
  auto& fonts = target.Fonts();
  auto found = fonts.find(style);
  if (found != fonts.end()) return found->second.get();
  NativeResourceManager* resources = NativeResourceManager::Get();
  if (resources == nullptr) return Failure("CreateFont failed: no resource manager");
  auto font = resources->CreateFont(style);
  if (font.Failed()) return font.TakeFailure();
  NativeFont* result = font->get();
  fonts.emplace(style, font.TakeValue());
  return result;
}

// The glyphs of `text` and the pen position of each (before spacing).
struct Run {
  std::vector<const FontEngine::Glyph*> glyphs;
  int64_t width = 0;  // the sum of the advances
};

// Adds up one advance per code point, with no kerning or joining. One glyph that cannot be had
// fails the whole run; utf8 serves only the failure's message.
MaybeType<Failure, Run> Lay(NativeFont& font, const char32_t* text, size_t length, const std::string& utf8) {
  Run run;
  run.glyphs.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    auto glyph = font.GetGlyph(text[i]);
    if (glyph.Failed()) return ExtentFailure(utf8);
    run.glyphs.push_back(*glyph);
    run.width += (*glyph)->advance;
  }
  return run;
}

// Lays the glyph's coverage over the bitmap in `colour`, clipped to the bitmap.
void BlendGlyph(NativeBitmap& target, const FontEngine::Glyph& glyph, int64_t left, int64_t top, Color colour) {
  const int64_t width = target.Width(), height = target.Height();
  // The glyph is cut to the bitmap: with left -3, a glyph width of 10 and a bitmap 100 wide, x
  // runs from 0 to 6, and the coverage row below starts at column 3.
  const int64_t x0 = std::max<int64_t>(left, 0), x1 = std::min<int64_t>(left + glyph.width, width);
  const int64_t y0 = std::max<int64_t>(top, 0), y1 = std::min<int64_t>(top + glyph.rows, height);
  if (x0 >= x1 || y0 >= y1) return;
  const uint32_t red = RedOf(colour), green = GreenOf(colour), blue = BlueOf(colour);
  const uint32_t solid = 0xFF000000u | (red << 16) | (green << 8) | blue;
  for (int64_t y = y0; y < y1; ++y) {
    const uint8_t* coverage = glyph.coverage.data() + (y - top) * glyph.width + (x0 - left);
    uint32_t* pixel = &target.PixelAt(static_cast<int32_t>(x0), static_cast<int32_t>(y));
    for (int64_t x = x0; x < x1; ++x, ++coverage, ++pixel) {
      const uint32_t c = *coverage;
      if (c == 0) continue;
      if (c == 255) {
        *pixel = solid;
        continue;
      }
      const uint32_t p = *pixel, keep = 255 - c;
      // A weighted mean of old and new, where adding 127 rounds to the nearest value. With old
      // 100, new 200 and coverage 150, (100 * 105 + 200 * 150 + 127) / 255 gives 159, where plain
      // division would give 158.
      const uint32_t b = ((p & 0xFF) * keep + blue * c + 127) / 255;
      const uint32_t g = (((p >> 8) & 0xFF) * keep + green * c + 127) / 255;
      const uint32_t r = (((p >> 16) & 0xFF) * keep + red * c + 127) / 255;
      *pixel = (p & 0xFF000000u) | (r << 16) | (g << 8) | b;
    }
  }
}

// Forces alpha to 255 in the whole bitmap, not just under the text, since BlendGlyph keeps the old
// alpha of partly covered pixels.
void MakeOpaque(NativeBitmap& target) {
  uint32_t* pixels = target.Pixels();
  const size_t count = static_cast<size_t>(target.Width()) * static_cast<size_t>(target.Height());
  for (size_t i = 0; i < count; ++i) pixels[i] |= 0xFF000000u;
}

MaybeType<Failure, Rect> DrawCodePoints(NativeBitmap& target, Point point, int32_t style, const char32_t* text,
                                        size_t length, const std::string& utf8, Color colour, int32_t hAlign,
                                        int32_t vAlign) {
  if (length == 0) return Rect{point.x, point.y, point.x, point.y};
  auto font = FontFor(target, style);
  if (font.Failed()) return font.TakeFailure();
  auto run = Lay(**font, text, length, utf8);
  if (run.Failed()) return run.TakeFailure();
  const double spacing = (*font)->GetStyle().spacing;
  // The style's spacing scales the width and the fraction is dropped: 101 at 1.1 gives 111, and
  // centering then moves x left by 55.
  const int64_t width = static_cast<int64_t>(static_cast<double>(run->width) * spacing);
  const int64_t height = (*font)->GetCellHeight();
  int64_t x = point.x, y = point.y;
  if (hAlign == kAlignRight) x -= width;
  if (hAlign == kAlignCenter) x -= width / 2;
  if (vAlign == kAlignBottom) y -= height;
  if (vAlign == kAlignMiddle) y -= height / 2;
  if (target.Pixels() == nullptr) return Failure("Failed to render text to display context");

  const int64_t baseline = y + (*font)->GetAscent();
  int64_t cumulative = 0, pen = 0;
  for (const FontEngine::Glyph* glyph : run->glyphs) {
    if (glyph->width > 0) BlendGlyph(target, *glyph, x + pen + glyph->left, baseline - glyph->top, colour);
    // Three advances of 7 at spacing 1.1 put the pens at 0, 8 and 15; rounding each advance alone
    // would put the third at 16.
    cumulative += glyph->advance;
    // The spacing scales the cumulative extents, rounded half away from zero, so that
    // rounding errors do not add up along the run.
    pen = static_cast<int64_t>(std::round(static_cast<double>(cumulative) * spacing));
  }
  MakeOpaque(target);
  return Rect{Saturate(x), Saturate(y), Saturate(x + width), Saturate(y + height)};
}

const FontEngine::Glyph* GlyphOrNull(NativeFont& font, char32_t character) {
  auto glyph = font.GetGlyph(character);
  return glyph.Failed() ? nullptr : *glyph;
}

}  // namespace

MaybeType<Failure, Size> Measure(NativeBitmap& target, int32_t style, const std::string& text) {
  auto font = FontFor(target, style);
  if (font.Failed()) return font.TakeFailure();
  const std::u32string codePoints = Text::Utf8ToUtf32(text);
  // Text that converts to nothing although it is not empty could not be decoded. Empty text passes
  // and measures 0 by the cell height.
  if (codePoints.empty() && !text.empty()) return ExtentFailure(text);
  auto run = Lay(**font, codePoints.data(), codePoints.size(), text);
  if (run.Failed()) return run.TakeFailure();
  return Size{Saturate(run->width), (*font)->GetCellHeight()};
}

MaybeType<Failure, Rect> Draw(NativeBitmap& target, Point point, int32_t style, const std::string& text,
                              Color colour, int32_t hAlign, int32_t vAlign) {
  if (text.empty()) return Rect{point.x, point.y, point.x, point.y};
  const std::u32string codePoints = Text::Utf8ToUtf32(text);
  if (codePoints.empty()) return ExtentFailure(text);
  return DrawCodePoints(target, point, style, codePoints.data(), codePoints.size(), text, colour, hAlign, vAlign);
}

MaybeType<Failure, Rect> DrawWithEllipsis(NativeBitmap& target, Point point, int32_t maxWidth, int32_t style,
                                          const std::string& text, Color colour, int32_t hAlign, int32_t vAlign) {
  static const std::string kEllipsis = "\xE2\x80\xA6";
  auto ellipsis = Measure(target, style, kEllipsis);
  if (ellipsis.Failed()) return ellipsis.TakeFailure();
  std::string shortened = text;
  auto measured = Measure(target, style, shortened);
  if (measured.Failed()) return measured.TakeFailure();
  if (measured->width > maxWidth) {
    // The text and the ellipsis must fit together: with a limit of 100 and an ellipsis of 10,
    // characters go until 90 or less is left. If not even the ellipsis fits, the text runs empty
    // and the ellipsis is drawn alone.
    while (!shortened.empty() && int64_t{ellipsis->width} + measured->width > maxWidth) {
      // One whole UTF-8 sequence: its continuation bytes, then its lead.
      size_t end = shortened.size() - 1;
      while (end > 0 && (static_cast<uint8_t>(shortened[end]) & 0xC0) == 0x80) --end;
      shortened.resize(end);
      measured = Measure(target, style, shortened);
      if (measured.Failed()) return measured.TakeFailure();
    }
    shortened += kEllipsis;
  }
  return Draw(target, point, style, shortened, colour, hAlign, vAlign);
}

MaybeType<Failure, Rect> DrawRich(NativeBitmap& target, std::vector<Rect>* linkRects, Point origin,
                                  int32_t maxWidth, int32_t style, const std::string& text, Color colour,
                                  const std::optional<std::string>& link, Color linkColour, int32_t hAlign,
                                  int32_t vAlign) {
  const std::u32string main = Text::Utf8ToUtf32(text);
  if (main.empty() && !text.empty()) return ExtentFailure(text);
  std::u32string linkText;
  if (link && !link->empty()) {
    linkText = Text::Utf8ToUtf32(*link);
    if (linkText.empty()) return ExtentFailure(*link);
  }
  auto font = FontFor(target, style);
  if (font.Failed()) return font.TakeFailure();

  bool inLink = false;
  size_t mainPos = 0, linkPos = linkText.size();  // the link text is used up until a mark starts it
  // segStart is the first code point not yet drawn, lastBreak the latest place found where the
  // line may end; equal values mean none yet. Both index the text being laid out, so a switch
  // between main and link text resets them.
  size_t segStart = 0, lastBreak = 0;
  int64_t penX = origin.x, lineWidth = 0;
  int32_t lineY = origin.y;
  Rect bounds{origin.x, origin.y, origin.x, origin.y};

  auto drawSegment = [&](size_t from, size_t to) -> MaybeType<Failure, Rect> {
    const std::u32string& current = inLink ? linkText : main;
    const std::string utf8 = Text::Utf32ToUtf8(current.substr(from, to - from));
    auto drawn = DrawCodePoints(target, Point{Saturate(penX), lineY}, style, current.data() + from, to - from, utf8,
                                inLink ? linkColour : colour, hAlign, vAlign);
    if (drawn.Failed()) return drawn;
    bounds.left = std::min(bounds.left, drawn->left);
    bounds.top = std::min(bounds.top, drawn->top);
    bounds.right = std::max(bounds.right, drawn->right);
    bounds.bottom = std::max(bounds.bottom, drawn->bottom);
    // A segment lies on one line, so a link wrapped over two lines adds two rectangles.
    if (inLink && linkRects != nullptr) linkRects->push_back(*drawn);
    return drawn;
  };
  auto widthOf = [&](char32_t character) -> MaybeType<Failure, int64_t> {
    const FontEngine::Glyph* glyph = GlyphOrNull(**font, character);
    if (glyph == nullptr) return ExtentFailure(Text::Utf32ToUtf8(std::u32string(1, character)));
    return int64_t{glyph->advance};
  };

  while (mainPos < main.size() || linkPos < linkText.size()) {
    // Marks count only when a link is given; without one they are drawn as plain text. Text before
    // the mark is drawn first, and the link goes on from its right edge. Each further mark inserts
    // the link text again.
    if (!inLink && link && main.compare(mainPos, kLinkMarkLength, kLinkMark) == 0) {
      if (mainPos > segStart) {
        auto drawn = drawSegment(segStart, mainPos);
        if (drawn.Failed()) return drawn;
        penX = drawn->right;
      }
      mainPos += kLinkMarkLength;
      segStart = lastBreak = mainPos;
      if (linkText.empty()) continue;  // an empty link leaves nothing to lay out
      inLink = true;
      linkPos = 0;
      segStart = lastBreak = 0;
    }
    const std::u32string& current = inLink ? linkText : main;
    size_t& position = inLink ? linkPos : mainPos;

    auto cw = widthOf(current[position]);
    if (cw.Failed()) return cw.TakeFailure();
    const int32_t brk = position == 0 ? kNoBreak : BreakOpportunity(current, position - 1);
    if (brk == kBreakRequired || lineWidth + *cw > maxWidth) {
      if (brk == kBreakRequired) lastBreak = position;
      // Text that begins at the left edge and has no place to break is split before this code
      // point: with glyphs 10 wide and a limit of 50, "abcdefgh" is drawn as "abcde" and "fgh".
      if (lastBreak == segStart && penX == origin.x) lastBreak = position;
      if (lastBreak != segStart) {
        // With glyphs 10 wide and a limit of 50, "ab cdef" overflows at e, position 5, while
        // lastBreak is 3. "ab " is drawn and position goes back to 3, so that c and d are counted
        // again on the new line.
        auto drawn = drawSegment(segStart, lastBreak);
        if (drawn.Failed()) return drawn;
        segStart = lastBreak;
        if (position != lastBreak) {
          // Layout goes on from the break; the code point there is the one to count.
          position = lastBreak;
          cw = widthOf(current[position]);
          if (cw.Failed()) return cw.TakeFailure();
        }
      }
      lineWidth = 0;
      lineY = bounds.bottom;
      penX = origin.x;
    } else if (brk == kBreakAllowed) {
      lastBreak = position;
    }
    lineWidth += *cw;
    ++position;
    // The end of either text draws what is left of it. After a link the main text goes on behind
    // the mark, on the same line, with the width so far taken from the drawn edge.
    if (position == current.size()) {
      auto drawn = drawSegment(segStart, position);
      if (drawn.Failed()) return drawn;
      penX = drawn->right;
      lineWidth = penX - origin.x;
      if (inLink) {
        inLink = false;
        segStart = lastBreak = mainPos;
      }
    }
  }
  return bounds;
}

int32_t LineBreakClass(const std::u32string& text, size_t i) {
  if (i >= text.size()) return kEndOfText;
  const char32_t codePoint = text[i];
  if (codePoint > 0x10FFFD) {
    ReportAssertionExpression("ALE-10002301");
    return kXX;
  }
  const LineBreakTable::LineBreakRow* begin = LineBreakTable::kRows;
  const LineBreakTable::LineBreakRow* end = begin + LineBreakTable::kRowCount;
  // The first row that ends at or after the code point; it covers it when it starts at
  // or before it.
  const auto* row = std::lower_bound(begin, end, static_cast<uint32_t>(codePoint),
                                     [](const LineBreakTable::LineBreakRow& r, uint32_t c) { return r.last < c; });
  // The search needs sorted rows that do not overlap, but gaps are allowed: with rows 10 to 20 and
  // 30 to 40, 25 finds the second row, which starts too late, and gets kXX.
  if (row == end || row->first > codePoint) return kXX;
  return static_cast<int32_t>(row->lineBreakClass);
}

// Decides about the gap between i and i + 1. The tests are ordered and the first that fits wins,
// so moving one can change the results of those below it. For "a b" the gap before the space gives
// kNoBreak and the gap after it kBreakAllowed, which leaves the space at the end of its line.
int32_t BreakOpportunity(const std::u32string& text, size_t i) {
  const int32_t a = LineBreakClass(text, i);
  int32_t b = LineBreakClass(text, i + 1);
  if (b == kEndOfText || a == kBK || a == kLF) return kBreakRequired;
  if (a == kCR) return b == kLF ? kNoBreak : kBreakRequired;
  if (b == kBK || b == kLF || b == kCR || b == kSP || b == kZW) return kNoBreak;
  if (a == kZW) return kBreakAllowed;
  if (b == kCM) {
    if (a == kSP) {
      b = kID;
    } else {
      size_t j = i + 2;
      while (j < text.size() && LineBreakClass(text, j) == kCM) ++j;
      b = LineBreakClass(text, j);
    }
  }
  // A closing parenthesis (CP) closes like any other closing punctuation (CL).
  if (b == kCL || b == kCP || b == kEX || b == kIS || b == kSY) return kNoBreak;
  if (a == kOP) return kNoBreak;
  if (a == kSP) {
    // After spaces, what stands before the whole run of them decides. For "(  a" the search goes
    // back to the parenthesis, and the letter stays with it.
    size_t j = i;
    while (j > 0 && LineBreakClass(text, j - 1) == kSP) --j;
    const int32_t p = j == 0 ? kStartOfText : LineBreakClass(text, j - 1);
    if (p == kOP) return kNoBreak;
    if (p == kQU) return b == kOP ? kNoBreak : kBreakAllowed;
    if (p == kCL || p == kCP) return b == kNS ? kNoBreak : kBreakAllowed;
    return kBreakAllowed;
  }
  if (a == kB2 && b == kB2) return kNoBreak;
  if (a == kGL || b == kGL) return kNoBreak;
  if (a == kQU || b == kQU) return kNoBreak;
  if (b == kBA || b == kHY || b == kNS) return kNoBreak;
  if (a == kBB) return kNoBreak;
  if (a == kHY) return kBreakAllowed;
  if (b == kBB) return kBreakAllowed;
  // What is left depends on the pair, and pairs not listed may break. After kNU, for example, kPO
  // stays attached while kID may start a new line.
  switch (a) {
    case kAL:
      return b == kIN || b == kNU || b == kAL ? kNoBreak : kBreakAllowed;
    case kID:
      return b == kIN || b == kPO ? kNoBreak : kBreakAllowed;
    case kIN:
      return b == kIN ? kNoBreak : kBreakAllowed;
    case kNU:
      return b == kIN || b == kAL || b == kNU || b == kPO ? kNoBreak : kBreakAllowed;
    case kCL:
    case kCP:
      return b == kPO ? kNoBreak : kBreakAllowed;
    case kIS:
      return b == kNU ? kNoBreak : kBreakAllowed;
    case kPR:
      return b == kAL || b == kID || b == kNU || b == kOP ? kNoBreak : kBreakAllowed;
    case kSY:
      return b == kNU ? kNoBreak : kBreakAllowed;
    default:
      return kBreakAllowed;
  }
}

const char* LineBreakUnicodeVersion() { return LineBreakTable::kUnicodeVersion; }

}  // namespace NativeText

std::string FormatByteSize(uint64_t bytes) {
  char text[64];
  // Both limits belong to the smaller unit: 1048576 gives "1024 KB" and 2147483648 gives "2048.0
  // MB". KB drops the fraction, so 1536 gives "1 KB" and 1023 gives "0 KB"; the larger units keep
  // one decimal, so 1572864 gives "1.5 MB".
  if (bytes <= 1048576ull) {
    std::snprintf(text, sizeof(text), "%d KB", static_cast<int>(bytes / 1024));
  } else if (bytes <= 2147483648ull) {
    const float megabytes = static_cast<float>(bytes) * 0x1p-20f;
    std::snprintf(text, sizeof(text), "%0.1f MB", static_cast<double>(megabytes));
  } else {
    const float gigabytes = static_cast<float>(bytes) * 0x1p-30f;
    std::snprintf(text, sizeof(text), "%0.1f GB", static_cast<double>(gigabytes));
  }
  return text;
}

}  // namespace Vell
