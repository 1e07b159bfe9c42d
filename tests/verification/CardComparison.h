// Camera frames made from the scenes, and the comparison of a delivered card picture with the scene's
// card design (upright or turned over), for the capture screen tests and the capture bench.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "platform/graphics/BitmapContext.h"
#include "platform/media/SampleBuffer.h"
#include "platform/testing/CameraScenes.h"

namespace capture_test {

using namespace platform;
namespace scenes = platform::testing::scenes;

// A 32-bit sensor frame of a scene at a moment.
inline std::shared_ptr<SampleBuffer> frameOf(platform::testing::CameraScene& scene, int width = 1280, int height = 720,
                                             double at = 0) {
  auto buffer = PixelBuffer::create(PixelBuffer::Format::BGRA32, width, height).value();
  scene.renderFrame(seconds(at), buffer->mutableBaseAddress(0), width, height, buffer->bytesPerRow(0));
  return SampleBuffer::createWithPixelBuffer(buffer, seconds(at));
}

// Pearson correlation of the grey level's 24 × 24 block means of a 720 × 450 card picture with a
// reference picture of the same size, as it is and turned over. Grey, the sum of the channels: the red
// of a card back's emblem and title barely differs from its white in one channel alone. The engine's
// corners may sit a few working pixels outside the card, so the picture is compared with its margins
// cut by up to 30 pixels a side (the best of those crops): a card with its corners nearly right
// correlates well, a wrong crop or a turned picture stays far below.
inline std::pair<double, double> uprightCorrelation(const Image& picture, const Image& reference) {
  constexpr int kCols = 720 / 25, kRows = 450 / 25;
  auto grey = [](const Image& image, double x, double y) {
    const auto p = image.bitmap()->pixelAt(std::clamp(int(x), 0, 719), std::clamp(int(y), 0, 449));
    return double(p.r + p.g + p.b);
  };
  // Block means of the picture's part inside the margins mx, my.
  auto blocks = [&](const Image& image, int mx, int my) {
    std::vector<double> out;
    const double kx = (720.0 - 2 * mx) / 720.0, ky = (450.0 - 2 * my) / 450.0;
    for (int by = 0; by < kRows; ++by)
      for (int bx = 0; bx < kCols; ++bx) {
        double sum = 0;
        for (int j = 0; j < 24; j += 3)
          for (int i = 0; i < 24; i += 3) sum += grey(image, mx + (bx * 25 + i) * kx, my + (by * 25 + j) * ky);
        out.push_back(sum);
      }
    return out;
  };
  const std::vector<double> want = blocks(reference, 0, 0);
  auto correlation = [&](const std::vector<double>& seen, bool turned) {
    const size_t n = seen.size();
    double ma = 0, mb = 0;
    for (size_t i = 0; i < n; ++i) ma += seen[i], mb += want[turned ? n - 1 - i : i];
    ma /= double(n);
    mb /= double(n);
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < n; ++i) {
      const double a = seen[i] - ma, b = want[turned ? n - 1 - i : i] - mb;
      sab += a * b, saa += a * a, sbb += b * b;
    }
    return sab / std::sqrt(saa * sbb);
  };
  double up = -1, over = -1;
  for (int mx = 0; mx <= 30; mx += 5)
    for (int my = 0; my <= 30; my += 5) {
      const auto seen = blocks(picture, mx, my);
      up = std::max(up, correlation(seen, false));
      over = std::max(over, correlation(seen, true));
    }
  return {up, over};
}

// Whether a picture is the card upright with its corners right, from its correlations.
inline bool isUprightCard(std::pair<double, double> correlations) {
  return correlations.first > 0.7 && correlations.first > correlations.second + 0.3;
}

// The card as the camera sees it held straight and still: the scene's card cut from an upright frame
// along its true corners and stretched to 720 × 450 (the design the screens must deliver upright).
inline Image::Ptr cardReference(const scenes::CardScene::Params& params) {
  auto still = params;
  still.rotationDegrees = 0;
  still.topScale = still.leftScale = 1;
  still.motion = scenes::Motion::still();
  still.noiseSigma = 0;
  auto scene = scenes::CardScene::create(still);
  auto sample = frameOf(*scene);
  const auto truth = scene->truthAt(seconds(0), 1280, 720);
  const auto& c = *truth.cardCorners;
  auto frame = Bitmap::copy(1280, 720, sample->imageBuffer()->bytesPerRow(0), PixelFormat::bgrx(),
                            sample->imageBuffer()->baseAddress(0), sample->imageBuffer()->bytesPerRow(0) * 720);
  auto upright = BitmapContext::create(720, 1280, 720 * 4, PixelFormat::bgrx());
  upright->translateCTM(0, 1280);
  upright->scaleCTM(1, -1);
  auto image = Image::create(frame, 1, ImageOrientation::Right);
  upright->drawImageInRect(*image, Rect::make(0, 0, 720, 1280));
  auto card = upright->makeBitmap()->cropped(int(c[0].x + 3), int(c[0].y + 3), int(c[2].x - c[0].x - 6),
                                             int(c[2].y - c[0].y - 6));
  auto out = BitmapContext::create(720, 450, 720 * 4, PixelFormat::bgrx());
  out->translateCTM(0, 450);
  out->scaleCTM(1, -1);
  out->drawImageInRect(*Image::create(card), Rect::make(0, 0, 720, 450));
  return out->makeImage();
}

}  // namespace capture_test
