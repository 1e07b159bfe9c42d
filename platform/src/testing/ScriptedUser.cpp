/*
 * Acts as a person at the screen for tests: it looks views up by walking the window's tree, turns
 * them into points, and sends touches there. Taps, holds and pinches go through the window's touch
 * calls, so a covered view does not react to a tap aimed at its centre. After each action the main
 * run loop is drained, so work already queued there has run by the time the caller checks the
 * result. A failed lookup gives null, an empty list or false, which the next call accepts, as when
 * tapText hands findByText's result straight to tap.
 */
#include "platform/testing/ScriptedUser.h"

#include <cmath>

#include "platform/core/RunLoop.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/TextView.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace platform::testing {

namespace {
// Visits a view before its subviews, depth first. The child list is kept in a local for the length
// of the loop.
void walk(const std::shared_ptr<View>& v, const std::function<void(const std::shared_ptr<View>&)>& f) {
  f(v);
  auto children = v->subviews();
  for (auto& c : children) walk(c, f);
}

// Splits UTF-8 text into characters (code points).
std::vector<std::string> characters(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation or
    // invalid byte counts as one, so the loop still advances; substr cuts a sequence truncated at
    // the end.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}
}  // namespace

ScriptedUser::ScriptedUser(std::shared_ptr<Window> window) : m_window(std::move(window)) {}

std::shared_ptr<Window> ScriptedUser::window() const {
  // Without a window given at construction, the key window is looked up again at each call, so the
  // user follows it when it changes.
  return m_window ? m_window : Application::shared().keyWindow();
}

std::shared_ptr<View> ScriptedUser::findByTag(long tag) const {
  auto w = window();
  if (!w) return nullptr;
  std::shared_ptr<View> found;
  walk(w, [&](const std::shared_ptr<View>& v) {
    // The first visible match in walk order wins; the walk itself still runs to the end.
    if (!found && v->tag() == tag && v->isVisibleOnScreen()) found = v;
  });
  return found;
}

std::vector<std::shared_ptr<View>> ScriptedUser::findAllByText(const std::string& text) const {
  std::vector<std::shared_ptr<View>> out;
  auto w = window();
  if (!w) return out;
  walk(w, [&](const std::shared_ptr<View>& v) {
    if (v->isVisibleOnScreen() && v->displayedText() == text) out.push_back(v);
  });
  // A button's title label shows the same text as the button: keep the button.
  std::vector<std::shared_ptr<View>> filtered;
  for (auto& v : out) {
    auto parent = v->superview();
    // Just the direct parent is checked, and against the unfiltered list: in a chain of three
    // views with equal text, the outermost alone remains.
    bool parentListed = parent && std::find(out.begin(), out.end(), parent) != out.end();
    if (!parentListed) filtered.push_back(v);
  }
  return filtered;
}

std::shared_ptr<View> ScriptedUser::findByText(const std::string& text) const {
  auto all = findAllByText(text);
  // The last match in walk order is taken, so among siblings the later one wins, unlike findByTag.
  return all.empty() ? nullptr : all.back();
}

std::vector<std::shared_ptr<View>> ScriptedUser::findAllByClass(const std::string& className, bool visibleOnly) const {
  std::vector<std::shared_ptr<View>> out;
  auto w = window();
  if (!w) return out;
  walk(w, [&](const std::shared_ptr<View>& v) {
    if (v->className() == className && (!visibleOnly || v->isVisibleOnScreen())) out.push_back(v);
  });
  return out;
}

std::vector<std::string> ScriptedUser::visibleTexts() const {
  std::vector<std::string> out;
  auto w = window();
  if (!w) return out;
  walk(w, [&](const std::shared_ptr<View>& v) {
    auto t = v->displayedText();
    // Texts come in walk order and are not filtered, so a button and its title label can both
    // contribute the same string.
    if (!t.empty() && v->isVisibleOnScreen()) out.push_back(t);
  });
  return out;
}

std::shared_ptr<ViewController> ScriptedUser::topViewController() const {
  auto w = window();
  if (!w || !w->rootViewController()) return nullptr;
  auto vc = w->rootViewController();
  while (vc->presentedViewController()) vc = vc->presentedViewController();
  return vc;
}

std::shared_ptr<AlertController> ScriptedUser::visibleAlert() const {
  // Null unless the alert is the end of the presentation chain; an alert that has presented
  // something else is not reported.
  return std::dynamic_pointer_cast<AlertController>(topViewController());
}

bool ScriptedUser::touchDownUp(Point p, Duration hold) {
  auto w = window();
  if (!w) return false;
  Touch t;
  t.identifier = m_nextTouch++;
  t.locationInWindow = t.previousLocationInWindow = p;
  t.timestamp = RunLoop::main().now();
  w->sendTouchesBegan({t});
  // Handlers of the touch-down run before any hold begins. The end goes to the same window even if
  // they change the key window, and its timestamp is read afresh so the hold's length shows.
  RunLoop::main().drain();
  if (hold.count() > 0) RunLoop::main().runFor(hold);
  t.timestamp = RunLoop::main().now();
  w->sendTouchesEnded({t});
  RunLoop::main().drain();
  return true;
}

bool ScriptedUser::tapAt(Point p) { return touchDownUp(p, Duration(0)); }

bool ScriptedUser::hold(const std::shared_ptr<View>& view, Duration duration) {
  auto w = window();
  if (!view || !w || !view->isVisibleOnScreen()) return false;
  Rect b = view->bounds();
  Point p = view->convertPoint_toView({b.midX(), b.midY()}, nullptr);
  // The centre must hit the view or one of its descendants. If something else lies over it, the
  // result is false and no touch is sent.
  auto hit = w->hitTest(w->convertPoint_fromView(p, nullptr));
  if (!hit || !(hit == view || hit->isDescendantOfView(view))) return false;
  return touchDownUp(p, duration);
}

bool ScriptedUser::tap(const std::shared_ptr<View>& view) { return hold(view, Duration(0)); }

bool ScriptedUser::tapText(const std::string& text) { return tap(findByText(text)); }

bool ScriptedUser::pinchAt(Point a, Point b, double scale, int steps) {
  auto w = window();
  if (!w || steps < 1) return false;
  Touch t1, t2;
  t1.identifier = m_nextTouch++;
  t2.identifier = m_nextTouch++;
  t1.locationInWindow = t1.previousLocationInWindow = a;
  t2.locationInWindow = t2.previousLocationInWindow = b;
  w->sendTouchesBegan({t1, t2});
  Point c{(a.x + b.x) / 2, (a.y + b.y) / 2};
  for (int i = 1; i <= steps; ++i) {
    // The factor moves evenly from 1 to scale: for scale 2 in 4 steps it is 1.25, 1.5, 1.75, 2.
    // Fingers at x 100 and 200 keep their centre at 150 and finish at 50 and 250.
    double s = 1 + (scale - 1) * i / steps;
    t1.previousLocationInWindow = t1.locationInWindow;
    t2.previousLocationInWindow = t2.locationInWindow;
    t1.locationInWindow = {c.x + (a.x - c.x) * s, c.y + (a.y - c.y) * s};
    t2.locationInWindow = {c.x + (b.x - c.x) * s, c.y + (b.y - c.y) * s};
    w->sendTouchesMoved({t1, t2});
    RunLoop::main().runFor(milliseconds(16));
  }
  w->sendTouchesEnded({t1, t2});
  RunLoop::main().drain();
  return true;
}

bool ScriptedUser::pinch(const std::shared_ptr<View>& view, double scale, double spread, int steps) {
  if (!view || !view->isVisibleOnScreen()) return false;
  Rect b = view->bounds();
  Point c = view->convertPoint_toView({b.midX(), b.midY()}, nullptr);
  return pinchAt({c.x - spread / 2, c.y}, {c.x + spread / 2, c.y}, scale, steps);
}

bool ScriptedUser::type(const std::shared_ptr<TextView>& textView, const std::string& text) {
  if (!textView) return false;
  if (!textView->isFirstResponder() && !tap(textView)) return false;
  // A tap can land without giving the focus, so it is checked again before typing.
  if (!textView->isFirstResponder()) return false;
  for (const auto& ch : characters(text)) {
    // The keyboard types into whatever has the focus now (a return key may have moved it).
    auto w = window();
    auto focus = w ? std::dynamic_pointer_cast<TextView>(w->firstResponder()) : nullptr;
    // With no text view focused, the remaining characters are dropped and the result is still
    // true.
    if (!focus) break;
    focus->insertText(ch);
    RunLoop::main().drain();
  }
  return true;
}

bool ScriptedUser::pressAlertButton(const std::string& title) {
  auto alert = visibleAlert();
  if (!alert) return false;
  // Through the button on screen, as a finger would.
  for (auto& v : findAllByText(title)) {
    // The same title may also stand outside the alert, so those views are skipped. The search goes
    // on until one tap is delivered.
    if (v->isDescendantOfView(alert->view()) && tap(v)) return true;
  }
  return false;
}

bool ScriptedUser::swipeBack(const std::shared_ptr<NavigationController>& nav) {
  // Asks the navigation controller directly; no touches are sent.
  if (!nav || !nav->swipeBack()) return false;
  RunLoop::main().drain();
  return true;
}

void ScriptedUser::wait(Duration duration) { RunLoop::main().runFor(duration); }

Status ScriptedUser::screenshot(const std::filesystem::path& path) const {
  auto w = window();
  if (!w) return Error::make(kCocoaErrorDomain, 0, "No window");
  return renderViewToPNG(w, path);
}

std::string ScriptedUser::describe() const {
  auto w = window();
  return w ? w->debugDescription() : std::string("(no window)\n");
}

}  // namespace platform::testing
