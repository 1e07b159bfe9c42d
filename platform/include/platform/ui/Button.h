// A button: titles, title colours, images and background images per control state, a title
// label and an image view laid out side by side in the middle, target blocks per control event.
//
//   auto b = platform::Button::buttonWithType(platform::ButtonType::Custom);
//   b->setTitle_forState("取消", platform::ControlState::Normal);
//   b->setTitleColor_forState(platform::Color::whiteColor(), platform::ControlState::Normal);
//   b->addTarget_forControlEvents([weak](platform::Control&) { ... }, platform::ControlEvent::TouchUpInside);
//
// A state without its own value uses the Normal state's (selected-and-highlighted falls back to
// selected first).
// Threading: main thread only.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/graphics/Color.h"
#include "platform/ui/Control.h"

namespace platform {

enum class ButtonType { Custom = 0, System = 1 };

class Button : public Control {
 public:
  static std::shared_ptr<Button> buttonWithType(ButtonType type);
  static std::shared_ptr<Button> create(Rect frame = {}, ButtonType type = ButtonType::Custom);
  std::string className() const override { return "Button"; }
  ButtonType buttonType() const { return m_type; }

  void setTitle_forState(std::optional<std::string> title, ControlState state);
  std::optional<std::string> titleForState(ControlState state) const;
  void setTitleColor_forState(std::optional<Color> color, ControlState state);
  std::optional<Color> titleColorForState(ControlState state) const;
  void setImage_forState(std::shared_ptr<Image> image, ControlState state);
  std::shared_ptr<Image> imageForState(ControlState state) const;
  void setBackgroundImage_forState(std::shared_ptr<Image> image, ControlState state);
  std::shared_ptr<Image> backgroundImageForState(ControlState state) const;

  std::optional<std::string> currentTitle() const { return titleForState(state()); }
  std::shared_ptr<Image> currentImage() const { return imageForState(state()); }
  std::shared_ptr<Image> currentBackgroundImage() const { return backgroundImageForState(state()); }
  const std::shared_ptr<Label>& titleLabel();
  const std::shared_ptr<ImageView>& imageView();

  void setEnabled(bool enabled) override;
  void setSelected(bool selected) override;
  void setHighlighted(bool highlighted) override;

  void layoutSubviews() override;
  Size sizeThatFits(Size size) const override;
  std::shared_ptr<Image> snapshotImage() const override { return currentBackgroundImage(); }
  bool setValueForKey(const std::string& key, const Json& value) override;
  std::string displayedText() const override { return currentTitle().value_or(""); }

 protected:
  Button(Rect frame, ButtonType type);

 private:
  template <typename T>
  static std::optional<T> lookup(const std::map<std::uint32_t, T>& values, ControlState state);
  void updateContent();
  ButtonType m_type;
  std::map<std::uint32_t, std::string> m_titles;
  std::map<std::uint32_t, Color> m_titleColors;
  std::map<std::uint32_t, std::shared_ptr<Image>> m_images;
  std::map<std::uint32_t, std::shared_ptr<Image>> m_backgroundImages;
  std::shared_ptr<Label> m_titleLabel;
  std::shared_ptr<ImageView> m_imageView;
};

}  // namespace platform
