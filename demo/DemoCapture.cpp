// A camera screen of the verification side on the simulated device: the front camera looks at a
// person, the live preview fills the screen and the faces found are outlined on it.
#include <atomic>
#include <cstdio>
#include <string>

#include "DemoSteps.h"
#include "platform/core/RunLoop.h"
#include "platform/media/CaptureConnection.h"
#include "platform/media/CaptureSession.h"
#include "platform/testing/CameraScenes.h"
#include "platform/testing/SimulatedMedia.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/Window.h"
#include "verification/Tools/FaceDetectViewController.h"

namespace {

using namespace platform;
namespace scenes = platform::testing::scenes;

// The kit's face layers have no look of their own; the demo outlines them so they show. The front
// camera's preview is mirrored while its frames are not, so the demo places the outlines by the
// preview's mirroring rather than the frame connection's.
class OutlinedFaces : public brivan::FaceDetectViewController {
 public:
  static std::shared_ptr<OutlinedFaces> create(const char* preset) {
    auto vc = std::shared_ptr<OutlinedFaces>(new OutlinedFaces(preset));
    vc->init();
    return vc;
  }
  std::shared_ptr<CaptureSession> createAVCaptureSession() override {
    auto session = CaptureSession::create();
    session->setSessionPreset(m_preset);
    return session;
  }
  void faceDetecting_fromImage_didOutputSampleBuffer(const std::optional<std::vector<FaceFeature>>& faces,
                                                     const CIImage::Ptr&, const std::shared_ptr<SampleBuffer>&) override {
    lastFaceCount = faces ? int(faces->size()) : 0;
    ++frames;
  }
  void drawFaceBoxesForFeatures_forVideoBox_orientation_isVideoMirrored(const std::optional<std::vector<FaceFeature>>& f,
                                                                        Rect aperture, DeviceOrientation o,
                                                                        bool mirrored) override {
    auto preview = previewLayer()->connection();
    FaceDetectViewController::drawFaceBoxesForFeatures_forVideoBox_orientation_isVideoMirrored(
        f, aperture, o, preview ? preview->isVideoMirrored() : mirrored);
    for (auto& layer : previewLayer()->sublayers())
      if (layer->name() == "FaceLayer") {
        layer->setBorderWidth(3);
        layer->setBorderColor(Color::rgba(1, 0.85, 0));
      }
  }
  std::atomic<int> lastFaceCount{0};
  std::atomic<int> frames{0};

 private:
  explicit OutlinedFaces(const char* preset) : m_preset(preset) {}
  const char* m_preset;
};

bool showCamera(const std::shared_ptr<scenes::TruthfulScene>& scene, const char* preset, int expectedFaces,
                const std::string& file) {
  testing::SimulatedMedia::reset();
  testing::SimulatedMedia::setScene(CaptureDevicePosition::Front, scene);
  Application::shared().resetForTesting();
  auto window = Window::create();
  window->makeKeyAndVisible();
  auto root = ViewController::create();
  window->setRootViewController(root);
  auto screen = OutlinedFaces::create(preset);
  root->presentViewController_animated_completion(screen, false);
  // Wait until a few frames in a row showed the faces, so the outlines are drawn over them.
  int steady = 0;
  const bool seen = RunLoop::main().runUntil(
      [&] {
        steady = screen->lastFaceCount == expectedFaces ? steady + 1 : 0;
        return steady >= 8 && screen->frames >= 10;
      },
      seconds(20));
  RunLoop::main().runFor(seconds(0.2));
  const std::string path = demo::outputDirectory() + "/" + file;
  auto written = renderViewToPNG(window, path);
  std::printf("  %d frames, %d face(s) in the last one (%d expected): %s\n", screen->frames.load(),
              screen->lastFaceCount.load(), expectedFaces, written.ok() ? path.c_str() : written.error().description.c_str());
  root->dismissViewControllerAnimated_completion(false);
  RunLoop::main().runFor(seconds(0.3));
  return seen && written.ok();
}

}  // namespace

BRIVAN_DEMO_STEP(50, "Camera screen with face detection") {
  bool ok = showCamera(scenes::FacePhotoScene::create({.faceCenterY = 0.38, .faceWidth = 0.5}),
                       CaptureSessionPreset352x288, 1, "camera-face.png");
  ok = showCamera(scenes::HandHeldCardScene::create({}), CaptureSessionPreset1280x720, 2, "camera-hand-held-card.png") && ok;
  testing::SimulatedMedia::reset();
  return ok;
}
