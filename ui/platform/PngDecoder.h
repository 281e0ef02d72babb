// PngDecoder: decodes a PNG image into 32-bit pixels, blue, green, red, alpha in memory,
// colour premultiplied by alpha, top-down rows of `width` pixels, through the system's
// PNG library. Every colour type and bit depth is read, with palette transparency and
// interlacing; 16-bit samples are scaled to 8 bits; no gamma correction is applied.
//
// The caller checks the header and bounds the size (ui/Png.h) before it allocates the
// pixels; the decoder refuses an image whose header does not match `width` and `height`.
// Failures carry the texts of the program's bitmap loader: "Could not initialize
// GDIplus." when the library cannot start, "Could not unlock bitmap bits." when the
// image cannot be decoded (with the library's reason in the field "png_error").
//
// Pure function of its arguments; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/Failure.h"
#include "base/MaybeType.h"

namespace Vell::PngDecoder {

MaybeType<Failure, void> DecodePremultipliedBgra(const uint8_t* bytes, size_t size, uint32_t width,
                                                 uint32_t height, uint32_t* pixels);

}  // namespace Vell::PngDecoder
