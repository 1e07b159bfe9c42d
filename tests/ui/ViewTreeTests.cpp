// The view tree: geometry under transforms, lookups, hit testing, animations on the manual clock,
// gesture recognisers through the window's touch delivery.
#include <gtest/gtest.h>

#include <cmath>

#include "UiTestSupport.h"
#include "platform/testing/ScriptedUser.h"
#include "platform/ui/Button.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Label.h"

using namespace platform;

namespace {

// Checks the view tree against values worked out by hand, from frame and point conversion up to
// animations and touches. The tests build views inside the fixture's window, then either query
// them directly or drive them with scripted or hand-built touches. Time passes where a test runs
// the main loop, so animation checks sit between calls to run(). Handlers write into locals
// captured by reference, which the test then inspects.
class UiViewTreeTest : public uitest::UiTest {};

TEST_F(UiViewTreeTest, FrameCentreBoundsAndTransformsAgree) {
  auto v = View::create(Rect::make(10, 20, 100, 40));
  EXPECT_EQ(v->center(), (Point{60, 40}));
  EXPECT_EQ(v->bounds(), Rect::make(0, 0, 100, 40));
  // The centre stays at (60, 40) while the size becomes 25 × 10, so the origin is (60 − 12.5, 40 −
  // 5) = (47.5, 35).
  v->setTransform(AffineTransform::scale(0.25, 0.25));
  // The frame shrinks about the centre; the bounds keep their size.
  EXPECT_EQ(v->frame(), Rect::make(47.5, 35, 25, 10));
  EXPECT_EQ(v->bounds().size, (Size{100, 40}));
  // Replaces the scale rather than adding to it: a quarter turn of the full 100 × 40 bounds gives
  // a 40 × 100 frame. The tolerance absorbs rounding, as the cosine of M_PI / 2 is not exactly
  // zero.
  v->setTransform(AffineTransform::rotation(M_PI / 2));
  Rect f = v->frame();
  EXPECT_NEAR(f.size.width, 40, 1e-9);
  EXPECT_NEAR(f.size.height, 100, 1e-9);
}

TEST_F(UiViewTreeTest, ConvertsPointsThroughTransformsAndFindsByTag) {
  auto parent = View::create(Rect::make(0, 100, 200, 200));
  auto child = View::create(Rect::make(50, 50, 100, 100));
  child->setTag(7);
  parent->addSubview(child);
  window->addSubview(parent);
  // A null view stands for window coordinates, so the origins add up: (0 + 50, 100 + 50).
  EXPECT_EQ(child->convertPoint_toView({0, 0}, nullptr), (Point{50, 150}));
  child->setTransform(AffineTransform::rotation(M_PI / 2));
  // The child's centre is (100, 200) in the window. Its corner lies at (−50, −50) from there,
  // which the quarter turn moves to (50, −50), giving (150, 150).
  Point p = child->convertPoint_toView({0, 0}, nullptr);  // top-left turns to the top-right
  EXPECT_NEAR(p.x, 150, 1e-9);
  EXPECT_NEAR(p.y, 150, 1e-9);
  Point back = child->convertPoint_fromView(p, nullptr);
  EXPECT_NEAR(back.x, 0, 1e-9);
  EXPECT_NEAR(back.y, 0, 1e-9);
  EXPECT_EQ(window->viewWithTag(7), child);
  EXPECT_EQ(child->window(), window);
  child->removeFromSuperview();
  EXPECT_EQ(window->viewWithTag(7), nullptr);
  EXPECT_EQ(child->window(), nullptr);
}

TEST_F(UiViewTreeTest, HitTestingSkipsHiddenTransparentAndInertViews) {
  auto back = View::create(window->bounds());
  auto front = View::create(Rect::make(0, 0, 100, 100));
  window->addSubview(back);
  window->addSubview(front);
  EXPECT_EQ(window->hitTest({50, 50}), front);
  front->setHidden(true);
  EXPECT_EQ(window->hitTest({50, 50}), back);
  // Each property is restored before the next is changed, so a hit on the back view has a single
  // cause.
  front->setHidden(false);
  front->setAlpha(0);
  EXPECT_EQ(window->hitTest({50, 50}), back);
  front->setAlpha(1);
  front->setUserInteractionEnabled(false);
  EXPECT_EQ(window->hitTest({50, 50}), back);
  // A label takes no touches by default.
  auto label = Label::create(Rect::make(0, 0, 100, 100));
  window->addSubview(label);
  EXPECT_EQ(window->hitTest({50, 50}), back);
}

TEST_F(UiViewTreeTest, AnimationsChangeModelAtOnceAndPresentationOverTime) {
  auto v = View::create(Rect::make(0, 0, 100, 100));
  window->addSubview(v);
  bool done = false;
  View::animateWithDuration(0.5, [&] {
    v->setAlpha(0);
    v->setFrame(Rect::make(100, 0, 100, 100));
  }, [&](bool finished) { done = finished; });
  EXPECT_EQ(v->alpha(), 0);
  EXPECT_EQ(v->frame().origin.x, 100);
  // The model already holds the final values, while the presentation still shows the starting
  // ones.
  EXPECT_EQ(v->presentationState().alpha, 1);
  run(0.25);
  EXPECT_FALSE(done);
  EXPECT_NEAR(v->presentationState().alpha, 0.5, 1e-6);
  // The centre travels from x = 50 to x = 150, so halfway through the 0.5 seconds it is at 100.
  EXPECT_NEAR(v->presentationState().center.x, 100, 1e-6);
  run(0.25);
  EXPECT_TRUE(done);
  EXPECT_FALSE(v->isAnimating());
  EXPECT_EQ(v->presentationState().alpha, 0);
}

TEST_F(UiViewTreeTest, AnimationWithoutChangesStillCompletes) {
  int calls = 0;
  View::animateWithDuration(0.2, [] {}, [&](bool) { ++calls; });
  // With nothing to animate and no delay, the completion is expected after a drain, without
  // running the loop for the 0.2 seconds.
  RunLoop::main().drain();
  EXPECT_EQ(calls, 1);
  // A delay changes that: the completion is due after 1.0 + 0.2 seconds, so it is still missing at
  // 1.1 and present at 1.2.
  View::animateWithDuration_delay(0.2, 1.0, [] {}, [&](bool) { ++calls; });
  run(1.1);
  EXPECT_EQ(calls, 1);
  run(0.1);
  EXPECT_EQ(calls, 2);
}

// Answers with whatever the test last put in allow and counts the questions, which tells a refused
// tap from one that never reached the delegate.
struct RefusingDelegate : GestureRecognizerDelegate {
  bool allow = false;
  int asked = 0;
  bool gestureRecognizerShouldBegin(GestureRecognizer&) override {
    ++asked;
    return allow;
  }
};

TEST_F(UiViewTreeTest, TapRecogniserFiresUnlessItsDelegateRefuses) {
  auto background = View::create(window->bounds());
  window->addSubview(background);
  int taps = 0;
  Point where;
  auto tap = TapGestureRecognizer::create([&](GestureRecognizer& g) {
    ++taps;
    where = g.locationInView(background);
  });
  background->addGestureRecognizer(tap);
  platform::testing::ScriptedUser user;
  ASSERT_TRUE(user.tapAt({30, 40}));
  EXPECT_EQ(taps, 1);
  EXPECT_EQ(where, (Point{30, 40}));
  auto delegate = std::make_shared<RefusingDelegate>();
  tap->setDelegate(delegate);
  user.tapAt({30, 40});
  EXPECT_EQ(taps, 1);
  // The recogniser asked exactly once for the tap, so the unchanged count above comes from the
  // refusal.
  EXPECT_EQ(delegate->asked, 1);
  delegate->allow = true;
  user.tapAt({30, 40});
  EXPECT_EQ(taps, 2);
}

TEST_F(UiViewTreeTest, ButtonTakesTheTapBeforeItsAncestorsTapRecogniser) {
  auto background = View::create(window->bounds());
  window->addSubview(background);
  int backgroundTaps = 0, buttonTaps = 0;
  background->addGestureRecognizer(TapGestureRecognizer::create([&](GestureRecognizer&) { ++backgroundTaps; }));
  auto button = Button::create(Rect::make(10, 10, 80, 40));
  button->setTitle_forState("确定", ControlState::Normal);
  button->addTarget_forControlEvents([&](Control&) { ++buttonTaps; }, ControlEvent::TouchUpInside);
  background->addSubview(button);
  platform::testing::ScriptedUser user;
  ASSERT_TRUE(user.tapText("确定"));
  EXPECT_EQ(buttonTaps, 1);
  EXPECT_EQ(backgroundTaps, 0);
  // This point is outside the button, which ends at (90, 50). It shows that the background
  // recogniser does work, so the zero above means the button took the tap.
  user.tapAt({200, 300});
  EXPECT_EQ(backgroundTaps, 1);
}

TEST_F(UiViewTreeTest, PinchReportsScaleStateAndTouchLocations) {
  auto area = View::create(Rect::make(0, 100, 375, 400));
  window->addSubview(area);
  std::vector<GestureRecognizerState> states;
  double lastScale = 0;
  size_t touches = 0;
  auto pinch = PinchGestureRecognizer::create([&](GestureRecognizer& g) {
    states.push_back(g.state());
    // Overwritten on every call, so after the gesture the scale and touch count are those reported
    // with the last state, Ended.
    lastScale = static_cast<PinchGestureRecognizer&>(g).scale();
    touches = g.numberOfTouches();
  });
  area->addGestureRecognizer(pinch);
  platform::testing::ScriptedUser user;
  ASSERT_TRUE(user.pinch(area, 2.5));
  // Must stop the test on failure, because states[1] and the calls to front() and back() below
  // need entries to read.
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.front(), GestureRecognizerState::Began);
  EXPECT_EQ(states[1], GestureRecognizerState::Changed);
  EXPECT_EQ(states.back(), GestureRecognizerState::Ended);
  EXPECT_NEAR(lastScale, 2.5, 1e-9);
  EXPECT_EQ(touches, 2u);
  EXPECT_EQ(pinch->state(), GestureRecognizerState::Possible);  // reset once the fingers are up
}

TEST_F(UiViewTreeTest, ButtonsReportTouchDownAndUpInsideOrOutside) {
  auto b = Button::create(Rect::make(100, 100, 80, 40));
  window->addSubview(b);
  std::vector<std::string> events;
  b->addTarget_forControlEvents([&](Control&) { events.push_back("down"); }, ControlEvent::TouchDown);
  b->addTarget_forControlEvents([&](Control&) { events.push_back("inside"); }, ControlEvent::TouchUpInside);
  b->addTarget_forControlEvents([&](Control&) { events.push_back("outside"); }, ControlEvent::TouchUpOutside);
  // One touch goes through all three phases with the same identifier. It starts at the button's
  // centre and ends 260 points below its bottom edge at y = 140, so the release counts as outside.
  Touch t;
  t.identifier = 1;
  t.locationInWindow = {140, 120};
  window->sendTouchesBegan({t});
  EXPECT_TRUE(b->isHighlighted());
  t.locationInWindow = {140, 400};  // far away
  window->sendTouchesMoved({t});
  window->sendTouchesEnded({t});
  EXPECT_EQ(events, (std::vector<std::string>{"down", "outside"}));
  // A disabled button must report neither the press nor the release, so the list keeps its two
  // entries.
  b->setEnabled(false);
  platform::testing::ScriptedUser user;
  user.tap(b);
  EXPECT_EQ(events.size(), 2u);
}

}  // namespace
