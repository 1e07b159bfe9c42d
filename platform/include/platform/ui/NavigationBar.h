// The bar at the top of a navigation controller: the top item's title, its left item or a back
// button (titled by the previous item's back item, else its title, else "Back"), its right item.
// Bar items become buttons in the bar, so they can be found and tapped like any button.
// Threading: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/View.h"

namespace platform {

class NavigationBar : public View {
 public:
  static constexpr double kBarHeight = 44;
  static constexpr double kStatusBarHeight = 20;
  static std::shared_ptr<NavigationBar> create(Rect frame);
  std::string className() const override { return "NavigationBar"; }

  // The items of the stack, bottom first; `back` is what the back button does.
  void setItems(std::vector<std::shared_ptr<NavigationItem>> items, std::function<void()> back);
  const std::vector<std::shared_ptr<NavigationItem>>& items() const { return m_items; }
  std::shared_ptr<NavigationItem> topItem() const { return m_items.empty() ? nullptr : m_items.back(); }
  // The views showing the top item (absent when it has none).
  std::shared_ptr<Label> titleLabel() const { return m_titleLabel; }
  std::shared_ptr<View> leftView() const { return m_leftView; }
  std::shared_ptr<View> rightView() const { return m_rightView; }
  void layoutSubviews() override;

 private:
  explicit NavigationBar(Rect frame);
  void rebuild();
  std::shared_ptr<View> viewForItem(const std::shared_ptr<BarButtonItem>& item);
  std::vector<std::shared_ptr<NavigationItem>> m_items;
  std::function<void()> m_back;
  std::shared_ptr<Label> m_titleLabel;
  std::shared_ptr<View> m_leftView, m_rightView, m_titleView;
};

}  // namespace platform
