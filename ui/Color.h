// Colours: 32 bits laid out in memory as blue, green, red, alpha (as a number
// 0xAARRGGBB), not premultiplied. MakeShades derives the hover, pressed and muted
// shades of a control from its base colour.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>

namespace Vell {

using Color = uint32_t;

inline constexpr Color kDefaultColor = 0xFF000000u;  // opaque black

inline constexpr Color MakeColor(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha = 255) {
  return static_cast<Color>(alpha) << 24 | static_cast<Color>(red) << 16 |
         static_cast<Color>(green) << 8 | blue;
}
inline constexpr uint8_t RedOf(Color c) { return static_cast<uint8_t>(c >> 16); }
inline constexpr uint8_t GreenOf(Color c) { return static_cast<uint8_t>(c >> 8); }
inline constexpr uint8_t BlueOf(Color c) { return static_cast<uint8_t>(c); }
inline constexpr uint8_t AlphaOf(Color c) { return static_cast<uint8_t>(c >> 24); }

// [c, c a little darker and more saturated, darker still, much darker], each with the
// alpha of c. Channels that the shading pushes outside 0 to 255 are clamped.
std::array<Color, 4> MakeShades(Color c);

}  // namespace Vell
