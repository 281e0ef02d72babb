/*
 * Allocates or decodes 32-bit pixel buffers and draws into them by blending, copying or filling.
 * Each drawing operation checks its whole target area before writing, so the pixel loops need no
 * clipping. Blit expects premultiplied colour and makes the pixels it writes opaque, RestoreRect
 * copies pixels unchanged, and FillRoundedRect blends a plain colour while keeping the target's
 * alpha. The extent is set only once the pixels exist, so a bitmap without pixels has no width or
 * height.
 */
#include "ui/NativeBitmap.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/Memory.h"
#include "logging/Log.h"
#include "ui/Png.h"
#include "ui/platform/PngDecoder.h"

namespace Vell {

NativeBitmap::NativeBitmap(int32_t width, int32_t height) {
  if (width < 0 || height < 0) return;
  // The sides are widened before multiplying: 30000 x 30000 x 4 is 3.6 billion, more than an
  // int32_t holds.
  const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  // An empty bitmap still gets one byte, so that a null pointer means only a negative size or a
  // failed allocation.
  pixels_ = static_cast<uint32_t*>(Memory::Malloc(bytes > 0 ? bytes : 1, 1));
  if (pixels_ != nullptr) extent_ = {0, 0, width, height};
}

NativeBitmap::~NativeBitmap() { Memory::Free(pixels_); }

MaybeType<Failure, std::unique_ptr<NativeBitmap>> NativeBitmap::CreateFromPng(const uint8_t* bytes, size_t size) {
  auto header = Png::CheckHeader(bytes, size);
  if (header.Failed()) return header.TakeFailure();
  const uint32_t width = header->width, height = header->height;
  // The header's size is bounded before it determines the allocation.
  if (width == 0 || height == 0 || width > Png::kMaxSide || height > Png::kMaxSide) {
    return Failure("Failed to create DIB section for bitmap.");
  }
  auto bitmap = std::unique_ptr<NativeBitmap>(new NativeBitmap(0, 0));
  // The 0 x 0 constructor allocated one byte, which would leak if the pointer were simply
  // replaced.
  Memory::Free(bitmap->pixels_);
  // Not zeroed: the decoder writes every pixel.
  bitmap->pixels_ = static_cast<uint32_t*>(Memory::Allocate(static_cast<uint64_t>(width) * height * 4));
  if (bitmap->pixels_ == nullptr) return Failure("Failed to create DIB section for bitmap.");
  auto decoded = PngDecoder::DecodePremultipliedBgra(bytes, size, width, height, bitmap->pixels_);
  if (decoded.Failed()) return decoded.TakeFailure();
  bitmap->extent_ = {0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
  return bitmap;
}

// Each edge is checked against both sides of the extent but not against its opposite edge, so
// empty and inverted rectangles can pass; callers must cope with them.
bool NativeBitmap::ContainsRect(const Rect& rect) const {
  return rect.left >= extent_.left && rect.left <= extent_.right && rect.right >= extent_.left &&
         rect.right <= extent_.right && rect.top >= extent_.top && rect.top <= extent_.bottom &&
         rect.bottom >= extent_.top && rect.bottom <= extent_.bottom;
}

MaybeType<Failure, void> NativeBitmap::Blit(const NativeBitmap& source, Point point) {
  if (pixels_ == nullptr || source.pixels_ == nullptr) {
    return Failure("mBitmapPixels or source.mBitmapPixels is invalid.");
  }
  // In 64 bits, so that a point far outside cannot wrap around into the extent.
  const int64_t left = int64_t{point.x} + source.extent_.left, top = int64_t{point.y} + source.extent_.top;
  const int64_t right = int64_t{point.x} + source.extent_.right, bottom = int64_t{point.y} + source.extent_.bottom;
  const bool inside = left >= extent_.left && left <= extent_.right && right >= extent_.left &&
                      right <= extent_.right && top >= extent_.top && top <= extent_.bottom &&
                      bottom >= extent_.top && bottom <= extent_.bottom;
  if (!inside) {
    Failure failure;
    char text[160];
    std::snprintf(text, sizeof(text), "copyRect (%lld,%lld) (%lld,%lld) was outside bitmap extents of %dx%d",
                  static_cast<long long>(left), static_cast<long long>(top), static_cast<long long>(right),
                  static_cast<long long>(bottom), Width(), Height());
    failure.SetMessage(text);
    return failure;
  }
  const int32_t width = source.Width();
  for (int32_t y = 0; y < source.Height(); ++y) {
    const uint32_t* from = source.pixels_ + static_cast<size_t>(y) * width;
    uint32_t* to = &PixelAt(static_cast<int32_t>(left), static_cast<int32_t>(top) + y);
    for (int32_t x = 0; x < width; ++x) {
      const uint32_t s = from[x];
      const uint32_t a = s >> 24;
      // Opaque pixels need no blending and are copied whole, alpha included.
      if (a == 255) {
        to[x] = s;
        continue;
      }
      const uint32_t t = to[x];
      uint32_t out = 0xFF000000u;
      // The source colour already contains its alpha, so only the target is scaled. With alpha
      // 128, source 64 and target 200, the result is 200 * 127 / 255 + 64 = 99 + 64 = 163.
      for (int shift = 0; shift < 24; shift += 8) {
        // target × (1 - alpha / 255) + source, truncated; a source that is not truly
        // premultiplied could pass 255.
        const uint32_t value = ((t >> shift) & 0xFF) * (255 - a) / 255 + ((s >> shift) & 0xFF);
        out |= (value > 255 ? 255 : value) << shift;
      }
      to[x] = out;
    }
  }
  return Ok();
}

void NativeBitmap::RestoreRect(const NativeBitmap& source, const Rect& rect) {
  if (pixels_ == nullptr || source.pixels_ == nullptr) {
    Log::Write(Log::ERROR, Log::Channel::DBG, "Invalid source or destination buffer.");
    return;
  }
  if (source.Width() != Width() || source.Height() != Height()) {
    Log::Write(Log::ERROR, Log::Channel::DBG, "Source bitmap differed in size %dx%d from %dx%d", source.Width(),
               source.Height(), Width(), Height());
    return;
  }
  if (!ContainsRect(rect)) {
    Log::Write(Log::ERROR, Log::Channel::DBG, "Rect (%d,%d) (%d,%d) was outside bitmap extents of %dx%d",
               rect.left, rect.top, rect.right, rect.bottom, Width(), Height());
    return;
  }
  // ContainsRect lets an inverted rectangle through, and its negative width would become a huge
  // size_t for memcpy.
  if (rect.right <= rect.left) return;
  const size_t bytes = static_cast<size_t>(rect.right - rect.left) * 4;
  for (int32_t y = rect.top; y < rect.bottom; ++y) {
    std::memcpy(&PixelAt(rect.left, y), source.pixels_ + static_cast<size_t>(y) * Width() + rect.left, bytes);
  }
}

void NativeBitmap::FillRoundedRect(const Rect& rect, Color color, uint8_t radius, uint8_t border) {
  if (pixels_ == nullptr || !ContainsRect(rect)) {
    Log::Write(Log::ERROR, Log::Channel::DBG, "Rect (%d,%d) (%d,%d) was outside bitmap extents of %dx%d",
               rect.left, rect.top, rect.right, rect.bottom, Width(), Height());
    return;
  }
  const double cx = (rect.left + rect.right) / 2.0;
  const double cy = (rect.top + rect.bottom) / 2.0;
  const double a0 = AlphaOf(color) / 255.0;
  const double r2 = static_cast<double>(radius) * radius;
  // Blue, green, red is the order of the pixel's bytes from the lowest, so index c matches a shift
  // of 8 * c below.
  const double colour[3] = {static_cast<double>(BlueOf(color)), static_cast<double>(GreenOf(color)),
                            static_cast<double>(RedOf(color))};
  for (int32_t y = rect.top; y < rect.bottom; ++y) {
    for (int32_t x = rect.left; x < rect.right; ++x) {
      double a = a0;
      if (radius > 0) {
        // dx and dy count pixels outward from where the corner's curve begins. With left 0 and
        // radius 8, x = 0 gives 7, x = 7 gives 0 and columns further in are negative; the right
        // side mirrors this.
        const double dx = x > cx ? radius - rect.right + x : rect.left - 1 + radius - x;
        const double dy = y > cy ? radius - rect.bottom + y : rect.top - 1 + radius - y;
        // Neither distance exceeds radius - 1, so the sum reaches the radius only when both are at
        // least 1, which means inside a corner square. Other pixels keep the full alpha.
        if (dx + dy >= radius) {
          const double d0 = dx * dx + dy * dy;
          if (d0 >= r2) continue;
          const double d1 = (dx + 1) * (dx + 1) + (dy + 1) * (dy + 1);
          // A pixel inside the circle whose diagonal outer neighbour is not gets part of the
          // alpha, which smooths the curve. For radius 8 and dx = dy = 5, d0 is 50 and d1 is 72,
          // so it gets (64 - 50) / 22, about 0.64 of a0.
          if (d1 >= r2) a = (r2 - d0) * a0 / (d1 - d0);
        }
      }
      // Each difference is the distance from the pixel's centre to the nearer edge on that axis.
      // With radius 0, left 0, right 100 and border 2, x = 1 gives 1.5 and is drawn; x = 2 gives
      // 2.5 and is skipped if it is as far from top and bottom.
      if (border > 0 && cx - rect.left - std::fabs(x - cx + 0.5) > border &&
          cy - rect.top - std::fabs(y - cy + 0.5) > border) {
        continue;
      }
      uint32_t& pixel = PixelAt(x, y);
      if (a == 1.0) {
        pixel = color;
        continue;
      }
      uint32_t out = pixel & 0xFF000000u;
      for (int c = 0; c < 3; ++c) {
        // The colour is not premultiplied, so it is weighted here. Alpha 128 with colour 100 over
        // 200 gives 99.6 + 50.2, truncated to 149.
        const double value = ((pixel >> (8 * c)) & 0xFF) * (1 - a) + colour[c] * a;
        out |= static_cast<uint32_t>(value) << (8 * c);
      }
      pixel = out;
    }
  }
}

}  // namespace Vell
