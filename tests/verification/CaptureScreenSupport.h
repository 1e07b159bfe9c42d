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

#include "CardComparison.h"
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

}  // namespace capture_test
