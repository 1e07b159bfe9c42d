// The card screens' per-frame work at 1280 × 720, one step at a time (the upright band bitmap, the
// score, detection, rectification), the whole card path, and face detection counted apart. Then,
// outside Google Benchmark, the automatic shot rate over generated scenes of varied pose, noise
// and blur, front and back: the card screen's rules run over 90 frames (3 s at 30 fps) of each scene,
// and each shot is checked against the scene's card design.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "verification/CardComparison.h"
#include "IDCardDetect.h"
#include "ImageQuality.h"
#include "platform/graphics/ImageCodecs.h"
#include "platform/media/PixelBuffer.h"
#include "platform/testing/CameraScenes.h"
#include "platform/vision/CIImage.h"
#include "platform/vision/FaceDetector.h"
#include "verification/VC/YVCardCapBaseViewController.h"

using namespace platform;
namespace scenes = platform::testing::scenes;
using Screen = brivan::YVCardCapBaseViewController;

namespace {

std::shared_ptr<const PixelBuffer> frameOf(platform::testing::CameraScene& scene, double t = 0) {
  return capture_test::frameOf(scene, 1280, 720, t)->imageBuffer();
}

struct Fixture {
  std::shared_ptr<const PixelBuffer> frame = frameOf(*scenes::CardScene::create({.width = 0.9, .noiseSigma = 2}));
  std::vector<std::uint8_t> bitmap;
  IDCardDetectHandle* handle = IDCardDetect_CreateHandle(720, 450);
  float corners[8] = {0};
  Fixture() {
    Screen::frameBitmapFromPixelBuffer(*frame, bitmap);
    if (IDCardDetect_DetectPoints(handle, bitmap.data(), corners, 10.0f, 0.1f) != 1)
      IDCardDetect_DetectPoints(handle, bitmap.data(), corners, 10.0f, 0.1f);
  }
  ~Fixture() { IDCardDetect_DeleteHandle(handle); }
};
Fixture& fixture() {
  static Fixture f;
  return f;
}

void bandBitmap(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(Screen::frameBitmapFromPixelBuffer(*f.frame, f.bitmap));
}
void score(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(GetImageScore(f.bitmap.data()));
}
void detect(benchmark::State& state) {
  auto& f = fixture();
  float c[8];
  int found = 0;
  for (auto _ : state) found += IDCardDetect_DetectPoints(f.handle, f.bitmap.data(), c, 10.0f, 0.1f) == 1;
  state.counters["found"] = double(found) / double(state.iterations());
}
void rectify(benchmark::State& state) {
  auto& f = fixture();
  int good = 0;
  for (auto _ : state) {
    unsigned char* out = nullptr;
    good += IDCardDetect_RotateImage(f.handle, f.bitmap.data(), &out, f.corners) == 1;
  }
  state.counters["good"] = double(good) / double(state.iterations());
}
// Everything the card hook does for a good frame (the preview's decode only when the score rises).
void wholeCardFrame(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    Screen::frameBitmapFromPixelBuffer(*f.frame, f.bitmap);
    benchmark::DoNotOptimize(GetImageScore(f.bitmap.data()));
    float c[8];
    if (IDCardDetect_DetectPoints(f.handle, f.bitmap.data(), c, 10.0f, 0.1f) == 1) {
      unsigned char* out = nullptr;
      benchmark::DoNotOptimize(IDCardDetect_RotateImage(f.handle, f.bitmap.data(), &out, c));
    }
  }
}
void faceDetection(benchmark::State& state) {
  auto& f = fixture();
  auto detector = FaceDetector::create({DetectorAccuracy::Low});
  auto image = CIImage::imageWithCVPixelBuffer_options(f.frame, nlohmann::json::object());
  std::size_t faces = 0;
  for (auto _ : state) faces += detector->featuresInImage_options(*image, {6}).size();
  state.counters["faces"] = double(faces) / double(state.iterations());
}

BENCHMARK(bandBitmap)->Unit(benchmark::kMillisecond);
BENCHMARK(score)->Unit(benchmark::kMillisecond);
BENCHMARK(detect)->Unit(benchmark::kMillisecond);
BENCHMARK(rectify)->Unit(benchmark::kMillisecond);
BENCHMARK(wholeCardFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(faceDetection)->Unit(benchmark::kMillisecond);

// The screen's counting rules over 90 frames of each scene (the face rule left out): whether it shot,
// and whether the shot (the best-scoring rectified picture, as the screen keeps it) is the card upright
// with its corners right: correlated with the scene's card design as the capture screen tests compare.
void shotRates() {
  struct Pose {
    double width, rotation, topScale, blur, noise;
  };
  std::vector<Pose> poses;
  for (double width : {0.86, 0.9, 0.95})
    for (double rotation : {-4.0, 0.0, 4.0})
      for (double topScale : {0.95, 1.0})
        for (double blur : {0.0, 1.5})
          for (double noise : {2.0, 8.0}) poses.push_back({width, rotation, topScale, blur, noise});
  IDCardDetectHandle* handle = IDCardDetect_CreateHandle(720, 450);
  std::vector<std::uint8_t> bitmap;
  for (scenes::CardSide side : {scenes::CardSide::Front, scenes::CardSide::Back}) {
    int shots = 0, correct = 0, total = 0;
    double worst = 1;
    for (const Pose& p : poses) {
      ++total;
      const scenes::CardScene::Params params{.side = side, .width = p.width, .rotationDegrees = p.rotation,
                                             .topScale = p.topScale, .textureBlurSigma = p.blur, .noiseSigma = p.noise};
      auto scene = scenes::CardScene::create(params);
      int good = 0, bad = 0;
      float bestScore = 0;
      Image::Ptr best;
      bool shot = false;
      for (int i = 0; i < 90 && !shot; ++i) {
        auto frame = frameOf(*scene, i / 30.0);
        Screen::frameBitmapFromPixelBuffer(*frame, bitmap);
        float c[8];
        unsigned char* out = nullptr;
        const float score = GetImageScore(bitmap.data());
        const bool ok = score > 14.0f && IDCardDetect_DetectPoints(handle, bitmap.data(), c, 10.0f, 0.1f) == 1 &&
                        IDCardDetect_RotateImage(handle, bitmap.data(), &out, c) == 1;
        if (ok) {
          if (score > bestScore) {
            auto decoded = decodeBMP(out, Screen::kFrameBitmapSize);
            if (decoded.ok()) bestScore = score, best = decoded.value();
          }
          bad = 0;
          shot = ++good == 5;
        } else if (++bad > 10) {
          shot = good >= 1;
          good = bad = 0;
        }
      }
      if (!shot || !best) continue;
      ++shots;
      const auto correlations = capture_test::uprightCorrelation(*best, *capture_test::cardReference(params));
      worst = std::min(worst, correlations.first);
      correct += capture_test::isUprightCard(correlations);  // as the end-to-end tests judge

    }
    std::printf("%s: automatic shots within 3 s of frames: %d of %d scenes (%.0f %%); correct (upright, corners "
                "right): %d of %d shots (%.0f %%), lowest correlation %.2f\n",
                side == scenes::CardSide::Front ? "front" : "back", shots, total, 100.0 * shots / total, correct,
                shots, shots ? 100.0 * correct / shots : 0.0, shots ? worst : 0.0);
  }
  IDCardDetect_DeleteHandle(handle);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  shotRates();
  return 0;
}
