// Png: the first look at PNG bytes, before anything is allocated for the image.
//
// CheckHeader reads the signature and the IHDR chunk's length, type, width and height;
// it decodes nothing. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/Failure.h"
#include "base/MaybeType.h"

namespace Vell::Png {

struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The longest side of an image the program decodes; no asset comes near it, and it
// bounds what a forged header can make the decoder allocate.
inline constexpr uint32_t kMaxSide = 8192;

// Fails with "Bad png size." (fewer than 29 bytes), "Bad png signature.", "IHDR chunk
// wrong size: <length>, expected: 13" or "Expected IHDR chunk.", in that order.
MaybeType<Failure, Size> CheckHeader(const uint8_t* bytes, size_t size);

}  // namespace Vell::Png
