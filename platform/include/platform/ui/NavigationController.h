// A navigation controller: a stack of controllers with a navigation bar, push and pop (animated
// over 0.3 seconds on the run loop's clock, or at once), the bar hidden or shown, and the
// interactive pop gesture (a swipe from the left edge) whose enabled flag screens set.
//
//   auto nav = platform::NavigationController::createWithRootViewController(first);
//   nav->pushViewController_animated(next, true);
//   nav->interactivePopGestureRecognizer()->setEnabled(false);
//
// Threading: main thread only.
#pragma once

#include <memory>
#include <vector>

#include "platform/ui/ViewController.h"

namespace platform {

class NavigationBar;

class NavigationController : public ViewController {
 public:
  static std::shared_ptr<NavigationController> create();
  static std::shared_ptr<NavigationController> createWithRootViewController(const std::shared_ptr<ViewController>& root);
  std::string className() const override { return "NavigationController"; }

  const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return m_stack; }
  void setViewControllers_animated(std::vector<std::shared_ptr<ViewController>> controllers, bool animated);
  std::shared_ptr<ViewController> topViewController() const { return m_stack.empty() ? nullptr : m_stack.back(); }
  // The top controller, or what it presents.
  std::shared_ptr<ViewController> visibleViewController() const;

  void pushViewController_animated(const std::shared_ptr<ViewController>& controller, bool animated);
  std::shared_ptr<ViewController> popViewControllerAnimated(bool animated);
  std::vector<std::shared_ptr<ViewController>> popToRootViewControllerAnimated(bool animated);
  std::vector<std::shared_ptr<ViewController>> popToViewController_animated(const std::shared_ptr<ViewController>& controller,
                                                                            bool animated);

  bool isNavigationBarHidden() const { return m_barHidden; }
  void setNavigationBarHidden(bool hidden) { setNavigationBarHidden_animated(hidden, false); }
  void setNavigationBarHidden_animated(bool hidden, bool animated);
  std::shared_ptr<NavigationBar> navigationBar();
  // A swipe from the left edge pops the top controller while this is enabled (see swipeBack()).
  const std::shared_ptr<GestureRecognizer>& interactivePopGestureRecognizer() const { return m_popGesture; }
  // The swipe back, as the desktop window and the scripted user deliver it: pops the top controller
  // (animated) when the interactive pop gesture is enabled, its delegate agrees and there is
  // something to pop. False, with nothing done, otherwise.
  bool swipeBack();
  bool isInTransition() const { return m_transition != nullptr; }

  void loadView() override;
  std::vector<std::shared_ptr<ViewController>> childrenForAppearance() const override;

 protected:
  NavigationController();
  void viewDidLayoutSubviews() override;

 private:
  struct Transition;
  void transitionTo(std::vector<std::shared_ptr<ViewController>> stack, bool animated, bool forward);
  void finishTransition();
  void updateBar();
  void layoutContent();

  std::vector<std::shared_ptr<ViewController>> m_stack;
  std::shared_ptr<NavigationBar> m_bar;
  std::shared_ptr<View> m_content;
  std::shared_ptr<GestureRecognizer> m_popGesture;
  bool m_barHidden = false;
  std::shared_ptr<Transition> m_transition;
};

}  // namespace platform
