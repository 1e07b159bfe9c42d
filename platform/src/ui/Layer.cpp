/*
 * Keeps a tree of layers with their geometry and look, and a stack of transactions that delays
 * completion blocks. A layer tied to a view passes its properties through to that view; a free
 * layer uses its own fields. Adding a layer first takes it out of its old parent, then records the
 * new parent and its place among the view's subviews. Transactions nest: settings go to the
 * innermost one, and commit hands its block to the main run loop.
 */
#include "platform/ui/Layer.h"

#include <algorithm>

#include "UiInternal.h"
#include "platform/core/RunLoop.h"
#include "platform/ui/View.h"

namespace platform {

std::shared_ptr<Layer> Layer::create() { return std::shared_ptr<Layer>(new Layer()); }
Layer::Layer() = default;
Layer::~Layer() = default;

// This pattern recurs in the accessors below. While the view lives, setters write only to it and
// leave the layer's own fields untouched, so once the view is gone the getters return what those
// fields held before.
bool Layer::masksToBounds() const {
  if (auto v = m_view.lock()) return v->clipsToBounds();
  return m_masksToBounds;
}
void Layer::setMasksToBounds(bool masks) {
  if (auto v = m_view.lock()) return v->setClipsToBounds(masks);
  m_masksToBounds = masks;
}

// With a transform the result differs from the frame that was set: a layer of 100 by 50 at (0, 0),
// scaled by 2, reports (-50, -25, 200, 100), which has the same centre.
Rect Layer::frame() const {
  if (auto v = m_view.lock()) return v->frame();
  if (m_transform.isIdentity()) return m_frame;
  // Transforms turn about the layer's centre.
  Rect local = Rect::make(-m_frame.size.width / 2, -m_frame.size.height / 2, m_frame.size.width, m_frame.size.height);
  return ui_internal::applyToRect(
      m_transform.concat(AffineTransform::translation(m_frame.midX(), m_frame.midY())), local);
}
void Layer::setFrame(Rect frame) {
  if (auto v = m_view.lock()) return v->setFrame(frame);
  m_frame = frame;
}
// A free layer's bounds start at zero; position lives in the frame alone.
Rect Layer::bounds() const {
  if (auto v = m_view.lock()) return v->bounds();
  return Rect::make(0, 0, m_frame.size.width, m_frame.size.height);
}
AffineTransform Layer::transform() const {
  if (auto v = m_view.lock()) return v->transform();
  return m_transform;
}
void Layer::setTransform(AffineTransform t) {
  if (auto v = m_view.lock()) return v->setTransform(t);
  m_transform = t;
}
double Layer::opacity() const {
  if (auto v = m_view.lock()) return v->alpha();
  return m_opacity;
}
void Layer::setOpacity(double o) {
  if (auto v = m_view.lock()) return v->setAlpha(o);
  // Out-of-range values are pulled in, so 1.5 is stored as 1.
  m_opacity = std::clamp(o, 0.0, 1.0);
}
bool Layer::isHidden() const {
  if (auto v = m_view.lock()) return v->isHidden();
  return m_hidden;
}
void Layer::setHidden(bool h) {
  if (auto v = m_view.lock()) return v->setHidden(h);
  m_hidden = h;
}
std::optional<Color> Layer::backgroundColor() const {
  if (auto v = m_view.lock()) return v->backgroundColor();
  return m_backgroundColor;
}
void Layer::setBackgroundColor(std::optional<Color> c) {
  if (auto v = m_view.lock()) return v->setBackgroundColor(c);
  m_backgroundColor = c;
}

// Records how many of the view's subviews come before the sublayer, capped at their present
// number: index 5 with three subviews gives 3. A layer without a view has no subviews to count and
// uses 0.
void Layer::placeAmongSubviews(Layer& sublayer, size_t combinedIndex) {
  auto v = m_view.lock();
  sublayer.m_subviewSlot = v ? std::min(combinedIndex, v->subviews().size()) : 0;
}

void Layer::addSublayer(const std::shared_ptr<Layer>& layer) {
  // Null, the layer itself and layers that belong to a view are ignored.
  if (!layer || layer.get() == this || !layer->m_view.expired()) return;
  // The old parent may hold the last reference, and removeFromSuperlayer still touches the layer
  // after the parent has let go of it.
  auto keep = layer;
  layer->removeFromSuperlayer();
  m_sublayers.push_back(layer);
  layer->m_superlayer = weak_from_this();
  // The cast gives the largest size_t, which the cap turns into a place after all current
  // subviews.
  placeAmongSubviews(*layer, static_cast<size_t>(-1));
}

void Layer::insertSublayer_atIndex(const std::shared_ptr<Layer>& layer, size_t index) {
  if (!layer || layer.get() == this || !layer->m_view.expired()) return;
  auto keep = layer;
  layer->removeFromSuperlayer();
  // Runs before the index is cut to the number of sublayers, because here it is measured against
  // the subviews.
  placeAmongSubviews(*layer, index);
  // Capped after the removal, which may have shortened this very list: moving the first of three
  // sublayers to index 3 leaves two, so it goes in at 2.
  index = std::min(index, m_sublayers.size());
  m_sublayers.insert(m_sublayers.begin() + static_cast<long>(index), layer);
  layer->m_superlayer = weak_from_this();
}

void Layer::removeFromSuperlayer() {
  auto parent = m_superlayer.lock();
  if (!parent) return;
  auto& list = parent->m_sublayers;
  list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& l) { return l.get() == this; }), list.end());
  m_superlayer.reset();
}

// Searches depth first, so a match deep inside the first sublayer wins over a later sibling. The
// layer's own name is not tested.
std::shared_ptr<Layer> Layer::sublayerNamed(const std::string& name) const {
  for (auto& l : m_sublayers) {
    if (l->m_name == name) return l;
    if (auto found = l->sublayerNamed(name)) return found;
  }
  return nullptr;
}

// The transform works about the centre, so the point is first measured from there. For a layer of
// 100 by 50 at (10, 10), scaled by 2, the corner (0, 0) becomes (-50, -25), then (-100, -50), and
// with the centre (60, 35) added ends at (-40, -15).
Point Layer::convertPoint_toSuperlayer(Point p) const {
  if (m_transform.isIdentity()) return {p.x + m_frame.origin.x, p.y + m_frame.origin.y};
  Point c{p.x - m_frame.size.width / 2, p.y - m_frame.size.height / 2};
  Point t = m_transform.apply(c);
  return {t.x + m_frame.midX(), t.y + m_frame.midY()};
}

// Undoes the steps of convertPoint_toSuperlayer in reverse order, so (-40, -15) in that example
// leads back to (0, 0).
Point Layer::convertPoint_fromSuperlayer(Point p) const {
  if (m_transform.isIdentity()) return {p.x - m_frame.origin.x, p.y - m_frame.origin.y};
  Point c{p.x - m_frame.midX(), p.y - m_frame.midY()};
  Point t = ui_internal::invert(m_transform).apply(c);
  return {t.x + m_frame.size.width / 2, t.y + m_frame.size.height / 2};
}

bool Layer::containsPoint(Point p) const { return bounds().contains(p); }

// The base layer draws no content of its own.
void Layer::drawInContext(BitmapContext& /*context*/) {}

// --- Transactions.

namespace {
struct TransactionState {
  double duration = 0.25;
  bool disableActions = false;
  std::function<void()> completion;
};
// The last element is the innermost open transaction. The stack is shared by all callers and has
// no lock, so calls must stay on one thread.
std::vector<TransactionState>& transactions() {
  static std::vector<TransactionState> s;
  return s;
}
}  // namespace

void LayerTransaction::begin() { transactions().push_back({}); }

// A commit without a begin does nothing. The block never runs inside this call: it is queued at
// once when actions are disabled or the duration is not positive, and otherwise waits for the
// duration, by default 0.25 seconds. An inner transaction uses its own duration, not that of the
// one around it.
void LayerTransaction::commit() {
  auto& t = transactions();
  if (t.empty()) return;
  TransactionState s = std::move(t.back());
  t.pop_back();
  if (!s.completion) return;
  if (s.disableActions || s.duration <= 0)
    RunLoop::main().async(std::move(s.completion));
  else
    RunLoop::main().after(seconds(s.duration), std::move(s.completion));
}

void LayerTransaction::setAnimationDuration(double secs) {
  if (!transactions().empty()) transactions().back().duration = secs;
}
// Outside a transaction this gives the same 0.25 that a new one starts with.
double LayerTransaction::animationDuration() {
  return transactions().empty() ? 0.25 : transactions().back().duration;
}
void LayerTransaction::setDisableActions(bool disable) {
  if (!transactions().empty()) transactions().back().disableActions = disable;
}
bool LayerTransaction::disableActions() { return !transactions().empty() && transactions().back().disableActions; }
// A second block replaces the first. With no open transaction the block is discarded and never
// runs.
void LayerTransaction::setCompletionBlock(std::function<void()> block) {
  if (!transactions().empty()) transactions().back().completion = std::move(block);
}

}  // namespace platform
