/*
 * Implements the view tree: geometry, parent and child links, layout, hit testing, the responder
 * chain and implicit animation. m_state holds the final values that setters write and that layout
 * and hit testing read; presentationState() works out what to show while an animation runs. Each
 * setter of an animatable value first calls willChangeAnimatable(), so that the innermost open
 * animation block can note the old state. Moves in the tree give up the first responder while the
 * view is still attached, then change the links, then run the window hooks down the subtree.
 * Inserting and removing views assert the main thread.
 */
#include "platform/ui/View.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "UiInternal.h"
#include "platform/core/RunLoop.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Layer.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace platform {

using ui_internal::invert;

// --- Animation registry: the blocks in progress and the views they change.
struct AnimationRegistry {
  // One open block. Blocks nest as a stack, and only the innermost decides how a change is
  // treated.
  struct Context {
    double duration = 0;
    double delay = 0;
    bool disabled = false;
    // Each view with its look just before its first change in this block.
    std::vector<std::pair<std::weak_ptr<View>, ViewAnimatableState>> changed;
  };
  static std::vector<Context>& stack() {
    static std::vector<Context> s;
    return s;
  }
  // Must run before m_state is written, as it saves the state to animate from. Outside a block, or
  // in one that is disabled or has no duration, it drops the running animation instead, so the new
  // value shows at once.
  static void record(View& view) {
    auto& s = stack();
    if (s.empty()) {
      view.m_animation.reset();
      return;
    }
    Context& c = s.back();
    if (c.disabled || c.duration <= 0) {
      view.m_animation.reset();
      return;
    }
    // Only the first change counts: a view that gets a new centre and then a new alpha must still
    // start from its look before both.
    for (auto& [w, st] : c.changed)
      if (w.lock().get() == &view) return;
    // Saves the state as shown, not the model, so that a view caught halfway through an animation
    // goes on from there without a jump.
    c.changed.emplace_back(view.weak_from_this(), view.presentationState());
  }
};

namespace {
bool sameState(const ViewAnimatableState& a, const ViewAnimatableState& b) {
  return a.center == b.center && a.bounds == b.bounds && a.transform == b.transform && a.alpha == b.alpha &&
         a.backgroundColor == b.backgroundColor;
}
double lerp(double a, double b, double p) { return a + (b - a) * p; }
Color lerpColor(const Color& a, const Color& b, double p) {
  return Color::rgba(lerp(a.red, b.red, p), lerp(a.green, b.green, p), lerp(a.blue, b.blue, p),
                     lerp(a.alpha, b.alpha, p));
}
}  // namespace

Point Touch::locationInView(const std::shared_ptr<View>& v) const {
  if (!v) return locationInWindow;
  return v->convertPoint_fromView(locationInWindow, nullptr);
}

std::shared_ptr<View> View::create(Rect frame) { return std::shared_ptr<View>(new View(frame)); }

// Writes m_state directly, with the bounds origin at zero. A frame of (10, 20, 100, 40) gives
// bounds (0, 0, 100, 40) and centre (60, 40).
View::View(Rect frame) {
  m_state.bounds = Rect::make(0, 0, frame.size.width, frame.size.height);
  m_state.center = {frame.midX(), frame.midY()};
}

View::~View() = default;

// --- Geometry.

Rect View::frame() const {
  const auto& s = m_state;
  // Laid out around zero because the transform turns and scales about the centre. The bounds
  // origin plays no part in the frame; it only shifts the content.
  Rect local = Rect::make(-s.bounds.size.width / 2, -s.bounds.size.height / 2, s.bounds.size.width, s.bounds.size.height);
  if (s.transform.isIdentity())
    return Rect::make(s.center.x + local.origin.x, s.center.y + local.origin.y, local.size.width, local.size.height);
  // Under a transform the frame is the bounding box. Bounds of 100 by 40 turned by 90 degrees
  // about (60, 40) give the frame (40, -10, 40, 100).
  AffineTransform t = s.transform.concat(AffineTransform::translation(s.center.x, s.center.y));
  return ui_internal::applyToRect(t, local);
}

void View::setFrame(Rect f) {
  willChangeAnimatable();
  Size size = f.size;
  const auto& t = m_state.transform;
  // For a pure scale the bounds take the size before scaling, so that frame() answers what was
  // set: at scale 2 a width of 100 makes bounds 50 wide. With a rotation or a zero scale the size
  // is taken as it is.
  if (!t.isIdentity() && t.b == 0 && t.c == 0 && t.a != 0 && t.d != 0)
    size = Size{f.size.width / std::fabs(t.a), f.size.height / std::fabs(t.d)};
  // A mere move leaves the layout valid, so only a new size asks for layout and calls the hook.
  bool resized = !(size == m_state.bounds.size);
  m_state.center = {f.origin.x + f.size.width / 2, f.origin.y + f.size.height / 2};
  m_state.bounds.size = size;
  if (resized) {
    m_needsLayout = true;
    boundsDidChange();
  }
}

// The centre stays, so a new size grows the frame evenly on both sides. A new origin alone moves
// the subviews on screen without a layout pass.
void View::setBounds(Rect b) {
  willChangeAnimatable();
  bool resized = !(b.size == m_state.bounds.size);
  m_state.bounds = b;
  if (resized) {
    m_needsLayout = true;
    boundsDidChange();
  }
}

void View::setCenter(Point c) {
  willChangeAnimatable();
  m_state.center = c;
}

void View::setTransform(AffineTransform t) {
  willChangeAnimatable();
  m_state.transform = t;
}

void View::setAlpha(double a) {
  willChangeAnimatable();
  m_state.alpha = std::clamp(a, 0.0, 1.0);
}

void View::setHidden(bool hidden) {
  m_hidden = hidden;
  if (hidden) {
    auto w = window();
    auto fr = w ? w->firstResponder() : nullptr;
    // A hidden view must not keep the keyboard focus, nor may anything inside it. Showing the view
    // again does not give the focus back.
    if (fr && (fr.get() == this || fr->isDescendantOfView(shared_from_this()))) fr->resignFirstResponder();
  }
}

void View::setBackgroundColor(std::optional<Color> color) {
  willChangeAnimatable();
  m_state.backgroundColor = color;
}

const std::shared_ptr<Layer>& View::layer() {
  // Made on first use. The layer gets a weak link back, which is only valid once a shared_ptr owns
  // the view, so a constructor must not call this.
  if (!m_layer) {
    m_layer = Layer::create();
    m_layer->m_view = weak_from_this();
  }
  return m_layer;
}

void View::willChangeAnimatable() { AnimationRegistry::record(*this); }

// --- Tree.

std::shared_ptr<Window> View::window() const {
  const View* v = this;
  while (auto s = v->m_superview.lock()) v = s.get();
  // Only a tree whose root is a Window has one; a detached subtree answers null.
  if (auto w = dynamic_cast<const Window*>(v)) return std::const_pointer_cast<Window>(
      std::static_pointer_cast<const Window>(w->shared_from_this()));
  return nullptr;
}

void View::notifyMovedToWindow(const std::shared_ptr<Window>& oldWindow, const std::shared_ptr<Window>& newWindow) {
  if (oldWindow == newWindow) return;
  // Keep the subviews alive while hooks run; a hook may change the tree.
  auto self = shared_from_this();
  willMoveToWindow(newWindow);
  // A copy, since a hook that adds or removes subviews would otherwise break the loop. Parents
  // hear willMoveToWindow before their subviews and didMoveToWindow after them.
  auto children = m_subviews;
  for (auto& c : children) c->notifyMovedToWindow(oldWindow, newWindow);
  didMoveToWindow();
}

// Only undoes the two links and calls no hooks; those are left to the callers. The caller must
// hold a reference, because the parent's list may have the last one.
void View::detachFromSuperview() {
  auto parent = m_superview.lock();
  if (!parent) return;
  auto& list = parent->m_subviews;
  list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& v) { return v.get() == this; }), list.end());
  m_superview.reset();
}

void View::insertSubview_atIndex(const std::shared_ptr<View>& view, size_t index) {
  PLATFORM_ASSERT_MAIN_THREAD();
  if (!view || view.get() == this) return;
  // Holds the view during the time when it is in no list.
  auto keep = view;
  // Must be read before the links change, as window() follows them.
  auto oldWindow = view->window();
  auto newWindow = window();
  auto me = shared_from_this();
  if (view->superview() != me) view->willMoveToSuperview(me);
  // Asked again because the hook just called may have moved the view.
  if (view->superview() == me) {
    auto& list = m_subviews;
    auto it = std::find(list.begin(), list.end(), view);
    size_t pos = static_cast<size_t>(it - list.begin());
    list.erase(it);
    // The index was counted with the view still in the list, so taking it out from below shifts
    // the target. Moving a in [a, b, c] to index 2 becomes index 1 and gives [b, a, c].
    if (index > pos && index > 0) --index;
  } else {
    if (oldWindow && oldWindow != newWindow) {
      auto fr = oldWindow->firstResponder();
      // Done while the view is still attached, because resigning looks up the window through the
      // superviews. A move within one window keeps the first responder.
      if (fr && (fr == view || fr->isDescendantOfView(view))) fr->resignFirstResponder();
    }
    view->detachFromSuperview();
  }
  index = std::min(index, m_subviews.size());
  m_subviews.insert(m_subviews.begin() + static_cast<long>(index), view);
  view->m_superview = me;
  view->didMoveToSuperview();
  view->notifyMovedToWindow(oldWindow, newWindow);
}

// An index past the end is cut back to it, so a view that is already a subview moves to the front.
void View::addSubview(const std::shared_ptr<View>& view) { insertSubview_atIndex(view, m_subviews.size() + 1); }

void View::insertSubview_aboveSubview(const std::shared_ptr<View>& view, const std::shared_ptr<View>& sibling) {
  auto it = std::find(m_subviews.begin(), m_subviews.end(), sibling);
  // When the sibling is not a subview here, the view goes in front of all others.
  if (it == m_subviews.end()) return addSubview(view);
  insertSubview_atIndex(view, static_cast<size_t>(it - m_subviews.begin()) + 1);
}

void View::insertSubview_belowSubview(const std::shared_ptr<View>& view, const std::shared_ptr<View>& sibling) {
  auto it = std::find(m_subviews.begin(), m_subviews.end(), sibling);
  if (it == m_subviews.end()) return addSubview(view);
  insertSubview_atIndex(view, static_cast<size_t>(it - m_subviews.begin()));
}

void View::removeFromSuperview() {
  PLATFORM_ASSERT_MAIN_THREAD();
  auto parent = m_superview.lock();
  if (!parent) return;
  // Keeps the view alive after the parent's list lets go of it, for the hooks that follow.
  auto self = shared_from_this();
  auto oldWindow = window();
  if (oldWindow) {
    auto fr = oldWindow->firstResponder();
    if (fr && (fr == self || fr->isDescendantOfView(self))) fr->resignFirstResponder();
  }
  // The order matters: the responder has resigned while window() still worked, and the later hooks
  // find the view already detached.
  willMoveToSuperview(nullptr);
  detachFromSuperview();
  didMoveToSuperview();
  notifyMovedToWindow(oldWindow, nullptr);
}

// Reorders the list without any hooks, since neither the superview nor the window changes.
void View::bringSubviewToFront(const std::shared_ptr<View>& view) {
  auto it = std::find(m_subviews.begin(), m_subviews.end(), view);
  if (it == m_subviews.end()) return;
  m_subviews.erase(it);
  m_subviews.push_back(view);
}

void View::sendSubviewToBack(const std::shared_ptr<View>& view) {
  auto it = std::find(m_subviews.begin(), m_subviews.end(), view);
  if (it == m_subviews.end()) return;
  m_subviews.erase(it);
  m_subviews.insert(m_subviews.begin(), view);
}

// Searches depth first, the view itself before its subviews, and stops at the first match; with
// duplicate tags the one furthest back in the first matching branch wins.
std::shared_ptr<View> View::viewWithTag(long tag) {
  if (m_tag == tag) return shared_from_this();
  for (auto& v : m_subviews)
    if (auto found = v->viewWithTag(tag)) return found;
  return nullptr;
}

// A view counts as its own descendant.
bool View::isDescendantOfView(const std::shared_ptr<View>& view) const {
  if (!view) return false;
  if (view.get() == this) return true;
  for (auto p = m_superview.lock(); p; p = p->m_superview.lock())
    if (p == view) return true;
  return false;
}

// --- Coordinates.

AffineTransform View::transformToSuperview() const {
  const auto& s = m_state;
  // Moves the centre of the bounds to zero, transforms, then moves it to the centre in the
  // superview. With bounds (0, 0, 100, 40) and centre (60, 40), the point (0, 0) goes to (-50,
  // -20) and then to (10, 20).
  return AffineTransform::translation(-(s.bounds.origin.x + s.bounds.size.width / 2),
                                      -(s.bounds.origin.y + s.bounds.size.height / 2))
      .concat(s.transform)
      .concat(AffineTransform::translation(s.center.x, s.center.y));
}

AffineTransform View::transformToWindow() const {
  AffineTransform t;
  const View* v = this;
  while (auto parent = v->m_superview.lock()) {
    // concat() applies the left transform first, so the steps run from the view outwards.
    t = t.concat(v->transformToSuperview());
    v = parent.get();
  }
  // The root (a window) maps its bounds origin too.
  t = t.concat(AffineTransform::translation(-v->m_state.bounds.origin.x, -v->m_state.bounds.origin.y));
  return t;
}

Point View::convertPoint_toView(Point p, const std::shared_ptr<View>& view) const {
  Point w = transformToWindow().apply(p);
  // A null view stands for window coordinates, here and in the other conversions.
  if (!view) return w;
  return invert(view->transformToWindow()).apply(w);
}

Point View::convertPoint_fromView(Point p, const std::shared_ptr<View>& view) const {
  Point w = view ? view->transformToWindow().apply(p) : p;
  return invert(transformToWindow()).apply(w);
}

Rect View::convertRect_toView(Rect r, const std::shared_ptr<View>& view) const {
  AffineTransform t = transformToWindow();
  // Joins both transforms before boxing. Boxing once per step would enlarge the result when a
  // rotation is undone on the way.
  if (view) t = t.concat(invert(view->transformToWindow()));
  return ui_internal::applyToRect(t, r);
}

Rect View::convertRect_fromView(Rect r, const std::shared_ptr<View>& view) const {
  AffineTransform t = view ? view->transformToWindow() : AffineTransform::identity();
  t = t.concat(invert(transformToWindow()));
  return ui_internal::applyToRect(t, r);
}

// --- Layout.

void View::layoutIfNeeded() {
  if (m_needsLayout) {
    // Cleared before the work, so that a resize during layoutSubviews() can ask for another pass.
    m_needsLayout = false;
    if (auto vc = m_viewController.lock()) vc->viewWillLayoutSubviews();
    layoutSubviews();
    if (auto vc = m_viewController.lock()) vc->viewDidLayoutSubviews();
  }
  // Subviews come after their parent, so sizes it has just given them are laid out in this same
  // pass. The copy allows layout code to change the tree.
  auto children = m_subviews;
  for (auto& c : children) c->layoutIfNeeded();
}

void View::sizeToFit() {
  Size s = sizeThatFits(Size{0, 0});
  // Keeps the top left corner of the frame, while the centre moves with the new size.
  Rect f = frame();
  setFrame(Rect{f.origin, s});
}

// --- Hit testing.

bool View::pointInside(Point p) const { return bounds().contains(p); }

std::shared_ptr<View> View::hitTest(Point p) {
  if (m_hidden || !m_userInteractionEnabled || m_state.alpha <= 0.01) return nullptr;
  // A miss here rules out the whole subtree, so a subview reaching outside its superview gets no
  // touches there.
  if (!pointInside(p)) return nullptr;
  auto children = m_subviews;
  // Runs backwards because later subviews are drawn on top and must be asked first.
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    Point q = invert((*it)->transformToSuperview()).apply(p);
    if (auto hit = (*it)->hitTest(q)) return hit;
  }
  return shared_from_this();
}

bool View::isVisibleOnScreen() const {
  if (!window()) return false;
  // Each ancestor is tested by itself; the alphas are not multiplied together.
  for (const View* v = this; v; v = v->m_superview.lock().get())
    if (v->m_hidden || v->m_state.alpha <= 0.01) return false;
  return true;
}

// --- Touches: a view passes what it does not handle to its superview, as a responder chain.

void View::touchesBegan(const std::vector<Touch>& t) {
  if (auto p = superview()) p->touchesBegan(t);
}
void View::touchesMoved(const std::vector<Touch>& t) {
  if (auto p = superview()) p->touchesMoved(t);
}
void View::touchesEnded(const std::vector<Touch>& t) {
  if (auto p = superview()) p->touchesEnded(t);
}
void View::touchesCancelled(const std::vector<Touch>& t) {
  if (auto p = superview()) p->touchesCancelled(t);
}

void View::addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& r) {
  if (!r) return;
  // A recogniser belongs to one view at a time. The old link goes first, since removing it resets
  // m_view, which the next line sets.
  if (auto old = r->view()) old->removeGestureRecognizer(r);
  r->m_view = weak_from_this();
  m_recognizers.push_back(r);
}

void View::removeGestureRecognizer(const std::shared_ptr<GestureRecognizer>& r) {
  auto it = std::find(m_recognizers.begin(), m_recognizers.end(), r);
  if (it == m_recognizers.end()) return;
  (*it)->m_view.reset();
  m_recognizers.erase(it);
}

// --- First responder.

bool View::becomeFirstResponder() {
  if (!canBecomeFirstResponder()) return false;
  auto w = window();
  if (!w) return false;
  if (w->firstResponder().get() == this) return true;
  // The old responder gives up first and may refuse, in which case nothing changes. It sees the
  // window without a first responder, as the new one is set only afterwards.
  if (auto old = w->firstResponder())
    if (!old->resignFirstResponder()) return false;
  w->setFirstResponder(shared_from_this());
  return true;
}

bool View::resignFirstResponder() {
  auto w = window();
  // Clears the window's responder only if it is this view, so a stray call cannot take the focus
  // from another.
  if (w && w->firstResponder().get() == this) w->setFirstResponder(nullptr);
  return true;
}

bool View::isFirstResponder() const {
  auto w = window();
  return w && w->firstResponder().get() == this;
}

bool View::endEditing(bool /*force*/) {
  auto w = window();
  if (!w) return false;
  auto fr = w->firstResponder();
  if (fr && (fr.get() == this || fr->isDescendantOfView(shared_from_this()))) return fr->resignFirstResponder();
  return false;
}

void View::drawRect(BitmapContext& /*context*/, Rect /*rect*/) {}

// --- Interface files.

bool View::setValueForKey(const std::string& key, const Json& value) {
  using namespace ui_internal;
  // True means the key was known and its value usable. Subclasses try their own keys first and
  // pass the rest down to here.
  if (key == "frame") {
    if (auto r = parseRect(value)) return setFrame(*r), true;
    return false;
  }
  if (key == "backgroundColor") {
    // Null is a valid value and removes the background, unlike an unreadable colour, which is
    // refused.
    if (value.is_null()) return setBackgroundColor(std::nullopt), true;
    if (auto c = parseColor(value)) return setBackgroundColor(*c), true;
    return false;
  }
  if (key == "alpha" && value.is_number()) return setAlpha(value.get<double>()), true;
  if (key == "hidden" && value.is_boolean()) return setHidden(value.get<bool>()), true;
  if (key == "tag" && value.is_number_integer()) return setTag(value.get<long>()), true;
  if (key == "clipsToBounds" && value.is_boolean()) return setClipsToBounds(value.get<bool>()), true;
  if (key == "userInteractionEnabled" && value.is_boolean())
    return setUserInteractionEnabled(value.get<bool>()), true;
  if (key == "contentMode" && value.is_number_integer())
    return setContentMode(static_cast<ContentMode>(value.get<int>())), true;
  if (key == "cornerRadius" && value.is_number()) return layer()->setCornerRadius(value.get<double>()), true;
  if (key == "borderWidth" && value.is_number()) return layer()->setBorderWidth(value.get<double>()), true;
  if (key == "borderColor") {
    if (auto c = parseColor(value)) return layer()->setBorderColor(*c), true;
    return false;
  }
  if (key == "masksToBounds" && value.is_boolean()) return layer()->setMasksToBounds(value.get<bool>()), true;
  return false;
}

bool View::setOutlet(const std::string& /*name*/, const std::shared_ptr<View>& /*view*/) { return false; }

std::function<void(const std::shared_ptr<View>&)> View::actionNamed(const std::string& /*selector*/) { return {}; }

// --- Animation.

void View::animateWithDuration(double duration, const std::function<void()>& animations,
                               std::function<void(bool)> completion) {
  animateWithDuration_delay(duration, 0, animations, std::move(completion));
}

// Runs the changes at once, with a block open to record them, and then gives each view that really
// changed an animation from its old look. The model holds the final values from then on; only what
// is shown lags behind. Nothing here ticks: presentationState() computes each frame from the
// clock.
void View::animateWithDuration_delay(double duration, double delay, std::function<void()> animations,
                                     std::function<void(bool)> completion) {
  auto& stack = AnimationRegistry::stack();
  AnimationRegistry::Context ctx;
  ctx.duration = duration;
  ctx.delay = std::max(0.0, delay);
  stack.push_back(ctx);
  if (animations) animations();
  // Taken from the stack, not from ctx, because the recorded changes went into the stack's copy.
  AnimationRegistry::Context done = std::move(stack.back());
  stack.pop_back();
  auto& loop = RunLoop::main();
  // One start time for all views keeps them in step.
  TimePoint start = loop.now() + toNanoseconds(seconds(done.delay));
  bool any = false;
  for (auto& [weak, from] : done.changed) {
    auto v = weak.lock();
    // Skips views that are gone and views whose values ended up as they began.
    if (!v || sameState(from, v->m_state)) continue;
    v->m_animation = Animation{from, v->m_state, start, seconds(done.duration)};
    any = true;
  }
  // A screen that draws on demand learns of the animation even when nothing is scheduled for its end.
  if (any) loop.noteExternalWork();
  if (!completion) return;
  // With nothing to wait for, the completion still goes through the loop, so it never runs inside
  // this call.
  if (!any && done.delay <= 0) {
    loop.async([c = std::move(completion)] { c(true); });
    return;
  }
  // Counts from now, so a delay of 0.1 and a duration of 0.3 complete after 0.4 seconds. The
  // argument is true even when a later change cut the animation short.
  loop.after(seconds(done.delay + std::max(0.0, done.duration)), [c = std::move(completion)] { c(true); });
}

void View::performWithoutAnimation(const std::function<void()>& changes) {
  auto& stack = AnimationRegistry::stack();
  AnimationRegistry::Context ctx;
  // Covers any outer block until it is popped, so changes made inside show at once and also end
  // animations already running on those views.
  ctx.disabled = true;
  stack.push_back(ctx);
  if (changes) changes();
  stack.pop_back();
}

ViewAnimatableState View::presentationState() const {
  if (!m_animation) return m_state;
  const auto& a = *m_animation;
  TimePoint now = RunLoop::main().now();
  // During the delay the old look must stay, although the model already holds the new one.
  if (now < a.start) return a.from;
  double total = a.duration.count();
  double p = total <= 0 ? 1 : std::chrono::duration<double>(now - a.start).count() / total;
  if (p >= 1) return m_state;
  p = std::clamp(p, 0.0, 1.0);
  // A quarter of the time gives 0.15625 of the way, half the time exactly half.
  p = p * p * (3 - 2 * p);  // ease in and out
  // The model may have changed again since; the animation heads for it.
  const auto& to = m_state;
  ViewAnimatableState s;
  s.center = {lerp(a.from.center.x, to.center.x, p), lerp(a.from.center.y, to.center.y, p)};
  s.bounds = Rect::make(lerp(a.from.bounds.origin.x, to.bounds.origin.x, p),
                        lerp(a.from.bounds.origin.y, to.bounds.origin.y, p),
                        lerp(a.from.bounds.size.width, to.bounds.size.width, p),
                        lerp(a.from.bounds.size.height, to.bounds.size.height, p));
  s.transform = {lerp(a.from.transform.a, to.transform.a, p),   lerp(a.from.transform.b, to.transform.b, p),
                 lerp(a.from.transform.c, to.transform.c, p),   lerp(a.from.transform.d, to.transform.d, p),
                 lerp(a.from.transform.tx, to.transform.tx, p), lerp(a.from.transform.ty, to.transform.ty, p)};
  s.alpha = lerp(a.from.alpha, to.alpha, p);
  // A missing colour cannot be blended, so the background switches over halfway instead.
  if (a.from.backgroundColor && to.backgroundColor)
    s.backgroundColor = lerpColor(*a.from.backgroundColor, *to.backgroundColor, p);
  else
    s.backgroundColor = p < 0.5 ? a.from.backgroundColor : to.backgroundColor;
  return s;
}

bool View::isAnimating() const {
  if (!m_animation) return false;
  // Also true during the delay, before anything moves.
  return RunLoop::main().now() < m_animation->start + toNanoseconds(m_animation->duration);
}

std::string View::debugDescription(int depth) const {
  std::ostringstream out;
  // Prints the model's frame, so during an animation it shows where the view will end.
  Rect f = frame();
  out << std::string(static_cast<size_t>(depth) * 2, ' ') << className() << " (" << f.origin.x << ", " << f.origin.y
      << ", " << f.size.width << ", " << f.size.height << ")";
  if (m_tag) out << " tag=" << m_tag;
  if (m_hidden) out << " hidden";
  if (m_state.alpha < 1) out << " alpha=" << m_state.alpha;
  auto text = displayedText();
  if (!text.empty()) out << " \"" << text << "\"";
  out << "\n";
  for (auto& c : m_subviews) out << c->debugDescription(depth + 1);
  return out.str();
}

}  // namespace platform
