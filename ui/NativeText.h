// NativeText: the text the screens draw into their bitmaps: single runs in a text
// style, runs shortened with an ellipsis to fit a width, and word-wrapped paragraphs
// that may hold one hyperlink written as the mark-up "<link>"; the line-breaking rules
// the paragraphs wrap by; and the size text of the install screens.
//
// Text is UTF-8. Fonts come from the target bitmap's font cache by text style
// (ui/NativeFont.h), made by the resource manager on first use. Layout goes code point
// by code point with whole-pixel advances; nothing is shaped. Glyphs are grey-level
// coverage laid over the bitmap's colour, and every drawing call leaves the whole
// bitmap opaque. Nothing is ever written outside the bitmap, wherever the point lies.
//
// Rectangles are {left, top, right, bottom} in bitmap coordinates. Horizontal
// alignment at a point: 0 the run starts at x, 1 it ends at x, 2 it is centred on x;
// vertical: 0 the run's bottom is at y, 1 its top is at y, 2 it is centred on y.
//
// Thread-safety: the UI thread only (the bitmap and its fonts belong to it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "ui/Color.h"
#include "ui/NativeBitmap.h"

namespace Vell {

namespace NativeText {

enum HorizontalAlign : int32_t { kAlignLeft = 0, kAlignRight = 1, kAlignCenter = 2 };
enum VerticalAlign : int32_t { kAlignBottom = 0, kAlignTop = 1, kAlignMiddle = 2 };

// Line-breaking classes (Unicode Standard Annex #14); NL counts as BK.
enum LineBreak : int32_t {
  kBK = 0, kLF, kCR, kCM, kSG, kWJ, kGL, kSP, kZW, kZWJ, kB2, kBA, kBB, kHY, kCB, kCL, kCP, kEX, kIN, kNS,
  kOP, kQU, kIS, kNU, kPO, kPR, kSY, kAI, kID, kAL, kCJ, kEB, kEM, kHL, kH2, kH3, kJL, kJV, kJT, kRI, kSA,
  kXX,
  kStartOfText = 42,  // only as the class before the first code point
  kEndOfText = 43,    // the class of a position past the last code point
};

// Break opportunities between two code points.
enum Break : int32_t { kNoBreak = 0, kBreakAllowed = 1, kBreakRequired = 2 };

// The width of the text (the sum of its advances, without the style's spacing) and the
// font's cell height. Fails with "Failed to get text pixel extent, '<text>'." for text
// that is not valid UTF-8, or with the font's failure.
MaybeType<Failure, Size> Measure(NativeBitmap& target, int32_t style, const std::string& text);

// Draws a run; returns the rectangle it occupies ({x, y, x, y} for the empty text,
// which draws nothing). The style's spacing factor scales the advances.
MaybeType<Failure, Rect> Draw(NativeBitmap& target, Point point, int32_t style, const std::string& text,
                              Color colour, int32_t hAlign, int32_t vAlign);

// Draws the text, shortened by whole code points and ended with "…" when it is wider
// than `maxWidth`.
MaybeType<Failure, Rect> DrawWithEllipsis(NativeBitmap& target, Point point, int32_t maxWidth, int32_t style,
                                          const std::string& text, Color colour, int32_t hAlign, int32_t vAlign);

// Draws a paragraph wrapped at `maxWidth` from `origin`, lines one below the other.
// With a `link`, every "<link>" of the text is replaced by the link text drawn in
// `linkColour`, and each drawn piece of it is appended to `linkRects` (when given);
// without one, "<link>" is drawn as it stands. Returns the paragraph's bounds. A word
// longer than a line is cut at the last code point that fits.
MaybeType<Failure, Rect> DrawRich(NativeBitmap& target, std::vector<Rect>* linkRects, Point origin,
                                  int32_t maxWidth, int32_t style, const std::string& text, Color colour,
                                  const std::optional<std::string>& link, Color linkColour, int32_t hAlign,
                                  int32_t vAlign);

// The class of text[i]; kEndOfText past the end; XX for a code point no row of the
// class table covers and for one above U+10FFFD (which is also reported as an
// assertion).
int32_t LineBreakClass(const std::u32string& text, size_t i);

// Whether a line may or must break between text[i] and text[i + 1].
int32_t BreakOpportunity(const std::u32string& text, size_t i);

// The Unicode version of the class table.
const char* LineBreakUnicodeVersion();

}  // namespace NativeText

// "<n> KB" up to 1 MiB, "<n.n> MB" up to 2 GiB, "<n.n> GB" above.
std::string FormatByteSize(uint64_t bytes);

}  // namespace Vell
