#include "verification/VC/YVCardCapViewController.h"

namespace brivan {

std::shared_ptr<YVCardCapViewController> YVCardCapViewController::create() {
  auto vc = std::shared_ptr<YVCardCapViewController>(new YVCardCapViewController());
  vc->init();
  return vc;
}

void YVCardCapViewController::callbackWithImage(const platform::Image::Ptr& image) {
  if (image)
    endWithCode(0, image);
  else
    endWithCode(1, nullptr);
}

void YVCardCapViewController::audioError(const std::optional<platform::Error>&) { endWithCode(7, nullptr); }
void YVCardCapViewController::captureError(const std::optional<platform::Error>&) { endWithCode(8, nullptr); }

void YVCardCapViewController::endWithCode(std::int32_t code, platform::Image::Ptr image) {
  // One ending per screen: a second tap during the dismissal, or a permission answer arriving
  // after the user left, changes nothing.
  if (m_ended) return;
  m_ended = true;
  std::weak_ptr<YVCardCapViewController> weak = std::static_pointer_cast<YVCardCapViewController>(shared_from_this());
  auto dismiss = [weak, code, image] {
    auto self = weak.lock();
    if (!self) return;
    self->dismissViewControllerAnimated_completion(true, [weak, code, image] {
      auto screen = weak.lock();
      if (!screen) return;
      auto backer = std::move(screen->m_imgBacker);
      screen->m_imgBacker = nullptr;
      if (backer) backer(code, image);
    });
  };
  // During set-up the screen is not on screen yet and cannot be dismissed: it goes once it appears.
  if (!presentingViewController() || !view()->window())
    setPendingEnding(std::move(dismiss));
  else
    dismiss();
}

}  // namespace brivan
