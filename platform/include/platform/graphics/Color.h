// Colours: red, green, blue and alpha in 0…1 (device RGB).
// Threading: plain values.
#pragma once

#include <cstdint>

namespace platform {

struct Color {
  double red = 0, green = 0, blue = 0, alpha = 1;

  static Color rgba(double r, double g, double b, double a = 1) { return {r, g, b, a}; }
  // 0xRRGGBB with a separate alpha.
  static Color hex(std::uint32_t rgb, double a = 1) {
    return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, a};
  }
  static Color white(double w, double a = 1) { return {w, w, w, a}; }
  static Color clear() { return {0, 0, 0, 0}; }
  static Color black() { return {0, 0, 0, 1}; }
  static Color whiteColor() { return {1, 1, 1, 1}; }
  Color withAlpha(double a) const { return {red, green, blue, a}; }
  bool operator==(const Color& o) const {
    return red == o.red && green == o.green && blue == o.blue && alpha == o.alpha;
  }
};

}  // namespace platform
