// Shared arithmetic of the scene generators: projective maps of the unit square and value noise.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

namespace platform::testing::scenes::detail {

using std::uint8_t;
using std::uint32_t;

constexpr double kPi = 3.14159265358979323846;

// Stores v lowest byte first whatever the host's byte order, so 0x11223344 becomes 44 33 22 11.
// The caller provides four writable bytes at p; no alignment is needed.
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Homography from the unit square (0,0),(1,0),(1,1),(0,1) to a quadrilateral, in double precision, as a
// 3 x 3 matrix for column vectors: [x y w] = H [u v 1].
struct Homography {
  double m[9];
  void apply(double u, double v, double& x, double& y) const {
    double w = m[6] * u + m[7] * v + m[8];
    x = (m[0] * u + m[1] * v + m[2]) / w;
    y = (m[3] * u + m[4] * v + m[5]) / w;
  }
};

// q holds the corners as x, y pairs in the order (0,0), (1,0), (1,1), (0,1). The last matrix entry
// is fixed at 1, which leaves g and h to be solved from the corner (1,1).
inline Homography squareTo(const std::array<float, 8>& q) {
  double x0 = q[0], y0 = q[1], x1 = q[2], y1 = q[3], x2 = q[4], y2 = q[5], x3 = q[6], y3 = q[7];
  double sx = x0 - x1 + x2 - x3, sy = y0 - y1 + y2 - y3;
  double dx1 = x1 - x2, dx2 = x3 - x2, dy1 = y1 - y2, dy2 = y3 - y2;
  double den = dx1 * dy2 - dx2 * dy1;
  // A parallelogram has sx = sy = 0, so g = h = 0 and the map is affine. The second, third and
  // fourth corners must not lie on one line, because den is then zero.
  double g = (sx * dy2 - dx2 * sy) / den, h = (dx1 * sy - sx * dy1) / den;
  Homography H{};
  H.m[0] = x1 - x0 + g * x1; H.m[1] = x3 - x0 + h * x3; H.m[2] = x0;
  H.m[3] = y1 - y0 + g * y1; H.m[4] = y3 - y0 + h * y3; H.m[5] = y0;
  H.m[6] = g; H.m[7] = h; H.m[8] = 1.0;
  return H;
}

// Returns the adjugate without dividing by the determinant. That is enough for apply, where a
// common factor cancels in the division by w, but the entries are not those of the true inverse
// and m[8] is generally not 1.
inline Homography inverse(const Homography& a) {
  const double* m = a.m;
  Homography r{};
  r.m[0] = m[4] * m[8] - m[5] * m[7];
  r.m[1] = m[2] * m[7] - m[1] * m[8];
  r.m[2] = m[1] * m[5] - m[2] * m[4];
  r.m[3] = m[5] * m[6] - m[3] * m[8];
  r.m[4] = m[0] * m[8] - m[2] * m[6];
  r.m[5] = m[2] * m[3] - m[0] * m[5];
  r.m[6] = m[3] * m[7] - m[4] * m[6];
  r.m[7] = m[1] * m[6] - m[0] * m[7];
  r.m[8] = m[0] * m[4] - m[1] * m[3];
  return r;
}

inline float hashNoise(int x, int y, uint32_t seed) {
  // The casts to unsigned make negative coordinates and overflow wrap in a defined way, so equal
  // inputs give equal noise.
  uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u + seed * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  h ^= h >> 16;
  return static_cast<float>(h & 0xFFFF) / 65535.0f;
}

// Smooth value noise with a cell size in pixels.
inline float valueNoise(float x, float y, float cell, uint32_t seed) {
  float gx = x / cell, gy = y / cell;
  // floor rather than a plain cast keeps the cells even across zero: -0.5 belongs to cell -1 with
  // fraction 0.5.
  int ix = static_cast<int>(std::floor(gx)), iy = static_cast<int>(std::floor(gy));
  float fx = gx - static_cast<float>(ix), fy = gy - static_cast<float>(iy);
  // The curve has zero slope at 0 and 1, which hides the cell borders; 0.25 becomes 0.15625.
  fx = fx * fx * (3 - 2 * fx);
  fy = fy * fy * (3 - 2 * fy);
  float a = hashNoise(ix, iy, seed), b = hashNoise(ix + 1, iy, seed);
  float c = hashNoise(ix, iy + 1, seed), d = hashNoise(ix + 1, iy + 1, seed);
  return (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy;
}

}  // namespace platform::testing::scenes::detail
