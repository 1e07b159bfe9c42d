// A host application that returns from main while a capture screen is up, its camera delivering
// and its face detector at work: what a host that quits at any moment does. Run as a child process
// by ExitWithScreenTests.cpp; it exits 0 when main returned normally (2: the screen never analysed
// a frame, 64: usage).
//
//   brivan_exit_with_screen_host card|live
#include <atomic>
#include <cstring>
#include <memory>

#include "platform/core/RunLoop.h"
#include "platform/testing/CameraScenes.h"
#include "platform/testing/SimulatedMedia.h"
#include "platform/testing/TestEnvironment.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "verification/Models/YVLiveModel.h"
#include "verification/VC/YVCardCapViewController.h"
#include "verification/VC/YVLiveCapViewController.h"

using namespace platform;
namespace scenes = platform::testing::scenes;

namespace {

// Frames analysed by the screens (the hook runs after the face detector).
std::atomic<int> g_frames{0};

class CountingCardScreen final : public brivan::YVCardCapViewController {
 public:
  static std::shared_ptr<CountingCardScreen> create() {
    auto vc = std::shared_ptr<CountingCardScreen>(new CountingCardScreen());
    vc->init();
    return vc;
  }
  void faceDetecting_fromImage_didOutputSampleBuffer(const std::optional<std::vector<FaceFeature>>& faces,
                                                     const CIImage::Ptr& image,
                                                     const std::shared_ptr<SampleBuffer>& sampleBuffer) override {
    YVCardCapViewController::faceDetecting_fromImage_didOutputSampleBuffer(faces, image, sampleBuffer);
    ++g_frames;
  }

 private:
  CountingCardScreen() = default;
};

class CountingLiveScreen final : public brivan::YVLiveCapViewController {
 public:
  static std::shared_ptr<CountingLiveScreen> create() {
    auto vc = std::shared_ptr<CountingLiveScreen>(new CountingLiveScreen());
    vc->init();
    return vc;
  }
  void faceDetecting_fromImage_didOutputSampleBuffer(const std::optional<std::vector<FaceFeature>>& faces,
                                                     const CIImage::Ptr& image,
                                                     const std::shared_ptr<SampleBuffer>& sampleBuffer) override {
    YVLiveCapViewController::faceDetecting_fromImage_didOutputSampleBuffer(faces, image, sampleBuffer);
    ++g_frames;
  }

 private:
  CountingLiveScreen() = default;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "card") != 0 && std::strcmp(argv[1], "live") != 0)) return 64;
  platform::testing::setUpTestEnvironment({.manualClock = false});
  platform::testing::SimulatedMedia::setScene(
      CaptureDevicePosition::Back,
      scenes::CardScene::create({.side = scenes::CardSide::Front, .width = 0.9, .motion = scenes::Motion::still()}));
  platform::testing::SimulatedMedia::setScene(CaptureDevicePosition::Front, scenes::FacePhotoScene::create({}));

  auto window = Window::create();
  window->makeKeyAndVisible();
  auto root = ViewController::create();
  window->setRootViewController(root);
  std::shared_ptr<ViewController> screen;
  if (std::strcmp(argv[1], "card") == 0) {
    auto card = CountingCardScreen::create();
    card->setUseFaceDetect(false);
    screen = card;
  } else {
    auto live = CountingLiveScreen::create();
    auto model = brivan::YVLiveModel::create();
    model->setUid(std::string("exit-host"));
    live->setLiveModel(model);
    screen = live;
  }
  root->presentViewController_animated_completion(screen, true);
  if (!RunLoop::main().runUntil([] { return g_frames.load() >= 5; }, seconds(30))) return 2;
  // The host's references go with main's frame; the window and its screens stay with the
  // application, the camera keeps delivering, and the process exits from here.
  return 0;
}
