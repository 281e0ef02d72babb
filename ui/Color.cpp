/*
 * Takes a colour apart into hue, saturation and value, then rebuilds it with a lower value for
 * each of the three derived shades.
 */
#include "ui/Color.h"

#include <algorithm>
#include <cmath>

namespace Vell {

namespace {

uint8_t ToByte(double value) {
  // Rounded half away from zero; a value outside the byte's range is clamped first, as
  // converting it would be undefined.
  return static_cast<uint8_t>(std::clamp(std::round(value), 0.0, 255.0));
}

Color FromHsv(double h, double s, double v, uint8_t alpha) {
  // A negative value becomes black here: with a saturation above 1, which the raised shades can
  // reach, it would come out as a positive channel.
  if (v < 1) v = 0;
  auto channel = [&](double n) {
    const double k = std::fmod(n + h / 60.0, 6.0);
    return ToByte(v - v * s * std::max(0.0, std::min({k, 4.0 - k, 1.0})));
  };
  return MakeColor(channel(5), channel(3), channel(1), alpha);
}

}  // namespace

std::array<Color, 4> MakeShades(Color c) {
  const double r = RedOf(c), g = GreenOf(c), b = BlueOf(c);
  const double max = std::max({r, g, b});
  const double min = std::min({r, g, b});
  double h = 0, s = 0;
  const double v = max;
  if (max != min) {
    s = (max - min) / max;
    if (max == r) {
      h = 60 * (g - b) / (max - min);
    } else if (max == g) {
      h = 60 * (b - r) / (max - min) + 120;
    } else {
      h = 60 * (r - g) / (max - min) + 240;
    }
    if (h < 0) h += 360;
  }
  const uint8_t a = AlphaOf(c);
  // Grey has hue 0, so the first two shades tint it red: 200, 200, 200 gives 180, 169, 169.
  return {c, FromHsv(h, s + 0.06, v - 20, a), FromHsv(h, s + 0.14, v - 41, a), FromHsv(h, s, v - 128, a)};
}

}  // namespace Vell
