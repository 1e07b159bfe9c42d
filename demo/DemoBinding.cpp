// A whole real-name binding through the kit's screens, as a host starts it with YVSDK and a uid and
// mobile number only: the scripted user fills the identity form, holds the card's front and back to
// the back camera (generated scenes) and confirms each automatic shot, reads the liveness characters
// aloud, and lands on the result screen; then a second visit of the same uid goes straight to the
// result screen. Screenshots of each screen in order; the callbacks the host received are printed.
#include <chrono>
#include <cstdio>

#include "DemoSteps.h"
#include "DemoVerificationService.h"
#include "platform/core/RunLoop.h"
#include "platform/testing/CameraScenes.h"
#include "platform/testing/ScriptedUser.h"
#include "platform/testing/SimulatedMedia.h"
#include "platform/testing/SimulatedMicrophone.h"
#include "platform/ui/Application.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/Window.h"
#include "verification/VC/YVIdCardCapViewController.h"
#include "verification/VC/YVLiveCapViewController.h"
#include "verification/VC/YVRelatedViewController.h"
#include "verification/VC/YVResultViewController.h"
#include "verification/YVSDK.h"

namespace {

using namespace platform;
using Clock = std::chrono::steady_clock;
constexpr const char* kUid = "demo-bind-0001";

}  // namespace

// Succeeds only if each of the two visits brings exactly one callback with code 0, the service
// holds the member after the first, and nothing is left presented after the second.
BRIVAN_DEMO_STEP(67, "Real-name binding through the kit's screens, then a result-screen visit") {
  brivan::services::VerificationServiceOptions options;
  std::string error;
  auto service = demo::startVerificationService(options, demo::AddressChoice::Configured, &error);
  if (!service) {
    std::printf("  the reference service did not start: %s\n", error.c_str());
    return false;
  }

  testing::SimulatedMedia::reset();
  testing::SimulatedMicrophone::reset();
  testing::SimulatedMicrophone::setBackgroundRoomTone(-57, -51);  // a room's noise wanders
  // Both scenes are in place before the flow opens a camera: the back one sees the card's front
  // first, the front one a face for the liveness screen.
  testing::SimulatedMedia::setScene(CaptureDevicePosition::Back,
                                    testing::scenes::CardScene::create({.side = testing::scenes::CardSide::Front, .width = 0.9, .noiseSigma = 2}));
  testing::SimulatedMedia::setScene(CaptureDevicePosition::Front, testing::scenes::FacePhotoScene::create({}));
  Application::shared().resetForTesting();
  auto window = Window::create();
  window->makeKeyAndVisible();
  auto root = ViewController::create();
  window->setRootViewController(root);
  testing::ScriptedUser user(window);
  const std::string out = demo::outputDirectory();
  int shot = 0;
  // The number is raised before use, so files sort in flow order: the first is
  // binding-01-steps.png.
  auto screenshot = [&](const std::string& name) {
    char file[256];
    std::snprintf(file, sizeof file, "%s/binding-%02d-%s.png", out.c_str(), ++shot, name.c_str());
    (void)renderViewToPNG(window, file);
    std::printf("  screenshot %s\n", file);
  };
  // Runs the main loop instead of sleeping, so the screens go on working meanwhile; false means
  // the time ran out first.
  auto wait = [](const std::function<bool()>& done, double s) { return RunLoop::main().runUntil(done, seconds(s)); };
  // Follows the chain of presented screens to its end; with nothing presented it gives the root
  // itself.
  auto top = [&]() {
    std::shared_ptr<ViewController> vc = root;
    while (vc->presentedViewController()) vc = vc->presentedViewController();
    return vc;
  };
  // Names the top screen before dismissing it, lets the dismissal run, and only then resets the
  // devices and stops the service. It returns false so that a caller can write "return fail(...)".
  auto fail = [&](const char* what) {
    std::printf("  the binding stopped: %s (on top: %s)\n", what, top()->className().c_str());
    if (root->presentedViewController()) root->dismissViewControllerAnimated_completion(false);
    RunLoop::main().runFor(seconds(0.5));
    Application::shared().resetForTesting();
    testing::SimulatedMedia::reset();
    testing::SimulatedMicrophone::reset();
    service->stop();
    return false;
  };

  // The code starts at -1, so a callback that never came cannot pass for success, which is 0.
  int calls = 0, code = -1;
  std::optional<std::string> message;
  const auto start = Clock::now();
  brivan::YVSDK::bindForUid_withMobile_withCallback(kUid, std::string("13800000021"),
                                                    [&](std::int32_t c, const std::optional<std::string>& m) {
                                                      ++calls, code = c, message = m;
                                                      std::printf("  host callback: code %d, message \"%s\"\n", c,
                                                                  m.value_or("(none)").c_str());
                                                    });
  auto flow = [&] { return std::dynamic_pointer_cast<brivan::YVRelatedViewController>(top()); };
  // The screen can be on top before its button exists, so both are awaited; the cast in flow()
  // gives null for other screens.
  if (!wait([&] { return flow() && flow()->certifyBtn(); }, 20)) return fail("no step screen");
  RunLoop::main().runFor(seconds(0.6));
  screenshot("steps");
  auto steps = flow();
  user.tapText("开始");
  RunLoop::main().runFor(seconds(0.6));
  if (!steps->txt01()) return fail("no identity form");
  user.type(steps->txt01(), "周八");
  user.type(steps->txt02(), "11010519491231002x\n");
  RunLoop::main().runFor(seconds(0.3));
  screenshot("identity-form");
  user.tapText("确定");
  // Pass 0 takes the card's front and pass 1 its back. The wait's condition also stores the screen
  // it finds, for use in the rest of the pass.
  for (int side = 0; side < 2; ++side) {
    std::shared_ptr<brivan::YVIdCardCapViewController> capture;
    if (!wait([&] { return (capture = std::dynamic_pointer_cast<brivan::YVIdCardCapViewController>(top())) != nullptr; }, 10))
      return fail("no card screen");
    // Confirming makes sense only once the screen holds a shot, so the tap waits for isHold().
    if (!wait([&] { return capture->isHold(); }, 30)) return fail("no automatic card shot");
    RunLoop::main().runFor(seconds(0.3));
    screenshot(side == 0 ? "card-front" : "card-back");
    user.tapText("确定");
    // The card is turned over only after the front is confirmed, and before the next pass looks
    // for its screen; after the back there is nothing left to turn.
    if (side == 0)
      testing::SimulatedMedia::setScene(
          CaptureDevicePosition::Back,
          testing::scenes::CardScene::create({.side = testing::scenes::CardSide::Back, .width = 0.9, .noiseSigma = 2}));
    // Both sides use the same screen class, so the next pass would accept the old front screen if
    // it were still on top. Comparing the objects rules that out.
    if (!wait([&] { return top() != capture; }, 5)) return fail("the card screen stayed");
    capture.reset();
  }
  std::shared_ptr<brivan::YVLiveCapViewController> live;
  if (!wait([&] { return (live = std::dynamic_pointer_cast<brivan::YVLiveCapViewController>(top())) != nullptr; }, 10))
    return fail("no liveness screen");
  // The person reads each character aloud while the microphone button is held.
  demo::LivenessReader person;
  // The button being present, visible and enabled is taken as the sign that the face photo is done
  // and reading can start.
  if (!wait([&] { return live->micButton() && !live->micButton()->isHidden() && live->micButton()->isEnabled(); }, 20))
    return fail("no face photo");
  {
    // The button must stay pressed while the person reads, so the touch is sent by hand instead of
    // as a tap. Its point is the button's middle, converted to window coordinates.
    auto button = live->micButton();
    Touch touch;
    touch.identifier = 41;
    touch.locationInWindow = button->convertPoint_toView({button->bounds().midX(), button->bounds().midY()}, window);
    touch.previousLocationInWindow = touch.locationInWindow;
    window->sendTouchesBegan({touch});
    RunLoop::main().runFor(seconds(4.0));
    screenshot("liveness-reading");
    // Together with the 4.0 s before the screenshot, the button is held for 7.3 s.
    RunLoop::main().runFor(seconds(3.3));
    // The same touch, with the same identifier, ends the press that began above.
    window->sendTouchesEnded({touch});
  }
  live.reset();
  auto result = [&] { return std::dynamic_pointer_cast<brivan::YVResultViewController>(top()); };
  if (!wait([&] { return result() && result()->nameLabel(); }, 40)) return fail("no result screen");
  // The outcome is ignored on purpose: pictures that are slow to arrive make a poorer screenshot
  // but do not fail the step.
  wait([&] { return result()->cachedImageCount() >= 3; }, 10);
  RunLoop::main().runFor(seconds(0.5));
  screenshot("result-new-binding");
  // Taken before the closing tap, so it covers the flow up to the result screen, including the
  // demo's own fixed pauses.
  const double whole = std::chrono::duration<double>(Clock::now() - start).count();
  user.tapText("完成");
  wait([&] { return calls > 0; }, 5);
  auto member = service->member(options.appId, kUid);
  std::printf("  binding took %.1f s; the service holds %s: front %s, back %s, face %s, video %s\n", whole,
              member ? member->memberName.c_str() : "no member", member && !member->frontImgId.empty() ? "yes" : "no",
              member && !member->backImgId.empty() ? "yes" : "no", member && !member->faceImgId.empty() ? "yes" : "no",
              member && !member->videoId.empty() ? "yes" : "no");
  // Asking for exactly one call also catches a callback that is reported twice.
  const bool firstOk = calls == 1 && code == 0 && member;

  // A later visit: the uid is bound, so the flow hands over to the result screen.
  calls = 0;
  // Gives the first flow time to leave; its result screen, if still on top, would satisfy the wait
  // for the second one.
  RunLoop::main().runFor(seconds(0.5));
  brivan::YVSDK::bindForUid_withMobile_withCallback(kUid, std::string("13800000021"),
                                                    [&](std::int32_t c, const std::optional<std::string>& m) {
                                                      ++calls, code = c, message = m;
                                                      std::printf("  host callback (visit): code %d, message \"%s\"\n", c,
                                                                  m.value_or("(none)").c_str());
                                                    });
  if (!wait([&] { return result() && result()->nameLabel(); }, 20)) return fail("no result screen on the visit");
  wait([&] { return result()->cachedImageCount() >= 3; }, 10);
  RunLoop::main().runFor(seconds(0.5));
  screenshot("result-visit");
  // Leaves through the screen's own action; the callback is expected after it.
  result()->returnAction();
  wait([&] { return calls > 0; }, 5);
  RunLoop::main().runFor(seconds(0.5));
  // The code still holds the first visit's value until a callback overwrites it, so it counts only
  // together with calls == 1.
  const bool visitOk = calls == 1 && code == 0 && !root->presentedViewController();
  Application::shared().resetForTesting();
  testing::SimulatedMedia::reset();
  testing::SimulatedMicrophone::reset();
  service->stop();
  return firstOk && visitOk;
}
