// A button of a navigation bar: a title or an image (or a custom view), a style and an action.
//
//   item->setLeftBarButtonItem(platform::BarButtonItem::createWithTitle("放弃", platform::BarButtonItemStyle::Plain,
//                                                                      [weak](platform::BarButtonItem&) { ... }));
//
// Threading: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Forward.h"

namespace platform {

enum class BarButtonItemStyle { Plain = 0, Bordered = 1, Done = 2 };

class BarButtonItem : public std::enable_shared_from_this<BarButtonItem> {
 public:
  using Action = std::function<void(BarButtonItem&)>;
  static std::shared_ptr<BarButtonItem> createWithTitle(std::optional<std::string> title, BarButtonItemStyle style,
                                                        Action action = {});
  static std::shared_ptr<BarButtonItem> createWithImage(std::shared_ptr<Image> image, BarButtonItemStyle style,
                                                        Action action = {});
  static std::shared_ptr<BarButtonItem> createWithCustomView(std::shared_ptr<View> view);

  const std::optional<std::string>& title() const { return m_title; }
  void setTitle(std::optional<std::string> title);
  const std::shared_ptr<Image>& image() const { return m_image; }
  void setImage(std::shared_ptr<Image> image);
  BarButtonItemStyle style() const { return m_style; }
  bool isEnabled() const { return m_enabled; }
  void setEnabled(bool enabled);
  const std::shared_ptr<View>& customView() const { return m_customView; }
  void setAction(Action action) { m_action = std::move(action); }
  bool hasAction() const { return static_cast<bool>(m_action); }
  // What a tap on the item does.
  void performAction();

  // Told when the item changes (the bar that shows it).
  void setChangeHandler(std::function<void()> handler) { m_changed = std::move(handler); }

 private:
  BarButtonItem() = default;
  void changed();
  std::optional<std::string> m_title;
  std::shared_ptr<Image> m_image;
  BarButtonItemStyle m_style = BarButtonItemStyle::Plain;
  bool m_enabled = true;
  std::shared_ptr<View> m_customView;
  Action m_action;
  std::function<void()> m_changed;
};

}  // namespace platform
