// Controllers: life cycle, modal presentation and dismissal, navigation stacks, alerts.
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "platform/testing/ScriptedUser.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/BarButtonItem.h"
#include "platform/ui/Button.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Label.h"
#include "platform/ui/NavigationBar.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/NavigationItem.h"

using namespace platform;
using uitest::RecordingController;
using Log = std::vector<std::string>;

namespace {

// Drives view controllers through presentation, dismissal, navigation and alerts, checking who is
// in the window and in which order the life cycle calls arrive. Recording controllers append
// "name.event" strings to one shared Log, so a single comparison covers the order across several
// screens as well as missing or repeated calls. Calls made at once are checked straight after the
// request; run() then moves the clock past the animation before the rest is checked. Tests clear
// the log between phases so that each comparison holds one transition.
class UiControllerTest : public uitest::UiTest {};

TEST_F(UiControllerTest, RootControllerAppearsOnceInOrder) {
  Log log;
  auto root = RecordingController::create("root", &log);
  window->setRootViewController(root);
  // There is no run() before this check: setting the root loads its view and sends both appearance
  // calls before it returns.
  EXPECT_EQ(log, (Log{"root.load", "root.willAppear", "root.didAppear"}));
  EXPECT_EQ(root->view()->window(), window);
}

TEST_F(UiControllerTest, AnimatedPresentationAndDismissalFollowTheClock) {
  Log log;
  auto root = RecordingController::create("root", &log);
  window->setRootViewController(root);
  log.clear();
  auto modal = RecordingController::create("modal", &log);
  bool presented = false;
  root->presentViewController_animated_completion(modal, true, [&] { presented = true; });
  // The "will" calls arrive within the present call itself and the "did" calls wait for the end of
  // the animation, so at this point the log holds three entries of the final five.
  EXPECT_EQ(log, (Log{"modal.load", "modal.willAppear", "root.willDisappear"}));
  EXPECT_EQ(root->presentedViewController(), modal);
  EXPECT_EQ(modal->presentingViewController(), root);
  // The two steps bracket the animation's end: at 0.29 s the completion must not have run, at 0.29
  // + 0.02 = 0.31 s it must have. A change of the transition's duration beyond these bounds breaks
  // the test.
  run(0.29);
  EXPECT_FALSE(presented);
  run(0.02);
  EXPECT_TRUE(presented);
  EXPECT_EQ(log, (Log{"modal.load", "modal.willAppear", "root.willDisappear", "modal.didAppear", "root.didDisappear"}));
  // The covered screen leaves the window until the modal one goes.
  EXPECT_EQ(root->view()->window(), nullptr);

  log.clear();
  bool dismissed = false;
  modal->dismissViewControllerAnimated_completion(true, [&] { dismissed = true; });
  // The presenter's view must be back in the window as soon as the dismissal starts, before the
  // clock moves, since it is uncovered during the animation.
  EXPECT_EQ(root->view()->window(), window);
  run(0.31);
  EXPECT_TRUE(dismissed);
  EXPECT_EQ(log, (Log{"modal.willDisappear", "root.willAppear", "modal.didDisappear", "root.didAppear"}));
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_EQ(modal->view()->window(), nullptr);
}

TEST_F(UiControllerTest, PresentationWaitsForARunningDismissalAndRefusesASecondOne) {
  auto root = ViewController::create();
  window->setRootViewController(root);
  auto first = ViewController::create();
  auto second = ViewController::create();
  root->presentViewController_animated_completion(first, false);
  root->presentViewController_animated_completion(second, false);  // already presenting: refused
  EXPECT_EQ(root->presentedViewController(), first);
  bool secondShown = false;
  // This dismissal is animated, so it is still running when the next presentation is requested.
  // That request is held back instead of being refused like the one above, and this completion
  // must still see no presented controller, so it runs before the waiting one takes the place.
  first->dismissViewControllerAnimated_completion(true, [&] {
    EXPECT_EQ(root->presentedViewController(), nullptr);
  });
  root->presentViewController_animated_completion(second, false, [&] { secondShown = true; });
  // The waiting presentation is not animated, yet it is not shown at once: it starts only when the
  // clock has passed the end of the dismissal.
  EXPECT_FALSE(secondShown);
  run(0.31);
  EXPECT_TRUE(secondShown);
  EXPECT_EQ(root->presentedViewController(), second);
}

TEST_F(UiControllerTest, DismissingFromTheMiddleRemovesTheChainAbove) {
  auto root = ViewController::create();
  window->setRootViewController(root);
  auto a = ViewController::create();
  auto b = ViewController::create();
  root->presentViewController_animated_completion(a, false);
  a->presentViewController_animated_completion(b, false);
  ASSERT_EQ(a->presentedViewController(), b);
  // The call goes to the bottom of the chain root → a → b. It has to take both screens out of the
  // window and also clear b's link to its presenter, although b was presented by a and not by
  // root.
  root->dismissViewControllerAnimated_completion(false);
  EXPECT_EQ(root->presentedViewController(), nullptr);
  EXPECT_EQ(a->view()->window(), nullptr);
  EXPECT_EQ(b->view()->window(), nullptr);
  EXPECT_EQ(b->presentingViewController(), nullptr);
  EXPECT_EQ(root->view()->window(), window);
}

// A screen that closes itself as it appears (a permission already refused): the one it covered
// stays in the window, and the next screen can be presented on it.
TEST_F(UiControllerTest, AScreenDismissedAsItAppearsLeavesItsPresenterInTheWindow) {
  class Closing : public ViewController {
   public:
    static std::shared_ptr<Closing> create() {
      auto c = std::shared_ptr<Closing>(new Closing());
      c->init();
      return c;
    }
    // The dismissal is requested from inside the appearance callback, while the presentation is
    // just finishing, so the two transitions touch the same presenter state back to back.
    void viewDidAppear(bool) override { dismissViewControllerAnimated_completion(animatedClose); }
    bool animatedClose = true;
  };
  auto root = ViewController::create();
  window->setRootViewController(root);
  for (bool animated : {true, false}) {
    SCOPED_TRACE(animated);
    auto closing = Closing::create();
    closing->animatedClose = animated;
    root->presentViewController_animated_completion(closing, true);
    // Long enough for both transitions in a row: each ends within 0.31 s, so an animated
    // presentation and an animated close need at most 0.62 s.
    run(0.7);
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(closing->view()->window(), nullptr);
    EXPECT_EQ(root->view()->window(), window);
  }
  auto next = ViewController::create();
  root->presentViewController_animated_completion(next, false);
  EXPECT_EQ(root->presentedViewController(), next);
}

TEST_F(UiControllerTest, NavigationPushAndPopDriveTheLifeCycleAndTheBar) {
  Log log;
  auto first = RecordingController::create("first", &log);
  first->setTitle("首页");
  // The back item is set on the screen below, because that is where the bar takes the back
  // button's title from once the second screen is on top.
  first->navigationItem()->setBackBarButtonItem(BarButtonItem::createWithTitle("", BarButtonItemStyle::Plain));
  auto nav = NavigationController::createWithRootViewController(first);
  window->setRootViewController(nav);
  log.clear();
  auto second = RecordingController::create("second", &log);
  nav->pushViewController_animated(second, true);
  EXPECT_EQ(second->navigationController(), nav);
  run(0.31);
  // A push tells the outgoing screen first (first.willDisappear, then second.willAppear), whereas
  // a modal presentation tells the incoming one first.
  EXPECT_EQ(log, (Log{"second.load", "first.willDisappear", "second.willAppear", "first.didDisappear", "second.didAppear"}));
  // The back button shows the first screen's empty back title.
  auto back = std::dynamic_pointer_cast<Button>(nav->navigationBar()->leftView());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->currentTitle(), std::optional<std::string>("‹ "));

  int gaveUp = 0;
  second->navigationItem()->setLeftBarButtonItem(
      BarButtonItem::createWithTitle("放弃", BarButtonItemStyle::Plain, [&](BarButtonItem&) { ++gaveUp; }));
  platform::testing::ScriptedUser user;
  ASSERT_TRUE(user.tapText("放弃"));
  EXPECT_EQ(gaveUp, 1);

  // The swipe back pops only while the gesture is enabled, its delegate agrees and there is a
  // controller below.
  struct Refusing : GestureRecognizerDelegate {
    bool gestureRecognizerShouldBegin(GestureRecognizer&) override { return false; }
  };
  auto refusing = std::make_shared<Refusing>();
  // The conditions are switched one at a time, so each refused swipe has a single cause: first the
  // disabled recognizer, then the delegate's refusal with the recognizer enabled again.
  nav->interactivePopGestureRecognizer()->setEnabled(false);
  EXPECT_FALSE(user.swipeBack(nav));
  nav->interactivePopGestureRecognizer()->setEnabled(true);
  nav->interactivePopGestureRecognizer()->setDelegate(refusing);
  EXPECT_FALSE(user.swipeBack(nav));
  EXPECT_EQ(nav->viewControllers().size(), 2u);
  nav->interactivePopGestureRecognizer()->setDelegate({});
  log.clear();
  ASSERT_TRUE(user.swipeBack(nav));
  run(0.31);
  EXPECT_EQ(nav->viewControllers().size(), 1u);
  EXPECT_EQ(log, (Log{"second.willDisappear", "first.willAppear", "second.didDisappear", "first.didAppear"}));
  EXPECT_EQ(second->parentViewController(), nullptr);
  // The recognizer is enabled and has no delegate now, so this refusal can come only from the
  // stack being down to its root.
  EXPECT_FALSE(user.swipeBack(nav));
  EXPECT_EQ(nav->viewControllers().size(), 1u);
}

TEST_F(UiControllerTest, PresentedNavigationControllerForwardsAppearanceToItsTop) {
  Log log;
  window->setRootViewController(ViewController::create());
  auto top = RecordingController::create("top", &log);
  auto nav = NavigationController::createWithRootViewController(top);
  nav->setNavigationBarHidden(true);
  window->rootViewController()->presentViewController_animated_completion(nav, true);
  run(0.31);
  // Only the top controller writes to the log, so these entries show that the navigation
  // controller passed on its own appearance, each call once.
  EXPECT_EQ(log, (Log{"top.load", "top.willAppear", "top.didAppear"}));
  EXPECT_TRUE(nav->navigationBar()->isHidden());
  // A child asking to dismiss dismisses the presented navigation controller.
  top->dismissViewControllerAnimated_completion(false);
  EXPECT_EQ(window->rootViewController()->presentedViewController(), nullptr);
  EXPECT_EQ(log.back(), "top.didDisappear");
}

TEST_F(UiControllerTest, AlertButtonDismissesThenRunsItsHandler) {
  auto root = ViewController::create();
  window->setRootViewController(root);
  auto alert = AlertController::create("提示", "是否继续上次未完成的认证?", AlertControllerStyle::Alert);
  std::string chosen;
  bool goneWhenHandled = false;
  alert->addAction(AlertAction::create("重新认证", AlertActionStyle::Cancel, [&](AlertAction& a) {
    chosen = *a.title();
    goneWhenHandled = root->presentedViewController() == nullptr;
  }));
  alert->addAction(AlertAction::create("好的", AlertActionStyle::Default, [&](AlertAction& a) { chosen = *a.title(); }));
  root->presentViewController_animated_completion(alert, true);
  run(0.3);
  platform::testing::ScriptedUser user;
  EXPECT_EQ(user.visibleAlert(), alert);
  // The screen under an alert stays.
  EXPECT_EQ(root->view()->window(), window);
  EXPECT_TRUE(user.findByText("是否继续上次未完成的认证?"));
  EXPECT_FALSE(user.pressAlertButton("没有"));
  ASSERT_TRUE(user.pressAlertButton("重新认证"));
  // Pressing the button only starts the dismissal. The handler runs after it, which is why the
  // choice is still empty here and why the handler itself finds no presented controller.
  EXPECT_EQ(chosen, "");
  run(0.3);
  EXPECT_EQ(chosen, "重新认证");
  EXPECT_TRUE(goneWhenHandled);
  EXPECT_EQ(user.visibleAlert(), nullptr);
}

TEST_F(UiControllerTest, AssociatedObjectsLiveWithTheController) {
  // The address of this variable is the key, not its value; being static, it stays valid and
  // distinct for as long as the program runs.
  static const char key = 0;
  auto vc = ViewController::create();
  auto object = std::make_shared<int>(5);
  std::weak_ptr<int> weak = object;
  vc->setAssociatedObject(&key, object);
  // With the local reference dropped, the controller is the object's only owner, so the weak
  // pointer expires after vc.reset() only if the controller releases it when destroyed.
  object.reset();
  EXPECT_EQ(*std::static_pointer_cast<int>(vc->associatedObject(&key)), 5);
  vc.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
