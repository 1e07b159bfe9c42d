/*
 * Shows the top navigation item as views: a left button or back button, a right button, and a
 * title label or title view. New items and changes to a shown button item both end in rebuild(),
 * which drops the old views, makes new ones and has layoutSubviews() place them. The back button
 * leaves the item list alone and only runs the callback that came with the items.
 */
#include "platform/ui/NavigationBar.h"

#include "platform/ui/BarButtonItem.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/NavigationItem.h"

namespace platform {

std::shared_ptr<NavigationBar> NavigationBar::create(Rect frame) {
  return std::shared_ptr<NavigationBar>(new NavigationBar(frame));
}

NavigationBar::NavigationBar(Rect frame) : View(frame) { setBackgroundColor(Color::white(0.97)); }

void NavigationBar::setItems(std::vector<std::shared_ptr<NavigationItem>> items, std::function<void()> back) {
  m_items = std::move(items);
  m_back = std::move(back);
  rebuild();
}

// A custom view is returned as it is, with its own size and without a tap target or change
// handler. Otherwise a new system button is made from the item's current values, so a later change
// needs a new button.
std::shared_ptr<View> NavigationBar::viewForItem(const std::shared_ptr<BarButtonItem>& item) {
  if (!item) return nullptr;
  if (item->customView()) return item->customView();
  auto b = Button::buttonWithType(ButtonType::System);
  b->setTitle_forState(item->title(), ControlState::Normal);
  if (item->image()) b->setImage_forState(item->image(), ControlState::Normal);
  b->setEnabled(item->isEnabled());
  std::weak_ptr<BarButtonItem> weak = item;
  b->addTarget_forControlEvents(
      [weak](Control&) {
        if (auto i = weak.lock()) i->performAction();
      },
      ControlEvent::TouchUpInside);
  std::weak_ptr<NavigationBar> bar = std::static_pointer_cast<NavigationBar>(shared_from_this());
  // A change to the item rebuilds the whole bar. The weak pointer avoids a cycle, since the bar
  // holds the items and the item holds this handler.
  item->setChangeHandler([bar] {
    if (auto b2 = bar.lock()) b2->rebuild();
  });
  b->sizeToFit();
  return b;
}

void NavigationBar::rebuild() {
  for (auto* v : {&m_leftView, &m_rightView, &m_titleView})
    if (*v) {
      (*v)->removeFromSuperview();
      // Cleared pointers keep layoutSubviews() from placing views of the previous item, also when
      // there is no new top item.
      v->reset();
    }
  if (m_titleLabel) {
    m_titleLabel->removeFromSuperview();
    m_titleLabel.reset();
  }
  auto top = topItem();
  if (!top) return;
  // An explicit left item wins over the back button.
  if (top->leftBarButtonItem()) {
    m_leftView = viewForItem(top->leftBarButtonItem());
  } else if (m_items.size() > 1 && !top->hidesBackButton()) {
    const auto& prev = m_items[m_items.size() - 2];
    std::string title = "Back";
    if (prev->backBarButtonItem() && prev->backBarButtonItem()->title())
      title = *prev->backBarButtonItem()->title();
    else if (prev->title())
      title = *prev->title();
    // The chevron stays when the back title is empty.
    auto b = Button::buttonWithType(ButtonType::System);
    b->setTitle_forState("‹ " + title, ControlState::Normal);
    b->setTag(0);
    auto back = m_back;
    b->addTarget_forControlEvents(
        [back](Control&) {
          if (back) back();
        },
        ControlEvent::TouchUpInside);
    b->sizeToFit();
    m_leftView = b;
  }
  m_rightView = viewForItem(top->rightBarButtonItem());
  if (top->titleView()) {
    m_titleView = top->titleView();
  } else {
    m_titleLabel = Label::create();
    m_titleLabel->setText(top->title());
    m_titleLabel->setFont(Font::boldSystemFont(17));
    m_titleLabel->setTextAlignment(TextAlignment::Center);
  }
  for (auto v : {m_leftView, m_rightView, m_titleView, std::static_pointer_cast<View>(m_titleLabel)})
    if (v) addSubview(v);
  layoutSubviews();
}

void NavigationBar::layoutSubviews() {
  Rect b = bounds();
  double top = b.size.height - kBarHeight;
  double mid = top + kBarHeight / 2;
  double leftEdge = 8, rightEdge = b.size.width - 8;
  if (m_leftView) {
    Size s = m_leftView->frame().size;
    m_leftView->setFrame(Rect::make(8, mid - s.height / 2, s.width, s.height));
    leftEdge = 8 + s.width + 8;
  }
  if (m_rightView) {
    Size s = m_rightView->frame().size;
    m_rightView->setFrame(Rect::make(b.size.width - 8 - s.width, mid - s.height / 2, s.width, s.height));
    rightEdge = b.size.width - 8 - s.width - 8;
  }
  // The wider side is reserved on both sides, so the title stays centred. In a bar 320 wide with a
  // 60 wide left button and no right one, leftEdge is 76 and the right side needs 8, so the title
  // runs from 76 to 244.
  double side = std::max(leftEdge, b.size.width - rightEdge);
  Rect titleArea = Rect::make(side, top, std::max(0.0, b.size.width - 2 * side), kBarHeight);
  if (m_titleLabel) m_titleLabel->setFrame(titleArea);
  if (m_titleView) {
    Size s = m_titleView->frame().size;
    m_titleView->setFrame(Rect::make(b.midX() - s.width / 2, mid - s.height / 2, s.width, s.height));
  }
}

}  // namespace platform
