#include <png.h>

#include <csetjmp>
#include <cstring>
#include <string>

#include "ui/platform/PngDecoder.h"

namespace Vell::PngDecoder {

namespace {

struct Reader {
  const uint8_t* bytes;
  size_t size;
  size_t position;
  char error[200];
};

void ReadBytes(png_structp png, png_bytep out, size_t count) {
  auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
  if (count > reader->size - reader->position) png_error(png, "Read past the end of the data");
  std::memcpy(out, reader->bytes + reader->position, count);
  reader->position += count;
}

void OnError(png_structp png, png_const_charp message) {
  auto* reader = static_cast<Reader*>(png_get_error_ptr(png));
  std::strncpy(reader->error, message != nullptr ? message : "", sizeof(reader->error) - 1);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// c × a / 255, rounded, for every pixel. Red and blue are worked on together in the
// two 16-bit halves of one word, without a branch, so the loop vectorises; an opaque
// pixel comes out unchanged.
void Premultiply(uint32_t* pixels, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const uint32_t p = pixels[i];
    const uint32_t a = p >> 24;
    uint32_t rb = (p & 0x00FF00FFu) * a + 0x00800080u;
    rb = ((rb + ((rb >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
    uint32_t g = ((p >> 8) & 0xFFu) * a + 0x80u;
    g = ((g + (g >> 8)) >> 8) & 0xFFu;
    pixels[i] = (p & 0xFF000000u) | rb | g << 8;
  }
}

Failure DecodeFailure(const char* reason) {
  Failure failure("Could not unlock bitmap bits.");
  failure.SetStringField("png_error", std::string(reason));
  return failure;
}

}  // namespace

MaybeType<Failure, void> DecodePremultipliedBgra(const uint8_t* bytes, size_t size, uint32_t width,
                                                 uint32_t height, uint32_t* pixels) {
  Reader reader{bytes, size, 0, {}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, OnError, OnWarning);
  if (png == nullptr) return Failure("Could not initialize GDIplus.");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return Failure("Could not initialize GDIplus.");
  }
  // Locals changed after setjmp are volatile so that they survive the jump back.
  volatile bool hasAlpha = true;
  volatile int passes = 1;
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return DecodeFailure(reader.error);
  }
  png_set_read_fn(png, &reader, ReadBytes);
  // The library's own limits stay on; the size was bounded by the caller already.
  png_set_user_limits(png, width, height);
  png_read_info(png, info);
  if (png_get_image_width(png, info) != width || png_get_image_height(png, info) != height) {
    png_error(png, "Image size differs from the header");
  }
  const int colorType = png_get_color_type(png, info);
  hasAlpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_set_expand(png);  // palettes to RGB, low-bit grey to 8 bits, tRNS to alpha
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_bgr(png);
  if (!hasAlpha) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(width) * 4) png_error(png, "Unexpected row size");

  if (passes == 1) {
    // One pass: each row is premultiplied while it is still in the cache.
    for (uint32_t y = 0; y < height; ++y) {
      uint32_t* row = pixels + static_cast<size_t>(y) * width;
      png_read_row(png, reinterpret_cast<png_bytep>(row), nullptr);
      if (hasAlpha) Premultiply(row, width);
    }
  } else {
    for (int pass = 0; pass < passes; ++pass) {
      for (uint32_t y = 0; y < height; ++y) {
        png_read_row(png, reinterpret_cast<png_bytep>(pixels + static_cast<size_t>(y) * width), nullptr);
      }
    }
    if (hasAlpha) Premultiply(pixels, static_cast<size_t>(width) * height);
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return Ok();
}

}  // namespace Vell::PngDecoder
