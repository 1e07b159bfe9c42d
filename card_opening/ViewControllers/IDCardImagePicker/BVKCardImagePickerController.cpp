/*
 * Runs a camera session, takes a still photo from it and lets the user accept or retake the
 * result. The first appearance builds the session, and the shutter's JPEG travels from the capture
 * handler to the main thread, where onPickedImage_attachments crops it and switches to review.
 * From there onRepick puts the live preview back, while onUsePic hands over m_pickedImage and
 * closes. m_isPreview tells the life cycle methods which of the two states holds, and
 * m_effectiveScale keeps the preview and the photo at the same zoom.
 */
#include "card_opening/ViewControllers/IDCardImagePicker/BVKCardImagePickerController.h"

#include <algorithm>
#include <numbers>

#include "card_opening/Tools/BVKBundle.h"
#include "card_opening/Tools/UIImage+BrivanKit.h"
#include "card_opening/ViewControllers/IDCardImagePicker/BVKCameraMaskView.h"
#include "card_opening/ViewControllers/IDCardImagePicker/BVKFlashlightControlView.h"
#include "platform/core/RunLoop.h"
#include "platform/device/Device.h"
#include "platform/foundation/Log.h"
#include "platform/media/CaptureDevice.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Application.h"
#include "platform/ui/Layer.h"

namespace brivan {

namespace {
constexpr const char* kTag = "BVKCardImagePickerController";
constexpr double kMinZoom = 1.0;
constexpr double kMaxZoom = 4.0;
constexpr double kZoomAnimationSeconds = 0.025;

void setJPEGSettings(platform::StillImageOutput& output) {
  // The codec is changed in a local copy, so it takes effect only once the settings are set back.
  // The photo is later read out as JPEG, which needs this codec.
  platform::StillImageOutputSettings settings = output.outputSettings();
  settings.codec = platform::VideoCodecJPEG;
  output.setOutputSettings(settings);
}
}  // namespace

std::shared_ptr<BVKCardImagePickerController> BVKCardImagePickerController::initWithType_didPickImage(
    std::uint64_t type, PickBlock didPickImage) {
  // The constructor is protected, so the object is made with new inside this member. The
  // shared_ptr has to exist before anything calls weakSelf().
  auto vc = std::shared_ptr<BVKCardImagePickerController>(new BVKCardImagePickerController());
  vc->init();
  vc->setNibName(std::string("BVKCardImagePickerController"), bvkBundle());
  vc->m_type = type;
  vc->m_didPickImage = std::move(didPickImage);
  return vc;
}

// The job holds the session itself and not the picker, which is gone by the time it runs. Being
// queued last, it also undoes a start that is still waiting on the queue.
BVKCardImagePickerController::~BVKCardImagePickerController() {
  // The camera stops where it started; the queue finishes that before its thread ends.
  if (m_session) m_sessionQueue->async([session = m_session] { session->stopRunning(); });
}

std::weak_ptr<BVKCardImagePickerController> BVKCardImagePickerController::weakSelf() {
  // Works only while a shared_ptr owns the picker, so it must not be called from the constructor
  // or the destructor.
  return std::static_pointer_cast<BVKCardImagePickerController>(shared_from_this());
}

bool BVKCardImagePickerController::setOutlet(const std::string& name, const std::shared_ptr<platform::View>& view) {
  // The cast leaves the slot empty when the view is not a button, and the outlet is then reported
  // as not connected. The three outlets below follow the same rule with their own classes.
  auto button = [&](std::weak_ptr<platform::Button>& slot) {
    slot = std::dynamic_pointer_cast<platform::Button>(view);
    return !slot.expired();
  };
  if (name == "maskView") {
    m_maskView = std::dynamic_pointer_cast<BVKCameraMaskView>(view);
    return !m_maskView.expired();
  }
  if (name == "flashlightControlView") {
    m_flashlightControlView = std::dynamic_pointer_cast<BVKFlashlightControlView>(view);
    return !m_flashlightControlView.expired();
  }
  if (name == "cameraView") {
    m_cameraView = std::dynamic_pointer_cast<platform::ImageView>(view);
    return !m_cameraView.expired();
  }
  if (name == "flashlightButton") return button(m_flashlightButton);
  if (name == "pickButton") return button(m_pickButton);
  if (name == "rePickButton") return button(m_rePickButton);
  if (name == "usePicButton") return button(m_usePicButton);
  return ViewController::setOutlet(name, view);
}

std::function<void(const std::shared_ptr<platform::View>&)> BVKCardImagePickerController::actionNamed(
    const std::string& selector) {
  using Method = void (BVKCardImagePickerController::*)(const std::shared_ptr<platform::View>&);
  // All four actions share one signature, so a selector maps to a member pointer; an unknown
  // selector goes to the base class.
  Method method = selector == "onDismiss:"     ? &BVKCardImagePickerController::onDismiss
                  : selector == "onTakePhoto:" ? &BVKCardImagePickerController::onTakePhoto
                  : selector == "onRepick:"    ? &BVKCardImagePickerController::onRepick
                  : selector == "onUsePic:"    ? &BVKCardImagePickerController::onUsePic
                                               : nullptr;
  if (!method) return ViewController::actionNamed(selector);
  // The handler holds the picker weakly, so a button in its view does not keep it alive. The lock
  // then holds it for the length of the call, even if the action drops the last outside reference.
  return [weak = weakSelf(), method](const std::shared_ptr<platform::View>& sender) {
    if (auto self = weak.lock()) ((*self).*method)(sender);
  };
}

// --- Life cycle.

void BVKCardImagePickerController::viewDidLoad() {
  ViewController::viewDidLoad();
  adjustUI();
  m_beginGestureScale = m_effectiveScale = 1.0;
  if (auto control = flashlightControlView()) {
    // The picker's view tree holds the control and the control holds this block, so a strong
    // capture would form a cycle.
    control->setFlashtypeDidChange([weak = weakSelf()](std::uint64_t type) {
      if (auto self = weak.lock()) self->setFlashlightType(type);
    });
  }
}

void BVKCardImagePickerController::viewWillAppear(bool animated) {
  ViewController::viewWillAppear(animated);
  platform::Application::shared().setStatusBarHidden_withAnimation(true, platform::StatusBarAnimation::Slide);
  // After a refused permission m_session stays null, so the next appearance checks the permission
  // again.
  if (!m_session) initAVCaptureSession();
  if (!m_session) return;
  // While a photo is under review the camera stays off; onRepick starts it again.
  if (!m_isPreview) startSession();
}

void BVKCardImagePickerController::viewDidLayoutSubviews() {
  ViewController::viewDidLayoutSubviews();
  // The layer is not resized along with its view, so every layout pass copies the bounds over.
  // This also replaces the screen-sized frame given at creation.
  if (auto camera = cameraView(); camera && m_previewLayer) m_previewLayer->setFrame(camera->bounds());
  if (m_stillImageOutput) setJPEGSettings(*m_stillImageOutput);
  // The rotation is set and not added to the present one, so repeated layout passes still leave
  // the buttons at a single quarter turn.
  for (const auto& button : {rePickButton(), usePicButton()})
    if (button) button->setTransform(platform::AffineTransform::rotation(std::numbers::pi / 2));
}

void BVKCardImagePickerController::viewWillDisappear(bool animated) {
  ViewController::viewWillDisappear(animated);
  platform::Application::shared().setStatusBarHidden_withAnimation(false, platform::StatusBarAnimation::Slide);
}

void BVKCardImagePickerController::viewDidDisappear(bool animated) {
  ViewController::viewDidDisappear(animated);
  // In review the session was already stopped by onPickedImage_attachments.
  if (!m_isPreview) stopSession();
}

void BVKCardImagePickerController::startSession() {
  // Callers make sure m_session is set. The running check is made on the queue, so it sees the
  // result of earlier jobs: a start, a stop and a start asked for in quick succession run in that
  // order and leave the camera on. A failed start is only logged, and onTakePhoto then ignores the
  // shutter because the session is not running.
  m_sessionQueue->async([session = m_session] {
    if (session->isRunning()) return;
    if (auto started = session->startRunning(); !started)
      platform::log::debug(kTag, "the camera did not start: " + started.error().description);
  });
}

void BVKCardImagePickerController::stopSession() {
  if (!m_session) return;
  m_sessionQueue->async([session = m_session] {
    if (session->isRunning()) session->stopRunning();
  });
}

// --- Camera.

void BVKCardImagePickerController::initAVCaptureSession() {
  const auto status = platform::CaptureDevice::authorizationStatusForMediaType(platform::MediaType::Video);
  // Only a refusal ends here, with m_session still null; any other status goes on to build the
  // session.
  if (status == platform::AuthorizationStatus::Restricted || status == platform::AuthorizationStatus::Denied) {
    auto alert = platform::AlertController::create(std::string("提示"), std::string("应用相机权限受限，请在设置中启用。"),
                                                   platform::AlertControllerStyle::Alert);
    alert->addAction(platform::AlertAction::create(std::string("好的"), platform::AlertActionStyle::Destructive,
                                                   [weak = weakSelf()](platform::AlertAction&) {
                                                     if (auto self = weak.lock())
                                                       self->dismissViewControllerAnimated_completion(true);
                                                   }));
    // The picker is still on its way onto the screen here; it presents once it is there.
    platform::RunLoop::main().async([weak = weakSelf(), alert] {
      if (auto self = weak.lock()) self->presentViewController_animated_completion(alert, true);
    });
    return;
  }

  // From here on m_session is set, so later appearances do not build it again, even if no camera
  // input could be made below.
  m_session = platform::CaptureSession::create();
  auto camera = platform::CaptureDevice::defaultDeviceWithMediaType(platform::MediaType::Video);
  // The flash mode may be changed only while the device is locked for configuration, and each
  // successful lock is paired with an unlock.
  if (camera && camera->lockForConfiguration().ok()) {
    camera->setFlashMode(platform::CaptureFlashMode::Auto);  // refused (and harmless) without a flash
    camera->unlockForConfiguration();
  }
  if (auto input = platform::CaptureDeviceInput::deviceInputWithDevice_error(camera); input.ok()) {
    m_videoInput = input.value();
    if (m_session->canAddInput(m_videoInput)) m_session->addInput(m_videoInput);
  } else {
    platform::log::debug(kTag, "no camera input: " + input.error().description);
  }

  m_stillImageOutput = platform::StillImageOutput::create();
  setJPEGSettings(*m_stillImageOutput);
  if (m_session->canAddOutput(m_stillImageOutput)) m_session->addOutput(m_stillImageOutput);

  m_previewLayer = platform::CaptureVideoPreviewLayer::layerWithSession(m_session);
  m_previewLayer->setVideoGravity(platform::LayerVideoGravityResizeAspectFill);
  const auto screen = platform::device::mainScreenBounds();
  // A first size only; viewDidLayoutSubviews fits the layer to the camera view.
  m_previewLayer->setFrame(platform::Rect::make(0, 0, screen.width, screen.height));
  if (auto view = cameraView()) {
    // Aspect fill and zoom both make the picture larger than the view, and without clipping it
    // would spill over the rest of the screen.
    view->setClipsToBounds(true);
    view->layer()->addSublayer(m_previewLayer);
  }
}

void BVKCardImagePickerController::adjustUI() {
  if (auto mask = maskView()) mask->setType(m_type);
  if (auto view = cameraView()) {
    auto pinch = platform::PinchGestureRecognizer::create([weak = weakSelf()](platform::GestureRecognizer& g) {
      if (auto self = weak.lock()) self->handlePinchGesture(static_cast<platform::PinchGestureRecognizer&>(g));
    });
    // As delegate, the picker gets gestureRecognizerShouldBegin, which records the zoom each pinch
    // starts from.
    pinch->setDelegate(std::static_pointer_cast<platform::GestureRecognizerDelegate>(
        std::static_pointer_cast<BVKCardImagePickerController>(shared_from_this())));
    view->addGestureRecognizer(pinch);
  }
}

void BVKCardImagePickerController::setFlashlightType(std::uint64_t type) {
  auto camera = platform::CaptureDevice::defaultDeviceWithMediaType(platform::MediaType::Video);
  // Both early exits happen without a lock held, so the unlock at the end matches every path that
  // took one.
  if (!camera || !camera->lockForConfiguration().ok()) return;
  if (camera->hasFlash()) {
    // The numbers are those the flashlight control reports, so 1 turns the flash on, 2 turns it
    // off, and 0 or any other value means automatic.
    camera->setFlashMode(type == 1   ? platform::CaptureFlashMode::On
                         : type == 2 ? platform::CaptureFlashMode::Off
                                     : platform::CaptureFlashMode::Auto);
  }
  camera->unlockForConfiguration();
}

void BVKCardImagePickerController::takePhoto() {
  if (!m_stillImageOutput) return;
  auto connection = m_stillImageOutput->connectionWithMediaType(platform::MediaType::Video);
  if (connection) {
    connection->setVideoOrientation(platform::VideoOrientation::Portrait);
    // The photo is zoomed as the preview is.
    connection->setVideoScaleAndCropFactor(m_effectiveScale);
  }
  m_stillImageOutput->captureStillImageAsynchronouslyFromConnection_completionHandler(
      connection, [weak = weakSelf()](std::shared_ptr<platform::SampleBuffer> sample, std::optional<platform::Error> error) {
        if (!sample || error) return;  // a failed capture leaves the screen live
        auto jpeg = platform::StillImageOutput::jpegStillImageNSDataRepresentation(*sample);
        if (!jpeg.ok()) return;
        // The weak pointer is passed along and locked only on the main thread, so the platform
        // thread never holds the picker's last reference.
        platform::RunLoop::main().async([weak, data = jpeg.value()] {
          if (auto self = weak.lock()) self->onPickedImage_attachments(data, platform::Json::object());
        });
      });
}

void BVKCardImagePickerController::onPickedImage_attachments(const platform::Data& jpeg, const platform::Json&) {
  auto camera = cameraView();
  auto image = platform::Image::fromData(jpeg);
  // Nothing on screen changes until the photo has been both decoded and cut, so a failure leaves
  // the live preview in place.
  if (!image || !camera) return;
  const platform::Rect bounds = camera->bounds();
  // Aspect fill hides the parts of the picture that overhang the view, so the photo is cut to the
  // view's ratio: bounds of 300 by 400 give 0.75. The height test avoids a division by zero before
  // layout.
  auto cut = bounds.size.height > 0 ? clipInCenterWithRatio(*image, bounds.size.width / bounds.size.height) : nullptr;
  if (!cut) return;
  m_pickedImage = cut;
  camera->setImage(cut);
  // A sublayer draws over the image view's own picture, so the preview has to come off for the
  // photo to be seen. m_previewLayer still holds it for onRepick.
  if (m_previewLayer) m_previewLayer->removeFromSuperlayer();
  stopSession();
  if (auto b = pickButton()) b->setHidden(true);
  if (auto b = flashlightButton()) b->setHidden(true);
  if (auto b = rePickButton()) b->setHidden(false);
  if (auto b = usePicButton()) b->setHidden(false);
  m_isPreview = true;
  // This also turns off the pinch, which is attached to this view, so the zoom cannot change
  // during review.
  camera->setUserInteractionEnabled(false);
}

// --- Actions.

void BVKCardImagePickerController::onDismiss(const std::shared_ptr<platform::View>&) {
  dismissViewControllerAnimated_completion(true);
}

void BVKCardImagePickerController::onTakePhoto(const std::shared_ptr<platform::View>&) {
  // The session starts on its own queue, so a tap before it is running does nothing.
  if (m_session && m_session->isRunning()) takePhoto();
}

void BVKCardImagePickerController::onRepick(const std::shared_ptr<platform::View>&) {
  // Undoes the review state step by step. The zoom is not reset: the layer keeps its transform and
  // m_effectiveScale its value, so the next photo still matches the preview.
  m_isPreview = false;
  if (auto b = usePicButton()) b->setHidden(true);
  if (auto b = rePickButton()) b->setHidden(true);
  if (auto b = pickButton()) b->setHidden(false);
  if (auto b = flashlightButton()) b->setHidden(false);
  auto camera = cameraView();
  if (camera) {
    camera->setImage(nullptr);
    camera->setUserInteractionEnabled(true);
    if (m_previewLayer) camera->layer()->addSublayer(m_previewLayer);
  }
  if (m_session) startSession();
}

void BVKCardImagePickerController::onUsePic(const std::shared_ptr<platform::View>&) {
  if (m_didPickImage) {
    // Calling a copy keeps the block's captures alive until it returns, even if it changes the
    // picker's own state.
    auto block = m_didPickImage;  // the block may release this picker
    block(m_pickedImage);
  }
  dismissViewControllerAnimated_completion(true);
}

// --- Zoom.

bool BVKCardImagePickerController::gestureRecognizerShouldBegin(platform::GestureRecognizer& recognizer) {
  // A recognizer's scale starts again at 1 with each pinch, so the zoom reached so far is kept as
  // the base for the new one.
  if (dynamic_cast<platform::PinchGestureRecognizer*>(&recognizer)) m_beginGestureScale = m_effectiveScale;
  return true;
}

void BVKCardImagePickerController::handlePinchGesture(platform::PinchGestureRecognizer& recognizer) {
  auto camera = cameraView();
  if (!camera || !m_previewLayer) return;
  // Every finger has to be on the preview; if one is outside, this update is dropped and the last
  // zoom stays. The touch is in the camera view's coordinates, which are those of the layer's
  // superlayer, hence the conversion.
  for (size_t i = 0; i < recognizer.numberOfTouches(); ++i) {
    const platform::Point location = recognizer.locationOfTouch_inView(i, camera);
    if (!m_previewLayer->containsPoint(m_previewLayer->convertPoint_fromSuperlayer(location))) return;
  }
  // From a zoom of 2, a pinch of 1.5 gives 3. A following pinch of 2 would give 6 and is held at
  // 4, while pinching in stops at 1.
  m_effectiveScale = std::clamp(m_beginGestureScale * recognizer.scale(), kMinZoom, kMaxZoom);
  platform::LayerTransaction::begin();
  platform::LayerTransaction::setAnimationDuration(kZoomAnimationSeconds);
  // The scale is absolute and replaces the former transform, so successive updates of one pinch do
  // not multiply.
  m_previewLayer->setTransform(platform::AffineTransform::scale(m_effectiveScale, m_effectiveScale));
  platform::LayerTransaction::commit();
}

}  // namespace brivan
