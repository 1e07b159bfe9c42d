// Small helpers shared by the graphics tests: a colour fixture that is asymmetric in both axes.
#pragma once

#include <cstdint>

#include "platform/graphics/Image.h"

namespace graphics_test {

// Four quadrants of distinct colours, stored top-left red, top-right green, bottom-left blue,
// bottom-right white, in an opaque B, G, R, X bitmap of w × h pixels.
inline platform::Bitmap::Ptr quadrants(int w, int h) {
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
  return platform::Bitmap::create(w, h, 0, platform::PixelFormat::bgrx(), std::move(px));
}

inline const platform::RGBA8 kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255},
    kWhite{255, 255, 255, 255}, kClear{0, 0, 0, 0};

}  // namespace graphics_test
