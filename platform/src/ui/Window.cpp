/*
 * Hosts a root view controller and routes touches to views and gesture recognizers. A touch-down
 * picks a target view and collects the recognizers along its superview chain into a Tracking
 * record, which every finger of the gesture shares through m_tracking. Later phases look that
 * record up instead of hit testing again. Recognizers see each batch of touches before the view
 * does, so a recognized gesture can take the touches away from it.
 */
#include "platform/ui/Window.h"

#include <algorithm>

#include "platform/core/RunLoop.h"

#include "platform/device/Device.h"
#include "platform/ui/Application.h"
#include "platform/ui/Control.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/ViewController.h"

namespace platform {

std::shared_ptr<Window> Window::create() {
  auto s = device::mainScreenBounds();
  return create(Rect::make(0, 0, s.width, s.height));
}

std::shared_ptr<Window> Window::create(Rect frame) { return std::shared_ptr<Window>(new Window(frame)); }

Window::Window(Rect frame) : View(frame) {}

Window::~Window() = default;

// Takes the old root out fully before the new one goes in. Setting the same controller again does
// nothing, and null leaves the window without a root.
void Window::setRootViewController(const std::shared_ptr<ViewController>& controller) {
  if (m_rootViewController == controller) return;
  auto old = m_rootViewController;
  if (old && old->isViewLoaded()) {
    // A root covered by a full-screen presentation is no longer in the window and has already had
    // its disappearance calls, so they are not repeated.
    bool wasShown = old->view()->window().get() == this;
    if (wasShown) old->beginAppearanceTransition(false, false);
    old->view()->removeFromSuperview();
    if (wasShown) old->endAppearanceTransition();
  }
  m_rootViewController = controller;
  if (!controller) return;
  auto v = controller->view();
  v->setFrame(bounds());
  controller->beginAppearanceTransition(true, false);
  // Index 0 places the root view beneath whatever other subviews the window has.
  insertSubview_atIndex(v, 0);
  v->layoutIfNeeded();
  controller->endAppearanceTransition();
}

// The window must already be owned by a shared_ptr, as create() ensures, or shared_from_this()
// throws.
void Window::makeKeyAndVisible() {
  setHidden(false);
  auto self = std::static_pointer_cast<Window>(shared_from_this());
  Application::shared().windowBecameVisible(self);
  Application::shared().windowBecameKey(self);
}

void Window::makeKeyWindow() {
  Application::shared().windowBecameKey(std::static_pointer_cast<Window>(shared_from_this()));
}

bool Window::isKeyWindow() const { return Application::shared().keyWindow().get() == this; }

void Window::setFirstResponder(const std::shared_ptr<View>& view) { m_firstResponder = view; }

void Window::sendTouchesBegan(const std::vector<Touch>& t) { deliver(0, t); }
void Window::sendTouchesMoved(const std::vector<Touch>& t) { deliver(1, t); }
void Window::sendTouchesEnded(const std::vector<Touch>& t) { deliver(2, t); }
void Window::sendTouchesCancelled(const std::vector<Touch>& t) { deliver(3, t); }

// Phases are 0 began, 1 moved, 2 ended and 3 cancelled; values of 2 and up release the fingers.
// The input is copied so that each touch can be given its view and window.
void Window::deliver(int phase, const std::vector<Touch>& input) {
  PLATFORM_ASSERT_MAIN_THREAD();
  if (input.empty()) return;
  auto self = std::static_pointer_cast<Window>(shared_from_this());
  std::shared_ptr<Tracking> tracking;
  std::vector<Touch> touches = input;
  if (phase == 0 && !m_tracking.empty()) {
    // A finger that goes down while others are down joins their gesture (a pinch on a real
    // touch screen, whose fingers never land at the same instant).
    tracking = m_tracking.begin()->second;
    for (auto& t : touches) {
      t.view = tracking->view;
      t.window = self;
      m_tracking[t.identifier] = tracking;
    }
  } else if (phase == 0) {
    // The fingers that go down together are one gesture, delivered to what the first one hits.
    auto hit = hitTest(convertPoint_fromView(touches.front().locationInWindow, nullptr));
    // With nothing hit, no record is made, and the later phases of these fingers are dropped at
    // the lookup below.
    if (!hit) return;
    tracking = std::make_shared<Tracking>();
    tracking->view = hit;
    auto control = std::dynamic_pointer_cast<Control>(hit);
    bool controlTakesTaps = control && control->isEnabled();
    for (auto v = hit; v; v = v->superview()) {
      for (auto& r : v->gestureRecognizers()) {
        if (!r->isEnabled()) continue;
        // An enabled control keeps taps from its ancestors: a button inside a view with a tap
        // recognizer gets the tap itself. Recognizers attached to the control stay in the list, as
        // do ancestors' recognizers of other kinds.
        if (controlTakesTaps && v != hit && std::dynamic_pointer_cast<TapGestureRecognizer>(r)) continue;
        tracking->recognizers.push_back(r);
      }
    }
    for (auto& t : touches) {
      t.view = hit;
      t.window = self;
      m_tracking[t.identifier] = tracking;
    }
  } else {
    // The first touch alone decides which record the whole batch belongs to.
    auto it = m_tracking.find(touches.front().identifier);
    if (it == m_tracking.end()) return;
    tracking = it->second;
    for (auto& t : touches) {
      t.view = tracking->view;
      t.window = self;
    }
  }

  for (auto& r : tracking->recognizers) {
    // A recognizer that has finished or given up gets no more touches until reset() after the last
    // finger lifts.
    if (r->state() == GestureRecognizerState::Failed || r->state() == GestureRecognizerState::Cancelled) continue;
    if (r->state() == GestureRecognizerState::Ended) continue;
    switch (phase) {
      case 0: r->touchesBegan(touches); break;
      case 1: r->touchesMoved(touches); break;
      case 2: r->touchesEnded(touches); break;
      default: r->touchesCancelled(touches); break;
    }
  }
  // Evaluated after the recognizers have handled this batch, so the view loses the touches in the
  // same delivery in which a gesture is recognized.
  bool recognized = std::any_of(tracking->recognizers.begin(), tracking->recognizers.end(), [](const auto& r) {
    auto s = r->state();
    return r->cancelsTouchesInView() && (s == GestureRecognizerState::Began || s == GestureRecognizerState::Changed ||
                                         s == GestureRecognizerState::Ended);
  });
  auto view = tracking->view;
  if (!tracking->viewCancelled) {
    if (recognized) {
      // Once set, the view hears nothing more of this gesture, even if the recognizer changes
      // state again.
      tracking->viewCancelled = true;
      if (phase != 0) view->touchesCancelled(touches);
    } else {
      switch (phase) {
        case 0: view->touchesBegan(touches); break;
        case 1: view->touchesMoved(touches); break;
        case 2: view->touchesEnded(touches); break;
        default: view->touchesCancelled(touches); break;
      }
    }
  }

  if (phase >= 2) {
    for (const auto& t : touches) m_tracking.erase(t.identifier);
    // Recognizers are reset only when no finger of the gesture remains. In a pinch with touches 1
    // and 2, lifting 1 leaves 2 in the map and resets nothing; lifting 2 resets them all.
    bool anyLeft = std::any_of(m_tracking.begin(), m_tracking.end(),
                               [&](const auto& kv) { return kv.second == tracking; });
    if (!anyLeft)
      for (auto& r : tracking->recognizers) r->reset();
  }
}

}  // namespace platform
