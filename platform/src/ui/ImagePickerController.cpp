/*
 * Shows a camera screen with a shutter and a cancel button and passes a taken photo to the
 * delegate. loadView builds the capture session, its preview and the buttons; appearing and
 * disappearing start and stop the session through m_sessionQueue. A press on the shutter starts an
 * asynchronous capture, whose JPEG data returns to the main run loop and goes out through deliver.
 * Queued work holds the session itself, while callbacks hold the picker weakly, so neither keeps a
 * closed picker alive.
 */
#include "platform/ui/ImagePickerController.h"

#include "platform/core/RunLoop.h"
#include "platform/device/Device.h"
#include "platform/foundation/Log.h"
#include "platform/graphics/Color.h"
#include "platform/media/CaptureDevice.h"
#include "platform/media/CaptureDeviceInput.h"

namespace platform {

namespace {
constexpr const char* kTag = "ImagePickerController";
constexpr double kBarHeight = 96;
}  // namespace

// The default answer to a cancel closes the picker. A delegate that overrides this takes over the
// dismissal, because cancel does nothing more once it has called the delegate.
void ImagePickerControllerDelegate::imagePickerControllerDidCancel(ImagePickerController& picker) {
  picker.dismissViewControllerAnimated_completion(true);
}

std::shared_ptr<ImagePickerController> ImagePickerController::create() {
  auto picker = std::shared_ptr<ImagePickerController>(new ImagePickerController());
  picker->init();
  return picker;
}

ImagePickerController::~ImagePickerController() {
  // The task captures the session by value, not this, so the session lives until it has stopped
  // even though the picker is already gone.
  if (m_session) m_sessionQueue->async([session = m_session] { session->stopRunning(); });
}

// Source types other than the camera are reported as unavailable, and the camera needs at least
// one video device.
bool ImagePickerController::isSourceTypeAvailable(ImagePickerControllerSourceType sourceType) {
  if (sourceType != ImagePickerControllerSourceType::Camera) return false;
  return !CaptureDevice::devicesWithMediaType(MediaType::Video).empty();
}

void ImagePickerController::loadView() {
  const auto screen = device::mainScreenBounds();
  auto root = View::create(Rect::make(0, 0, screen.width, screen.height));
  root->setBackgroundColor(Color::black());
  // The preview leaves the bottom 96 units for the buttons: on a screen 667 high it is 571 high.
  auto preview = View::create(Rect::make(0, 0, screen.width, screen.height - kBarHeight));
  // An aspect-fill picture can be larger than its frame, so the surplus is cut off before it
  // reaches the button bar.
  preview->setClipsToBounds(true);
  root->addSubview(preview);

  if (m_sourceType == ImagePickerControllerSourceType::Camera) {
    m_session = CaptureSession::create();
    m_session->setSessionPreset(CaptureSessionPresetPhoto);
    auto camera = CaptureDevice::defaultDeviceWithMediaType(MediaType::Video);
    // A missing camera is logged and does not stop loading, so the screen still gets its cancel
    // button.
    if (auto input = CaptureDeviceInput::deviceInputWithDevice_error(camera); input.ok()) {
      if (m_session->canAddInput(input.value())) m_session->addInput(input.value());
    } else {
      log::debug(kTag, "no camera: " + input.error().description);
    }
    m_stillOutput = StillImageOutput::create();
    if (m_session->canAddOutput(m_stillOutput)) m_session->addOutput(m_stillOutput);
    m_previewLayer = CaptureVideoPreviewLayer::layerWithSession(m_session);
    m_previewLayer->setVideoGravity(LayerVideoGravityResizeAspectFill);
    m_previewLayer->setFrame(preview->bounds());
    preview->layer()->addSublayer(m_previewLayer);
  }

  // The buttons are held by the picker and their actions hold the picker, so a strong pointer here
  // would form a cycle and neither would be freed. shared_from_this also needs the picker to be
  // owned by a shared_ptr already, which create sees to before init.
  std::weak_ptr<ImagePickerController> weak = std::static_pointer_cast<ImagePickerController>(shared_from_this());
  // Centred across the screen, with 12 above and below: 12 + 72 + 12 fills the 96 of the bar. The
  // corner radius of 36 is half the side, which makes the button a circle.
  m_shutter = Button::create(Rect::make(screen.width / 2 - 36, screen.height - kBarHeight + 12, 72, 72));
  m_shutter->setTitle_forState(std::string("拍照"), ControlState::Normal);
  m_shutter->setTitleColor_forState(Color::black(), ControlState::Normal);
  m_shutter->setBackgroundColor(Color::whiteColor());
  m_shutter->layer()->setCornerRadius(36);
  m_shutter->addTarget_forControlEvents([weak](Control&) { if (auto self = weak.lock()) self->takePicture(); },
                                        ControlEvent::TouchUpInside);
  root->addSubview(m_shutter);
  // The 44-high button is centred in the bar too: 26 + 44 + 26 = 96.
  m_cancel = Button::create(Rect::make(12, screen.height - kBarHeight + 26, 64, 44));
  m_cancel->setTitle_forState(std::string("取消"), ControlState::Normal);
  m_cancel->setTitleColor_forState(Color::whiteColor(), ControlState::Normal);
  m_cancel->addTarget_forControlEvents([weak](Control&) { if (auto self = weak.lock()) self->cancel(); },
                                       ControlEvent::TouchUpInside);
  root->addSubview(m_cancel);
  setView(root);
}

void ImagePickerController::viewWillAppear(bool animated) {
  ViewController::viewWillAppear(animated);
  if (!m_session) return;
  // Whether the session runs is asked inside the task, when its turn comes, because earlier queued
  // starts or stops may have changed the answer since this call.
  m_sessionQueue->async([session = m_session] {
    if (session->isRunning()) return;
    if (auto started = session->startRunning(); !started)
      log::debug(kTag, "the camera did not start: " + started.error().description);
  });
}

// The session stops with the screen but is kept, so viewWillAppear can start the same one again.
void ImagePickerController::viewDidDisappear(bool animated) {
  ViewController::viewDidDisappear(animated);
  if (!m_session) return;
  m_sessionQueue->async([session = m_session] { session->stopRunning(); });
}

void ImagePickerController::takePicture() {
  // One photo at a time: a second press while the first is on its way is the same press.
  if (!m_stillOutput || m_capturing || !m_session || !m_session->isRunning()) return;
  auto connection = m_stillOutput->connectionWithMediaType(MediaType::Video);
  if (connection) connection->setVideoOrientation(VideoOrientation::Portrait);
  // Set before the request goes out and cleared on the main run loop whether or not a photo came
  // back, so a failed capture does not leave the shutter dead.
  m_capturing = true;
  std::weak_ptr<ImagePickerController> weak = std::static_pointer_cast<ImagePickerController>(shared_from_this());
  m_stillOutput->captureStillImageAsynchronouslyFromConnection_completionHandler(
      connection, [weak](std::shared_ptr<SampleBuffer> sample, std::optional<Error> error) {
        // Stays empty if the sample is missing, an error came or the JPEG conversion failed; then
        // only the capturing flag is cleared and the delegate hears nothing.
        std::optional<Data> jpeg;
        if (sample && !error) {
          if (auto data = StillImageOutput::jpegStillImageNSDataRepresentation(*sample); data.ok()) jpeg = data.value();
        }
        // The flag and the delegate are handled on the main run loop, whichever thread the
        // completion handler runs on. The weak pointer is locked only there, since the picker may
        // be gone by the time the task runs.
        RunLoop::main().async([weak, jpeg = std::move(jpeg)] {
          auto self = weak.lock();
          if (!self) return;
          self->m_capturing = false;
          if (jpeg) self->deliver(*jpeg);
        });
      });
}

// The picker does not close itself after a photo; that is left to the delegate. Without a delegate
// the photo is dropped.
void ImagePickerController::deliver(const Data& jpeg) {
  ImagePickerMediaInfo info;
  info.originalImage = Image::fromData(jpeg);
  if (auto d = delegate()) d->imagePickerController_didFinishPickingMediaWithInfo(*this, info);
}

// With no delegate to decide, the picker has to close itself, or the button would do nothing.
void ImagePickerController::cancel() {
  if (auto d = delegate())
    d->imagePickerControllerDidCancel(*this);
  else
    dismissViewControllerAnimated_completion(true);
}

}  // namespace platform
