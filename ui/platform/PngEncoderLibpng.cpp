/*
 * Converts premultiplied pixels row by row to straight RGBA in one reused buffer and passes each
 * row to libpng, whose write callback appends the encoded bytes to a vector. A libpng error while
 * writing jumps back to a single exit that returns an empty vector.
 */
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <vector>

#include "ui/platform/PngEncoder.h"

namespace Vell::PngEncoder {

namespace {

void Append(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Append stores the bytes in memory at once, so nothing is left to flush.
void Flush(png_structp) {}

}  // namespace

std::vector<uint8_t> EncodePremultipliedBgra(const uint32_t* pixels, uint32_t width, uint32_t height) {
  std::vector<uint8_t> out;
  if (pixels == nullptr || width == 0 || height == 0) return out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return out;
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> row(static_cast<size_t>(width) * 4);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    // Drops whatever part of the file had already reached `out`.
    return {};
  }
  png_set_write_fn(png, &out, Append, Flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t* source = pixels + static_cast<size_t>(y) * width;
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t p = source[x], a = p >> 24;
      uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      // Alpha 0 would divide by zero and alpha 255 changes nothing, so both keep their colour
      // bytes.
      if (a != 0 && a != 255) {
        // Adding a / 2 rounds to nearest: 64 at alpha 128 gives (16320 + 64) / 128 = 128. The cap
        // handles colour above alpha: 200 at alpha 100 gives 510, which would wrap in the byte
        // cast.
        r = std::min<uint32_t>(255, (r * 255 + a / 2) / a);
        g = std::min<uint32_t>(255, (g * 255 + a / 2) / a);
        b = std::min<uint32_t>(255, (b * 255 + a / 2) / a);
      }
      uint8_t* to = &row[static_cast<size_t>(x) * 4];
      to[0] = static_cast<uint8_t>(r);
      to[1] = static_cast<uint8_t>(g);
      to[2] = static_cast<uint8_t>(b);
      to[3] = static_cast<uint8_t>(a);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace Vell::PngEncoder
