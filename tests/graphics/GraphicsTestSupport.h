// Helpers shared by the graphics tests: a fixture that is asymmetric in both axes, and where its
// quadrants must appear once an image of each orientation stands upright.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/graphics/Image.h"

namespace graphics_test {

inline const platform::RGBA8 kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255},
    kWhite{255, 255, 255, 255}, kClear{0, 0, 0, 0};

// Four quadrants of distinct colours, stored top-left red, top-right green, bottom-left blue,
// bottom-right white, in a bitmap of w × h pixels (B, G, R, X unless another layout is asked for).
inline platform::Bitmap::Ptr quadrants(int w, int h, platform::PixelFormat format = platform::PixelFormat::bgrx()) {
  platform::Data px(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      bool right = x >= w / 2, bottom = y >= h / 2;
      std::uint8_t r = 0, g = 0, b = 0;
      if (!right && !bottom) r = 255;
      else if (right && !bottom) g = 255;
      else if (!right && bottom) b = 255;
      else r = g = b = 255;
      p[0] = b; p[1] = g; p[2] = r; p[3] = 255;
    }
  auto bitmap = platform::Bitmap::create(w, h, 0, platform::PixelFormat::bgrx(), std::move(px));
  return format == platform::PixelFormat::bgrx() ? bitmap : bitmap->converted(format);
}

// Upright, the stored quadrants land here (top-left, top-right, bottom-left, bottom-right), by the
// EXIF definitions of the eight orientations.
struct UprightQuadrants {
  platform::ImageOrientation orientation;
  const char* name;
  platform::RGBA8 topLeft, topRight, bottomLeft, bottomRight;
};

inline const UprightQuadrants kUpright[] = {
    {platform::ImageOrientation::Up, "up", kRed, kGreen, kBlue, kWhite},
    {platform::ImageOrientation::Down, "down", kWhite, kBlue, kGreen, kRed},
    {platform::ImageOrientation::Left, "left", kGreen, kWhite, kRed, kBlue},
    {platform::ImageOrientation::Right, "right", kBlue, kRed, kWhite, kGreen},
    {platform::ImageOrientation::UpMirrored, "up mirrored", kGreen, kRed, kWhite, kBlue},
    {platform::ImageOrientation::DownMirrored, "down mirrored", kBlue, kWhite, kRed, kGreen},
    {platform::ImageOrientation::LeftMirrored, "left mirrored", kRed, kBlue, kGreen, kWhite},
    {platform::ImageOrientation::RightMirrored, "right mirrored", kWhite, kGreen, kBlue, kRed},
};

inline std::string describe(const platform::RGBA8& p) {
  return "(" + std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b) + "," + std::to_string(p.a) + ")";
}

// Probes a bitmap at the centre of each quadrant, and one pixel in from each corner.
inline ::testing::AssertionResult standsUpright(const platform::Bitmap& b, const UprightQuadrants& q) {
  const int w = b.width(), h = b.height();
  struct Probe { int x, y; platform::RGBA8 want; };
  const Probe probes[] = {
      {w / 4, h / 4, q.topLeft},         {3 * w / 4, h / 4, q.topRight},
      {w / 4, 3 * h / 4, q.bottomLeft},  {3 * w / 4, 3 * h / 4, q.bottomRight},
      {0, 0, q.topLeft},                 {w - 1, 0, q.topRight},
      {0, h - 1, q.bottomLeft},          {w - 1, h - 1, q.bottomRight},
  };
  for (const auto& p : probes) {
    auto got = b.pixelAt(p.x, p.y);
    if (!(got == p.want))
      return ::testing::AssertionFailure() << q.name << ": pixel (" << p.x << "," << p.y << ") is " << describe(got)
                                           << ", expected " << describe(p.want);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace graphics_test
