// NativeBitmap: a 32-bit image in memory into which screens draw, and the decoding of
// PNG images into such bitmaps.
//
// Pixels are top-down rows of width pixels, blue, green, red and alpha bytes, colour
// premultiplied by alpha. A bitmap owns its pixels; its extent starts at (0, 0), so
// right is the width and bottom the height. It also keeps the fonts created for drawing
// on it, by text style index, until it is destroyed.
//
// Thread-safety: none; a bitmap belongs to one thread (the UI's) at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/Failure.h"
#include "base/MaybeType.h"
#include "ui/Color.h"
#include "ui/NativeFont.h"

namespace Vell {

struct Point {
  int32_t x = 0;
  int32_t y = 0;
};

struct Size {
  int32_t width = 0;
  int32_t height = 0;
};

struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

class NativeBitmap {
 public:
  // A bitmap of transparent black pixels; a failed allocation or a negative size gives
  // a bitmap without pixels (Pixels() is null), which every operation refuses.
  NativeBitmap(int32_t width, int32_t height);
  ~NativeBitmap();
  NativeBitmap(const NativeBitmap&) = delete;
  NativeBitmap& operator=(const NativeBitmap&) = delete;

  // Checks the header (ui/Png.h), bounds the size and decodes. Failures: the header's
  // texts, "Failed to create DIB section for bitmap." for an empty or oversized image
  // or when the pixels cannot be allocated, and the decoder's texts
  // (ui/platform/PngDecoder.h).
  static MaybeType<Failure, std::unique_ptr<NativeBitmap>> CreateFromPng(const uint8_t* bytes, size_t size);

  int32_t Width() const { return extent_.right - extent_.left; }
  int32_t Height() const { return extent_.bottom - extent_.top; }
  const Rect& Extent() const { return extent_; }
  uint32_t* Pixels() { return pixels_; }
  const uint32_t* Pixels() const { return pixels_; }
  uint32_t& PixelAt(int32_t x, int32_t y) { return pixels_[static_cast<size_t>(y) * Width() + x]; }
  uint32_t PixelAt(int32_t x, int32_t y) const { return pixels_[static_cast<size_t>(y) * Width() + x]; }

  // Draws `source` with its top-left corner at `point`: opaque source pixels replace
  // the target's, the others are laid over it, and the result is opaque. Fails, drawing
  // nothing, when the source would not lie wholly inside this bitmap.
  MaybeType<Failure, void> Blit(const NativeBitmap& source, Point point);
  // Copies the pixels of `rect` from `source`, a bitmap of the same size; logs and does
  // nothing when the sizes differ or `rect` does not lie inside.
  void RestoreRect(const NativeBitmap& source, const Rect& rect);
  // Fills `rect` with `color` (not premultiplied), with corners rounded to `radius` and,
  // with a non-zero `border`, only a ring of that width along the edges. Logs and draws
  // nothing when `rect` does not lie inside.
  void FillRoundedRect(const Rect& rect, Color color, uint8_t radius, uint8_t border);
  // Whether the edges of `rect` lie within the extent, edges included.
  bool ContainsRect(const Rect& rect) const;

  // The fonts made for drawing on this bitmap, by text style index.
  std::unordered_map<int32_t, std::unique_ptr<NativeFont>>& Fonts() { return fonts_; }

 private:
  Rect extent_;
  uint32_t* pixels_ = nullptr;  // from the allocation layer
  std::unordered_map<int32_t, std::unique_ptr<NativeFont>> fonts_;
};

}  // namespace Vell
