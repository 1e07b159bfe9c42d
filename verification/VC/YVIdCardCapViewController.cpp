/*
 * Turns a confirmed card photo into a picture of fixed size and reports it while leaving the
 * screen open. Confirming scales the held image and passes it to callbackWithImage, which lets one
 * report through until viewWillAppear re-arms it.
 */
#include "verification/VC/YVIdCardCapViewController.h"

#include "platform/foundation/Log.h"
#include "platform/graphics/BitmapContext.h"

namespace brivan {

std::shared_ptr<YVIdCardCapViewController> YVIdCardCapViewController::create() {
  auto vc = std::shared_ptr<YVIdCardCapViewController>(new YVIdCardCapViewController());
  vc->init();
  return vc;
}

void YVIdCardCapViewController::viewWillAppear(bool animated) {
  YVCardCapBaseViewController::viewWillAppear(animated);
  // Shown again (a retake of the side by the presenter): the block may report once more.
  m_reported = false;
  playSpeech(useFaceDetect() ? "idcard_front_message.mp3" : "idcard_back_message.mp3");
}

void YVIdCardCapViewController::resultBtnOKClick() {
  // Without a held photo, or when scaling fails, null is passed on and reported as no picture.
  callbackWithImage(imageByScalingAndCroppingForSize_withSourceImage(
      {504, 315}, submitImageView() ? submitImageView()->image() : nullptr));
}

void YVIdCardCapViewController::callbackWithImage(const platform::Image::Ptr& image) {
  // The presenter dismisses the screen; until then further taps report nothing more.
  if (m_reported || !m_imgBacker) return;
  // Set before the backer runs, so a call back into this method from there reports nothing more.
  m_reported = true;
  auto backer = m_imgBacker;  // kept: the screen may be shown again for another attempt
  backer(image, 0, std::static_pointer_cast<YVIdCardCapViewController>(shared_from_this()));
}

platform::Image::Ptr YVIdCardCapViewController::imageByScalingAndCroppingForSize_withSourceImage(
    platform::Size size, const platform::Image::Ptr& image) const {
  if (!image) return nullptr;
  const platform::Size source = image->size();
  platform::Rect rect = platform::Rect::make(0, 0, size.width, size.height);
  if (source.width != size.width || source.height != size.height) {
    const double sx = size.width / source.width, sy = size.height / source.height;
    // The larger factor makes the image cover the target. An 800 × 450 source gives 0.63 and 0.7,
    // so it is drawn 560 × 315 at x = -28 and loses 28 on each side; 720 × 450 gives 0.7 twice and
    // loses nothing.
    const double s = std::max(sx, sy);
    const double w = source.width * s, h = source.height * s;
    rect = platform::Rect::make(0, 0, w, h);
    if (sx > sy)
      rect.origin.y = (size.height - h) / 2;
    else if (sx < sy)
      rect.origin.x = (size.width - w) / 2;
  }
  auto context = platform::ImageContext::begin(size, false, 1);
  platform::Image::Ptr scaled;
  if (context) {
    context->context().drawImageInRect(*image, rect);
    scaled = context->image();
  }
  if (!scaled) platform::log::debug("YVIdCardCap", "could not scale image");
  return scaled;
}

}  // namespace brivan
