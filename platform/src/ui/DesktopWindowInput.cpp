// The desktop window's input: pointer presses and touches become the key window's touches, unless
// they land on a live widget; a touchpad pinch and Ctrl with the wheel become two fingers; the
// keyboard and the input method type into the first responder; a press that starts at the left edge
// and moves right, or the pointer's back button, is the swipe back.
#include <gtk/gtk.h>

#include <cmath>
#include <string>

#include "DesktopWindowGTKInternal.h"
#include "platform/core/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/TextView.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace platform {

namespace {

// A press this close to the left edge that moves this far to the right is the swipe back.
constexpr double kEdgeWidth = 20;
constexpr double kEdgeSwipeStart = 24;
constexpr double kEdgeSwipeDistance = 80;
// Two presses this close in time and place make a double tap.
constexpr double kMultiTapSeconds = 0.4;
constexpr double kMultiTapDistance = 12;
// Half the distance between the two fingers made up for a touchpad pinch.
constexpr double kPinchHalfSpread = 50;
// Ctrl and the mouse wheel pinch too (a mouse has no other way): each notch of the wheel scales by
// this much, and the fingers lift when the wheel has rested this long.
constexpr double kWheelPinchStep = 1.1;
constexpr guint kWheelPinchRestMillis = 300;

std::shared_ptr<ViewController> topController(const std::shared_ptr<Window>& w) {
  auto vc = w ? w->rootViewController() : nullptr;
  while (vc && vc->presentedViewController()) vc = vc->presentedViewController();
  return vc;
}

bool insideNativeWidget(std::shared_ptr<View> v) {
  for (; v; v = v->superview())
    if (v->nativeWidget()) return true;
  return false;
}

}  // namespace

// Pointer, touch and gesture events are taken in the capture phase on the toplevel; the keyboard and
// the input method are the focus area's.
void DesktopWindow::Impl::connectInput(GtkWidget* focusArea) {
  GtkEventController* legacy = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(legacy, GTK_PHASE_CAPTURE);
  g_signal_connect(legacy, "event", G_CALLBACK(Impl::onEvent), this);
  gtk_widget_add_controller(window, legacy);

  im = gtk_im_multicontext_new();
  gtk_im_context_set_client_widget(im, focusArea);
  g_signal_connect(im, "commit", G_CALLBACK(Impl::onCommit), this);
  g_signal_connect(im, "preedit-changed", G_CALLBACK(Impl::onPreeditChanged), this);
  g_signal_connect(im, "preedit-end", G_CALLBACK(Impl::onPreeditEnd), this);
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_key_set_im_context(GTK_EVENT_CONTROLLER_KEY(keys), im);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(Impl::onKeyPressed), this);
  gtk_widget_add_controller(focusArea, keys);
}

// The input method follows the kit's first responder.
void DesktopWindow::Impl::syncFocus(const std::shared_ptr<Window>& w) {
  auto focus = w ? std::dynamic_pointer_cast<TextView>(w->firstResponder()) : nullptr;
  if (focus && !imFocused) {
    gtk_widget_grab_focus(slices[0]->area);
    gtk_im_context_focus_in(im);
    imFocused = true;
  } else if (!focus && imFocused) {
    gtk_im_context_focus_out(im);
    gtk_im_context_reset(im);
    imFocused = false;
  }
  if (focus) {
    Rect r = focus->convertRect_toView(focus->bounds(), nullptr);
    GdkRectangle area{static_cast<int>(r.minX()), static_cast<int>(r.maxY()), 1, 1};
    gtk_im_context_set_cursor_location(im, &area);
  }
}

// The event's position in the window's points.
bool DesktopWindow::Impl::pointOf(GdkEvent* e, Point& out) {
  double x = 0, y = 0;
  if (!gdk_event_get_position(e, &x, &y)) {
    // Wheel events come without a position here: where the pointer is now.
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    GdkSeat* seat = surface ? gdk_display_get_default_seat(gdk_surface_get_display(surface)) : nullptr;
    GdkDevice* device = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!device || !surface || !gdk_surface_get_device_position(surface, device, &x, &y, nullptr)) return false;
  }
  double sx = 0, sy = 0;
  gtk_native_get_surface_transform(GTK_NATIVE(window), &sx, &sy);
  double px = 0, py = 0;
  if (!gtk_widget_translate_coordinates(window, stack, x - sx, y - sy, &px, &py)) return false;
  out = {px, py};
  // Outside the screen (the title bar): the toolkit's own.
  return px >= 0 && py >= 0 && px < width && py < height;
}

Touch DesktopWindow::Impl::makeTouch(Point p) {
  Touch t;
  t.identifier = nextTouchId++;
  t.locationInWindow = t.previousLocationInWindow = p;
  t.timestamp = RunLoop::main().now();
  return t;
}

void DesktopWindow::Impl::moveTouch(Touch& t, Point p) {
  t.previousLocationInWindow = t.locationInWindow;
  t.locationInWindow = p;
  t.timestamp = RunLoop::main().now();
}

// Where a press lands: the kit's (true), a live widget's (false, the event goes on to it).
bool DesktopWindow::Impl::pressIsKits(const std::shared_ptr<Window>& w, Point p) {
  auto hit = w->hitTest(w->convertPoint_fromView(p, nullptr));
  if (hit && insideNativeWidget(hit)) {
    // The page takes the keyboard from the kit's text views.
    w->endEditing(true);
    return false;
  }
  if (slices.size() > 0) gtk_widget_grab_focus(slices[0]->area);
  return true;
}

void DesktopWindow::Impl::notePress() {
  pressPending = true;
  renderedSincePress = false;
  pressTime = nowMicros();
  pressFrame = clock ? gdk_frame_clock_get_frame_counter(clock) : 0;
}

// The kit's reaction to input ran outside the loop's queue; its posted work runs on the next turn.
void DesktopWindow::Impl::afterInput() {
  RunLoop::main().noteExternalWork();
  requestFrame();
}

bool DesktopWindow::Impl::swipeBack(const std::shared_ptr<Window>& w) {
  auto nav = std::dynamic_pointer_cast<NavigationController>(topController(w));
  return nav && nav->swipeBack();
}

gboolean DesktopWindow::Impl::onEvent(GtkEventControllerLegacy*, GdkEvent* e, gpointer ud) {
  return static_cast<Impl*>(ud)->handle(e) ? TRUE : FALSE;
}

bool DesktopWindow::Impl::handle(GdkEvent* e) {
  auto w = Application::shared().keyWindow();
  if (!w) return false;
  GdkEventType type = gdk_event_get_event_type(e);
  Point p;
  switch (type) {
    case GDK_BUTTON_PRESS: {
      guint button = gdk_button_event_get_button(e);
      if (!pointOf(e, p)) return false;
      if (button == 8) {  // the pointer's back button
        bool done = swipeBack(w);
        afterInput();
        return done;
      }
      if (wheelPinching) endPinch(w, false);
      if (button != GDK_BUTTON_PRIMARY || pointerOwned || !touches.empty()) return false;
      if (!pressIsKits(w, p)) return false;
      pointerOwned = true;
      pointerTouch = makeTouch(p);
      gint64 now = nowMicros();
      bool again = lastTapCount > 0 && now - lastTapTime < static_cast<gint64>(kMultiTapSeconds * 1e6) &&
                   std::hypot(p.x - lastTapPoint.x, p.y - lastTapPoint.y) < kMultiTapDistance;
      pointerTouch.tapCount = again ? lastTapCount + 1 : 1;
      pressPoint = p;
      edgeCandidate = p.x < kEdgeWidth;
      edgeSwiping = false;
      notePress();
      w->sendTouchesBegan({pointerTouch});
      afterInput();
      return true;
    }
    case GDK_MOTION_NOTIFY: {
      if (!pointerOwned) return false;
      if (!pointOf(e, p)) return true;
      moveTouch(pointerTouch, p);
      double dx = p.x - pressPoint.x, dy = p.y - pressPoint.y;
      if (edgeCandidate && !edgeSwiping && dx > kEdgeSwipeStart && dx > 2 * std::fabs(dy)) {
        edgeSwiping = true;
        w->sendTouchesCancelled({pointerTouch});
      } else if (!edgeSwiping) {
        w->sendTouchesMoved({pointerTouch});
      }
      afterInput();
      return true;
    }
    case GDK_BUTTON_RELEASE: {
      if (!pointerOwned || gdk_button_event_get_button(e) != GDK_BUTTON_PRIMARY) return pointerOwned;
      pointerOwned = false;
      if (pointOf(e, p)) moveTouch(pointerTouch, p);
      if (edgeSwiping) {
        if (pointerTouch.locationInWindow.x - pressPoint.x > kEdgeSwipeDistance) swipeBack(w);
      } else {
        w->sendTouchesEnded({pointerTouch});
        lastTapTime = nowMicros();
        lastTapPoint = pointerTouch.locationInWindow;
        lastTapCount = pointerTouch.tapCount;
      }
      afterInput();
      return true;
    }
    case GDK_TOUCH_BEGIN:
    case GDK_TOUCH_UPDATE:
    case GDK_TOUCH_END:
    case GDK_TOUCH_CANCEL: return handleTouch(w, e, type);
    case GDK_TOUCHPAD_PINCH: return handlePinch(w, e);
    case GDK_SCROLL:
      if (!(gdk_event_get_modifier_state(e) & GDK_CONTROL_MASK)) return false;
      return handleWheelPinch(w, e);
    default: return false;
  }
}

bool DesktopWindow::Impl::handleTouch(const std::shared_ptr<Window>& w, GdkEvent* e, GdkEventType type) {
  GdkEventSequence* seq = gdk_event_get_event_sequence(e);
  Point p;
  if (!pointOf(e, p)) return false;
  auto it = touches.find(seq);
  if (type == GDK_TOUCH_BEGIN) {
    if (pointerOwned) return true;
    // The first finger decides whose gesture it is; later fingers join it.
    if (touches.empty() && !pressIsKits(w, p)) return false;
    Touch t = makeTouch(p);
    touches[seq] = t;
    notePress();
    w->sendTouchesBegan({t});
    afterInput();
    return true;
  }
  if (it == touches.end()) return false;
  moveTouch(it->second, p);
  Touch t = it->second;
  if (type == GDK_TOUCH_UPDATE) {
    w->sendTouchesMoved({t});
  } else {
    touches.erase(it);
    if (type == GDK_TOUCH_END)
      w->sendTouchesEnded({t});
    else
      w->sendTouchesCancelled({t});
  }
  afterInput();
  return true;
}

// A pinch is two fingers either side of a centre, kPinchHalfSpread × spread from it.
void DesktopWindow::Impl::beginPinch(const std::shared_ptr<Window>& w, Point centre) {
  pinching = true;
  pinchCentre = centre;
  pinchA = makeTouch({centre.x - kPinchHalfSpread, centre.y});
  pinchB = makeTouch({centre.x + kPinchHalfSpread, centre.y});
  w->sendTouchesBegan({pinchA, pinchB});
}

void DesktopWindow::Impl::movePinch(const std::shared_ptr<Window>& w, double spread) {
  moveTouch(pinchA, {pinchCentre.x - kPinchHalfSpread * spread, pinchCentre.y});
  moveTouch(pinchB, {pinchCentre.x + kPinchHalfSpread * spread, pinchCentre.y});
  w->sendTouchesMoved({pinchA, pinchB});
}

void DesktopWindow::Impl::endPinch(const std::shared_ptr<Window>& w, bool cancelled) {
  pinching = false;
  if (wheelPinching) {
    wheelPinching = false;
    if (wheelRest) g_source_remove(wheelRest);
    wheelRest = 0;
  }
  if (cancelled)
    w->sendTouchesCancelled({pinchA, pinchB});
  else
    w->sendTouchesEnded({pinchA, pinchB});
  afterInput();
}

bool DesktopWindow::Impl::canBeginPinch(GdkEvent* e, const std::shared_ptr<Window>& w, Point& p) {
  return !pinching && !pointerOwned && touches.empty() && pointOf(e, p) && pressIsKits(w, p);
}

// A touchpad pinch is made into two fingers that move apart or together by its scale.
bool DesktopWindow::Impl::handlePinch(const std::shared_ptr<Window>& w, GdkEvent* e) {
  GdkTouchpadGesturePhase phase = gdk_touchpad_event_get_gesture_phase(e);
  if (phase == GDK_TOUCHPAD_GESTURE_PHASE_BEGIN) {
    Point p;
    if (!canBeginPinch(e, w, p)) return false;
    beginPinch(w, p);
  } else if (!pinching || wheelPinching) {
    return false;
  } else if (phase == GDK_TOUCHPAD_GESTURE_PHASE_UPDATE) {
    movePinch(w, gdk_touchpad_event_get_pinch_scale(e));
  } else {
    endPinch(w, phase != GDK_TOUCHPAD_GESTURE_PHASE_END);
    return true;
  }
  afterInput();
  return true;
}

// Ctrl and the wheel: two fingers at the pointer, apart by a step per notch up, together per notch
// down, lifted once the wheel rests.
bool DesktopWindow::Impl::handleWheelPinch(const std::shared_ptr<Window>& w, GdkEvent* e) {
  double notches = 0;
  switch (gdk_scroll_event_get_direction(e)) {
    case GDK_SCROLL_UP: notches = 1; break;
    case GDK_SCROLL_DOWN: notches = -1; break;
    case GDK_SCROLL_SMOOTH: {
      double dx = 0, dy = 0;
      gdk_scroll_event_get_deltas(e, &dx, &dy);
      notches = -dy;
      break;
    }
    default: return false;
  }
  if (!wheelPinching) {
    Point p;
    if (notches == 0 || !canBeginPinch(e, w, p)) return false;
    wheelPinching = true;
    wheelScale = 1;
    beginPinch(w, p);
  }
  wheelScale *= std::pow(kWheelPinchStep, notches);
  movePinch(w, wheelScale);
  if (wheelRest) g_source_remove(wheelRest);
  wheelRest = g_timeout_add(kWheelPinchRestMillis, onWheelRest, this);
  afterInput();
  return true;
}

gboolean DesktopWindow::Impl::onWheelRest(gpointer ud) {
  auto* self = static_cast<Impl*>(ud);
  self->wheelRest = 0;  // this source ends with the call
  if (auto w = Application::shared().keyWindow(); w && self->wheelPinching) self->endPinch(w, false);
  self->wheelPinching = false;
  self->pinching = false;
  return G_SOURCE_REMOVE;
}

std::shared_ptr<TextView> DesktopWindow::Impl::focusedTextView() const {
  auto w = Application::shared().keyWindow();
  return w ? std::dynamic_pointer_cast<TextView>(w->firstResponder()) : nullptr;
}

// What the input method is composing is shown in the focused view until it commits or drops it.
void DesktopWindow::Impl::onPreeditChanged(GtkIMContext* context, gpointer ud) {
  auto* self = static_cast<Impl*>(ud);
  char* preedit = nullptr;
  gtk_im_context_get_preedit_string(context, &preedit, nullptr, nullptr);
  if (auto focus = self->focusedTextView()) focus->setMarkedText(preedit ? preedit : "");
  g_free(preedit);
  self->afterInput();
}

void DesktopWindow::Impl::onPreeditEnd(GtkIMContext*, gpointer ud) {
  auto* self = static_cast<Impl*>(ud);
  if (auto focus = self->focusedTextView()) focus->setMarkedText("");
  self->afterInput();
}

void DesktopWindow::Impl::onCommit(GtkIMContext*, const char* text, gpointer ud) {
  auto* self = static_cast<Impl*>(ud);
  if (!text) return;
  if (auto focus = self->focusedTextView()) focus->setMarkedText("");
  // One change per character, as text delegates written for a phone keyboard expect them; the focus
  // may move on a line break.
  const char* p = text;
  while (*p) {
    const char* next = g_utf8_next_char(p);
    auto focus = self->focusedTextView();
    if (!focus) break;
    focus->insertText(std::string(p, next));
    p = next;
  }
  self->afterInput();
}

gboolean DesktopWindow::Impl::onKeyPressed(GtkEventControllerKey*, guint keyval, guint, GdkModifierType, gpointer ud) {
  auto* self = static_cast<Impl*>(ud);
  auto focus = self->focusedTextView();
  if (!focus) return FALSE;
  switch (keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter: focus->insertText("\n"); break;
    case GDK_KEY_BackSpace: focus->deleteBackward(); break;
    default: return FALSE;
  }
  self->afterInput();
  return TRUE;
}
}  // namespace platform
