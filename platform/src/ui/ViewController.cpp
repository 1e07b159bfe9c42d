/*
 * Manages one screen's view from lazy loading through appearance callbacks to modal presentation.
 * Controllers form a tree through strong child lists and weak parent links, while presentation
 * runs along a second chain in which the presenter owns what it presents and is pointed back to
 * weakly. Presenting and dismissing always act on the root of a tree, open with begin calls on the
 * controllers affected, then change the window, and close with end calls in a finish closure. That
 * closure runs at once or when the animation completes, so state flags guard the time between.
 */
#include "platform/ui/ViewController.h"

#include <algorithm>

#include "platform/core/RunLoop.h"

#include "platform/device/Device.h"
#include "platform/foundation/Log.h"
#include "platform/storage/Bundle.h"
#include "platform/ui/InterfaceFile.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/NavigationItem.h"
#include "platform/ui/Window.h"

namespace platform {

namespace {
constexpr double kModalDuration = 0.3;
constexpr double kFadeDuration = 0.2;
constexpr const char* kTag = "ui";
}  // namespace

// init() runs only once a shared_ptr owns the object, so weak_from_this() and shared_from_this()
// already work inside it; in the constructor they would not.
std::shared_ptr<ViewController> ViewController::create() {
  auto vc = std::shared_ptr<ViewController>(new ViewController());
  vc->init();
  return vc;
}

std::shared_ptr<ViewController> ViewController::createWithNibName(const std::string& nibName,
                                                                  std::shared_ptr<Bundle> bundle) {
  auto vc = create();
  vc->setNibName(nibName, std::move(bundle));
  return vc;
}

ViewController::ViewController() = default;
ViewController::~ViewController() = default;

void ViewController::setNibName(std::optional<std::string> name, std::shared_ptr<Bundle> bundle) {
  m_nibName = std::move(name);
  m_nibBundle = std::move(bundle);
}

// Loads on first use. A view still missing after loadView() is replaced by a plain one of screen
// size, so viewDidLoad() can rely on having a view. A loadView() that calls view() before setting
// one would recurse without end. After setView(nullptr) the next call loads again and repeats
// viewDidLoad().
std::shared_ptr<View> ViewController::view() {
  if (!m_view) {
    loadView();
    if (!m_view) {
      auto s = device::mainScreenBounds();
      setView(View::create(Rect::make(0, 0, s.width, s.height)));
    }
    viewDidLoad();
  }
  return m_view;
}

// The old view's back pointer is cleared before the new one is set, which also keeps the link
// intact when the same view is set twice.
void ViewController::setView(std::shared_ptr<View> view) {
  if (m_view) m_view->m_viewController.reset();
  m_view = std::move(view);
  if (m_view) m_view->m_viewController = weak_from_this();
}

// Without a nib name this does nothing and view() supplies the plain view. A failed load is only
// logged, and the same fallback applies if no view was set.
void ViewController::loadView() {
  if (!m_nibName) return;
  auto bundle = m_nibBundle ? m_nibBundle : Bundle::main();
  auto result = InterfaceFile::load(*m_nibName, *bundle, InterfaceOwner{shared_from_this(), nullptr});
  if (!result.ok()) log::error(kTag, "Could not load interface file " + *m_nibName + ": " + result.error().description);
  if (m_view) {
    auto s = device::mainScreenBounds();
    m_view->setFrame(Rect::make(0, 0, s.width, s.height));
  }
}

// Returns whether the name was taken: "view" replaces the controller's main view, and any other
// name gives false.
bool ViewController::setOutlet(const std::string& name, const std::shared_ptr<View>& view) {
  if (name == "view") {
    setView(view);
    return true;
  }
  return false;
}

std::function<void(const std::shared_ptr<View>&)> ViewController::actionNamed(const std::string& /*selector*/) {
  return {};
}

// Moves the state to Appearing or Disappearing and then passes the call on to the children. A
// repeat in the same direction returns early, so neither this controller nor its children hear it
// twice. The opposite direction is accepted midway: Appearing followed by begin(false) becomes
// Disappearing, and the matching end then reports viewDidDisappear without a viewDidAppear.
void ViewController::beginAppearanceTransition(bool appearing, bool animated) {
  if (appearing) {
    if (m_appearance == Appearance::Appeared || m_appearance == Appearance::Appearing) return;
    m_appearance = Appearance::Appearing;
    // Forces loading here so that viewDidLoad() comes before viewWillAppear().
    view();
    m_appearanceAnimated = animated;
    viewWillAppear(animated);
  } else {
    if (m_appearance == Appearance::Disappeared || m_appearance == Appearance::Disappearing) return;
    m_appearance = Appearance::Disappearing;
    m_appearanceAnimated = animated;
    viewWillDisappear(animated);
  }
  for (auto& c : childrenForAppearance()) c->beginAppearanceTransition(appearing, animated);
}

// Completes whichever transition is open and does nothing if none is. The local self keeps the
// controller alive, since a callback may drop the last other reference to it.
void ViewController::endAppearanceTransition() {
  auto self = shared_from_this();
  if (m_appearance == Appearance::Appearing) {
    m_appearance = Appearance::Appeared;
    if (m_view) m_view->layoutIfNeeded();
    viewDidAppear(m_appearanceAnimated);
  } else if (m_appearance == Appearance::Disappearing) {
    m_appearance = Appearance::Disappeared;
    viewDidDisappear(m_appearanceAnimated);
  } else {
    return;
  }
  for (auto& c : childrenForAppearance()) c->endAppearanceTransition();
}

void ViewController::setTitle(std::optional<std::string> title) {
  m_title = std::move(title);
  navigationItem()->setTitle(m_title);
}

// Created on first request with the current title; later title changes reach it through
// setTitle().
const std::shared_ptr<NavigationItem>& ViewController::navigationItem() {
  if (!m_navigationItem) {
    m_navigationItem = NavigationItem::create(m_title);
  }
  return m_navigationItem;
}

// Finds the nearest navigation controller above this one, starting at the parent. Presentation
// links are not followed, so a presented controller without a parent gets null.
std::shared_ptr<NavigationController> ViewController::navigationController() const {
  for (auto p = m_parent.lock(); p; p = p->m_parent.lock())
    if (auto nav = std::dynamic_pointer_cast<NavigationController>(p)) return nav;
  return nullptr;
}

// Detaching from the former parent first keeps a child in one list at a time; adding it again to
// the same parent moves it to the end. Views and appearance state are left alone.
void ViewController::addChildViewController(const std::shared_ptr<ViewController>& child) {
  if (!child || child.get() == this) return;
  child->removeFromParentViewController();
  m_children.push_back(child);
  child->m_parent = weak_from_this();
}

void ViewController::removeFromParentViewController() {
  auto parent = m_parent.lock();
  if (!parent) return;
  auto& list = parent->m_children;
  list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& c) { return c.get() == this; }), list.end());
  m_parent.reset();
}

std::shared_ptr<ViewController> ViewController::rootAncestor() {
  auto vc = shared_from_this();
  while (auto p = vc->m_parent.lock()) vc = p;
  return vc;
}

// For these styles the presenter stays in the window and gets no appearance calls, and the
// animation is a fade instead of a slide.
bool ViewController::presentsOverContext() const {
  return m_presentationStyle == ModalPresentationStyle::OverFullScreen ||
         m_presentationStyle == ModalPresentationStyle::OverCurrentContext ||
         m_presentationStyle == ModalPresentationStyle::Custom;
}

// Keys are compared by address, not by what they point to. Storing null removes the entry.
void ViewController::setAssociatedObject(const void* key, std::shared_ptr<void> object) {
  if (object)
    m_associated[key] = std::move(object);
  else
    m_associated.erase(key);
}

std::shared_ptr<void> ViewController::associatedObject(const void* key) const {
  auto it = m_associated.find(key);
  return it == m_associated.end() ? nullptr : it->second;
}

// --- Presentation.

void ViewController::presentViewController_animated_completion(const std::shared_ptr<ViewController>& controller,
                                                               bool animated, std::function<void()> completion) {
  PLATFORM_ASSERT_MAIN_THREAD();
  if (!controller) return;
  // A child hands the presentation to the top of its tree, so m_presented is set on root
  // controllers.
  auto presenter = rootAncestor();
  if (controller->m_presenting.lock() || controller->m_parent.lock()) {
    log::warning(kTag, "Attempt to present " + controller->className() + " which is already presented or a child");
    return;
  }
  if (auto current = presenter->m_presented) {
    if (current->m_beingDismissed) {
      // The request waits until the running dismissal finishes. The presenter is held weakly
      // because the queue belongs to it, and a strong reference would form a cycle.
      std::weak_ptr<ViewController> weakPresenter = presenter;
      presenter->m_afterDismissal.push_back([weakPresenter, controller, animated, completion] {
        if (auto p = weakPresenter.lock()) p->presentViewController_animated_completion(controller, animated, completion);
      });
      return;
    }
    log::warning(kTag, "Attempt to present " + controller->className() + " on " + presenter->className() +
                           " which is already presenting " + current->className());
    return;
  }
  presenter->presentNow(controller, animated, std::move(completion));
}

void ViewController::presentNow(const std::shared_ptr<ViewController>& vc, bool animated,
                                std::function<void()> completion) {
  auto self = shared_from_this();
  // Checks isViewLoaded() first so that asking for the window does not load the view as a side
  // effect.
  auto window = isViewLoaded() ? m_view->window() : nullptr;
  if (!window) {
    log::warning(kTag, "Attempt to present " + vc->className() + " on " + className() +
                           " whose view is not in the window hierarchy");
    return;
  }
  // The links are set before view() can run viewDidLoad(), so code there already finds its
  // presenter and a second attempt to present the same controller is refused.
  vc->m_presenting = self;
  m_presented = vc;
  vc->m_beingPresented = true;
  bool over = vc->presentsOverContext();
  auto v = vc->view();
  Rect full = window->bounds();
  // Alpha is restored because an earlier fade-out leaves the view at 0.
  View::performWithoutAnimation([&] {
    v->setFrame(full);
    v->setAlpha(1);
  });
  vc->beginAppearanceTransition(true, animated);
  if (!over) beginAppearanceTransition(false, animated);
  window->addSubview(v);
  v->layoutIfNeeded();

  // Holds strong references to both controllers and the window, so they survive until the
  // animation ends.
  auto finish = [self, vc, window, over, completion = std::move(completion)] {
    vc->m_beingPresented = false;
    vc->endAppearanceTransition();
    // Asked after the appearance: a screen may dismiss itself as it appears, and then the
    // presenter stays in the window.
    bool stillPresented = self->m_presented == vc && !vc->m_beingDismissed;
    if (!over && stillPresented && self->m_view) {
      auto& list = window->subviews();
      auto it = std::find(list.begin(), list.end(), self->m_view);
      if (it != list.end()) {
        // Index and window are noted before removal so that dismissal can put the view back at the
        // same depth, beneath the presented one.
        self->m_coveredIndex = static_cast<size_t>(it - list.begin());
        self->m_coveredWindow = window;
        self->m_view->removeFromSuperview();
      }
      self->endAppearanceTransition();
    }
    if (completion) completion();
  };
  if (!animated) return finish();
  if (over) {
    View::performWithoutAnimation([&] { v->setAlpha(0); });
    View::animateWithDuration(kFadeDuration, [&] { v->setAlpha(1); }, [finish](bool) { finish(); });
  } else {
    // The slide starts one window height down: in a window 800 high the view goes from y = 800 to
    // y = 0.
    View::performWithoutAnimation([&] { v->setFrame(full.offsetBy(0, full.size.height)); });
    View::animateWithDuration(kModalDuration, [&] { v->setFrame(full); }, [finish](bool) { finish(); });
  }
}

// Dismisses what this controller presents, else the controller itself if it is presented, else
// asks the root of its tree. With A presenting B and B presenting C, a call on A removes B and C,
// while a call on B or C removes only C.
void ViewController::dismissViewControllerAnimated_completion(bool animated, std::function<void()> completion) {
  PLATFORM_ASSERT_MAIN_THREAD();
  auto self = shared_from_this();
  std::shared_ptr<ViewController> target;
  if (m_presented)
    target = m_presented;
  else if (m_presenting.lock())
    target = self;
  else {
    auto root = rootAncestor();
    if (root != self) return root->dismissViewControllerAnimated_completion(animated, std::move(completion));
    return;
  }
  auto presenter = target->m_presenting.lock();
  if (!presenter || target->m_beingDismissed) return;
  target->m_beingDismissed = true;
  // Everything stacked above the target goes with it. Only the top one is animated.
  std::vector<std::shared_ptr<ViewController>> chain{target};
  while (chain.back()->m_presented) chain.push_back(chain.back()->m_presented);
  auto top = chain.back();
  bool over = target->presentsOverContext();

  top->beginAppearanceTransition(false, animated);
  if (!over) {
    auto window = presenter->m_coveredWindow.lock();
    if (!window) window = target->m_view ? target->m_view->window() : nullptr;
    // The presenter's view may still be in the window if its presentation had not finished; it is
    // put back only when it was taken out.
    if (window && presenter->m_view && !presenter->m_view->window()) {
      presenter->m_view->setFrame(window->bounds());
      window->insertSubview_atIndex(presenter->m_view, presenter->m_coveredIndex);
    }
    presenter->m_coveredWindow.reset();
    presenter->beginAppearanceTransition(true, animated);
  }

  auto finish = [presenter, chain, top, over, completion = std::move(completion)] {
    for (auto& c : chain)
      if (c->m_view) c->m_view->removeFromSuperview();
    top->endAppearanceTransition();
    for (auto& c : chain) {
      c->m_presenting.reset();
      c->m_presented.reset();
      c->m_beingDismissed = false;
      c->m_coveredWindow.reset();
      // A covered controller of the chain is gone with it.
      if (c != top && c->m_appearance != Appearance::Disappeared) {
        c->beginAppearanceTransition(false, false);
        c->endAppearanceTransition();
      }
    }
    presenter->m_presented.reset();
    if (!over) presenter->endAppearanceTransition();
    if (completion) completion();
    // The queue is moved out before it runs, because a waiting presentation may start a dismissal
    // and queue new entries while this loop is iterating.
    auto pending = std::move(presenter->m_afterDismissal);
    presenter->m_afterDismissal.clear();
    for (auto& p : pending) p();
  };
  if (!animated || !top->m_view) return finish();
  // The animation blocks here capture locals by reference and so must run before the call returns;
  // finish is copied because it runs later.
  auto v = top->m_view;
  if (top->presentsOverContext()) {
    View::animateWithDuration(kFadeDuration, [&] { v->setAlpha(0); }, [finish](bool) { finish(); });
  } else {
    Rect f = v->frame();
    View::animateWithDuration(kModalDuration, [&] { v->setFrame(f.offsetBy(0, f.size.height)); },
                              [finish](bool) { finish(); });
  }
}

}  // namespace platform
