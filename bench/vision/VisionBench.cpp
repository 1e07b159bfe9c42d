// Face detection on camera frames (what the capture screens' frame queues pay per frame) and the
// simulated cameras' cost of drawing a scene. Detection runs on the calling thread only.
// The counters say how many faces were found per frame beside the scene's truth, so a fast run that
// finds nothing shows as such.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/media/PixelBuffer.h"
#include "platform/testing/CameraScenes.h"
#include "platform/vision/CIImage.h"
#include "platform/vision/FaceDetector.h"

using namespace platform;
using namespace platform::testing::scenes;

namespace {

std::shared_ptr<platform::testing::scenes::TruthfulScene> sceneNamed(int which) {
  switch (which) {
    case 0: return CardScene::create({});
    case 1: return CardScene::create({.side = CardSide::Back});
    case 2: return FacePhotoScene::create({});
    case 3: return HandHeldCardScene::create({});
    default: return EmptyRoomScene::create();
  }
}
const char* kNames[] = {"card_front", "card_back", "face_photo", "hand_held_card", "empty_room"};

void detectOnScene(benchmark::State& state) {
  const int which = int(state.range(0)), width = int(state.range(1)), height = int(state.range(2));
  auto scene = sceneNamed(which);
  // Frames from a second of sway, so the figure is not one lucky picture.
  std::vector<CIImage::Ptr> frames;
  for (int i = 0; i < 15; ++i) {
    auto buffer = PixelBuffer::create(PixelBuffer::Format::BGRA32, width, height).value();
    scene->renderFrame(seconds(i / 15.0), buffer->mutableBaseAddress(0), width, height, buffer->bytesPerRow(0));
    frames.push_back(CIImage::imageWithCVPixelBuffer_options(buffer));
  }
  auto detector = FaceDetector::create();
  std::size_t found = 0, frameCount = 0, i = 0;
  for (auto _ : state) {
    auto faces = detector->featuresInImage_options(*frames[i++ % frames.size()], {6});
    found += faces.size();
    ++frameCount;
    benchmark::DoNotOptimize(faces);
  }
  state.SetLabel(kNames[which]);
  state.counters["faces_per_frame"] = double(found) / double(frameCount);
  state.counters["truth_faces"] = double(scene->truthAt(seconds(0), width, height).faces.size());
}

void renderScene(benchmark::State& state) {
  const int which = int(state.range(0)), width = int(state.range(1)), height = int(state.range(2));
  auto scene = sceneNamed(which);
  auto buffer = PixelBuffer::create(PixelBuffer::Format::BGRA32, width, height).value();
  double t = 0;
  for (auto _ : state) {
    scene->renderFrame(seconds(t), buffer->mutableBaseAddress(0), width, height, buffer->bytesPerRow(0));
    t += 1.0 / 30;
    benchmark::ClobberMemory();
  }
  state.SetLabel(kNames[which]);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int which = 0; which < 5; ++which) b->Args({which, 1280, 720});
  b->Args({2, 352, 288});
  b->Args({4, 352, 288});
}

}  // namespace

BENCHMARK(detectOnScene)->Apply(sizes)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(renderScene)->Apply(sizes)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
