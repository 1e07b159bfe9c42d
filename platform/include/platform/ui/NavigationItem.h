// What a controller shows in the navigation bar while it is on top: title, left and right items,
// and the back item that screens pushed above it show.
//
//   vc->navigationItem()->setBackBarButtonItem(platform::BarButtonItem::createWithTitle("", ...));
//
// Threading: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Forward.h"

namespace platform {

class NavigationItem {
 public:
  static std::shared_ptr<NavigationItem> create(std::optional<std::string> title = std::nullopt);

  const std::optional<std::string>& title() const { return m_title; }
  void setTitle(std::optional<std::string> title);
  const std::shared_ptr<View>& titleView() const { return m_titleView; }
  void setTitleView(std::shared_ptr<View> view);
  const std::shared_ptr<BarButtonItem>& leftBarButtonItem() const { return m_left; }
  void setLeftBarButtonItem(std::shared_ptr<BarButtonItem> item);
  const std::shared_ptr<BarButtonItem>& rightBarButtonItem() const { return m_right; }
  void setRightBarButtonItem(std::shared_ptr<BarButtonItem> item);
  const std::shared_ptr<BarButtonItem>& backBarButtonItem() const { return m_back; }
  void setBackBarButtonItem(std::shared_ptr<BarButtonItem> item);
  bool hidesBackButton() const { return m_hidesBackButton; }
  void setHidesBackButton(bool hides);

  // Told when anything changes (the bar that shows the item).
  void setChangeHandler(std::function<void()> handler) { m_changed = std::move(handler); }

 private:
  NavigationItem() = default;
  void changed();
  std::optional<std::string> m_title;
  std::shared_ptr<View> m_titleView;
  std::shared_ptr<BarButtonItem> m_left, m_right, m_back;
  bool m_hidesBackButton = false;
  std::function<void()> m_changed;
};

}  // namespace platform
