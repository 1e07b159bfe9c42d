/*
 * Supplies the matrix arithmetic behind view geometry and hit testing, and turns values from
 * interface files into colours, rectangles and points. The parsers answer nullopt for a value they
 * cannot read, which lets a caller reject the key without changing the view.
 */
#include "UiInternal.h"

#include <cmath>
#include <cstdlib>

namespace platform::ui_internal {

AffineTransform invert(const AffineTransform& t) {
  double det = t.a * t.d - t.b * t.c;
  // A flattened transform, such as a scale of 0, has no inverse; identity avoids dividing by
  // nearly zero.
  if (std::fabs(det) < 1e-12) return AffineTransform::identity();
  AffineTransform r;
  r.a = t.d / det;
  r.b = -t.b / det;
  r.c = -t.c / det;
  r.d = t.a / det;
  // Undoes the translation in already inverted axes. For scale 2 and tx 10, r.a is 0.5 and r.tx is
  // -5, so 3 maps to 16 and back to 3.
  r.tx = -(t.tx * r.a + t.ty * r.c);
  r.ty = -(t.tx * r.b + t.ty * r.d);
  return r;
}

Rect applyToRect(const AffineTransform& t, const Rect& r) {
  // All four corners are needed, since a rotation or a negative scale can make any of them the
  // extreme one. A 100 by 40 rectangle turned by 90 degrees gives a 40 by 100 box.
  Point p[4] = {t.apply({r.minX(), r.minY()}), t.apply({r.maxX(), r.minY()}), t.apply({r.minX(), r.maxY()}),
                t.apply({r.maxX(), r.maxY()})};
  double x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
  for (const auto& q : p) {
    x0 = std::min(x0, q.x);
    x1 = std::max(x1, q.x);
    y0 = std::min(y0, q.y);
    y1 = std::max(y1, q.y);
  }
  return Rect::make(x0, y0, x1 - x0, y1 - y0);
}

std::optional<Color> parseColor(const Json& value) {
  if (value.is_string()) {
    std::string s = value.get<std::string>();
    if (s == "clear") return Color::clear();
    if (s == "white") return Color::whiteColor();
    if (s == "black") return Color::black();
    if (s == "orange") return Color::rgba(1, 0.5, 0);
    if (s == "red") return Color::rgba(1, 0, 0);
    if (s == "green") return Color::rgba(0, 1, 0);
    if (s == "blue") return Color::rgba(0, 0, 1);
    if (s == "gray") return Color::white(0.5);
    if (s == "lightGray") return Color::white(2.0 / 3.0);
    if (s == "darkGray") return Color::white(1.0 / 3.0);
    if (s.size() == 7 || s.size() == 9) {
      if (s[0] != '#') return std::nullopt;
      char* end = nullptr;
      unsigned long v = std::strtoul(s.c_str() + 1, &end, 16);
      if (!end || *end) return std::nullopt;
      if (s.size() == 7) return Color::hex(static_cast<std::uint32_t>(v));
      // The lowest byte is alpha: "#ff000080" gives colour 0xff0000 and alpha 128 / 255, about
      // 0.5.
      return Color::hex(static_cast<std::uint32_t>(v >> 8), static_cast<double>(v & 0xff) / 255.0);
    }
    return std::nullopt;
  }
  if (value.is_array() && (value.size() == 3 || value.size() == 4)) {
    double c[4] = {0, 0, 0, 1};
    bool over = false;
    for (size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_number()) return std::nullopt;
      c[i] = value[i].get<double>();
      // Alpha neither triggers the scaling nor is scaled. [255, 128, 0, 0.5] becomes about (1,
      // 0.5, 0, 0.5), while [1, 1, 1] stays white.
      if (i < 3 && c[i] > 1) over = true;
    }
    if (over)
      for (int i = 0; i < 3; ++i) c[i] /= 255.0;
    return Color::rgba(c[0], c[1], c[2], c[3]);
  }
  return std::nullopt;
}

std::optional<Rect> parseRect(const Json& value) {
  if (!value.is_array() || value.size() != 4) return std::nullopt;
  for (const auto& v : value)
    if (!v.is_number()) return std::nullopt;
  return Rect::make(value[0].get<double>(), value[1].get<double>(), value[2].get<double>(), value[3].get<double>());
}

std::optional<Point> parsePoint(const Json& value) {
  if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number()) return std::nullopt;
  return Point{value[0].get<double>(), value[1].get<double>()};
}

}  // namespace platform::ui_internal
