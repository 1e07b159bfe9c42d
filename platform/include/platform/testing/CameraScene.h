// What a simulated camera looks at. A scene draws the picture the camera sees at a moment; the
// simulated camera calls it once per frame at the preset's size. Scenes may move with time (a card held
// slightly unsteadily) and a test may swap a camera's scene while a screen runs ("the user holds the card
// up", "moves away").
//
//   class Grey : public platform::testing::CameraScene {
//     void renderFrame(platform::Duration, std::uint8_t* bgra, int w, int h, std::size_t stride) override {
//       for (int y = 0; y < h; ++y) std::memset(bgra + y * stride, 128, std::size_t(w) * 4);
//     }
//   };
//
// Threading: renderFrame runs on the camera's own thread, one frame at a time; a scene must not touch
// the user interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/core/Time.h"

namespace platform::testing {

class CameraScene {
 public:
  virtual ~CameraScene() = default;
  // Fills a top-down 32-bit frame (bytes B, G, R, A with A = 255) of width × height pixels whose rows are
  // bytesPerRow apart, with what the camera sees `sinceStart` after it started delivering frames.
  virtual void renderFrame(Duration sinceStart, std::uint8_t* bgra, int width, int height,
                           std::size_t bytesPerRow) = 0;
};

}  // namespace platform::testing
