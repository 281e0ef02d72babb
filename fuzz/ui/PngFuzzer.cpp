// Decodes arbitrary bytes as a PNG image; a decoded image must have the size its header
// announced and premultiplied pixels.
#include <cstdint>
#include <cstdlib>

#include "ui/NativeBitmap.h"
#include "ui/Png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto bitmap = Vell::NativeBitmap::CreateFromPng(data, size);
  if (bitmap.Failed()) return 0;
  auto header = Vell::Png::CheckHeader(data, size);
  if (header.Failed() || static_cast<uint32_t>((*bitmap)->Width()) != header->width ||
      static_cast<uint32_t>((*bitmap)->Height()) != header->height) {
    std::abort();
  }
  const uint32_t* pixels = (*bitmap)->Pixels();
  for (size_t i = 0; i < header->width * size_t{header->height}; ++i) {
    const uint32_t alpha = pixels[i] >> 24;
    if (((pixels[i] >> 16) & 0xFF) > alpha || ((pixels[i] >> 8) & 0xFF) > alpha || (pixels[i] & 0xFF) > alpha) {
      std::abort();
    }
  }
  return 0;
}
