// The two camera bases on the simulated device: the session set-up, the preview, permissions and
// their alerts, the image helpers; the face-detection loop, its hook, orientations, the preview box
// and the face layers.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/RunLoop.h"
#include "platform/device/Device.h"
#include "platform/foundation/Log.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/media/AudioSession.h"
#include "platform/media/CaptureConnection.h"
#include "platform/testing/CameraScenes.h"
#include "platform/testing/ScriptedUser.h"
#include "platform/testing/SimulatedMedia.h"
#include "platform/testing/SimulatedMicrophone.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Application.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/Window.h"
#include "verification/Tools/CaptureViewController.h"
#include "verification/Tools/FaceDetectViewController.h"

using namespace platform;
using namespace brivan;
using platform::testing::SimulatedMedia;
using platform::testing::SimulatedMicrophone;
namespace scenes = platform::testing::scenes;

namespace {

// The two alert texts are compared for equality with the alert's message in the permission table,
// so a change of wording in the screens must be repeated here.
constexpr const char* kCameraMessage = "没有照相机访问权限，请在 设置->隐私->相机 中打开";
constexpr const char* kMicrophoneMessage = "没有麦克风访问权限，请在 设置->隐私->麦克风 中打开";

// A camera screen that records what the base asks of it.
class RecordingCamera : public CaptureViewController {
 public:
  static std::shared_ptr<RecordingCamera> create(bool back) {
    // The constructor is private, so make_shared cannot reach it. init() runs only once the object
    // is complete and owned, so virtual calls made from it arrive at the overrides below; from a
    // base constructor they would not.
    auto vc = std::shared_ptr<RecordingCamera>(new RecordingCamera(back));
    vc->init();
    return vc;
  }
  // The base goes first, so the test's choice of camera is the last one set. m_back already has
  // its value, since the constructor ran before init().
  void setPropertyInit() override {
    CaptureViewController::setPropertyInit();
    setYesBackCamera(m_back);
  }
  // The report is noted first and then passed on, so the base still reacts as it would in a real
  // screen.
  void audioError(const std::optional<Error>& e) override {
    audioErrors.push_back(e);
    CaptureViewController::audioError(e);
  }
  void captureError(const std::optional<Error>& e) override {
    captureErrors.push_back(e);
    CaptureViewController::captureError(e);
  }
  // An entry without a value means that an error was reported with no error object. The number of
  // entries and their content therefore say different things, and the tests check both.
  std::vector<std::optional<Error>> audioErrors, captureErrors;

 private:
  explicit RecordingCamera(bool back) : m_back(back) {}
  bool m_back;
};

// A face screen that records its hook and its face-layer updates.
class RecordingFaces : public FaceDetectViewController {
 public:
  static std::shared_ptr<RecordingFaces> create() {
    auto vc = std::shared_ptr<RecordingFaces>(new RecordingFaces());
    vc->init();
    return vc;
  }
  // This stands in for the base's hook and does not call it. It notes facts while the frame is at
  // hand, such as whether it runs on the frame queue, and keeps no reference to the image or the
  // sample. A null image is noted as an empty extent.
  void faceDetecting_fromImage_didOutputSampleBuffer(const std::optional<std::vector<FaceFeature>>& faces,
                                                     const CIImage::Ptr& image,
                                                     const std::shared_ptr<SampleBuffer>& sample) override {
    // The hook runs on the frame queue while the tests read on the main thread, so the list is
    // shared under this lock.
    std::lock_guard<std::mutex> lock(mutex);
    hooks.push_back({faces, image ? image->extent() : Rect{}, videoDataOutputQueue()->isCurrent(), sample != nullptr});
    // Counted after the entry is stored, so a test that sees hookCount reach 4 can rely on four
    // entries being in the list.
    ++hookCount;
  }
  void drawFaceBoxesForFeatures_forVideoBox_orientation_isVideoMirrored(const std::optional<std::vector<FaceFeature>>& f,
                                                                        Rect aperture, DeviceOrientation o,
                                                                        bool mirrored) override {
    // A plain int without the lock, unlike hookCount: it relies on the drawing being done on the
    // main thread, where the tests read it.
    ++drawCount;
    lastAperture = aperture;
    FaceDetectViewController::drawFaceBoxesForFeatures_forVideoBox_orientation_isVideoMirrored(f, aperture, o, mirrored);
  }
  struct Hook {
    // No value means that no face was found in the frame, which the tests keep apart from an empty
    // list.
    std::optional<std::vector<FaceFeature>> faces;
    Rect extent;
    bool onFrameQueue;
    bool hasSample;
  };
  // Returns a copy made under the lock, so the caller can walk through it while new frames go on
  // adding entries.
  std::vector<Hook> hooksSince(std::size_t from) {
    std::lock_guard<std::mutex> lock(mutex);
    // The start is cut to the size of the list: asking from 5 with three entries stored gives an
    // empty result, not an iterator past the end.
    return {hooks.begin() + long(std::min(from, hooks.size())), hooks.end()};
  }
  std::mutex mutex;
  std::vector<Hook> hooks;
  std::atomic<int> hookCount{0};
  int drawCount = 0;
  Rect lastAperture;

 private:
  RecordingFaces() = default;
};

// Used on /proc folders to count threads and open files. Listing the open files opens one more for
// the listing itself; it is there in the count before and in the count after, so the comparison
// holds.
int countEntries(const char* folder) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(folder)) (void)e, ++n;
  return n;
}

// Intersection over union: 1 for equal boxes, 0 for boxes apart. Two 10 × 10 squares shifted by 5
// along x share 5 × 10 = 50, so the result is 50 / (100 + 100 − 50), about 0.33. At least one box
// must have an area, or the division is 0 / 0.
double overlap(const Rect& a, const Rect& b) {
  // The outer max keeps boxes that lie apart at 0. Without it, two negative lengths would multiply
  // into a positive area.
  const double ix = std::max(0.0, std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX()));
  const double iy = std::max(0.0, std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY()));
  return ix * iy / (a.width() * a.height() + b.width() * b.height() - ix * iy);
}

// Hidden layers are included and the order of the sublayers is kept, so tests can compare layers
// by index from one drawing to the next.
std::vector<std::shared_ptr<Layer>> faceLayers(const std::shared_ptr<Layer>& preview) {
  std::vector<std::shared_ptr<Layer>> out;
  for (auto& l : preview->sublayers())
    if (l->name() == "FaceLayer") out.push_back(l);
  return out;
}

// Each test starts from the same simulated devices and a root screen in a key window. The test
// body runs on the main thread, so work queued for that thread gets done only while run() or
// waitUntil() turns the loop.
class CaptureBasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Application::shared().resetForTesting();
    SimulatedMedia::reset();
    SimulatedMicrophone::reset();
    AudioSession::sharedInstance().resetForTesting();
    // TearDown does not put the orientation back, and the orientation table below ends on Unknown,
    // so it has to be set for each test.
    device::setOrientationForTesting(DeviceOrientation::Portrait);
    window = Window::create();
    window->makeKeyAndVisible();
    root = ViewController::create();
    window->setRootViewController(root);
  }
  void TearDown() override {
    if (root->presentedViewController()) root->dismissViewControllerAnimated_completion(false);
    // Gives a screen that is still up half a second to go away and stop its session before the
    // simulated devices are reset under it.
    run(0.5);
    Application::shared().resetForTesting();
    SimulatedMedia::reset();
    SimulatedMicrophone::reset();
  }
  void run(double s) { RunLoop::main().runFor(seconds(s)); }
  // Ends as soon as the condition holds and gives false when the time runs out. The limit can thus
  // be generous without slowing a passing test.
  bool waitUntil(const std::function<bool()>& condition, double s = 10) {
    return RunLoop::main().runUntil(condition, seconds(s));
  }
  void present(const std::shared_ptr<ViewController>& screen) {
    root->presentViewController_animated_completion(screen, false);
    run(0.2);
  }
  // Waits until the screen's session queue has done what was asked of it so far.
  void settle(const CaptureViewController& screen) {
    // The empty block gets its turn after the blocks queued before it. The short run afterwards
    // lets the main thread handle what those blocks sent to it. Calling this on the session queue
    // itself would deadlock.
    screen.sessionQueue()->sync([] {});
    run(0.1);
  }
  // Gives the text of the alert on top of the current screen, or no value if there is none. It
  // also checks the title and the single button, so those checks are repeated each time a wait
  // polls it.
  std::optional<std::string> alertMessage() {
    // The alert is presented by the camera screen and not by the root, so it is found two steps
    // up: root, screen, alert.
    auto alert = std::dynamic_pointer_cast<AlertController>(root->presentedViewController()
                                                                ? root->presentedViewController()->presentedViewController()
                                                                : nullptr);
    if (!alert) return std::nullopt;
    EXPECT_EQ(alert->alertTitle(), std::optional<std::string>("提示"));
    EXPECT_EQ(alert->actions().size(), 1u);
    // The size check above does not stop the function, so the list is tested again before its
    // first entry is read. ASSERT cannot be used here, because the function returns a value.
    if (!alert->actions().empty()) {
      EXPECT_EQ(alert->actions()[0]->title(), std::optional<std::string>("确定"));
    }
    return alert->message();
  }
  std::shared_ptr<Window> window;
  std::shared_ptr<ViewController> root;
};

}  // namespace

// --- Camera capture base.

TEST_F(CaptureBasesTest, BuildsOneSessionInOrderWithAPreviewFillingTheView) {
  auto screen = RecordingCamera::create(false);
  present(screen);
  auto session = screen->captureSession();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->sessionPreset(), CaptureSessionPreset352x288);
  // Microphone first, then the camera; the still output, then the frame output.
  const auto inputs = session->inputs();
  // ASSERT and not EXPECT, since the lines below index into the list.
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(std::dynamic_pointer_cast<CaptureDeviceInput>(inputs[0])->device()->mediaType(), MediaType::Audio);
  EXPECT_EQ(inputs[1], screen->videoInput());
  EXPECT_EQ(screen->videoInput()->device()->position(), CaptureDevicePosition::Front);
  const auto outputs = session->outputs();
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0], screen->stillImageOutput());
  EXPECT_EQ(outputs[1], screen->dataOutput());
  EXPECT_EQ(screen->stillImageOutput()->outputSettings().codec, VideoCodecJPEG);
  auto frames = std::dynamic_pointer_cast<VideoDataOutput>(screen->dataOutput());
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->videoSettings().pixelFormat, PixelBuffer::Format::YpCbCr420BiPlanarFullRange);
  EXPECT_TRUE(frames->alwaysDiscardsLateVideoFrames());
  // The plain camera base takes its frames on the main queue; the face layer further down replaces
  // this with a queue of its own.
  EXPECT_EQ(frames->sampleBufferCallbackQueue(), DispatchQueue::main());
  EXPECT_TRUE(frames->sampleBufferDelegate().lock());  // the screen's forwarder
  // The preview: the screen's own view hosts it, clipped, black, aspect-fill, over the whole view.
  EXPECT_EQ(screen->previewView(), screen->view());
  auto preview = screen->previewLayer();
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->superlayer(), screen->view()->layer());
  EXPECT_TRUE(screen->view()->layer()->masksToBounds());
  EXPECT_EQ(preview->videoGravity(), LayerVideoGravityResizeAspectFill);
  EXPECT_EQ(preview->backgroundColor(), std::optional<Color>(Color::black()));
  EXPECT_EQ(preview->frame(), Rect::make(0, 0, screen->view()->bounds().width(), screen->view()->bounds().height()));
  EXPECT_EQ(screen->view()->backgroundColor(), std::optional<Color>(Color::clear()));
  screen->setUpCameraLayer();  // made once
  EXPECT_EQ(screen->previewLayer(), preview);
  // Everything allowed: the camera runs once the screen has appeared, and stops when it goes.
  ASSERT_TRUE(waitUntil([&] { return session->isRunning(); }));
  EXPECT_TRUE(screen->audioErrors.empty());
  EXPECT_TRUE(screen->captureErrors.empty());
  // A running session alone does not show that pictures arrive; a current frame in the preview
  // does.
  ASSERT_TRUE(waitUntil([&] { return preview->currentFrame() != nullptr; }));
  // Covered by another screen: stopped; shown again: the permissions are asked again and it restarts.
  screen->presentViewController_animated_completion(ViewController::create(), false);
  // The loop has to turn first, so that the screen learns it is covered and asks for the stop.
  // Settling straight away could find nothing queued yet and return too early.
  run(0.2);
  settle(*screen);
  EXPECT_FALSE(session->isRunning());
  screen->dismissViewControllerAnimated_completion(false);
  run(0.2);
  ASSERT_TRUE(waitUntil([&] { return session->isRunning(); }));
  root->dismissViewControllerAnimated_completion(false);
  run(0.2);
  // The local pointer keeps the dismissed screen alive, so its queue and session can still be
  // examined here.
  settle(*screen);
  EXPECT_FALSE(session->isRunning());
}

TEST_F(CaptureBasesTest, PermissionsDecideWhetherTheCameraStartsAndWhichAlertShows) {
  // One row holds both permissions, the user's answers and the expected outcome. An answer matters
  // only where the status is NotDetermined: the row with the denied camera has the answer true and
  // still expects an alert and no running session.
  struct Case {
    const char* name;
    AuthorizationStatus camera;
    bool cameraAnswer;
    AuthorizationStatus microphone;
    bool microphoneAnswer;
    bool running;
    const char* alert;  // null: none
    int cameraQuestions;
  };
  const Case cases[] = {
      {"all allowed", AuthorizationStatus::Authorized, true, AuthorizationStatus::Authorized, true, true, nullptr, 0},
      {"camera not asked, yes", AuthorizationStatus::NotDetermined, true, AuthorizationStatus::Authorized, true, true, nullptr, 1},
      {"camera denied", AuthorizationStatus::Denied, true, AuthorizationStatus::Authorized, true, false, kCameraMessage, 0},
      {"microphone denied", AuthorizationStatus::Authorized, true, AuthorizationStatus::Denied, true, false, kMicrophoneMessage, 0},
      {"microphone not asked, no", AuthorizationStatus::Authorized, true, AuthorizationStatus::NotDetermined, false, false,
       kMicrophoneMessage, 0},
      {"microphone not asked, yes", AuthorizationStatus::Authorized, true, AuthorizationStatus::NotDetermined, true, true,
       nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Request counts and permissions carry over from one row to the next unless they are reset.
    // The reset must come before the new permissions are set, or it would wipe them.
    SimulatedMedia::reset();
    AudioSession::sharedInstance().resetForTesting();
    SimulatedMedia::setAuthorization(MediaType::Video, c.camera, c.cameraAnswer);
    SimulatedMedia::setAuthorization(MediaType::Audio, c.microphone, c.microphoneAnswer);
    auto screen = RecordingCamera::create(true);
    present(screen);
    settle(*screen);
    if (c.running) {
      EXPECT_TRUE(waitUntil([&] { return screen->captureSession()->isRunning(); }));
    } else {
      // The microphone's answer comes from a platform thread: wait for what it leads to.
      if (c.alert) {
        EXPECT_TRUE(waitUntil([&] { return alertMessage().has_value(); }));
      }
      // A check that something did not happen can pass by being early. Settling again lets any
      // start that was queued take effect before the session is found not running.
      settle(*screen);
      EXPECT_FALSE(screen->captureSession()->isRunning());
    }
    // A null pointer must not reach the std::string constructor, so a row without an alert is
    // turned into an empty optional. In those rows the line checks that no alert is shown.
    EXPECT_EQ(alertMessage(), c.alert ? std::optional<std::string>(c.alert) : std::nullopt);
    EXPECT_EQ(SimulatedMedia::accessRequestCount(MediaType::Video), c.cameraQuestions);
    // A denied camera stops before the microphone is asked.
    if (c.camera == AuthorizationStatus::Denied) {
      EXPECT_EQ(SimulatedMedia::accessRequestCount(MediaType::Audio), 0);
    }
    if (auto alert = root->presentedViewController()->presentedViewController()) {
      // The button only closes the alert; the screen stays.
      platform::testing::ScriptedUser user;
      EXPECT_TRUE(user.pressAlertButton("确定"));
      run(0.5);
      EXPECT_EQ(root->presentedViewController(), screen);
      EXPECT_FALSE(screen->presentedViewController());
    }
    root->dismissViewControllerAnimated_completion(false);
    run(0.2);
    // The row's session is stopped before the next row resets the simulated devices.
    settle(*screen);
  }
}

TEST_F(CaptureBasesTest, ACameraAnswerOfNoStillLetsTheMicrophoneStartTheSession) {
  // The camera's answer is not waited for: once the microphone is granted the start is asked for,
  // and here the camera then refuses to run (the session reports it), without an alert.
  SimulatedMedia::setAuthorization(MediaType::Video, AuthorizationStatus::NotDetermined, false);
  auto screen = RecordingCamera::create(true);
  present(screen);
  settle(*screen);
  // The wait is for the runtime error, because a session that is not running looks the same before
  // the start was tried and after it was refused.
  ASSERT_TRUE(waitUntil([&] { return screen->captureSession()->lastRuntimeError().has_value(); }));
  EXPECT_EQ(SimulatedMedia::accessRequestCount(MediaType::Video), 1);
  EXPECT_FALSE(alertMessage());
  // The refusal stays with the session: captureError() is for trouble during set-up, and set-up
  // went well here.
  EXPECT_TRUE(screen->captureErrors.empty());
}

TEST_F(CaptureBasesTest, MissingDevicesAreReportedDuringSetUp) {
  // No back camera: no camera input, the camera error during set-up (with no error object).
  platform::testing::SimulatedCamera frontOnly;
  frontOnly.position = CaptureDevicePosition::Front;
  // Replaces the whole list of cameras, so the back camera asked for on the next line does not
  // exist.
  SimulatedMedia::setCameras({frontOnly});
  auto noBack = RecordingCamera::create(true);
  std::vector<std::string> lines;
  log::setSinkForTesting([&](log::Level level, std::string_view, std::string_view m) {
    // Only warnings and worse are kept, and each is copied into a string, since a string_view does
    // not own its text.
    if (level >= log::Level::Warning) lines.emplace_back(m);
  });
  present(noBack);
  EXPECT_FALSE(noBack->videoInput());
  // At least one report is required; only the first is looked at, and it must come without an
  // error object.
  ASSERT_GE(noBack->captureErrors.size(), 1u);
  EXPECT_FALSE(noBack->captureErrors[0].has_value());
  EXPECT_EQ(noBack->captureSession()->inputs().size(), 1u);  // the microphone only
  root->dismissViewControllerAnimated_completion(false);
  run(0.2);
  settle(*noBack);

  // No microphone: the console line and the camera error with the input's error.
  SimulatedMedia::reset();
  SimulatedMicrophone::setPresent(false);
  // The sink was already collecting while the first screen was shown, so those lines are dropped
  // and cannot satisfy the search below.
  lines.clear();
  auto noMicrophone = RecordingCamera::create(true);
  present(noMicrophone);
  log::setSinkForTesting(nullptr);
  ASSERT_EQ(noMicrophone->captureErrors.size(), 1u);
  ASSERT_TRUE(noMicrophone->captureErrors[0].has_value());
  bool logged = false;
  // rfind with position 0 can match only at the start, so this asks whether the line begins with
  // the text. What follows it, the reason for the error, is left open.
  for (auto& l : lines) logged |= l.rfind("取得设备输入对象时出错，错误原因：", 0) == 0;
  EXPECT_TRUE(logged);
  // One missing device does not end the set-up: the camera input is still made without the
  // microphone.
  EXPECT_TRUE(noMicrophone->videoInput());
  settle(*noMicrophone);
}

TEST_F(CaptureBasesTest, AutoFocusFocusesTheCameraInUseOnceAndWatchesTheSubject) {
  for (bool back : {true, false}) {
    auto screen = RecordingCamera::create(back);
    present(screen);
    screen->autoFocus();
    auto camera = back ? screen->backCamera() : screen->frontCamera();
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->position(), back ? CaptureDevicePosition::Back : CaptureDevicePosition::Front);
    // AutoFocus is the one-shot mode: the camera focuses and then holds. Noticing that the scene
    // has changed is left to the monitoring checked on the next line.
    EXPECT_EQ(camera->focusMode(), CaptureFocusMode::AutoFocus);
    EXPECT_TRUE(camera->isSubjectAreaChangeMonitoringEnabled());
    root->dismissViewControllerAnimated_completion(false);
    run(0.2);
    settle(*screen);
  }
}

TEST_F(CaptureBasesTest, ImagesAreTurnedUprightAndScaled) {
  auto screen = CaptureViewController::create();
  // 1280 × 720 pixels, the top half red as stored, held "right" (to be turned clockwise).
  auto ctx = BitmapContext::create(1280, 720, 0, PixelFormat::bgrx());
  ctx->setFillColor(Color::rgba(1, 0, 0));
  ctx->fillRect(Rect::make(0, 360, 1280, 360));  // bottom-left space: the upper half
  auto stored = ctx->makeBitmap();
  auto up = Image::create(stored, 1, ImageOrientation::Up);
  // Compares pointers: an image that is already upright comes back as the same object, without
  // being redrawn.
  EXPECT_EQ(screen->fixOrientation(up), up);
  auto right = Image::create(stored, 1, ImageOrientation::Right);
  auto upright = screen->fixOrientation(right);
  ASSERT_TRUE(upright);
  EXPECT_EQ(upright->orientation(), ImageOrientation::Up);
  // A quarter turn swaps the sides, so 1280 × 720 becomes 720 × 1280.
  EXPECT_EQ(upright->pixelWidth(), 720);
  EXPECT_EQ(upright->pixelHeight(), 1280);
  // Turned clockwise: the stored top (red) is now on the right.
  EXPECT_GT(upright->bitmap()->pixelAt(700, 640).r, 200);
  EXPECT_LT(upright->bitmap()->pixelAt(20, 640).r, 50);
  auto half = screen->scaleImage_scale(upright, 0.5);
  ASSERT_TRUE(half);
  // 720 × 0.5 = 360 and 1280 × 0.5 = 640. The scale stays 1, so points and pixels are the same
  // number.
  EXPECT_EQ(half->size().width, 360);
  EXPECT_EQ(half->size().height, 640);
  EXPECT_EQ(half->scale(), 1);
  // The size asked for is met exactly, even though a tall image is squeezed into a wide one; the
  // proportions are not kept.
  auto sized = screen->scaleImage_scaleToSize(upright, {100, 50});
  EXPECT_EQ(sized->pixelWidth(), 100);
  EXPECT_EQ(sized->pixelHeight(), 50);
}

// --- Face detection layer.

TEST_F(CaptureBasesTest, TheFaceLayerUsesTheFrontCameraAndItsOwnFrameQueue) {
  auto screen = RecordingFaces::create();
  EXPECT_TRUE(screen->useFaceDetect());
  EXPECT_TRUE(screen->drawFaceBoxes());
  EXPECT_FALSE(screen->yesBackCamera());
  // The detector does not exist when the screen is created; the next test finds it once frames
  // have been handled.
  EXPECT_FALSE(screen->faceDetector());
  present(screen);
  auto frames = std::dynamic_pointer_cast<VideoDataOutput>(screen->dataOutput());
  ASSERT_TRUE(frames);
  // The face layer asks for BGRA frames, where the plain camera base asks for the two-plane YpCbCr
  // format.
  EXPECT_EQ(frames->videoSettings().pixelFormat, PixelBuffer::Format::BGRA32);
  EXPECT_TRUE(frames->alwaysDiscardsLateVideoFrames());
  ASSERT_TRUE(screen->videoDataOutputQueue());
  EXPECT_EQ(screen->videoDataOutputQueue()->label(), "VideoDataOutputQueue");
  EXPECT_EQ(frames->sampleBufferCallbackQueue(), screen->videoDataOutputQueue());
  // The connection that set-up would have switched off did not exist yet: frames flow.
  ASSERT_TRUE(frames->connectionWithMediaType(MediaType::Video));
  EXPECT_TRUE(frames->connectionWithMediaType(MediaType::Video)->isEnabled());
  EXPECT_EQ(screen->videoInput()->device()->position(), CaptureDevicePosition::Front);
}

TEST_F(CaptureBasesTest, EachFrameReachesTheHookWithItsFacesOrWithNone) {
  if (!FaceDetector::isAvailable()) GTEST_SKIP() << "no face detector in this build";
  auto face = scenes::FacePhotoScene::create({.faceCenterX = 0.5, .faceCenterY = 0.4, .faceWidth = 0.5});
  SimulatedMedia::setScene(CaptureDevicePosition::Front, face);
  auto screen = RecordingFaces::create();
  present(screen);
  // Finding faces takes time for each frame, so this wait gets 30 seconds, not the usual 10.
  ASSERT_TRUE(waitUntil([&] { return screen->hookCount >= 4; }, 30));
  // The first hook is left out, which leaves at least three to check.
  auto seen = screen->hooksSince(1);
  ASSERT_FALSE(seen.empty());
  const auto truth = face->truthAt(seconds(0), 352, 288).faces.at(0);  // still enough: the sway is a few pixels
  for (const auto& h : seen) {
    EXPECT_TRUE(h.onFrameQueue);
    EXPECT_TRUE(h.hasSample);
    EXPECT_EQ(h.extent, Rect::make(0, 0, 352, 288));
    ASSERT_TRUE(h.faces);
    ASSERT_EQ(h.faces->size(), 1u);
    // The detector's idea of where a face ends need not match the scene's, so a fair overlap is
    // enough; equal boxes are not expected.
    EXPECT_GT(overlap(h.faces->at(0).bounds, truth), 0.4);
  }
  EXPECT_TRUE(screen->faceDetector());
  EXPECT_EQ(screen->faceDetector()->accuracy(), DetectorAccuracy::Low);
  // The user moves away: the hook gets none (not an empty list) and the face layers hide.
  SimulatedMedia::setScene(CaptureDevicePosition::Front, scenes::EmptyRoomScene::create());
  const std::size_t mark = std::size_t(screen->hookCount.load());
  ASSERT_TRUE(waitUntil([&] {
    // Skips one more hook after the mark and then looks at the newest only, since frames of the
    // old scene may still be on their way when the scene changes.
    auto later = screen->hooksSince(mark + 1);
    return !later.empty() && !later.back().faces;
  }, 30));
  // The hook has already run on the frame queue, but the layers are hidden on the main thread,
  // which needs time to get there.
  run(0.2);
  for (auto& layer : faceLayers(screen->previewLayer())) EXPECT_TRUE(layer->isHidden());
  // The drawing is given the size of the frame in pixels, not the size of the view.
  EXPECT_EQ(screen->lastAperture, Rect::make(0, 0, 352, 288));
}

TEST_F(CaptureBasesTest, WithoutFaceBoxesNothingIsQueuedForTheMainThreadPerFrame) {
  SimulatedMedia::setScene(CaptureDevicePosition::Front, scenes::EmptyRoomScene::create());
  auto screen = RecordingFaces::create();
  screen->setDrawFaceBoxes(false);
  present(screen);
  ASSERT_TRUE(waitUntil([&] { return screen->hookCount >= 6; }, 30));
  // Drawing that had been queued for the main thread would run now. Without this pause, a count of
  // 0 could simply mean that it had not run yet.
  run(0.3);
  EXPECT_EQ(screen->drawCount, 0);
  screen->setDrawFaceBoxes(true);
  const int mark = screen->hookCount;
  // Switching the boxes on works while the session runs. The room is empty, so these calls come
  // without faces: drawing is asked for then too, which is how old boxes get hidden.
  ASSERT_TRUE(waitUntil([&] { return screen->hookCount >= mark + 3 && screen->drawCount >= 2; }, 30));
}

TEST_F(CaptureBasesTest, TheDetectorOrientationFollowsTheDeviceAndTheCamera) {
  struct Case {
    DeviceOrientation device;
    bool back;
    // Exif orientation values: 1 is upright, 3 is a half turn, and 6 and 8 are the two quarter
    // turns. The two cameras look in opposite directions, so they agree in the upright positions
    // but swap 1 and 3 in landscape. Face up, face down and unknown give 6, the portrait value,
    // whatever the row before them was.
    int exif;
  };
  const Case cases[] = {
      {DeviceOrientation::Portrait, false, 6},           {DeviceOrientation::Portrait, true, 6},
      {DeviceOrientation::PortraitUpsideDown, false, 8}, {DeviceOrientation::PortraitUpsideDown, true, 8},
      {DeviceOrientation::LandscapeLeft, false, 3},      {DeviceOrientation::LandscapeLeft, true, 1},
      {DeviceOrientation::LandscapeRight, false, 1},     {DeviceOrientation::LandscapeRight, true, 3},
      {DeviceOrientation::FaceUp, true, 6},              {DeviceOrientation::FaceDown, false, 6},
      {DeviceOrientation::Unknown, false, 6},
  };
  // The screen is not presented: the result needs only the device's orientation and the choice of
  // camera.
  auto screen = FaceDetectViewController::create();
  for (const Case& c : cases) {
    device::setOrientationForTesting(c.device);
    screen->setYesBackCamera(c.back);
    EXPECT_EQ(screen->getExifOrientation(), c.exif) << int(c.device) << " back " << c.back;
  }
}

TEST_F(CaptureBasesTest, ThePreviewBoxFollowsTheGravity) {
  auto screen = FaceDetectViewController::create();
  struct Case {
    const char* gravity;
    // The aperture is the frame as the sensor delivers it, lying on its side; the method swaps its
    // sides before fitting it into the view.
    Size view, aperture;
    Rect box;
  };
  // In the first row the turned frame is scaled by 667 / 352 to fill the height. It becomes about
  // 545.7 wide, so x is (375 − 545.7) / 2, about −85.4: a negative origin means that the edges are
  // cut off. In the second row it is scaled by 375 / 288 to fit the width, is about 458.3 high,
  // and leaves 104.3 above and below. A plain resize takes the whole view, and an unknown gravity
  // gives a box of no size at the view's centre.
  const Case cases[] = {
      // A 375 × 667 screen and a 352 × 288 frame (turned: 288 × 352, wider than the screen).
      {LayerVideoGravityResizeAspectFill, {375, 667}, {352, 288}, Rect::make((375 - 288 * 667.0 / 352) / 2, 0, 288 * 667.0 / 352, 667)},
      {LayerVideoGravityResizeAspect, {375, 667}, {352, 288}, Rect::make(0, (667 - 352 * 375.0 / 288) / 2, 375, 352 * 375.0 / 288)},
      // A wide view and a 1280 × 720 frame (turned: 720 × 1280, taller than the view).
      {LayerVideoGravityResizeAspectFill, {600, 400}, {1280, 720}, Rect::make(0, (400 - 1280 * 600.0 / 720) / 2, 600, 1280 * 600.0 / 720)},
      {LayerVideoGravityResizeAspect, {600, 400}, {1280, 720}, Rect::make((600 - 720 * 400.0 / 1280) / 2, 0, 720 * 400.0 / 1280, 400)},
      {LayerVideoGravityResize, {375, 667}, {352, 288}, Rect::make(0, 0, 375, 667)},
      {"AVLayerVideoGravitySomethingElse", {375, 667}, {352, 288}, Rect::make(187.5, 333.5, 0, 0)},
  };
  for (const Case& c : cases) {
    const Rect r = screen->videoPreviewBoxForGravity_frameSize_apertureSize(c.gravity, c.view, c.aperture);
    // A tolerance, because the same product worked out in another order can differ in its last
    // digits.
    EXPECT_NEAR(r.origin.x, c.box.origin.x, 1e-9) << c.gravity;
    EXPECT_NEAR(r.origin.y, c.box.origin.y, 1e-9) << c.gravity;
    EXPECT_NEAR(r.size.width, c.box.size.width, 1e-9) << c.gravity;
    EXPECT_NEAR(r.size.height, c.box.size.height, 1e-9) << c.gravity;
  }
}

TEST_F(CaptureBasesTest, FaceLayersAreReusedHiddenNeverRemovedAndPlacedOnThePreview) {
  SimulatedMedia::setScene(CaptureDevicePosition::Front, scenes::EmptyRoomScene::create());
  auto screen = RecordingFaces::create();
  screen->setDrawFaceBoxes(false);  // only the calls below touch the layers
  present(screen);
  auto preview = screen->previewLayer();
  preview->setVideoGravity(LayerVideoGravityResize);  // the box is the whole view
  const Size viewSize = screen->view()->frame().size;
  const Rect aperture = Rect::make(0, 0, 1280, 720);
  const FaceFeature a{Rect::make(100, 200, 300, 250)}, b{Rect::make(700, 50, 120, 100)}, c{Rect::make(900, 400, 80, 80)};
  auto draw = [&](std::vector<FaceFeature> f, DeviceOrientation o, bool mirrored) {
    std::optional<std::vector<FaceFeature>> faces;
    // An empty list is passed on as no value, the form in which the hook receives a frame without
    // faces.
    if (!f.empty()) faces = std::move(f);
    screen->drawFaceBoxesForFeatures_forVideoBox_orientation_isVideoMirrored(faces, aperture, o, mirrored);
  };
  // Counted before the first drawing, so that the last check can tell exactly how many layers were
  // added.
  const std::size_t others = preview->sublayers().size();

  draw({a, b}, DeviceOrientation::Portrait, false);
  auto layers = faceLayers(preview);
  ASSERT_EQ(layers.size(), 2u);
  // Frame x along the view's height, frame y across its width.
  const double sx = viewSize.width / 720, sy = viewSize.height / 1280;
  // The axes are swapped: a's y of 200 becomes the layer's x, and its x of 100 becomes the layer's
  // y. On a view of 360 × 640 both factors are 0.5, so a would land at 100, 50 with a size of 125
  // × 150.
  EXPECT_EQ(layers[0]->frame(), Rect::make(200 * sx, 100 * sy, 250 * sx, 300 * sy));
  EXPECT_FALSE(layers[0]->isHidden());
  EXPECT_FALSE(layers[1]->isHidden());

  draw({a}, DeviceOrientation::Portrait, false);
  layers = faceLayers(preview);
  // The test now moves through two, one, three, one and no faces to show that layers are added
  // only when there are too few.
  ASSERT_EQ(layers.size(), 2u);  // hidden, not removed
  EXPECT_FALSE(layers[0]->isHidden());
  EXPECT_TRUE(layers[1]->isHidden());

  draw({a, b, c}, DeviceOrientation::PortraitUpsideDown, true);
  auto again = faceLayers(preview);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0], layers[0]);
  EXPECT_EQ(again[1], layers[1]);  // the hidden one is used again
  for (auto& l : again) EXPECT_FALSE(l->isHidden());
  // Mirrored: measured from the box's right edge.
  EXPECT_NEAR(again[0]->frame().origin.x, viewSize.width - 250 * sx - 200 * sx, 1e-9);
  EXPECT_NEAR(again[0]->transform().a, -1, 1e-12);  // turned by π

  draw({a}, DeviceOrientation::LandscapeLeft, false);
  // In a rotation, b is the sine of the angle, so its sign tells the two quarter turns apart; a
  // would be 0 for both.
  EXPECT_NEAR(faceLayers(preview)[0]->transform().b, 1, 1e-12);  // π / 2
  draw({a}, DeviceOrientation::LandscapeRight, false);
  EXPECT_NEAR(faceLayers(preview)[0]->transform().b, -1, 1e-12);  // −π / 2
  draw({a}, DeviceOrientation::FaceUp, false);
  // Face up says nothing about which way is up, so the reused layer keeps the turn it got from the
  // landscape-right call before.
  EXPECT_NEAR(faceLayers(preview)[0]->transform().b, -1, 1e-12);  // left as it was
  draw({}, DeviceOrientation::Portrait, false);
  for (auto& l : faceLayers(preview)) EXPECT_TRUE(l->isHidden());
  // Three is the largest number of faces drawn at once, and so the number of layers made over all
  // the calls.
  EXPECT_EQ(preview->sublayers().size(), others + 3);
}

TEST_F(CaptureBasesTest, FaceBoxesLandOnTheFacesWhereThePreviewShowsThem) {
  if (!FaceDetector::isAvailable()) GTEST_SKIP() << "no face detector in this build";
  // The face well off the middle, so that a box on the wrong side cannot touch it. The front
  // camera's preview is mirrored (its frames are not); the back camera's is not.
  for (const bool back : {false, true}) {
    SCOPED_TRACE(back ? "back camera" : "front camera");
    const auto position = back ? CaptureDevicePosition::Back : CaptureDevicePosition::Front;
    SimulatedMedia::setScene(position, scenes::FacePhotoScene::create({.faceCenterX = 0.35, .faceCenterY = 0.4, .faceWidth = 0.25}));
    auto screen = RecordingFaces::create();
    // Chosen before the screen is presented, because set-up picks the camera and the face layer
    // starts with the front one.
    screen->setYesBackCamera(back);
    present(screen);
    // Gives the first visible face layer, or null while there is none; hidden layers keep old
    // frames and must not be measured.
    const auto shown = [&] {
      for (auto& l : faceLayers(screen->previewLayer()))
        if (!l->isHidden()) return l;
      return std::shared_ptr<Layer>();
    };
    ASSERT_TRUE(waitUntil([&] { return shown() != nullptr; }, 30));
    EXPECT_EQ(screen->previewLayer()->connection()->isVideoMirrored(), !back);
    // Where the face is drawn: found in a render of the screen (one point is one pixel here).
    auto render = renderView(screen->view(), 1);
    ASSERT_TRUE(render);
    // A second detector looks at the finished picture, so the expected place does not depend on
    // the screen's own conversion from frame to view.
    auto drawn = FaceDetector::create()->featuresInImage_options(*CIImage::imageWithImage(*render));
    ASSERT_EQ(drawn.size(), 1u);
    const Rect d = drawn[0].bounds;  // origin bottom left
    // Turned into the view's top-left space. In a render 667 high, a face from y 400 to 500
    // counted from the bottom starts at 667 − 500 = 167 from the top.
    const Rect onScreen = Rect::make(d.minX(), render->pixelHeight() - d.maxY(), d.width(), d.height());
    const double viewWidth = screen->view()->bounds().width();
    // Makes sure the test can tell left from right. If the face's centre is more than half its
    // width from the middle, the face lies wholly on one side and its mirror image cannot overlap
    // it. With a view 375 wide, a face from 20 to 120 mirrors to 255 to 355.
    ASSERT_GT(std::abs(onScreen.midX() - viewWidth / 2), onScreen.width() / 2)
        << "the face is not off the middle: " << onScreen.minX() << "," << onScreen.minY() << " " << onScreen.width();
    const Rect box = shown()->frame();
    EXPECT_GT(overlap(box, onScreen), 0.5) << "box " << box.minX() << "," << box.minY() << " " << box.width() << "x"
                                           << box.height() << ", face drawn at " << onScreen.minX() << ","
                                           << onScreen.minY() << " " << onScreen.width() << "x" << onScreen.height();
    root->dismissViewControllerAnimated_completion(false);
    run(0.2);
    settle(*screen);
  }
}

TEST_F(CaptureBasesTest, AFaceScreenShownAndDismissedFiftyTimesLeavesNoThreadOrFileBehind) {
  auto cycle = [&] {
    auto screen = RecordingFaces::create();
    present(screen);
    // Waits for a real frame, so that each round starts the camera, the frame queue and the
    // detection before taking them down.
    EXPECT_TRUE(waitUntil([&] { return screen->hookCount >= 1; }, 20));
    root->dismissViewControllerAnimated_completion(false);
    run(0.1);
    // The weak pointer watches the screen without holding it. Once the local pointer is reset,
    // anything else that still keeps the screen shows up as a timeout below.
    std::weak_ptr<RecordingFaces> gone = screen;
    screen.reset();
    // A frame being handled holds the screen until it is done; it lets go on the main thread.
    EXPECT_TRUE(waitUntil([&] { return gone.expired(); }, 5));
  };
  cycle();  // the first start makes what lives as long as the process (detector cascade, pools)
  const int threads = countEntries("/proc/self/task"), files = countEntries("/proc/self/fd");
  // Fifty rounds make a small leak plain: one thread or file left behind per round would add fifty
  // to the counts.
  for (int i = 0; i < 50; ++i) cycle();
  // Threads that were ending may take a moment to leave the list.
  EXPECT_TRUE(waitUntil([&] { return countEntries("/proc/self/task") <= threads; }, 5))
      << countEntries("/proc/self/task") << " threads, " << threads << " before";
  // Files are compared with no more than the count after the first round; fewer is fine, because
  // something may have been closed since.
  EXPECT_LE(countEntries("/proc/self/fd"), files);
}
