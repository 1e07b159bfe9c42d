// A view controller: owns one screen's view and its life cycle (load, will/did appear, will/did
// disappear), its navigation item, children, and modal presentation of other controllers.
//
//   class MyScreen : public platform::ViewController {
//    public:
//     static std::shared_ptr<MyScreen> create() { auto s = std::shared_ptr<MyScreen>(new MyScreen); s->init(); return s; }
//     void viewDidLoad() override { ViewController::viewDidLoad(); ... }
//   };
//   presenter->presentViewController_animated_completion(screen, true, [] { ... });
//
// Construction is two-phase: subclasses' create() makes the object and then calls init(), so that
// overridden set-up hooks run. The view is made on first use of view(): loadView() (an interface
// file when nibName() is set, else a plain view over the screen) and then viewDidLoad().
// Transitions take 0.3 seconds on the run loop's clock when animated, and complete at once when not.
// A presentation asked for while the presenter is still dismissing another controller waits for
// that dismissal to end.
// Threading: main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Forward.h"
#include "platform/ui/View.h"

namespace platform {

class Bundle;

// Raw values as callers written for phone view controllers expect them.
enum class ModalPresentationStyle {
  FullScreen = 0,
  PageSheet = 1,
  FormSheet = 2,
  CurrentContext = 3,
  Custom = 4,
  OverFullScreen = 5,
  OverCurrentContext = 6,
  Popover = 7,
};

class ViewController : public std::enable_shared_from_this<ViewController> {
 public:
  static std::shared_ptr<ViewController> create();
  // A controller whose view comes from the interface file `nibName` of the bundle.
  static std::shared_ptr<ViewController> createWithNibName(const std::string& nibName, std::shared_ptr<Bundle> bundle);
  virtual ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  // Second construction phase, called by create() once the object exists, so that overridden set-up
  // hooks run (subclasses extend it and call the base first).
  virtual void init() {}
  virtual std::string className() const { return "ViewController"; }

  // --- View and life cycle.
  std::shared_ptr<View> view();
  bool isViewLoaded() const { return m_view != nullptr; }
  void setView(std::shared_ptr<View> view);
  virtual void loadView();
  virtual void viewDidLoad() {}
  virtual void viewWillAppear(bool /*animated*/) {}
  virtual void viewDidAppear(bool /*animated*/) {}
  virtual void viewWillDisappear(bool /*animated*/) {}
  virtual void viewDidDisappear(bool /*animated*/) {}
  virtual void viewWillLayoutSubviews() {}
  virtual void viewDidLayoutSubviews() {}
  virtual void didReceiveMemoryWarning() {}
  const std::optional<std::string>& nibName() const { return m_nibName; }
  void setNibName(std::optional<std::string> name, std::shared_ptr<Bundle> bundle);
  // Appearance as the life cycle has told it.
  enum class Appearance { Disappeared, Appearing, Appeared, Disappearing };
  Appearance appearance() const { return m_appearance; }
  // Drives the will/did calls (and those of the children that are shown); for containers.
  void beginAppearanceTransition(bool appearing, bool animated);
  void endAppearanceTransition();

  // --- Interface files: outlets and actions by name. The "view" outlet sets the view.
  virtual bool setOutlet(const std::string& name, const std::shared_ptr<View>& view);
  virtual std::function<void(const std::shared_ptr<View>& sender)> actionNamed(const std::string& selector);

  // --- Title and navigation.
  const std::optional<std::string>& title() const { return m_title; }
  void setTitle(std::optional<std::string> title);
  const std::shared_ptr<NavigationItem>& navigationItem();
  std::shared_ptr<NavigationController> navigationController() const;
  bool hidesBottomBarWhenPushed() const { return m_hidesBottomBarWhenPushed; }
  void setHidesBottomBarWhenPushed(bool hides) { m_hidesBottomBarWhenPushed = hides; }

  // --- Children.
  std::shared_ptr<ViewController> parentViewController() const { return m_parent.lock(); }
  const std::vector<std::shared_ptr<ViewController>>& childViewControllers() const { return m_children; }
  void addChildViewController(const std::shared_ptr<ViewController>& child);
  void removeFromParentViewController();
  // The children whose views are on screen with this one (all children by default).
  virtual std::vector<std::shared_ptr<ViewController>> childrenForAppearance() const { return m_children; }

  // --- Modal presentation.
  void presentViewController_animated_completion(const std::shared_ptr<ViewController>& controller, bool animated,
                                                 std::function<void()> completion = {});
  void dismissViewControllerAnimated_completion(bool animated, std::function<void()> completion = {});
  std::shared_ptr<ViewController> presentedViewController() const { return m_presented; }
  std::shared_ptr<ViewController> presentingViewController() const { return m_presenting.lock(); }
  ModalPresentationStyle modalPresentationStyle() const { return m_presentationStyle; }
  void setModalPresentationStyle(ModalPresentationStyle style) { m_presentationStyle = style; }
  bool isBeingPresented() const { return m_beingPresented; }
  bool isBeingDismissed() const { return m_beingDismissed; }
  // Presented over the presenter's view, which stays on screen (alerts, the "over" styles).
  virtual bool presentsOverContext() const;

  // --- Associated objects (what categories keep on any controller), owned by the controller.
  void setAssociatedObject(const void* key, std::shared_ptr<void> object);
  std::shared_ptr<void> associatedObject(const void* key) const;

 protected:
  ViewController();

 private:
  friend class NavigationController;
  void presentNow(const std::shared_ptr<ViewController>& controller, bool animated, std::function<void()> completion);
  std::shared_ptr<ViewController> rootAncestor();

  std::shared_ptr<View> m_view;
  std::optional<std::string> m_nibName;
  std::shared_ptr<Bundle> m_nibBundle;
  std::optional<std::string> m_title;
  std::shared_ptr<NavigationItem> m_navigationItem;
  bool m_hidesBottomBarWhenPushed = false;
  std::weak_ptr<ViewController> m_parent;
  std::vector<std::shared_ptr<ViewController>> m_children;
  std::shared_ptr<ViewController> m_presented;
  std::weak_ptr<ViewController> m_presenting;
  ModalPresentationStyle m_presentationStyle = ModalPresentationStyle::FullScreen;
  bool m_beingPresented = false;
  bool m_beingDismissed = false;
  Appearance m_appearance = Appearance::Disappeared;
  bool m_appearanceAnimated = false;
  // Where the presenter's view stood in its window while it was covered.
  std::weak_ptr<Window> m_coveredWindow;
  size_t m_coveredIndex = 0;
  std::vector<std::function<void()>> m_afterDismissal;
  std::map<const void*, std::shared_ptr<void>> m_associated;
};

}  // namespace platform
