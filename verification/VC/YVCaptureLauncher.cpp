/*
 * Opens the two capture screens for a presenter: makes the screen through an overridable factory,
 * configures it, hooks up its result callback, then presents it. The card path adds a step of its
 * own, since the presenter's callback waits until the dismissal has completed. The liveness path
 * passes its callback on unchanged.
 */
#include "verification/VC/YVCaptureLauncher.h"

#include <cstdint>
#include <utility>

#include "verification/VC/YVIdCardCapViewController.h"
#include "verification/VC/YVLiveCapViewController.h"

namespace brivan {

std::shared_ptr<YVIdCardCapViewController> YVCaptureLauncher::makeCardCapture() {
  return YVIdCardCapViewController::create();
}

std::shared_ptr<YVLiveCapViewController> YVCaptureLauncher::makeLiveCapture() {
  return YVLiveCapViewController::create();
}

void YVCaptureLauncher::presentCardCapture(platform::ViewController& presenter, bool front, const std::string& notice,
                                           CardCaptured captured) {
  auto capture = makeCardCapture();
  // Notice and side are set before presenting, because the capture screen copies the notice into
  // its label while building its overlay.
  capture->setNoticIDRtr(notice);
  capture->setUseFaceDetect(front);
  // The capture screen never closes itself: its presenter dismisses it and acts once it is gone.
  capture->setImgBacker([captured = std::move(captured)](const platform::Image::Ptr& image, std::int64_t,
                                                         const std::shared_ptr<YVIdCardCapViewController>& screen) {
    if (!screen) return;
    // The side is read before dismissal and captured by value, so the completion doesn't need the
    // screen any more.
    const bool isFront = screen->useFaceDetect();
    screen->dismissViewControllerAnimated_completion(true, [captured, image, isFront] { captured(image, isFront); });
  });
  presenter.presentViewController_animated_completion(capture, true);
}

void YVCaptureLauncher::presentLiveCapture(platform::ViewController& presenter, bool isUpdate,
                                           const std::optional<std::string>& uid, LiveBacked backed) {
  auto live = makeLiveCapture();
  auto model = YVLiveModel::create();
  model->setIsUpdate(isUpdate);
  model->setUid(uid);
  // The model is attached before presentation and is new for each call, so no state carries over
  // from an earlier recording.
  live->setLiveModel(model);
  live->setVideoBacker(std::move(backed));
  presenter.presentViewController_animated_completion(live, true);
}

}  // namespace brivan
