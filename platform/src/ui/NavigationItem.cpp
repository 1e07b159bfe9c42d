/*
 * Holds the data that a navigation bar shows: button items with a title, image or custom view, and
 * navigation items that group them with a title. Nothing here draws. The setters store their value
 * and call changed(), which runs the installed handler so that its owner can rebuild the views.
 */
#include "platform/ui/NavigationItem.h"

#include "platform/ui/BarButtonItem.h"

namespace platform {

// --- Bar button items.

std::shared_ptr<BarButtonItem> BarButtonItem::createWithTitle(std::optional<std::string> title,
                                                              BarButtonItemStyle style, Action action) {
  auto item = std::shared_ptr<BarButtonItem>(new BarButtonItem());
  item->m_title = std::move(title);
  item->m_style = style;
  item->m_action = std::move(action);
  return item;
}

std::shared_ptr<BarButtonItem> BarButtonItem::createWithImage(std::shared_ptr<Image> image, BarButtonItemStyle style,
                                                              Action action) {
  auto item = std::shared_ptr<BarButtonItem>(new BarButtonItem());
  item->m_image = std::move(image);
  item->m_style = style;
  item->m_action = std::move(action);
  return item;
}

// No action is stored here: the bar shows the view itself and adds no tap target to it.
std::shared_ptr<BarButtonItem> BarButtonItem::createWithCustomView(std::shared_ptr<View> view) {
  auto item = std::shared_ptr<BarButtonItem>(new BarButtonItem());
  item->m_customView = std::move(view);
  return item;
}

void BarButtonItem::setTitle(std::optional<std::string> title) {
  m_title = std::move(title);
  changed();
}
void BarButtonItem::setImage(std::shared_ptr<Image> image) {
  m_image = std::move(image);
  changed();
}
void BarButtonItem::setEnabled(bool enabled) {
  m_enabled = enabled;
  changed();
}
// A disabled item does nothing here even when called directly and not through its button.
void BarButtonItem::performAction() {
  if (!m_enabled || !m_action) return;
  // The action may drop the last reference to this item.
  auto self = shared_from_this();
  // Runs a copy, so the function stays alive if m_action changes during the call.
  auto action = m_action;
  action(*this);
}
void BarButtonItem::changed() {
  if (m_changed) {
    // The handler is copied because the bar's rebuild installs a new one on this same item while
    // the old one is still running. Called in place, the function could be destroyed under itself.
    auto handler = m_changed;
    handler();
  }
}

// --- Navigation items.

std::shared_ptr<NavigationItem> NavigationItem::create(std::optional<std::string> title) {
  auto item = std::shared_ptr<NavigationItem>(new NavigationItem());
  item->m_title = std::move(title);
  return item;
}

void NavigationItem::setTitle(std::optional<std::string> title) {
  m_title = std::move(title);
  changed();
}
void NavigationItem::setTitleView(std::shared_ptr<View> view) {
  m_titleView = std::move(view);
  changed();
}
void NavigationItem::setLeftBarButtonItem(std::shared_ptr<BarButtonItem> item) {
  m_left = std::move(item);
  changed();
}
void NavigationItem::setRightBarButtonItem(std::shared_ptr<BarButtonItem> item) {
  m_right = std::move(item);
  changed();
}
// This item is used while another one lies on top of it: its title then labels the back button,
// ahead of this item's own title.
void NavigationItem::setBackBarButtonItem(std::shared_ptr<BarButtonItem> item) {
  m_back = std::move(item);
  changed();
}
void NavigationItem::setHidesBackButton(bool hides) {
  m_hidesBackButton = hides;
  changed();
}
void NavigationItem::changed() {
  if (m_changed) {
    // Copied for the same reason as in BarButtonItem: updateBar() sets the handler again while it
    // runs.
    auto handler = m_changed;
    handler();
  }
}

}  // namespace platform
