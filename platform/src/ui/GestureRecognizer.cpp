/*
 * Turns touch events into gesture states and runs the registered actions as the state changes. The
 * touch callbacks of the base class merge each event into the shared m_touches list; the tap and
 * pinch classes call them first, then judge the event and report through setState, which may ask
 * the delegate before it runs the actions. A tap stays Possible until its last finger lifts, while
 * a pinch passes through Began and Changed to Ended. A finished recogniser needs reset before its
 * next gesture, because state, touches and counters last until then.
 */
#include "platform/ui/GestureRecognizer.h"

#include <algorithm>
#include <cmath>

namespace platform {

std::shared_ptr<GestureRecognizer> GestureRecognizer::create(std::string className) {
  return std::shared_ptr<GestureRecognizer>(new GestureRecognizer(std::move(className)));
}

// Disabling in mid-gesture tells the targets Cancelled first, while m_touches still holds the
// fingers, and only then clears everything. The other order would lose both the state that calls
// for the cancel and the locations a target may read.
void GestureRecognizer::setEnabled(bool enabled) {
  m_enabled = enabled;
  if (!enabled && (m_state == GestureRecognizerState::Began || m_state == GestureRecognizerState::Changed))
    setState(GestureRecognizerState::Cancelled);
  if (!enabled) reset();
}

// The mean of all held touches: fingers at (0, 0) and (10, 20) give (5, 10). With no touches it
// returns a default point, which also avoids dividing by zero.
Point GestureRecognizer::locationInView(const std::shared_ptr<View>& view) const {
  if (m_touches.empty()) return {};
  Point sum;
  for (const auto& t : m_touches) {
    Point p = t.locationInView(view);
    sum.x += p.x;
    sum.y += p.y;
  }
  auto n = static_cast<double>(m_touches.size());
  return {sum.x / n, sum.y / n};
}

Point GestureRecognizer::locationOfTouch_inView(size_t index, const std::shared_ptr<View>& view) const {
  if (index >= m_touches.size()) return {};
  return m_touches[index].locationInView(view);
}

// Touches are matched by identifier, so a finger keeps its place in the list while it moves. Ended
// touches that were never added are ignored.
void GestureRecognizer::updateTouches(const std::vector<Touch>& touches, bool removing) {
  for (const auto& t : touches) {
    auto it = std::find_if(m_touches.begin(), m_touches.end(),
                           [&](const Touch& o) { return o.identifier == t.identifier; });
    if (removing) {
      // An ended touch still counts for the Ended callbacks; it is dropped at reset.
      if (it != m_touches.end()) *it = t;
    } else if (it == m_touches.end()) {
      m_touches.push_back(t);
    } else {
      *it = t;
    }
  }
}

// The delegate has its say only when a gesture leaves Possible for Began or Ended. A refusal makes
// the state Failed and runs no action; a missing or expired delegate counts as consent.
void GestureRecognizer::setState(GestureRecognizerState state) {
  if (m_state == GestureRecognizerState::Possible &&
      (state == GestureRecognizerState::Began || state == GestureRecognizerState::Ended)) {
    auto d = m_delegate.lock();
    if (d && !d->gestureRecognizerShouldBegin(*this)) {
      m_state = GestureRecognizerState::Failed;
      return;
    }
  }
  m_state = state;
  // Failure and return to Possible are silent, so actions see only Began, Changed, Ended and
  // Cancelled.
  if (state == GestureRecognizerState::Failed || state == GestureRecognizerState::Possible) return;
  // Keep the recogniser alive while its targets run; a target may remove it from its view.
  auto self = shared_from_this();
  // The loop walks a copy, since an action may add or remove targets and so invalidate iterators
  // into m_actions.
  auto actions = m_actions;
  for (auto& a : actions)
    if (a) a(*this);
}

bool GestureRecognizer::isFinished() const {
  return m_state == GestureRecognizerState::Ended || m_state == GestureRecognizerState::Cancelled ||
         m_state == GestureRecognizerState::Failed;
}

// Writes the state directly rather than through setState, so neither the delegate nor the actions
// are involved.
void GestureRecognizer::reset() {
  m_state = GestureRecognizerState::Possible;
  m_touches.clear();
}

void GestureRecognizer::touchesBegan(const std::vector<Touch>& t) { updateTouches(t, false); }
void GestureRecognizer::touchesMoved(const std::vector<Touch>& t) { updateTouches(t, false); }
void GestureRecognizer::touchesEnded(const std::vector<Touch>& t) { updateTouches(t, true); }
// Targets hear of a cancel only if they heard of a beginning. A gesture that is still Possible
// fails without a callback, and a finished one keeps its state.
void GestureRecognizer::touchesCancelled(const std::vector<Touch>& t) {
  updateTouches(t, true);
  if (m_state == GestureRecognizerState::Began || m_state == GestureRecognizerState::Changed)
    setState(GestureRecognizerState::Cancelled);
  else if (m_state == GestureRecognizerState::Possible)
    m_state = GestureRecognizerState::Failed;
}

// --- Tap: the required touches go down and up without moving more than a few points.

namespace {
// Measured in the units of locationInWindow; the limit itself still counts as near.
constexpr double kTapSlop = 10;
}

std::shared_ptr<TapGestureRecognizer> TapGestureRecognizer::create(Action action) {
  auto r = std::shared_ptr<TapGestureRecognizer>(new TapGestureRecognizer());
  if (action) r->addTarget(std::move(action));
  return r;
}

// m_down counts the fingers now down and m_maxTouches their peak. With one touch required, a
// second finger landing before the first lifts raises the peak to 2 and fails the tap at once.
void TapGestureRecognizer::touchesBegan(const std::vector<Touch>& t) {
  GestureRecognizer::touchesBegan(t);
  if (state() != GestureRecognizerState::Possible) return;
  for (const auto& touch : t) m_startPoints.push_back(touch.locationInWindow);
  m_down += static_cast<int>(t.size());
  m_maxTouches = std::max(m_maxTouches, m_down);
  if (m_maxTouches > m_touchesRequired) setState(GestureRecognizerState::Failed);
}

// A moved touch passes if it is within the slop of any recorded start point. An offset of (6, 8)
// is exactly 10 away and passes; (8, 8) is about 11.3 away and fails unless another start point is
// nearer.
void TapGestureRecognizer::touchesMoved(const std::vector<Touch>& t) {
  GestureRecognizer::touchesMoved(t);
  if (state() != GestureRecognizerState::Possible) return;
  for (const auto& touch : t) {
    bool near = std::any_of(m_startPoints.begin(), m_startPoints.end(), [&](const Point& s) {
      return std::hypot(touch.locationInWindow.x - s.x, touch.locationInWindow.y - s.y) <= kTapSlop;
    });
    if (!near) return setState(GestureRecognizerState::Failed);
  }
}

// Nothing is decided until the last finger lifts. Then the peak must equal the required number and
// tapCount must reach m_taps: with m_taps at 2, the first lift has tapCount 1 and fails, while a
// lift with tapCount 2 ends the tap.
void TapGestureRecognizer::touchesEnded(const std::vector<Touch>& t) {
  GestureRecognizer::touchesEnded(t);
  m_down -= static_cast<int>(t.size());
  if (state() != GestureRecognizerState::Possible || m_down > 0) return;
  if (m_maxTouches == m_touchesRequired && !t.empty() && t.front().tapCount >= m_taps)
    setState(GestureRecognizerState::Ended);
  else
    setState(GestureRecognizerState::Failed);
}

void TapGestureRecognizer::reset() {
  GestureRecognizer::reset();
  m_down = 0;
  m_maxTouches = 0;
  m_startPoints.clear();
}

// --- Pinch: two touches; the scale follows the distance between them.

std::shared_ptr<PinchGestureRecognizer> PinchGestureRecognizer::create(Action action) {
  auto r = std::shared_ptr<PinchGestureRecognizer>(new PinchGestureRecognizer());
  if (action) r->addTarget(std::move(action));
  return r;
}

// Uses the first two touches in the list, so further fingers have no effect. Zero means there is
// no distance yet, which the callers test before they divide.
double PinchGestureRecognizer::currentDistance() const {
  if (m_touches.size() < 2) return 0;
  const auto& a = m_touches[0].locationInWindow;
  const auto& b = m_touches[1].locationInWindow;
  return std::hypot(a.x - b.x, a.y - b.y);
}

// Rebases the pinch, so later changes count from here. If the fingers went from 100 to 150 apart
// the scale is 1.5; setScale(1) then makes 150 the new start, and moving on to 300 gives 2, not 3.
void PinchGestureRecognizer::setScale(double scale) {
  m_scale = scale;
  m_scaleBase = scale;
  m_startDistance = currentDistance();
}

void PinchGestureRecognizer::touchesBegan(const std::vector<Touch>& t) {
  GestureRecognizer::touchesBegan(t);
  // The two fingers may land in separate events, so the start distance is taken once the second is
  // there. A third finger leaves it alone.
  if (m_touches.size() >= 2 && m_startDistance == 0) m_startDistance = currentDistance();
}

// The first usable move begins the gesture and later ones change it. m_scale is updated before
// setState so that the actions read the new value.
void PinchGestureRecognizer::touchesMoved(const std::vector<Touch>& t) {
  GestureRecognizer::touchesMoved(t);
  if (m_touches.size() < 2 || m_startDistance <= 0) return;
  if (state() == GestureRecognizerState::Failed || isFinished()) return;
  m_scale = m_scaleBase * currentDistance() / m_startDistance;
  if (state() == GestureRecognizerState::Possible) {
    setState(GestureRecognizerState::Began);
  } else {
    setState(GestureRecognizerState::Changed);
  }
}

// One lifted finger is enough to end the pinch. The lifted touch stays in m_touches, so it is the
// finished state that stops later moves from changing the scale.
void PinchGestureRecognizer::touchesEnded(const std::vector<Touch>& t) {
  GestureRecognizer::touchesEnded(t);
  if (state() == GestureRecognizerState::Began || state() == GestureRecognizerState::Changed)
    setState(GestureRecognizerState::Ended);
  else if (state() == GestureRecognizerState::Possible)
    setState(GestureRecognizerState::Failed);
}

// A zero start distance lets touchesBegan measure afresh for the next pinch.
void PinchGestureRecognizer::reset() {
  GestureRecognizer::reset();
  m_scale = 1;
  m_scaleBase = 1;
  m_startDistance = 0;
}

}  // namespace platform
