// Points, sizes, rectangles, insets and affine transforms in points (floating point), with the
// conventions callers written for phone views use: origin at the top left, y downwards, rectangles of
// origin + size.
// Threading: plain values.
#pragma once

#include <algorithm>
#include <cmath>

namespace platform {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point& o) const { return x == o.x && y == o.y; }
};

struct Size {
  double width = 0, height = 0;
  bool operator==(const Size& o) const { return width == o.width && height == o.height; }
};

struct EdgeInsets {
  double top = 0, left = 0, bottom = 0, right = 0;
};

struct Rect {
  Point origin;
  Size size;

  static Rect make(double x, double y, double w, double h) { return Rect{{x, y}, {w, h}}; }
  double minX() const { return std::min(origin.x, origin.x + size.width); }
  double minY() const { return std::min(origin.y, origin.y + size.height); }
  double maxX() const { return std::max(origin.x, origin.x + size.width); }
  double maxY() const { return std::max(origin.y, origin.y + size.height); }
  double midX() const { return origin.x + size.width / 2; }
  double midY() const { return origin.y + size.height / 2; }
  double width() const { return std::fabs(size.width); }
  double height() const { return std::fabs(size.height); }
  bool isEmpty() const { return size.width == 0 || size.height == 0; }
  bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
  Rect insetBy(double dx, double dy) const { return make(origin.x + dx, origin.y + dy, size.width - 2 * dx, size.height - 2 * dy); }
  Rect offsetBy(double dx, double dy) const { return make(origin.x + dx, origin.y + dy, size.width, size.height); }
  bool intersects(const Rect& o) const { return minX() < o.maxX() && o.minX() < maxX() && minY() < o.maxY() && o.minY() < maxY(); }
  bool operator==(const Rect& o) const { return origin == o.origin && size == o.size; }
};

// [a b 0; c d 0; tx ty 1], applied to row vectors: x' = a x + c y + tx, y' = b x + d y + ty.
struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

  static AffineTransform identity() { return {}; }
  static AffineTransform translation(double x, double y) { return {1, 0, 0, 1, x, y}; }
  static AffineTransform scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  static AffineTransform rotation(double radians) {
    double s = std::sin(radians), co = std::cos(radians);
    return {co, s, -s, co, 0, 0};
  }
  // this, then t.
  AffineTransform concat(const AffineTransform& t) const {
    return {a * t.a + b * t.c, a * t.b + b * t.d, c * t.a + d * t.c, c * t.b + d * t.d,
            tx * t.a + ty * t.c + t.tx, tx * t.b + ty * t.d + t.ty};
  }
  // The new step comes first, then this transform, as a context's CTM steps compose.
  AffineTransform translatedBy(double x, double y) const { return translation(x, y).concat(*this); }
  AffineTransform scaledBy(double sx, double sy) const { return scale(sx, sy).concat(*this); }
  AffineTransform rotatedBy(double radians) const { return rotation(radians).concat(*this); }
  Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
  bool isIdentity() const { return a == 1 && b == 0 && c == 0 && d == 1 && tx == 0 && ty == 0; }
  bool operator==(const AffineTransform& o) const {
    return a == o.a && b == o.b && c == o.c && d == o.d && tx == o.tx && ty == o.ty;
  }
};

}  // namespace platform
