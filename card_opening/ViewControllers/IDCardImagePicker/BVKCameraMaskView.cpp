/*
 * Builds the mask around two outlets that setOutlet stores weakly: setType gives the label its
 * prompt and the outline its picture, and drawRect cuts the window from the outline's current
 * frame. Each use locks the outlet first, so a missing label or outline is skipped.
 */
#include "card_opening/ViewControllers/IDCardImagePicker/BVKCameraMaskView.h"

#include <numbers>

#include "card_opening/Tools/UIImage+BrivanKit.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Color.h"
#include "platform/ui/InterfaceFile.h"

namespace brivan {

namespace {
const platform::InterfaceClassRegistration kRegistration("BVKCameraMaskView", [] { return BVKCameraMaskView::create(); });
}

std::shared_ptr<BVKCameraMaskView> BVKCameraMaskView::create(platform::Rect frame) {
  auto view = std::shared_ptr<BVKCameraMaskView>(new BVKCameraMaskView(frame));
  view->setUserInteractionEnabled(false);
  return view;
}

bool BVKCameraMaskView::setOutlet(const std::string& name, const std::shared_ptr<platform::View>& view) {
  if (name == "stateLabel") {
    m_stateLabel = std::dynamic_pointer_cast<platform::Label>(view);
    return !m_stateLabel.expired();
  }
  if (name == "idCardImageView") {
    m_idCardImageView = std::dynamic_pointer_cast<platform::ImageView>(view);
    return !m_idCardImageView.expired();
  }
  return View::setOutlet(name, view);
}

void BVKCameraMaskView::awakeFromNib() {
  View::awakeFromNib();
  if (auto label = stateLabel()) label->setTransform(platform::AffineTransform::rotation(std::numbers::pi / 2));
}

void BVKCameraMaskView::setType(std::uint64_t type) {
  // Type 1 also gets the emblem prompt and picture here, but they stay unseen because the whole
  // view is hidden below.
  const bool portrait = type == 3;
  if (auto label = stateLabel()) label->setText(std::string(portrait ? "请将人像面放到框内" : "请将国徽面放到框内"));
  if (auto outline = idCardImageView()) outline->setImage(bvk_imageNamed(portrait ? "camera_id_front" : "camera_id_back"));
  setHidden(type == 1);
  setUserInteractionEnabled(false);
  setNeedsDisplay();
}

void BVKCameraMaskView::drawRect(platform::BitmapContext& context, platform::Rect rect) {
  context.setFillColor(platform::Color::black().withAlpha(0.5));
  context.fillRect(rect);
  // The clearing has to follow the fill, or the black would cover the window again. frame() is in
  // the superview's coordinates, so the hole lines up when the outline is a direct subview of the
  // mask.
  if (auto outline = idCardImageView()) context.clearRect(outline->frame());
}

}  // namespace brivan
