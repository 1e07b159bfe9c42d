// Drawing a picture into a camera frame for the simple scenes: aspect-fill, centred, optionally shifted.
// Threading: pure functions, any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace platform::testing::detail {

// Fills the w × h BGRA frame with the sw × sh BGRA picture scaled to cover it (nearest pixel), its
// centre moved by (dx, dy) frame pixels; edges repeat where the shift uncovers them.
inline void drawAspectFill(const std::uint8_t* src, int sw, int sh, std::size_t sstride, std::uint8_t* dst, int w, int h,
                           std::size_t dstride, double dx = 0, double dy = 0) {
  const double scale = std::max(double(w) / sw, double(h) / sh);
  const double ox = (sw - w / scale) / 2 - dx / scale, oy = (sh - h / scale) / 2 - dy / scale;
  std::vector<int> columns(static_cast<std::size_t>(w));
  for (int x = 0; x < w; ++x) columns[std::size_t(x)] = std::clamp(int(std::floor(ox + (x + 0.5) / scale)), 0, sw - 1);
  for (int y = 0; y < h; ++y) {
    const int sy = std::clamp(int(std::floor(oy + (y + 0.5) / scale)), 0, sh - 1);
    const auto* srow = reinterpret_cast<const std::uint32_t*>(src + std::size_t(sy) * sstride);
    auto* drow = reinterpret_cast<std::uint32_t*>(dst + std::size_t(y) * dstride);
    for (int x = 0; x < w; ++x) drow[x] = srow[columns[std::size_t(x)]] | 0xff000000u;
  }
}

}  // namespace platform::testing::detail
