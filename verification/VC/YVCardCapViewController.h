// The card capture screen the verification facade presents for a single identity-card photo: the
// back camera's picture behind a card window, the automatic shot after five good frames, then
// confirmation or a retake. It closes itself and then reports through imgBacker, exactly once:
// (0, picture) for a confirmed 720 × 450 upright card, (1, none) when the user left, (7, none) when
// the microphone may not be used, (8, none) when the camera may not be used or is missing.
//
//   auto screen = brivan::YVCardCapViewController::create();
//   screen->setUseFaceDetect(false);                 // the back of the card: no face may be in view
//   screen->setImgBacker([](std::int32_t code, const platform::Image::Ptr& image) { ... });
//   presenter->presentViewController_animated_completion(screen, true);
//
// Threading: as YVCardCapBaseViewController; imgBacker runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>

#include "verification/VC/YVCardCapBaseViewController.h"

namespace brivan {

class BRIVAN_EXPORT YVCardCapViewController : public YVCardCapBaseViewController {
 public:
  using ImageBacker = std::function<void(std::int32_t code, const platform::Image::Ptr& image)>;

  static std::shared_ptr<YVCardCapViewController> create();
  std::string className() const override { return "YVCardCapViewController"; }

  const ImageBacker& imgBacker() const { return m_imgBacker; }
  void setImgBacker(ImageBacker backer) { m_imgBacker = std::move(backer); }

  // Dismisses the screen, then reports (0, image) or (1, none).
  void callbackWithImage(const platform::Image::Ptr& image) override;
  // No alert: the screen closes and reports 7 (microphone) or 8 (camera).
  void audioError(const std::optional<platform::Error>& error) override;
  void captureError(const std::optional<platform::Error>& error) override;

 protected:
  YVCardCapViewController() = default;

 private:
  void endWithCode(std::int32_t code, platform::Image::Ptr image);
  ImageBacker m_imgBacker;
  bool m_ended = false;
};

}  // namespace brivan
