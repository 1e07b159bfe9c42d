// The identity-card capture screen of the binding flow, for the front (useFaceDetect true: exactly
// one portrait in its place) or the back (useFaceDetect false: no face in view). It shares the card
// capture flow with YVCardCapViewController; here the confirmed picture is 504 × 315, a spoken prompt
// plays whenever the screen is about to appear, refused permissions show the camera base's alerts, and
// the screen never closes itself: imgBacker gets (picture or none, 0, the screen), once per
// appearance, and the presenter dismisses it.
//
//   auto screen = brivan::YVIdCardCapViewController::create();
//   screen->setUseFaceDetect(true);
//   screen->setNoticIDRtr(std::string("请将身份证正面置于框内"));
//   screen->setImgBacker([](const platform::Image::Ptr& image, std::int64_t, const auto& screen) { ... });
//
// Threading: as YVCardCapBaseViewController; imgBacker runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>

#include "verification/VC/YVCardCapBaseViewController.h"

namespace brivan {

class BRIVAN_EXPORT YVIdCardCapViewController : public YVCardCapBaseViewController {
 public:
  using ImageBacker = std::function<void(const platform::Image::Ptr& image, std::int64_t value,
                                         const std::shared_ptr<YVIdCardCapViewController>& screen)>;

  static std::shared_ptr<YVIdCardCapViewController> create();
  std::string className() const override { return "YVIdCardCapViewController"; }

  const ImageBacker& imgBacker() const { return m_imgBacker; }
  void setImgBacker(ImageBacker backer) { m_imgBacker = std::move(backer); }

  void viewWillAppear(bool animated) override;
  // The confirmed picture scaled and cropped to 504 × 315.
  void resultBtnOKClick() override;
  // Calls imgBacker without dismissing the screen.
  void callbackWithImage(const platform::Image::Ptr& image) override;
  // Aspect-fill: the image scaled to cover the size, centred, the overflow cut off.
  platform::Image::Ptr imageByScalingAndCroppingForSize_withSourceImage(platform::Size size,
                                                                       const platform::Image::Ptr& image) const;

 protected:
  YVIdCardCapViewController() = default;
  std::string confirmationText() const override { return "为保证认证质量，请您确认下面所拍图片有较好的清晰度."; }

 private:
  ImageBacker m_imgBacker;
  bool m_reported = false;
};

}  // namespace brivan
