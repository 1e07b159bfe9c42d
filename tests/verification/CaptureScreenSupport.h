// What the capture screen tests share: a window with a root screen on the simulated device, camera
// frames made from the scenes, scripted quality scores, and the console lines of the screens.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/RunLoop.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Settings.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/media/AudioPlayer.h"
#include "platform/media/AudioSession.h"
#include "platform/media/SampleBuffer.h"
#include "platform/testing/CameraScenes.h"
#include "platform/testing/ScriptedUser.h"
#include "platform/testing/SimulatedMedia.h"
#include "platform/testing/SimulatedMicrophone.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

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

// Scores handed out in order; the engine's own once they run out.
class ScriptedScores {
 public:
  void push(std::vector<float> scores) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scores.insert(m_scores.end(), scores.begin(), scores.end());
  }
  bool next(float& score) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_scores.empty()) return false;
    score = m_scores.front();
    m_scores.pop_front();
    return true;
  }

 private:
  std::mutex m_mutex;
  std::deque<float> m_scores;
};

// The screens' console lines (debug lines switched on while it lives).
class ConsoleLines {
 public:
  ConsoleLines() {
    Settings::shared().set(settings::kLogLevel, "debug");
    log::refreshLevel();
    log::setSinkForTesting([this](log::Level, std::string_view, std::string_view m) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lines.emplace_back(m);
    });
  }
  ~ConsoleLines() {
    log::setSinkForTesting(nullptr);
    Settings::shared().set(settings::kLogLevel, "warning");
    log::refreshLevel();
  }
  bool contains(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& l : m_lines)
      if (l == line) return true;
    return false;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

inline int playCount(const std::string& sound) {
  int n = 0;
  for (auto& e : AudioPlayer::recordedEvents())
    if (e.action == "play" && e.file.filename() == sound) ++n;
  return n;
}

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application::shared().resetForTesting();
    platform::testing::SimulatedMedia::reset();
    platform::testing::SimulatedMicrophone::reset();
    AudioSession::sharedInstance().resetForTesting();
    AudioPlayer::clearRecordedEvents();
    freshRoot();
  }
  // A new window with a root screen (cases of one test each start from their own).
  void freshRoot() {
    window = Window::create();
    window->makeKeyAndVisible();
    root = ViewController::create();
    window->setRootViewController(root);
  }
  void TearDown() override {
    if (root->presentedViewController()) root->dismissViewControllerAnimated_completion(false);
    run(0.5);
    Application::shared().resetForTesting();
    platform::testing::SimulatedMedia::reset();
  }
  void run(double s) { RunLoop::main().runFor(seconds(s)); }
  bool waitUntil(const std::function<bool()>& condition, double s = 20) {
    return RunLoop::main().runUntil(condition, seconds(s));
  }
  void present(const std::shared_ptr<ViewController>& screen) {
    root->presentViewController_animated_completion(screen, false);
    run(0.3);
  }
  std::shared_ptr<Window> window;
  std::shared_ptr<ViewController> root;
};

// Pearson correlation of the red channel's 24 × 24 block means of a 720 × 450 card picture with a
// reference picture of the same size, as it is and turned over.
inline std::pair<double, double> uprightCorrelation(const Image& picture, const Image& reference) {
  std::vector<double> seen, want;
  for (int by = 0; by < 450 / 25; ++by)
    for (int bx = 0; bx < 720 / 25; ++bx) {
      double a = 0, b = 0;
      for (int j = 0; j < 24; ++j)
        for (int i = 0; i < 24; ++i) {
          a += picture.bitmap()->pixelAt(bx * 25 + i, by * 25 + j).r;
          b += reference.bitmap()->pixelAt(bx * 25 + i, by * 25 + j).r;
        }
      seen.push_back(a);
      want.push_back(b);
    }
  auto correlation = [&](bool turned) {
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
  return {correlation(false), correlation(true)};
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
