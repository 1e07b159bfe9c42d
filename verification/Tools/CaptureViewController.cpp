#include "verification/Tools/CaptureViewController.h"

#include "platform/core/RunLoop.h"
#include "platform/foundation/Log.h"
#include "platform/graphics/Color.h"
#include "platform/graphics/ImageDrawing.h"
#include "platform/media/AudioSession.h"
#include "platform/ui/AlertController.h"

namespace brivan {

namespace {
constexpr const char* kTag = "CaptureViewController";
constexpr const char* kMicrophoneRefused = "没有麦克风访问权限，请在 设置->隐私->麦克风 中打开";
constexpr const char* kCameraRefused = "没有照相机访问权限，请在 设置->隐私->相机 中打开";
}  // namespace

// init() runs after the shared pointer owns the object, because shared_from_this() cannot be used
// inside the constructor.
std::shared_ptr<CaptureViewController> CaptureViewController::create() {
  auto vc = std::shared_ptr<CaptureViewController>(new CaptureViewController());
  vc->init();
  return vc;
}

CaptureViewController::~CaptureViewController() {
  // The camera is stopped where it is started; the queue finishes that before its thread ends.
  if (m_captureSession) {
    // The block captures the session and not the screen, which is already being destroyed. Its
    // copy keeps the session alive until the stop has run, although the member is reset at once.
    m_sessionQueue->async([session = m_captureSession] { session->stopRunning(); });
    m_captureSession.reset();
  }
}

// Stands between the data output and the screen as a separate object that the screen owns. A frame
// that arrives after the screen has gone is dropped, and a frame in progress keeps the screen
// alive until its handler returns.
class CaptureViewController::FrameForwarder final : public platform::VideoDataOutputSampleBufferDelegate {
 public:
  explicit FrameForwarder(std::weak_ptr<CaptureViewController> screen) : m_screen(std::move(screen)) {}
  void captureOutput_didOutputSampleBuffer_fromConnection(platform::CaptureOutput& output,
                                                          const std::shared_ptr<platform::SampleBuffer>& sample,
                                                          platform::CaptureConnection& connection) override {
    auto screen = m_screen.lock();
    if (!screen) return;
    screen->captureOutput_didOutputSampleBuffer_fromConnection(output, sample, connection);
    // On the main thread the local reference can simply end here; on another thread it must be
    // handed over, or the destructor might run there.
    if (platform::RunLoop::isMainThread()) return;
    // This may be the last reference: the screen's views and queues go away on the main thread.
    platform::RunLoop::main().async([held = std::move(screen)]() mutable { held.reset(); });
  }

 private:
  std::weak_ptr<CaptureViewController> m_screen;
};

std::weak_ptr<platform::VideoDataOutputSampleBufferDelegate> CaptureViewController::weakFrameDelegate() {
  // The forwarder is made once and kept in the member because only a weak pointer is handed out;
  // without that owner it would expire at once and no frame would arrive. shared_from_this()
  // requires the screen to be owned by a shared pointer already.
  if (!m_frameForwarder)
    m_frameForwarder =
        std::make_shared<FrameForwarder>(std::static_pointer_cast<CaptureViewController>(shared_from_this()));
  return std::weak_ptr<platform::VideoDataOutputSampleBufferDelegate>(
      std::static_pointer_cast<platform::VideoDataOutputSampleBufferDelegate>(m_frameForwarder));
}

// --- Life cycle.

void CaptureViewController::viewDidLoad() {
  YVBaseViewController::viewDidLoad();
  startCamera();
}

void CaptureViewController::startCamera() {
  view()->setBackgroundColor(platform::Color::clear());
  // The order matters: the preview layer is bound to the session made here, and its frame is taken
  // from the preview view chosen in the next step.
  setAVCaptureInfo();
  setUpPreviewView();
  setUpCameraLayer();
}

void CaptureViewController::viewDidAppear(bool animated) {
  YVBaseViewController::viewDidAppear(animated);
  switch (platform::CaptureDevice::authorizationStatusForMediaType(platform::MediaType::Video)) {
    case platform::AuthorizationStatus::NotDetermined:
      // The answer is not waited for: the microphone's answer decides when the camera starts.
      platform::CaptureDevice::requestAccessForMediaType_completionHandler(platform::MediaType::Video, [](bool) {});
      break;
    case platform::AuthorizationStatus::Denied:
      // A denied camera ends the sequence: the microphone is not asked for and the session is not
      // started.
      captureError(std::nullopt);
      return;
    case platform::AuthorizationStatus::Restricted:
    case platform::AuthorizationStatus::Authorized:
      break;
  }
  // The user may leave the screen before answering, so the pending request must not keep it alive.
  // The pointer is locked only on the main thread, where the last reference may then also be
  // released.
  std::weak_ptr<CaptureViewController> weak = std::static_pointer_cast<CaptureViewController>(shared_from_this());
  platform::AudioSession::sharedInstance().requestRecordPermission([weak](bool granted) {
    // The answer comes on a platform thread; the session start and the alert belong to the main thread.
    platform::RunLoop::main().async([weak, granted] {
      auto self = weak.lock();
      if (!self) return;
      if (granted)
        self->startRuningCapture();
      else
        self->audioError(std::nullopt);
    });
  });
}

void CaptureViewController::viewDidDisappear(bool animated) {
  YVBaseViewController::viewDidDisappear(animated);
  // Stopping on disappearance pairs with viewDidAppear, which goes through the permission steps
  // again and restarts the same session. The block owns the session, so the stop still runs if the
  // screen is released meanwhile.
  if (m_captureSession && m_captureSession->isRunning())
    m_sessionQueue->async([session = m_captureSession] { session->stopRunning(); });
}

void CaptureViewController::startRuningCapture() {
  if (!m_captureSession) return;
  // Starting runs on the session queue so that the main thread does not wait for the camera. A
  // failed start is only logged; the user sees no alert and the caller learns nothing.
  m_sessionQueue->async([session = m_captureSession] {
    if (auto status = session->startRunning(); !status)
      platform::log::debug(kTag, "the capture session did not start: " + status.error().description);
  });
}

// --- Session set-up.

void CaptureViewController::setAVCaptureInfo() {
  // The session comes first and the devices are attached at the end, so a failed input leaves a
  // null pointer that is skipped there while the remaining parts are still attached.
  m_captureSession = createAVCaptureSession();

  std::optional<platform::Error> cameraError;
  m_videoInput = createCaptureDeviceInput(&cameraError);
  if (!m_videoInput) captureError(std::nullopt);

  std::shared_ptr<platform::CaptureDeviceInput> microphoneInput;
  auto microphone = platform::CaptureDevice::defaultDeviceWithMediaType(platform::MediaType::Audio);
  auto made = platform::CaptureDeviceInput::deviceInputWithDevice_error(microphone);
  if (made.ok()) {
    microphoneInput = made.value();
  } else {
    platform::log::warning(kTag, "取得设备输入对象时出错，错误原因：" + made.error().description);
    captureError(made.error());
  }

  m_stillImageOutput = createStillImageCaptureOutput();
  m_dataOutput = createCaptureDataOutput();

  if (!m_captureSession) return;
  // Each part is added only if it exists and the session accepts it. A refused part is left out
  // without a message, so the session can run with fewer inputs or outputs.
  if (microphoneInput && m_captureSession->canAddInput(microphoneInput)) m_captureSession->addInput(microphoneInput);
  if (m_videoInput && m_captureSession->canAddInput(m_videoInput)) m_captureSession->addInput(m_videoInput);
  if (m_stillImageOutput && m_captureSession->canAddOutput(m_stillImageOutput)) m_captureSession->addOutput(m_stillImageOutput);
  if (m_dataOutput && m_captureSession->canAddOutput(m_dataOutput)) m_captureSession->addOutput(m_dataOutput);
}

std::shared_ptr<platform::CaptureSession> CaptureViewController::createAVCaptureSession() {
  auto session = platform::CaptureSession::create();
  // The preset asks for small 352x288 pictures, which also limits the detail in the frames the
  // data output delivers.
  session->setSessionPreset(platform::CaptureSessionPreset352x288);
  return session;
}

std::shared_ptr<platform::CaptureDeviceInput> CaptureViewController::createCaptureDeviceInput(
    std::optional<platform::Error>* error) {
  // The flag is read when the input is made; changing it later does not switch an existing input.
  // autoFocus() reads it again, so it must still match the camera in use.
  auto camera = m_yesBackCamera ? backCamera() : frontCamera();
  auto input = platform::CaptureDeviceInput::deviceInputWithDevice_error(camera);
  if (!input.ok()) {
    if (error) *error = input.error();
    return nullptr;
  }
  return input.value();
}

std::shared_ptr<platform::StillImageOutput> CaptureViewController::createStillImageCaptureOutput() {
  auto output = platform::StillImageOutput::create();
  platform::StillImageOutputSettings settings;
  settings.codec = platform::VideoCodecJPEG;
  output->setOutputSettings(settings);
  return output;
}

std::shared_ptr<platform::CaptureOutput> CaptureViewController::createCaptureDataOutput() {
  auto output = platform::VideoDataOutput::create();
  // Frames are handled on the main queue, so a slow handler would otherwise let them pile up. Late
  // ones are dropped, and a handler must not count on seeing every frame.
  output->setAlwaysDiscardsLateVideoFrames(true);
  // This format has two planes: full-size brightness, then interleaved colour at half the width
  // and height. Code that reads the pixels must use each plane's own row length and must not
  // expect RGB.
  output->setVideoSettings({platform::PixelBuffer::Format::YpCbCr420BiPlanarFullRange});
  // Delivery on the main queue lets a handler touch views directly, but long work in it blocks the
  // interface.
  output->setSampleBufferDelegate_queue(weakFrameDelegate(), platform::DispatchQueue::main());
  return output;
}

std::shared_ptr<platform::CaptureDevice> CaptureViewController::cameraWithPosition(
    platform::CaptureDevicePosition position) const {
  // The first device at the position wins; null means there is none, which callers must be ready
  // for.
  for (auto& device : platform::CaptureDevice::devicesWithMediaType(platform::MediaType::Video))
    if (device->position() == position) return device;
  return nullptr;
}

std::shared_ptr<platform::CaptureDevice> CaptureViewController::frontCamera() const {
  return cameraWithPosition(platform::CaptureDevicePosition::Front);
}

std::shared_ptr<platform::CaptureDevice> CaptureViewController::backCamera() const {
  return cameraWithPosition(platform::CaptureDevicePosition::Back);
}

void CaptureViewController::setUpPreviewView() {
  // A preview view that is already set is kept; otherwise the picture covers the screen's whole
  // view.
  if (!m_previewView) m_previewView = view();
}

void CaptureViewController::setUpCameraLayer() {
  // Keeps a repeated call from stacking a second preview layer on the view.
  if (m_previewLayer) return;
  m_previewLayer = platform::CaptureVideoPreviewLayer::layerWithSession(m_captureSession);
  m_previewLayer->setBackgroundColor(platform::Color::black());
  // Aspect fill scales by the larger ratio and crops the rest. An unrotated 352x288 picture in a
  // 320x568 layer is scaled by 568/288, about 1.97, to about 694x568, so some 374 points of width
  // are cut off.
  m_previewLayer->setVideoGravity(platform::LayerVideoGravityResizeAspectFill);
  const platform::Rect bounds = m_previewView->bounds();
  // The origin is zero because the layer lies in the preview view's own coordinates. The size is
  // taken once, so a later change of the view's bounds does not resize the layer here.
  m_previewLayer->setFrame(platform::Rect::make(0, 0, bounds.width(), bounds.height()));
  m_previewView->layer()->setMasksToBounds(true);
  m_previewView->layer()->addSublayer(m_previewLayer);
}

void CaptureViewController::autoFocus() {
  auto camera = m_yesBackCamera ? backCamera() : frontCamera();
  // The device may be changed only while its configuration lock is held. Nothing after this line
  // returns early, so the lock is released at the end; a new early return would have to unlock
  // first.
  if (!camera || !camera->lockForConfiguration()) return;
  // Setting an unsupported focus mode is an error on the device, so it is checked first. This mode
  // focuses once and then holds, and the monitoring enabled next lets a changed scene be noticed.
  if (camera->isFocusModeSupported(platform::CaptureFocusMode::AutoFocus))
    camera->setFocusMode(platform::CaptureFocusMode::AutoFocus);
  camera->setSubjectAreaChangeMonitoringEnabled(true);
  camera->unlockForConfiguration();
}

// Ignores the frame, so the delivery path does no image work at this level.
void CaptureViewController::captureOutput_didOutputSampleBuffer_fromConnection(
    platform::CaptureOutput&, const std::shared_ptr<platform::SampleBuffer>&, platform::CaptureConnection&) {}

// --- Permission alerts.

void CaptureViewController::showPermissionAlert(const std::string& message) {
  // A screen that is not in a window yet (set-up runs while the view loads) has nowhere to present
  // the alert, so it is only logged.
  if (!view()->window()) {
    platform::log::warning(kTag, "not presenting the alert \"" + message + "\": the screen is not in a window");
    return;
  }
  auto alert = platform::AlertController::create(std::string("提示"), message, platform::AlertControllerStyle::Alert);
  // The host's strings table has no entry for the key on this platform, so the lookup yields the key.
  alert->addAction(platform::AlertAction::create(std::string("确定"), platform::AlertActionStyle::Default));
  presentViewController_animated_completion(alert, true);
}

// Both handlers ignore the error they receive and show a fixed text, so a caller that wants the
// cause recorded must log it first.
void CaptureViewController::audioError(const std::optional<platform::Error>&) { showPermissionAlert(kMicrophoneRefused); }
void CaptureViewController::captureError(const std::optional<platform::Error>&) { showPermissionAlert(kCameraRefused); }

// --- Image helpers.

platform::Image::Ptr CaptureViewController::fixOrientation(const platform::Image::Ptr& image) const {
  return platform::adjustOrientation(image);
}

platform::Image::Ptr CaptureViewController::scaleImage_scale(const platform::Image::Ptr& image, double scale) const {
  if (!image) return nullptr;
  const platform::Size s = image->size();
  // Both sides are multiplied by the same factor, which keeps the proportions: 352x288 at 0.5
  // becomes 176x144.
  return scaleImage_scaleToSize(image, {s.width * scale, s.height * scale});
}

platform::Image::Ptr CaptureViewController::scaleImage_scaleToSize(const platform::Image::Ptr& image,
                                                                   platform::Size size) const {
  if (!image) return nullptr;
  return platform::drawWithSize(*image, size);
}

}  // namespace brivan
