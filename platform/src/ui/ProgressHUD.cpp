/*
 * Shows a progress panel over a view: a background that fills the view and a centred bezel with a
 * spinner or custom view, a label and a details label. Setters mostly store state and ask for
 * layout; layoutSubviews() decides what is visible and sizes the bezel around it. Showing and
 * hiding fade the alpha, and hiding ends in done(), which removes the view if asked and runs the
 * completion. m_generation and m_delayedHide keep an older hide from undoing a newer show.
 */
#include "platform/ui/ProgressHUD.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/ActivityIndicatorView.h"
#include "platform/ui/Label.h"

namespace platform {

std::shared_ptr<ProgressHUDBackgroundView> ProgressHUDBackgroundView::create(Rect frame) {
  return std::shared_ptr<ProgressHUDBackgroundView>(new ProgressHUDBackgroundView(frame));
}

std::shared_ptr<ProgressHUD> ProgressHUD::createWithView(const std::shared_ptr<View>& view) {
  // Without a view the panel starts with an empty frame; didMoveToSuperview() gives it the real
  // one once it is added.
  Rect b = view ? view->bounds() : Rect{};
  auto hud = std::shared_ptr<ProgressHUD>(new ProgressHUD(b));
  hud->setUp();
  return hud;
}

std::shared_ptr<ProgressHUD> ProgressHUD::showHUDAddedTo_animated(const std::shared_ptr<View>& view, bool animated) {
  auto hud = createWithView(view);
  hud->setRemoveFromSuperViewOnHide(true);
  if (view) view->addSubview(hud);
  hud->showAnimated(animated);
  return hud;
}

std::shared_ptr<ProgressHUD> ProgressHUD::HUDForView(const std::shared_ptr<View>& view) {
  if (!view) return nullptr;
  // Searches from the last subview back, so the topmost panel is found first. One that is hidden
  // but still attached counts too.
  const auto& subs = view->subviews();
  for (auto it = subs.rbegin(); it != subs.rend(); ++it)
    if (auto hud = std::dynamic_pointer_cast<ProgressHUD>(*it)) return hud;
  return nullptr;
}

bool ProgressHUD::hideHUDForView_animated(const std::shared_ptr<View>& view, bool animated) {
  auto hud = HUDForView(view);
  if (!hud) return false;
  // Set here as well, so that a panel made with createWithView() is also removed after the hide.
  hud->setRemoveFromSuperViewOnHide(true);
  hud->hideAnimated(animated);
  return true;
}

ProgressHUD::ProgressHUD(Rect frame) : View(frame) {}

ProgressHUD::~ProgressHUD() {
  if (m_delayedHide) RunLoop::main().cancelCall(m_delayedHide);
}

void ProgressHUD::setUp() {
  // The panel starts invisible; showAnimated() raises the alpha.
  setAlpha(0);
  m_background = ProgressHUDBackgroundView::create(bounds());
  m_background->setStyle(ProgressHUDBackgroundStyle::SolidColor);
  m_background->setColor(Color::clear());
  addSubview(m_background);
  m_bezel = ProgressHUDBackgroundView::create();
  m_bezel->setColor(Color::white(0.8, 0.6));
  m_bezel->layer()->setCornerRadius(5);
  m_bezel->setClipsToBounds(true);
  addSubview(m_bezel);
  m_indicator = ActivityIndicatorView::create(ActivityIndicatorViewStyle::WhiteLarge);
  m_indicator->setColor(m_contentColor);
  m_indicator->startAnimating();
  m_bezel->addSubview(m_indicator);
  m_label = Label::create();
  m_label->setFont(Font::boldSystemFont(16));
  m_label->setTextAlignment(TextAlignment::Center);
  m_label->setTextColor(m_contentColor);
  m_bezel->addSubview(m_label);
  m_detailsLabel = Label::create();
  m_detailsLabel->setFont(Font::boldSystemFont(12));
  m_detailsLabel->setTextAlignment(TextAlignment::Center);
  m_detailsLabel->setNumberOfLines(0);
  m_detailsLabel->setTextColor(m_contentColor);
  m_bezel->addSubview(m_detailsLabel);
}

void ProgressHUD::setMode(ProgressHUDMode mode) {
  m_mode = mode;
  setNeedsLayout();
}

void ProgressHUD::setCustomView(std::shared_ptr<View> view) {
  if (m_customView) m_customView->removeFromSuperview();
  m_customView = std::move(view);
  // The view is added in any mode; layoutSubviews() hides it unless the mode is CustomView.
  if (m_customView) m_bezel->addSubview(m_customView);
  setNeedsLayout();
}

void ProgressHUD::setContentColor(Color color) {
  m_contentColor = color;
  m_label->setTextColor(color);
  m_detailsLabel->setTextColor(color);
  m_indicator->setColor(color);
}

void ProgressHUD::didMoveToSuperview() {
  // Takes the size of the new superview. On removal there is none, and the frame stays.
  if (auto s = superview()) setFrame(s->bounds());
}

void ProgressHUD::layoutSubviews() {
  Rect b = bounds();
  m_background->setFrame(b);
  // Leaves two margins outside the bezel and two inside it. With a margin of 20 in a view 320
  // wide, the labels get at most 240.
  double maxWidth = std::max(0.0, b.size.width - 4 * m_margin);
  struct Item {
    std::shared_ptr<View> view;
    Size size;
  };
  std::vector<Item> items;
  bool indicator = m_mode == ProgressHUDMode::Indeterminate;
  m_indicator->setHidden(!indicator);
  if (indicator) items.push_back({m_indicator, m_indicator->sizeThatFits({})});
  if (m_customView) {
    m_customView->setHidden(m_mode != ProgressHUDMode::CustomView);
    if (m_mode == ProgressHUDMode::CustomView) items.push_back({m_customView, m_customView->frame().size});
  }
  for (auto& l : {m_label, m_detailsLabel}) {
    // A label without text is hidden and takes no height and no gap.
    bool has = l->text() && !l->text()->empty();
    l->setHidden(!has);
    if (!has) continue;
    Size s = l->sizeThatFits(Size{maxWidth, 0});
    s.width = std::min(s.width, maxWidth);
    items.push_back({l, s});
  }
  double width = 0, height = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    width = std::max(width, items[i].size.width);
    // The gap of 4 goes between items, not before the first. Items 37 and 20 high give 61, and
    // with a margin of 20 above and below the bezel is 101 high.
    height += items[i].size.height + (i ? 4 : 0);
  }
  width = std::max(width + 2 * m_margin, m_minSize.width);
  height = std::max(height + 2 * m_margin, m_minSize.height);
  // With nothing to show, the bezel is a square of two margins and the minimum size is ignored.
  if (items.empty()) width = height = std::max(2 * m_margin, 0.0);
  // The origin is rounded to whole points, as centring can land on a half.
  Rect bezel = Rect::make(std::round((b.size.width - width) / 2 + m_offset.x), std::round((b.size.height - height) / 2 + m_offset.y),
                          width, height);
  m_bezel->setFrame(bezel);
  double total = 0;
  for (size_t i = 0; i < items.size(); ++i) total += items[i].size.height + (i ? 4 : 0);
  // The column is centred again because the minimum size may have made the bezel taller than its
  // items. With 61 of content in a height of 141, it starts at 40.
  double y = (height - total) / 2;
  for (auto& it : items) {
    it.view->setFrame(Rect::make((width - it.size.width) / 2, y, it.size.width, it.size.height));
    y += it.size.height + 4;
  }
}

void ProgressHUD::showAnimated(bool animated) {
  // Makes the completion of a hide that is still fading out of date, so it does not call done() on
  // the panel now being shown.
  ++m_generation;
  if (m_delayedHide) {
    RunLoop::main().cancelCall(m_delayedHide);
    m_delayedHide = 0;
  }
  m_shown = true;
  setNeedsLayout();
  // Laid out before the fade, so that only the alpha is animated and not the frames.
  layoutIfNeeded();
  if (animated) {
    performWithoutAnimation([&] { setAlpha(0); });
    animateWithDuration(kAnimationDuration, [&] { setAlpha(1); });
  } else {
    performWithoutAnimation([&] { setAlpha(1); });
  }
}

void ProgressHUD::hideAnimated(bool animated) {
  // A direct hide replaces one that is still waiting for its delay.
  if (m_delayedHide) {
    RunLoop::main().cancelCall(m_delayedHide);
    m_delayedHide = 0;
  }
  m_shown = false;
  // The completion below compares this number and does nothing if a later show or hide has raised
  // it.
  auto gen = ++m_generation;
  if (!animated) {
    performWithoutAnimation([&] { setAlpha(0); });
    return done();
  }
  std::weak_ptr<ProgressHUD> weak = std::static_pointer_cast<ProgressHUD>(shared_from_this());
  animateWithDuration(kAnimationDuration, [&] { setAlpha(0); }, [weak, gen](bool) {
    auto hud = weak.lock();
    // A show since then wins.
    if (hud && hud->m_generation == gen) hud->done();
  });
}

void ProgressHUD::hideAnimated_afterDelay(bool animated, double delay) {
  // The last delay asked for wins; an earlier one is dropped.
  if (m_delayedHide) RunLoop::main().cancelCall(m_delayedHide);
  std::weak_ptr<ProgressHUD> weak = std::static_pointer_cast<ProgressHUD>(shared_from_this());
  m_delayedHide = RunLoop::main().after(seconds(delay), [weak, animated] {
    if (auto hud = weak.lock()) {
      // Cleared first, so hideAnimated() does not try to cancel the call that is running now.
      hud->m_delayedHide = 0;
      hud->hideAnimated(animated);
    }
  });
}

void ProgressHUD::done() {
  // Removal may drop the last outside reference, and the completion is still needed after it. The
  // completion therefore runs when the panel is already out of its superview.
  auto self = shared_from_this();
  if (m_removeOnHide) removeFromSuperview();
  if (m_completion) {
    auto c = m_completion;
    c();
  }
}

}  // namespace platform
