/*
 * Lets the user choose between three flash modes in a panel that fades in and out. A tap on a
 * choice runs from actionNamed through onChangeFlashlightType to setFlashlightType, which updates
 * the buttons and reports the number to the owner's block, and then the panel fades away.
 * m_isAnimating is shared by both fades and makes onShowControlView ignore taps until the running
 * one ends.
 */
#include "card_opening/ViewControllers/IDCardImagePicker/BVKFlashlightControlView.h"

#include <numbers>

#include "card_opening/Tools/UIImage+BrivanKit.h"
#include "platform/ui/InterfaceFile.h"

namespace brivan {

namespace {
const platform::InterfaceClassRegistration kRegistration("BVKFlashlightControlView",
                                                         [] { return BVKFlashlightControlView::create(); });
constexpr double kFadeSeconds = 0.2;
// The choice buttons carry tags counted from here: 100 is automatic, 101 on and 102 off.
constexpr long kFirstChoiceTag = 100;
// Indexed by flash type, so the order must stay automatic, on, off, the same as the choices array
// in setFlashlightType.
const char* const kToggleImages[] = {"camera_flashlight_auto", "camera_flashlight_on", "camera_flashlight_off"};
}  // namespace

std::shared_ptr<BVKFlashlightControlView> BVKFlashlightControlView::create(platform::Rect frame) {
  return std::shared_ptr<BVKFlashlightControlView>(new BVKFlashlightControlView(frame));
}

bool BVKFlashlightControlView::setOutlet(const std::string& name, const std::shared_ptr<platform::View>& view) {
  // The name picks the slot and one shared cast fills it. A view that is not a button leaves the
  // slot empty and returns false.
  std::weak_ptr<platform::Button>* slot = name == "flashlightButton" ? &m_flashlightButton
                                          : name == "autoButton"     ? &m_autoButton
                                          : name == "onButton"       ? &m_onButton
                                          : name == "offButton"      ? &m_offButton
                                                                     : nullptr;
  if (!slot) return View::setOutlet(name, view);
  *slot = std::dynamic_pointer_cast<platform::Button>(view);
  return !slot->expired();
}

std::function<void(const std::shared_ptr<platform::View>&)> BVKFlashlightControlView::actionNamed(
    const std::string& selector) {
  // The interface file's buttons are this view's subviews, so they never outlive it.
  std::weak_ptr<BVKFlashlightControlView> weak =
      std::static_pointer_cast<BVKFlashlightControlView>(shared_from_this());
  if (selector == "onShowControlView:")
    return [weak](const std::shared_ptr<platform::View>& sender) {
      if (auto self = weak.lock()) self->onShowControlView(sender);
    };
  if (selector == "onChangeFlashlightType:")
    return [weak](const std::shared_ptr<platform::View>& sender) {
      if (auto self = weak.lock()) self->onChangeFlashlightType(sender);
    };
  return View::actionNamed(selector);
}

void BVKFlashlightControlView::awakeFromNib() {
  View::awakeFromNib();
  for (const auto& button : {autoButton(), onButton(), offButton()})
    if (button) button->setTransform(platform::AffineTransform::rotation(std::numbers::pi / 2));
}

void BVKFlashlightControlView::setFlashlightType(std::uint64_t type) {
  // Larger values would index past the three images and buttons below.
  if (type > 2) return;
  m_flashlightType = type;
  const std::shared_ptr<platform::Button> choices[] = {autoButton(), onButton(), offButton()};
  // Exactly one choice matches, so selecting it also clears the former one: type 1 selects
  // onButton and deselects the other two.
  for (std::uint64_t i = 0; i < 3; ++i)
    if (choices[i]) choices[i]->setSelected(i == type);
  if (auto toggle = flashlightButton())
    toggle->setImage_forState(bvk_imageNamed(kToggleImages[type]), platform::ControlState::Normal);
  // The report goes out on every valid call, even when the type has not changed; the check for a
  // real change is in onChangeFlashlightType.
  if (m_flashtypeDidChange) {
    auto report = m_flashtypeDidChange;  // the receiver may replace the block
    report(type);
  }
}

void BVKFlashlightControlView::onShowControlView(const std::shared_ptr<platform::View>&) {
  // During a fade-out the view is not hidden yet, so isHidden() alone would misjudge a tap in the
  // middle of it.
  if (m_isAnimating) return;
  if (isHidden())
    showControlView();
  else
    hiddenControlView();
}

void BVKFlashlightControlView::onChangeFlashlightType(const std::shared_ptr<platform::View>& sender) {
  if (sender) {
    // Tag 102 gives 2. A tag outside 100 to 102, or the mode already chosen, changes nothing and
    // only closes the panel. The subtraction is signed, so smaller tags turn negative and fail the
    // range test.
    const long type = sender->tag() - kFirstChoiceTag;
    if (type >= 0 && type <= 2 && static_cast<std::uint64_t>(type) != m_flashlightType)
      setFlashlightType(static_cast<std::uint64_t>(type));
  }
  hiddenControlView();
}

void BVKFlashlightControlView::showControlView() {
  std::weak_ptr<BVKFlashlightControlView> weak = std::static_pointer_cast<BVKFlashlightControlView>(shared_from_this());
  // The view is made visible at zero alpha first, because a hidden view would not show the fade.
  setHidden(false);
  setAlpha(0);
  m_isAnimating = true;
  View::animateWithDuration(
      kFadeSeconds,
      [weak] {
        if (auto self = weak.lock()) self->setAlpha(1.0);
      },
      [weak](bool) {
        if (auto self = weak.lock()) self->m_isAnimating = false;
      });
}

void BVKFlashlightControlView::hiddenControlView() {
  std::weak_ptr<BVKFlashlightControlView> weak = std::static_pointer_cast<BVKFlashlightControlView>(shared_from_this());
  m_isAnimating = true;
  View::animateWithDuration(
      kFadeSeconds,
      [weak] {
        if (auto self = weak.lock()) self->setAlpha(0);
      },
      [weak](bool) {
        if (auto self = weak.lock()) {
          // Hiding waits for the end of the fade, or the panel would vanish at once. It also makes
          // isHidden() true, so the next tap on the toggle shows the panel again.
          self->setHidden(true);
          self->m_isAnimating = false;
        }
      });
}

}  // namespace brivan
