// PngEncoder: writes 32-bit premultiplied blue, green, red, alpha pixels as an 8-bit
// RGBA PNG with straight alpha, through the system's PNG library.
//
// Pure function of its arguments; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace Vell::PngEncoder {

// The PNG file's bytes; empty for an empty image or when the library fails.
std::vector<uint8_t> EncodePremultipliedBgra(const uint32_t* pixels, uint32_t width, uint32_t height);

}  // namespace Vell::PngEncoder
