/*
 * Implements a button whose title, title colour, image and background image are kept per control
 * state in maps keyed by the raw state bits. Setters change a map or a state flag and then call
 * updateContent, which resolves the values for the current state, pushes them into the label and
 * image view, and lays them out. Both subviews are made on first need. Lookups go through one
 * fallback rule, so a button given only normal values works in every state.
 */
#include "platform/ui/Button.h"

#include <cmath>

#include "UiInternal.h"
#include "platform/graphics/Image.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"

namespace platform {

namespace {
std::uint32_t raw(ControlState s) { return static_cast<std::uint32_t>(s); }
const Color kSystemTint = Color::rgba(0, 122.0 / 255.0, 1);
}  // namespace

std::shared_ptr<Button> Button::buttonWithType(ButtonType type) { return create(Rect{}, type); }

std::shared_ptr<Button> Button::create(Rect frame, ButtonType type) {
  return std::shared_ptr<Button>(new Button(frame, type));
}

Button::Button(Rect frame, ButtonType type) : Control(frame), m_type(type) {
  if (type == ButtonType::System) {
    // The constructor fills the map directly rather than through the setter, so no content update
    // or layout runs during construction.
    m_titleColors[raw(ControlState::Normal)] = kSystemTint;
    m_titleColors[raw(ControlState::Highlighted)] = kSystemTint.withAlpha(0.2);
    m_titleColors[raw(ControlState::Disabled)] = Color::white(0.6, 1);
  } else {
    m_titleColors[raw(ControlState::Normal)] = Color::whiteColor();
  }
}

// Tries the exact state, then selected if that bit is set among others, then normal. Selected with
// disabled can therefore use the selected value, while highlighted with disabled goes straight to
// normal.
template <typename T>
std::optional<T> Button::lookup(const std::map<std::uint32_t, T>& values, ControlState state) {
  std::uint32_t s = raw(state);
  if (auto it = values.find(s); it != values.end()) return it->second;
  // Selected and highlighted together fall back to selected, then to normal.
  if ((s & raw(ControlState::Selected)) && s != raw(ControlState::Selected))
    if (auto it = values.find(raw(ControlState::Selected)); it != values.end()) return it->second;
  if (auto it = values.find(raw(ControlState::Normal)); it != values.end()) return it->second;
  return std::nullopt;
}

void Button::setTitle_forState(std::optional<std::string> title, ControlState state) {
  // No title removes the entry, so the state falls back again; an empty string stays an entry of
  // its own and hides the label.
  if (title)
    m_titles[raw(state)] = *title;
  else
    m_titles.erase(raw(state));
  updateContent();
}
std::optional<std::string> Button::titleForState(ControlState state) const { return lookup(m_titles, state); }

void Button::setTitleColor_forState(std::optional<Color> color, ControlState state) {
  if (color)
    m_titleColors[raw(state)] = *color;
  else
    m_titleColors.erase(raw(state));
  updateContent();
}
std::optional<Color> Button::titleColorForState(ControlState state) const { return lookup(m_titleColors, state); }

void Button::setImage_forState(std::shared_ptr<Image> image, ControlState state) {
  if (image)
    m_images[raw(state)] = std::move(image);
  else
    m_images.erase(raw(state));
  updateContent();
}
std::shared_ptr<Image> Button::imageForState(ControlState state) const {
  // The setter erases on null and so never stores one; a null result means that no fallback had an
  // image.
  return lookup(m_images, state).value_or(nullptr);
}

void Button::setBackgroundImage_forState(std::shared_ptr<Image> image, ControlState state) {
  if (image)
    m_backgroundImages[raw(state)] = std::move(image);
  else
    m_backgroundImages.erase(raw(state));
  updateContent();
}
std::shared_ptr<Image> Button::backgroundImageForState(ControlState state) const {
  return lookup(m_backgroundImages, state).value_or(nullptr);
}

const std::shared_ptr<Label>& Button::titleLabel() {
  if (!m_titleLabel) {
    // The member is set before updateContent runs. updateContent calls back here while the label
    // is missing, so the other order would recurse without end.
    m_titleLabel = Label::create();
    m_titleLabel->setFont(Font::systemFont(m_type == ButtonType::System ? 15 : 18));
    m_titleLabel->setTextAlignment(TextAlignment::Center);
    addSubview(m_titleLabel);
    updateContent();
  }
  return m_titleLabel;
}

const std::shared_ptr<ImageView>& Button::imageView() {
  if (!m_imageView) {
    m_imageView = ImageView::create();
    m_imageView->setContentMode(ContentMode::Center);
    // Index 0 puts the image behind the title, even when the label was made first.
    insertSubview_atIndex(m_imageView, 0);
    updateContent();
  }
  return m_imageView;
}

void Button::setEnabled(bool enabled) {
  // The base class goes first, because updateContent reads the flags through state().
  Control::setEnabled(enabled);
  updateContent();
}
void Button::setSelected(bool selected) {
  Control::setSelected(selected);
  updateContent();
}
void Button::setHighlighted(bool highlighted) {
  Control::setHighlighted(highlighted);
  updateContent();
}

// Brings the subviews in line with the current state. It may enter itself once through
// titleLabel() or imageView(), which is harmless because the subview exists by then.
void Button::updateContent() {
  auto title = currentTitle();
  if (title && !m_titleLabel) titleLabel();
  if (m_titleLabel) {
    m_titleLabel->setText(title);
    // White is the last resort when neither the state nor normal has a colour, as after the normal
    // colour is removed.
    m_titleLabel->setTextColor(titleColorForState(state()).value_or(Color::whiteColor()));
    m_titleLabel->setHidden(!title || title->empty());
  }
  auto image = currentImage();
  if (image && !m_imageView) imageView();
  if (m_imageView) {
    m_imageView->setImage(image);
    m_imageView->setHidden(!image);
  }
  setNeedsLayout();
  // Laying out at once gives the subviews their new frames without waiting for the next layout
  // pass.
  layoutSubviews();
}

// Image and title sit side by side, so their widths add up while the heights take the larger; the
// background only sets a minimum. An image of 20 x 20 and a title of 50.3 x 18 give 71 x 20, and a
// background of 100 x 30 raises that to 100 x 30. The proposed size has no influence.
Size Button::sizeThatFits(Size /*size*/) const {
  double w = 0, h = 0;
  if (auto img = currentImage()) {
    w += img->size().width;
    h = std::max(h, img->size().height);
  }
  if (m_titleLabel && !m_titleLabel->isHidden()) {
    Size t = m_titleLabel->sizeThatFits({0, 0});
    w += t.width;
    h = std::max(h, t.height);
  }
  if (auto bg = currentBackgroundImage()) {
    w = std::max(w, bg->size().width);
    h = std::max(h, bg->size().height);
  }
  return Size{std::ceil(w), std::ceil(h)};
}

void Button::layoutSubviews() {
  Rect b = bounds();
  Size img{0, 0}, text{0, 0};
  auto image = currentImage();
  if (image) {
    img = image->size();
    img.width = std::min(img.width, b.size.width);
    img.height = std::min(img.height, b.size.height);
  }
  bool hasText = m_titleLabel && !m_titleLabel->isHidden();
  if (hasText) {
    text = m_titleLabel->sizeThatFits({0, 0});
    // The image has first claim on the width and the title gets the rest: in a button 100 wide, an
    // image of 30 cuts a title of 90 down to 70. The max keeps the width from going below zero.
    text.width = std::min(text.width, std::max(0.0, b.size.width - img.width));
    text.height = std::min(text.height, b.size.height);
  }
  // Centres image and title as one group. With a width of 100, an image of 20 and a title of 50, x
  // is 15 and the title starts at 35.
  double x = (b.size.width - img.width - text.width) / 2;
  if (m_imageView && image) m_imageView->setFrame(Rect::make(x, (b.size.height - img.height) / 2, img.width, img.height));
  if (hasText)
    m_titleLabel->setFrame(Rect::make(x + img.width, (b.size.height - text.height) / 2, text.width, text.height));
}

bool Button::setValueForKey(const std::string& key, const Json& value) {
  // Per-state values: "title", "selectedTitle", "highlightedTitle", and so for the others.
  static const std::pair<const char*, ControlState> prefixes[] = {
      {"", ControlState::Normal},
      {"selected", ControlState::Selected},
      {"highlighted", ControlState::Highlighted},
      {"disabled", ControlState::Disabled}};
  for (const auto& entry : prefixes) {
    // Plain names rather than structured bindings: lambdas may not capture bindings everywhere yet.
    const char* prefix = entry.first;
    ControlState st = entry.second;
    // Builds the key for this state: the normal state uses the base as it is, the others
    // capitalise its first letter, so "selected" and "titleColor" give "selectedTitleColor".
    auto name = [&](const std::string& base) {
      std::string p = prefix;
      if (p.empty()) return base;
      std::string b = base;
      b[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(b[0])));
      return p + b;
    };
    // A value that is not a string falls through to the base class at the end. The comma
    // expression performs the set and returns true.
    if (key == name("title") && value.is_string()) return setTitle_forState(value.get<std::string>(), st), true;
    if (key == name("titleColor")) {
      if (auto c = ui_internal::parseColor(value)) return setTitleColor_forState(*c, st), true;
      // An unreadable colour is refused here and, unlike a title of the wrong type, never reaches
      // the base class.
      return false;
    }
    if (key == name("image") && value.is_string()) return setImage_forState(kitImageNamed(value.get<std::string>()), st), true;
    if (key == name("backgroundImage") && value.is_string())
      return setBackgroundImage_forState(kitImageNamed(value.get<std::string>()), st), true;
  }
  if (key == "font") {
    // titleLabel() makes the label if there is none yet, and updateContent then measures the title
    // again in the new font.
    if (auto f = fontFromInterfaceValue(value)) return titleLabel()->setFont(*f), updateContent(), true;
    return false;
  }
  return Control::setValueForKey(key, value);
}

}  // namespace platform
