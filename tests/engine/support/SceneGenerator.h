// The engine tests' view of the card picture generator (platform/testing/CardSceneGenerator.h),
// with an owning engine handle.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "IDCardDetect.h"
#include "platform/testing/CameraScenes.h"
#include "platform/testing/CardSceneGenerator.h"

namespace engine_test {

using namespace platform::testing::scenes;

// An engine handle that is deleted with its owner.
struct HandleDeleter {
  void operator()(IDCardDetectHandle* h) const { IDCardDetect_DeleteHandle(h); }
};
using HandlePtr = std::unique_ptr<IDCardDetectHandle, HandleDeleter>;

// What the capture screens hand the engine for a camera scene at a moment: the 1280 x 720 sensor frame
// held upright (the frame turned a quarter turn clockwise), cut to its centred 720 x 450 card band, as
// a 32-bit bitmap with the band's bottom row stored first.
inline std::vector<std::uint8_t> cardBandOfCameraFrame(platform::testing::CameraScene& scene,
                                                       platform::Duration sinceStart) {
  constexpr int kFrameW = 1280, kFrameH = 720, kBandW = 720, kBandH = 450;
  std::vector<std::uint8_t> frame(std::size_t(kFrameW) * kFrameH * 4);
  scene.renderFrame(sinceStart, frame.data(), kFrameW, kFrameH, std::size_t(kFrameW) * 4);
  auto band = makeBitmap(kBandW, kBandH, 32, 0);
  const int top = (kFrameW - kBandH) / 2;  // the band's first upright row
  for (int stored = 0; stored < kBandH; ++stored) {
    // Upright row v is frame column v; upright column u is frame row (height - 1 - u).
    const int column = top + (kBandH - 1 - stored);
    for (int u = 0; u < kBandW; ++u) {
      const std::uint8_t* from = &frame[(std::size_t(kFrameH - 1 - u) * kFrameW + std::size_t(column)) * 4];
      std::uint8_t* to = pixelAt(band, u, stored);
      to[0] = from[0], to[1] = from[1], to[2] = from[2], to[3] = 255;
    }
  }
  return band;
}

}  // namespace engine_test
