// The automatic card capture screens on the simulated device: an identity card held to the back
// camera is shot by itself, front and back (screenshots while scanning, holding and after confirming), and the
// hand-held card photo is taken from the front camera.
#include <cstdio>
#include <string>

#include "DemoSteps.h"
#include "platform/core/RunLoop.h"
#include "platform/testing/CameraScenes.h"
#include "platform/testing/ScriptedUser.h"
#include "platform/testing/SimulatedMedia.h"
#include "platform/ui/Application.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/Window.h"
#include "verification/VC/YVFaceCardCapViewController.h"
#include "verification/VC/YVIdCardCapViewController.h"

namespace {

using namespace platform;
namespace scenes = platform::testing::scenes;

// Takes one side from scanning to the confirmed picture. A failed part clears ok but does not stop
// the run, so the later screenshots are still made and the screen is still dismissed.
bool shoot(const std::string& prefix, scenes::CardSide side) {
  const bool front = side == scenes::CardSide::Front;
  testing::SimulatedMedia::reset();
  testing::SimulatedMedia::setScene(CaptureDevicePosition::Back, scenes::CardScene::create({.side = side, .width = 0.9}));
  Application::shared().resetForTesting();
  auto window = Window::create();
  window->makeKeyAndVisible();
  auto root = ViewController::create();
  window->setRootViewController(root);
  auto screen = brivan::YVIdCardCapViewController::create();
  // Face detection is on for the front only, the side that carries the portrait.
  screen->setUseFaceDetect(front);
  screen->setNoticIDRtr(std::string(front ? "请将身份证正面置于框内" : "请将身份证背面置于框内"));
  platform::Image::Ptr confirmed;
  // The callback writes to a local variable by reference, so the screen must not call it after
  // this function returns. It stays null unless the shot is confirmed.
  screen->setImgBacker([&](const platform::Image::Ptr& image, std::int64_t, const auto&) { confirmed = image; });
  root->presentViewController_animated_completion(screen, false);
  RunLoop::main().runFor(seconds(0.5));
  const std::string dir = demo::outputDirectory() + "/";
  bool ok = renderViewToPNG(window, dir + prefix + "-scanning.png").ok();
  // The wait stands left of && so that it runs even when the screenshot before it failed; the
  // other way round it would be skipped.
  ok = RunLoop::main().runUntil([&] { return screen->isHold(); }, seconds(20)) && ok;
  RunLoop::main().runFor(seconds(0.3));
  ok = renderViewToPNG(window, dir + prefix + "-holding.png").ok() && ok;
  testing::ScriptedUser user(window);
  ok = user.tapText("确定") && ok;
  RunLoop::main().runFor(seconds(0.3));
  ok = renderViewToPNG(window, dir + prefix + "-result.png").ok() && ok;
  // Checked only after the tap and a short run of the main loop, which give the callback time to
  // arrive.
  ok = confirmed != nullptr && ok;
  root->dismissViewControllerAnimated_completion(false);
  RunLoop::main().runFor(seconds(0.3));
  // The screen is already dismissed here, but the local pointer keeps it alive, so isHold() can
  // still be read.
  std::printf("  card %s shot %s, confirmed picture %s\n", front ? "front" : "back", screen->isHold() ? "taken" : "missing",
              confirmed ? (std::to_string(confirmed->pixelWidth()) + " × " + std::to_string(confirmed->pixelHeight())).c_str() : "none");
  return ok;
}

bool handHeld() {
  testing::SimulatedMedia::reset();
  testing::SimulatedMedia::setScene(CaptureDevicePosition::Front, scenes::HandHeldCardScene::create({}));
  Application::shared().resetForTesting();
  auto window = Window::create();
  window->makeKeyAndVisible();
  auto root = ViewController::create();
  window->setRootViewController(root);
  // The root is handed over as the screen to present from, so there is no separate present call as
  // in shoot(); the returned screen is kept for isHold().
  auto screen = brivan::YVFaceCardCapViewController::popBy_forUid_isUpdate_withModelBacker(root, std::string("demo-user"), false, nullptr);
  RunLoop::main().runFor(seconds(0.6));
  const std::string dir = demo::outputDirectory() + "/";
  bool ok = renderViewToPNG(window, dir + "hand-held-instructions.png").ok();
  testing::ScriptedUser user(window);
  // This screen opens on its instructions, and the scan starts with this tap; waiting for a shot
  // before it would be pointless.
  ok = user.tapText("开始") && ok;
  RunLoop::main().runFor(seconds(0.5));
  ok = renderViewToPNG(window, dir + "hand-held-scanning.png").ok() && ok;
  ok = RunLoop::main().runUntil([&] { return screen->isHold(); }, seconds(30)) && ok;
  RunLoop::main().runFor(seconds(0.3));
  ok = renderViewToPNG(window, dir + "hand-held-holding.png").ok() && ok;
  std::printf("  hand-held photo %s\n", screen->isHold() ? "taken" : "missing");
  root->dismissViewControllerAnimated_completion(false);
  RunLoop::main().runFor(seconds(0.3));
  return ok;
}

}  // namespace

// Each call stands before && so all three captures run whatever the earlier ones gave, and the
// step passes only if all did.
BRIVAN_DEMO_STEP(55, "Automatic card capture and the hand-held card photo") {
  bool ok = shoot("card-front", scenes::CardSide::Front);
  ok = shoot("card-back", scenes::CardSide::Back) && ok;
  ok = handHeld() && ok;
  testing::SimulatedMedia::reset();
  return ok;
}
