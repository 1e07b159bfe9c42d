/*
 * Keeps a stack of view controllers, the last being the top, and shows the top's view in a content
 * view under a navigation bar. Push, pop and replacement each build a new stack and pass it to
 * transitionTo, which updates parents, stack and bar and then, once the view is loaded, swaps the
 * top views with or without a slide. m_transition holds the swap in progress; finishTransition
 * clears it and settles the views, and runs before a new change starts. Before the view is loaded
 * just the stack changes, and loadView later installs whichever controller is on top.
 */
#include "platform/ui/NavigationController.h"

#include <algorithm>

#include "platform/core/RunLoop.h"

#include "platform/device/Device.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/NavigationBar.h"
#include "platform/ui/NavigationItem.h"

namespace platform {

namespace {
constexpr double kPushDuration = 0.3;
}

// One change of top controller, held by both m_transition and the animation's completion, so
// comparing pointers tells whether that completion still belongs to the current change. Either end
// may be null when a stack is or becomes empty.
struct NavigationController::Transition {
  std::shared_ptr<ViewController> from;
  std::shared_ptr<ViewController> to;
  bool forward = true;
  // True when the navigation controller had fully appeared as the change began, so the begin calls
  // sent to both ends need their end calls in finishTransition.
  bool callbacks = true;
};

std::shared_ptr<NavigationController> NavigationController::create() {
  auto nav = std::shared_ptr<NavigationController>(new NavigationController());
  // Runs once a shared_ptr owns the object, since shared_from_this cannot work inside the
  // constructor.
  nav->init();
  return nav;
}

std::shared_ptr<NavigationController> NavigationController::createWithRootViewController(
    const std::shared_ptr<ViewController>& root) {
  auto nav = create();
  if (root) nav->setViewControllers_animated({root}, false);
  return nav;
}

NavigationController::NavigationController() {
  m_popGesture = GestureRecognizer::create("ScreenEdgePanGestureRecognizer");
}

void NavigationController::loadView() {
  auto s = device::mainScreenBounds();
  auto v = View::create(Rect::make(0, 0, s.width, s.height));
  v->setBackgroundColor(Color::whiteColor());
  // Added before the bar, so the bar lies over it; the content takes the full bounds and the top
  // view runs beneath the bar.
  m_content = View::create(v->bounds());
  v->addSubview(m_content);
  m_bar = NavigationBar::create(
      Rect::make(0, 0, s.width, NavigationBar::kStatusBarHeight + NavigationBar::kBarHeight));
  m_bar->setHidden(m_barHidden);
  v->addSubview(m_bar);
  v->addGestureRecognizer(m_popGesture);
  setView(v);
  if (auto top = topViewController()) {
    top->view()->setFrame(m_content->bounds());
    m_content->addSubview(top->view());
  }
  updateBar();
}

// Answers whether a pop was started: a disabled gesture, a lone root controller or a refusing
// delegate prevents it.
bool NavigationController::swipeBack() {
  if (!m_popGesture || !m_popGesture->isEnabled() || m_stack.size() < 2) return false;
  if (auto d = m_popGesture->delegate())
    if (!d->gestureRecognizerShouldBegin(*m_popGesture)) return false;
  popViewControllerAnimated(true);
  return true;
}

std::shared_ptr<NavigationBar> NavigationController::navigationBar() {
  // The bar is made in loadView, so the view is asked for first.
  view();
  return m_bar;
}

std::shared_ptr<ViewController> NavigationController::visibleViewController() const {
  if (auto p = presentedViewController()) return p;
  return topViewController();
}

std::vector<std::shared_ptr<ViewController>> NavigationController::childrenForAppearance() const {
  if (m_stack.empty()) return {};
  return {m_stack.back()};
}

void NavigationController::viewDidLayoutSubviews() { layoutContent(); }

void NavigationController::layoutContent() {
  if (!isViewLoaded()) return;
  Rect b = view()->bounds();
  m_content->setFrame(b);
  m_bar->setFrame(Rect::make(0, 0, b.size.width, NavigationBar::kStatusBarHeight + NavigationBar::kBarHeight));
  // During a transition the frames belong to the slide; finishTransition sets the final ones.
  if (!m_transition)
    if (auto top = topViewController())
      if (top->isViewLoaded() && top->view()->superview() == m_content) top->view()->setFrame(m_content->bounds());
}

void NavigationController::setNavigationBarHidden_animated(bool hidden, bool /*animated*/) {
  // Remembered even without a bar, for loadView to apply when it makes one.
  m_barHidden = hidden;
  if (m_bar) m_bar->setHidden(hidden);
}

void NavigationController::updateBar() {
  if (!m_bar) return;
  std::vector<std::shared_ptr<NavigationItem>> items;
  // The handlers are kept by the items and the bar, so they hold the controller weakly to avoid an
  // ownership cycle.
  std::weak_ptr<NavigationController> weak = std::static_pointer_cast<NavigationController>(shared_from_this());
  for (auto& vc : m_stack) {
    auto item = vc->navigationItem();
    item->setChangeHandler([weak] {
      if (auto nav = weak.lock()) nav->updateBar();
    });
    items.push_back(item);
  }
  m_bar->setItems(items, [weak] {
    if (auto nav = weak.lock()) nav->popViewControllerAnimated(true);
  });
}

void NavigationController::pushViewController_animated(const std::shared_ptr<ViewController>& controller,
                                                       bool animated) {
  if (!controller || std::find(m_stack.begin(), m_stack.end(), controller) != m_stack.end()) return;
  // A copy, because transitionTo compares the new stack with the unchanged m_stack to find who
  // leaves and who joins.
  auto stack = m_stack;
  stack.push_back(controller);
  transitionTo(std::move(stack), animated, true);
}

std::shared_ptr<ViewController> NavigationController::popViewControllerAnimated(bool animated) {
  if (m_stack.size() < 2) return nullptr;
  auto popped = m_stack.back();
  auto stack = m_stack;
  stack.pop_back();
  transitionTo(std::move(stack), animated, false);
  return popped;
}

std::vector<std::shared_ptr<ViewController>> NavigationController::popToRootViewControllerAnimated(bool animated) {
  if (m_stack.size() < 2) return {};
  return popToViewController_animated(m_stack.front(), animated);
}

std::vector<std::shared_ptr<ViewController>> NavigationController::popToViewController_animated(
    const std::shared_ptr<ViewController>& controller, bool animated) {
  auto it = std::find(m_stack.begin(), m_stack.end(), controller);
  // An unknown controller, or the one already on top, pops nothing. With A, B, C, D and a pop to
  // B, C and D are returned and A, B stay.
  if (it == m_stack.end() || it + 1 == m_stack.end()) return {};
  std::vector<std::shared_ptr<ViewController>> popped(it + 1, m_stack.end());
  std::vector<std::shared_ptr<ViewController>> stack(m_stack.begin(), it + 1);
  transitionTo(std::move(stack), animated, false);
  return popped;
}

void NavigationController::setViewControllers_animated(std::vector<std::shared_ptr<ViewController>> controllers,
                                                       bool animated) {
  // The direction depends on whether the new top is already in the stack: from A, B, C, setting A,
  // B slides back, while setting A, D slides forward.
  bool forward = controllers.empty() || std::find(m_stack.begin(), m_stack.end(), controllers.back()) == m_stack.end();
  transitionTo(std::move(controllers), animated, forward);
}

void NavigationController::transitionTo(std::vector<std::shared_ptr<ViewController>> stack, bool animated,
                                        bool forward) {
  PLATFORM_ASSERT_MAIN_THREAD();
  // Settles a slide still running, so its views and appearance calls are complete before the stack
  // changes again.
  if (m_transition) finishTransition();
  // Keeps this object alive while the calls below reach child controllers that might release it.
  auto self = shared_from_this();
  auto oldTop = topViewController();
  for (auto& vc : m_stack)
    if (std::find(stack.begin(), stack.end(), vc) == stack.end()) vc->removeFromParentViewController();
  for (auto& vc : stack)
    if (vc->parentViewController().get() != this) addChildViewController(vc);
  m_stack = std::move(stack);
  auto newTop = topViewController();
  updateBar();
  // A change below the top, such as A, B, C to A, C, needs no view work.
  if (oldTop == newTop || !isViewLoaded()) return;

  bool onScreen = appearance() == Appearance::Appeared;
  bool appearing = appearance() == Appearance::Appearing;
  auto t = std::make_shared<Transition>();
  t->from = oldTop;
  t->to = newTop;
  t->forward = forward;
  t->callbacks = onScreen;
  m_transition = t;
  // Loads the view before the controller is told that it is about to appear.
  if (newTop) newTop->view();
  if (onScreen || appearing) {
    if (oldTop) oldTop->beginAppearanceTransition(false, animated && onScreen);
    if (newTop) newTop->beginAppearanceTransition(true, animated && onScreen);
    if (appearing && oldTop) oldTop->endAppearanceTransition();
  }
  Rect b = m_content->bounds();
  if (newTop) {
    auto v = newTop->view();
    View::performWithoutAnimation([&] { v->setFrame(b); });
    // A pushed view goes on top; a view being returned to goes beneath the old one, which uncovers
    // it by sliding away.
    if (forward || !oldTop)
      m_content->addSubview(v);
    else
      m_content->insertSubview_belowSubview(v, oldTop->view());
  }
  if (!animated || !onScreen) {
    if (!onScreen) t->callbacks = false;
    return finishTransition();
  }
  std::weak_ptr<NavigationController> weak = std::static_pointer_cast<NavigationController>(self);
  auto fromView = oldTop ? oldTop->view() : nullptr;
  auto toView = newTop ? newTop->view() : nullptr;
  // A push starts one width to the right: at width 320 the view moves from x = 320 to 0. A pop
  // moves the old view from 0 to 320 instead.
  if (forward && toView) View::performWithoutAnimation([&] { toView->setFrame(b.offsetBy(b.size.width, 0)); });
  View::animateWithDuration(
      kPushDuration,
      [&] {
        if (forward) {
          if (toView) toView->setFrame(b);
        } else if (fromView) {
          fromView->setFrame(b.offsetBy(b.size.width, 0));
        }
      },
      [weak, t](bool) {
        auto nav = weak.lock();
        // If a later change has already finished this transition, the pointers differ and this
        // late completion does nothing.
        if (nav && nav->m_transition == t) nav->finishTransition();
      });
}

void NavigationController::finishTransition() {
  // Taken out of the member first, so a nested call finds no transition and returns.
  auto t = std::move(m_transition);
  m_transition.reset();
  if (!t) return;
  if (t->from && t->from != topViewController() && t->from->isViewLoaded()) {
    auto v = t->from->view();
    if (v->superview() == m_content) v->removeFromSuperview();
    // A pop leaves the old view one width to the right; its frame is put back in case the
    // controller is shown again.
    View::performWithoutAnimation([&] { v->setFrame(m_content->bounds()); });
  }
  if (t->to && t->to->isViewLoaded()) View::performWithoutAnimation([&] { t->to->view()->setFrame(m_content->bounds()); });
  if (t->callbacks || appearance() == Appearance::Appearing) {
    if (t->from) t->from->endAppearanceTransition();
    if (t->callbacks && t->to) t->to->endAppearanceTransition();
  }
}

}  // namespace platform
