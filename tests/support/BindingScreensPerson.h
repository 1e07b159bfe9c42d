// The person at the kit's binding screens, on the simulated device: holds each side of the identity
// card to the back camera (a generated scene) and confirms the automatic shot, then sits in front of
// the front camera and reads the liveness characters aloud while holding the microphone button,
// trying again when the screen turns an attempt away, as a person would. Shared by the binding's
// end-to-end test, the open-card flow's browser test and the demo; it does not know which clock
// they run on: `wait` advances it (the manual clock in step with real time, or the real clock).
//
//   bindingperson::Person person(window, user, top, wait);
//   if (!person.shootCard(frontScene) || !person.shootCard(backScene) || !person.readAloud()) ...person.failure;
//
// Threading: main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/core/Timer.h"
#include "platform/testing/CameraScenes.h"
#include "platform/testing/ScriptedUser.h"
#include "platform/testing/SimulatedMedia.h"
#include "platform/testing/SimulatedMicrophone.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "verification/VC/YVIdCardCapViewController.h"
#include "verification/VC/YVLiveCapViewController.h"

namespace bindingperson {

using Clock = std::chrono::steady_clock;

// Reads every character label of the liveness screen aloud as it appears (once per showing). While
// `view` gives none (the screen gone, or a reader that only reads while the button is held), nothing is
// read and what was read is forgotten, so the next showing is read again.
class LivenessReader {
 public:
  explicit LivenessReader(std::function<std::shared_ptr<platform::View>()> view) : m_view(std::move(view)) {
    m_timer = platform::Timer::scheduled(platform::seconds(0.01), true, [this] { look(); });
  }
  ~LivenessReader() { m_timer->invalidate(); }
  LivenessReader(const LivenessReader&) = delete;
  LivenessReader& operator=(const LivenessReader&) = delete;

 private:
  void look() {
    auto view = m_view();
    if (!view) {
      m_read.clear();
      return;
    }
    constexpr long first = brivan::YVLiveCapViewController::kFirstCharacterTag;
    std::set<long> present;
    for (auto& v : view->subviews()) {
      const long tag = v->tag();
      if (tag < first || tag >= first + 4) continue;
      present.insert(tag);
      if (!m_read.insert(tag).second) continue;
      if (auto label = std::dynamic_pointer_cast<platform::Label>(v))
        platform::testing::SimulatedMicrophone::speakNow(label->text().value_or(""), -18);
    }
    for (auto it = m_read.begin(); it != m_read.end();) it = present.count(*it) ? std::next(it) : m_read.erase(it);
  }
  std::function<std::shared_ptr<platform::View>()> m_view;
  std::set<long> m_read;
  std::shared_ptr<platform::Timer> m_timer;
};

struct Person {
  // Waits up to `seconds` (the clock moving on) and returns early when `until` holds; returns
  // whether it holds at the end (true without a condition).
  using Wait = std::function<bool(double seconds, const std::function<bool()>& until)>;

  Person(std::shared_ptr<platform::Window> inWindow, platform::testing::ScriptedUser& byUser,
         std::function<std::shared_ptr<platform::ViewController>()> topScreen, Wait waitFor,
         std::function<void(const std::string&)> shoot = nullptr)
      : window(std::move(inWindow)), user(byUser), top(std::move(topScreen)), wait(std::move(waitFor)),
        screenshot(std::move(shoot)) {}

  std::shared_ptr<platform::Window> window;
  platform::testing::ScriptedUser& user;
  std::function<std::shared_ptr<platform::ViewController>()> top;
  Wait wait;
  // Called with a short name at each screen worth looking at; may be empty.
  std::function<void(const std::string&)> screenshot;

  // What went wrong, and the figures of the last steps.
  std::string failure;
  double shotSeconds = 0;  // screen shown to automatic shot
  bool usedFaceDetect = false;  // the last card screen looked for the portrait's face
  double faceSeconds = 0;  // liveness screen shown to the face photo taken
  int attempts = 0;        // recordings made
  std::vector<std::string> turnedAway;  // the notices of attempts turned away
  Clock::time_point released;

  template <typename T>
  std::shared_ptr<T> topAs() {
    return std::dynamic_pointer_cast<T>(top());
  }
  static double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
  bool fail(std::string why) {
    failure = std::move(why) + "; on top: " + (top() ? top()->className() : std::string("nothing"));
    return false;
  }
  void look(const std::string& name) {
    if (screenshot) screenshot(name);
  }

  // The next identity-card screen sees `scene`; the automatic shot is confirmed and the screen goes.
  bool shootCard(std::shared_ptr<platform::testing::CameraScene> scene, const std::string& name = "card") {
    platform::testing::SimulatedMedia::setScene(platform::CaptureDevicePosition::Back, std::move(scene));
    std::shared_ptr<brivan::YVIdCardCapViewController> capture;
    if (!wait(10, [&] { return (capture = topAs<brivan::YVIdCardCapViewController>()) != nullptr; }))
      return fail("no identity-card screen for the " + name);
    const auto start = Clock::now();
    if (!wait(30, [&] { return capture->isHold(); })) return fail("no automatic shot of the " + name);
    shotSeconds = since(start);
    usedFaceDetect = capture->useFaceDetect();
    wait(0.3, nullptr);
    look(name);
    if (!user.tapText("确定")) return fail("no confirm button on the " + name + " shot");
    if (!wait(5, [&] { return topAs<brivan::YVIdCardCapViewController>() != capture; }))
      return fail("the " + name + " screen stayed");
    return true;
  }

  // The liveness screen: waits for its face photo, then holds the button while reading (7.3 s),
  // up to three times while the screen turns attempts away. True once the screen has gone.
  bool readAloud() {
    std::shared_ptr<brivan::YVLiveCapViewController> live;
    if (!wait(10, [&] { return (live = topAs<brivan::YVLiveCapViewController>()) != nullptr; }))
      return fail("no liveness screen");
    std::weak_ptr<brivan::YVLiveCapViewController> weakLive = live;
    LivenessReader reader([weakLive]() -> std::shared_ptr<platform::View> {
      auto s = weakLive.lock();
      return s ? s->view() : nullptr;
    });
    const auto start = Clock::now();
    auto buttonReady = [&] { return live->micButton() && !live->micButton()->isHidden() && live->micButton()->isEnabled(); };
    if (!wait(20, buttonReady)) return fail("no face photo");
    faceSeconds = since(start);
    auto gone = [&] { return topAs<brivan::YVLiveCapViewController>() != live; };
    // The screen's turn-away notices all ask for another go ("再来一次", "再念一次").
    auto askedAgain = [&] {
      auto label = live->notiLable();
      return !gone() && label && !label->isHidden() && live->micButton()->isEnabled() &&
             label->text().value_or("").find("再") != std::string::npos;
    };
    attempts = 0;
    while (!gone() && attempts < 3) {
      ++attempts;
      auto button = live->micButton();
      const platform::Rect b = button->bounds();
      platform::Touch touch;
      touch.identifier = 40 + attempts;
      touch.locationInWindow = button->convertPoint_toView({b.midX(), b.midY()}, window);
      touch.previousLocationInWindow = touch.locationInWindow;
      window->sendTouchesBegan({touch});
      wait(4.0, nullptr);
      if (attempts == 1) look("liveness-reading");
      wait(3.3, nullptr);
      window->sendTouchesEnded({touch});
      released = Clock::now();
      if (!wait(40, [&] { return gone() || askedAgain(); })) return fail("the liveness screen neither went nor asked again");
      if (!gone()) turnedAway.push_back(live->notiLable()->text().value_or(""));
    }
    if (!gone()) return fail("every liveness attempt was turned away");
    return true;
  }
};

}  // namespace bindingperson
