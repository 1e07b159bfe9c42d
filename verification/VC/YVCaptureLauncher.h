// What the binding and result screens share in opening the two capture screens: the identity-card
// capture for one side with its notice, and the liveness recording for a new live model. What a
// screen does with the result (keep the picture and upload it, or update the record; keep the
// recording, or read the record again) stays with that screen, as the callback.
//
//   class MyScreen : public brivan::YVBaseViewController, public brivan::YVCaptureLauncher {
//     void goCapture_string(bool front, const std::string& notice) {
//       presentCardCapture(*this, front, notice, [weak](const platform::Image::Ptr& image, bool front) { ... });
//     }
//   };
//
// The callbacks are kept by the capture screens, which the presenter holds while it shows them:
// they must hold the presenter weakly.
// Threading: main thread only; the callbacks run on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/BrivanKitExport.h"
#include "platform/graphics/Image.h"
#include "platform/ui/ViewController.h"
#include "verification/Models/YVLiveModel.h"

namespace brivan {

class YVIdCardCapViewController;
class YVLiveCapViewController;

class BRIVAN_EXPORT YVCaptureLauncher {
 public:
  // The picture (none when the user gave up) and the side the capture screen was for.
  using CardCaptured = std::function<void(const platform::Image::Ptr& image, bool front)>;
  // The uploaded recording's model, or none when the user left the liveness screen.
  using LiveBacked = std::function<void(std::shared_ptr<YVLiveModel> model)>;

  virtual ~YVCaptureLauncher() = default;

 protected:
  // The screens presented; tests replace them with scripted ones.
  virtual std::shared_ptr<YVIdCardCapViewController> makeCardCapture();
  virtual std::shared_ptr<YVLiveCapViewController> makeLiveCapture();

  // Presents a new card capture from `presenter` for the front (face detection on) or the back,
  // with `notice`. When it hands its picture back it is dismissed, and `captured` runs once it is
  // gone.
  void presentCardCapture(platform::ViewController& presenter, bool front, const std::string& notice,
                          CardCaptured captured);
  // Presents a new liveness screen from `presenter` with a new live model for `uid`: a first
  // recording of a binding (isUpdate false) or a replacement of a bound user's (true). The
  // liveness screen closes itself; `backed` gets what it hands back.
  void presentLiveCapture(platform::ViewController& presenter, bool isUpdate, const std::optional<std::string>& uid,
                          LiveBacked backed);
};

}  // namespace brivan
