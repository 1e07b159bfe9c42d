// The card-opening side's camera screen for one side of an identity card: the live picture under a
// darkened mask with a card-shaped window and a prompt for the side, pinch zoom (1 to 4), a flash
// chooser, the shutter, then the photo to look at with "take again" and "use". The photo the user
// uses is cut to the preview area's proportions and handed to the block; closing never calls it.
//
//   auto picker = brivan::BVKCardImagePickerController::initWithType_didPickImage(3, [](platform::Image::Ptr card) { ... });
//   presenter->presentViewController_animated_completion(picker, true);
//
// Types: 3 the portrait side, 1 a photo without the card mask, any other the national-emblem side.
// The view comes from the interface file "BVKCardImagePickerController" of the kit's bundle. The
// screen is laid out for a card held in landscape with the phone upright, so its prompt and its
// buttons are turned a quarter turn.
//
// The session is made on the first appearance and kept for the picker's life; it runs only while
// the picker is on screen and live. Starting and stopping a camera block until the camera answers,
// so they run on the picker's own serial queue ("BVKCardImagePickerSessionQueue").
// Threading: main thread only; the still photo arrives on a platform thread and is taken to the
// main thread before any view is touched.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kit/BrivanKitExport.h"
#include "platform/core/DispatchQueue.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Json.h"
#include "platform/graphics/Image.h"
#include "platform/media/CaptureDeviceInput.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/CaptureVideoPreviewLayer.h"
#include "platform/media/StillImageOutput.h"
#include "platform/ui/Button.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/ViewController.h"

namespace brivan {

class BVKCameraMaskView;
class BVKFlashlightControlView;

class BRIVAN_EXPORT BVKCardImagePickerController : public platform::ViewController,
                                                   public platform::GestureRecognizerDelegate {
 public:
  using PickBlock = std::function<void(platform::Image::Ptr image)>;
  static std::shared_ptr<BVKCardImagePickerController> initWithType_didPickImage(std::uint64_t type, PickBlock didPickImage);
  ~BVKCardImagePickerController() override;
  std::string className() const override { return "BVKCardImagePickerController"; }

  // --- Properties.
  std::uint64_t type() const { return m_type; }
  const PickBlock& didPickImage() const { return m_didPickImage; }
  std::shared_ptr<BVKCameraMaskView> maskView() const { return m_maskView.lock(); }
  std::shared_ptr<BVKFlashlightControlView> flashlightControlView() const { return m_flashlightControlView.lock(); }
  std::shared_ptr<platform::ImageView> cameraView() const { return m_cameraView.lock(); }
  std::shared_ptr<platform::Button> flashlightButton() const { return m_flashlightButton.lock(); }
  std::shared_ptr<platform::Button> pickButton() const { return m_pickButton.lock(); }
  std::shared_ptr<platform::Button> rePickButton() const { return m_rePickButton.lock(); }
  std::shared_ptr<platform::Button> usePicButton() const { return m_usePicButton.lock(); }
  bool isPreview() const { return m_isPreview; }
  const std::shared_ptr<platform::CaptureSession>& session() const { return m_session; }
  const std::shared_ptr<platform::CaptureDeviceInput>& videoInput() const { return m_videoInput; }
  const std::shared_ptr<platform::StillImageOutput>& stillImageOutput() const { return m_stillImageOutput; }
  const std::shared_ptr<platform::CaptureVideoPreviewLayer>& previewLayer() const { return m_previewLayer; }
  double beginGestureScale() const { return m_beginGestureScale; }
  double effectiveScale() const { return m_effectiveScale; }

  // --- Life cycle.
  void viewDidLoad() override;
  void viewWillAppear(bool animated) override;
  void viewDidLayoutSubviews() override;
  void viewWillDisappear(bool animated) override;
  void viewDidDisappear(bool animated) override;

  // --- Camera.
  void initAVCaptureSession();
  void adjustUI();
  // 0 automatic, 1 on, 2 off; a camera without a flash is left as it is.
  void setFlashlightType(std::uint64_t type);
  void takePhoto();
  // Shows the photo for review (the attachments are not used).
  void onPickedImage_attachments(const platform::Data& jpeg, const platform::Json& attachments);

  // --- Interface-file actions.
  void onDismiss(const std::shared_ptr<platform::View>& sender);
  void onTakePhoto(const std::shared_ptr<platform::View>& sender);
  void onRepick(const std::shared_ptr<platform::View>& sender);
  void onUsePic(const std::shared_ptr<platform::View>& sender);

  // --- Zoom.
  void handlePinchGesture(platform::PinchGestureRecognizer& recognizer);
  bool gestureRecognizerShouldBegin(platform::GestureRecognizer& recognizer) override;

  bool setOutlet(const std::string& name, const std::shared_ptr<platform::View>& view) override;
  std::function<void(const std::shared_ptr<platform::View>&)> actionNamed(const std::string& selector) override;

  // The queue the session starts and stops on (tests wait for it with sync()).
  const std::shared_ptr<platform::DispatchQueue>& sessionQueue() const { return m_sessionQueue; }

 protected:
  BVKCardImagePickerController() = default;

 private:
  std::weak_ptr<BVKCardImagePickerController> weakSelf();
  void startSession();
  void stopSession();

  std::uint64_t m_type = 0;
  PickBlock m_didPickImage;
  std::weak_ptr<BVKCameraMaskView> m_maskView;
  std::weak_ptr<BVKFlashlightControlView> m_flashlightControlView;
  std::weak_ptr<platform::ImageView> m_cameraView;
  std::weak_ptr<platform::Button> m_flashlightButton, m_pickButton, m_rePickButton, m_usePicButton;
  bool m_isPreview = false;
  std::shared_ptr<platform::CaptureSession> m_session;
  std::shared_ptr<platform::CaptureDeviceInput> m_videoInput;
  std::shared_ptr<platform::StillImageOutput> m_stillImageOutput;
  std::shared_ptr<platform::CaptureVideoPreviewLayer> m_previewLayer;
  double m_beginGestureScale = 1.0;
  double m_effectiveScale = 1.0;
  platform::Image::Ptr m_pickedImage;
  std::shared_ptr<platform::DispatchQueue> m_sessionQueue =
      platform::DispatchQueue::createSerial("BVKCardImagePickerSessionQueue");
};

}  // namespace brivan
