// The window's home screen as a person uses it: clicks (real X input events through xdotool, on a
// private X server) start the kit's verification jobs, which run against the reference services the
// screen starts on loopback, with the simulated cameras looking at generated scenes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "DemoHome.h"
#include "support/PrivateDisplay.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Settings.h"
#include "platform/testing/ScriptedUser.h"
#include "platform/testing/SimulatedMedia.h"
#include "platform/testing/SimulatedMicrophone.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Application.h"
#include "platform/ui/DesktopWindow.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/TextView.h"
#include "platform/ui/Window.h"
#include "verification/VC/YVCardCapViewController.h"
#include "verification/VC/YVRelatedViewController.h"
#include "verification/YVSDK.h"

using namespace platform;

namespace {

bool waitFor(const std::function<bool()>& condition, double secs) {
  return RunLoop::main().runUntil(condition, seconds(secs));
}

class HomeWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!wintest::PrivateDisplay::ensure()) GTEST_SKIP() << "no Xvfb to start";
    if (!wintest::hasXdotool()) GTEST_SKIP() << "no xdotool";
    RunLoop::main().setClockKind(RunLoop::ClockKind::Real);
    // A loopback address of this process's own for the verification service, as parallel tests pick
    // theirs (the screen moves on when it is taken).
    Settings::shared().set(settings::kVerificationHostName, "127.0.0." + std::to_string(2 + getpid() % 19));
    platform::testing::SimulatedMedia::reset();
    platform::testing::SimulatedMicrophone::reset();
    window = Window::create();
    window->setRootViewController(NavigationController::createWithRootViewController(demo::createHomeScreen()));
    window->makeKeyAndVisible();
    auto r = DesktopWindow::open({.title = "home", .decorated = false});
    ASSERT_TRUE(r.ok()) << r.error().description;
    desktop = r.value();
    ASSERT_TRUE(waitFor([&] { return desktop->hasPainted(); }, 10));
    wid = std::to_string(desktop->x11WindowId());
    RunLoop::main().runUntil([] { return false; }, seconds(0.2));
  }
  void TearDown() override {
    if (window) {
      if (auto root = window->rootViewController(); root && root->presentedViewController())
        root->dismissViewControllerAnimated_completion(false);
      RunLoop::main().runUntil([] { return false; }, seconds(0.3));
      window->setRootViewController(nullptr);
    }
    if (desktop) desktop->close();
    desktop.reset();
    window.reset();
    Application::shared().resetForTesting();
    platform::testing::SimulatedMedia::reset();
    RunLoop::main().runUntil([] { return false; }, seconds(0.1));
  }

  // A click at the centre of the visible view that shows the text; false when there is none.
  bool click(const std::string& text) {
    auto v = user.findByText(text);
    if (!v) return false;
    Rect b = v->convertRect_toView(v->bounds(), nullptr);
    return wintest::xdotool(wintest::pointerAt(wid, b.midX(), b.midY()) + " click 1");
  }
  template <typename T>
  std::shared_ptr<T> topAs() const {
    return std::dynamic_pointer_cast<T>(user.topViewController());
  }

  std::shared_ptr<Window> window;
  std::shared_ptr<DesktopWindow> desktop;
  std::string wid;
  platform::testing::ScriptedUser user;
};

}  // namespace

TEST_F(HomeWindowTest, CardPhotoJobShootsTheSimulatedCardAndShowsThePhoto) {
  ASSERT_TRUE(click("拍摄身份证"));
  std::shared_ptr<brivan::YVCardCapViewController> capture;
  ASSERT_TRUE(waitFor([&] { return (capture = topAs<brivan::YVCardCapViewController>()) != nullptr; }, 20))
      << user.describe();
  EXPECT_TRUE(user.findByText("请将身份证反面置于框内"));
  // The generated card's back before the back camera is shot by itself; the person confirms the shot.
  ASSERT_TRUE(waitFor([&] { return capture->isHold(); }, 60)) << "no automatic shot";
  ASSERT_TRUE(waitFor([&] { return user.findByText("确定") != nullptr; }, 5)) << user.describe();
  ASSERT_TRUE(click("确定"));
  std::shared_ptr<AlertController> alert;
  ASSERT_TRUE(waitFor([&] { return (alert = user.visibleAlert()) != nullptr; }, 10)) << user.describe();
  EXPECT_EQ(alert->alertTitle().value_or(""), "拍摄身份证");
  EXPECT_EQ(alert->message().value_or("").rfind("结果 0：照片 720 × 450", 0), 0u) << alert->message().value_or("");
  ASSERT_TRUE(click("好的"));
  EXPECT_TRUE(waitFor([&] { return user.visibleAlert() == nullptr; }, 5));
}

TEST_F(HomeWindowTest, BindingJobReachesTheIdentityForm) {
  ASSERT_TRUE(click("实名绑定"));
  std::shared_ptr<brivan::YVRelatedViewController> flow;
  // The step screen appears once the service has checked the user id.
  ASSERT_TRUE(waitFor([&] {
    flow = topAs<brivan::YVRelatedViewController>();
    return flow && flow->certifyBtn() && user.findByText("开始");
  }, 20)) << user.describe();
  RunLoop::main().runUntil([] { return false; }, seconds(0.5));  // the presentation settles
  ASSERT_TRUE(click("开始"));
  ASSERT_TRUE(waitFor([&] { return flow->txt01() && flow->txt01()->window() && user.findByText("确定"); }, 10))
      << user.describe();
}
