// The card picker on the simulated device: the mask and its prompt per type, the flash chooser
// (fades, selection, reports), the camera's flash modes, pinch zoom within 1…4, the still photo cut
// to the preview's proportions and zoomed like the preview, review, take again, use and close.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "card_opening/ViewControllers/IDCardImagePicker/BVKCameraMaskView.h"
#include "card_opening/ViewControllers/IDCardImagePicker/BVKCardImagePickerController.h"
#include "card_opening/ViewControllers/IDCardImagePicker/BVKFlashlightControlView.h"
#include "card_opening/Tools/UIImage+BrivanKit.h"
#include "platform/core/RunLoop.h"
#include "platform/device/Device.h"
#include "platform/graphics/ImageDrawing.h"
#include "platform/media/CaptureDevice.h"
#include "platform/testing/CameraScenes.h"
#include "platform/testing/ScriptedUser.h"
#include "platform/testing/SimulatedMedia.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

using namespace platform;
using brivan::BVKCardImagePickerController;
using platform::testing::ScriptedUser;
using platform::testing::SimulatedMedia;
namespace scenes = platform::testing::scenes;

namespace {

// Compares size and pixel bytes instead of pointers, so two separately loaded copies of one
// picture count as the same. Both sides must be set: two null images give false, so a missing
// picture can't pass as a match.
bool sameImage(const Image::Ptr& a, const Image::Ptr& b) {
  return a && b && a->bitmap()->width() == b->bitmap()->width() && a->bitmap()->height() == b->bitmap()->height() &&
         a->bitmap()->bytes() == b->bitmap()->bytes();
}

// Each test presents the picker over a bare root controller in a fresh window, drives it through
// the scripted user, and moves time forward by running the main loop. Whatever the picker hands to
// its block ends up in `picked`.
class CardPickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application and the simulated media are shared by the whole process, so they are reset
    // both here and in TearDown; otherwise a camera list or refused authorization set by one test
    // would reach the next.
    Application::shared().resetForTesting();
    SimulatedMedia::reset();
    device::setOrientationForTesting(DeviceOrientation::Portrait);
    window = Window::create();
    window->makeKeyAndVisible();
    root = ViewController::create();
    window->setRootViewController(root);
  }
  void TearDown() override {
    // Tests that close the picker themselves leave nothing to dismiss. For the others the loop
    // then runs for half a second, so work the closing picker still has on the main loop is done
    // before the shared state is reset.
    if (root->presentedViewController()) root->dismissViewControllerAnimated_completion(false);
    run(0.5);
    Application::shared().resetForTesting();
    SimulatedMedia::reset();
  }
  void run(double s) { RunLoop::main().runFor(seconds(s)); }
  // Returns false when the condition still fails after `s` seconds, so callers assert the result
  // instead of hanging.
  bool waitUntil(const std::function<bool()>& condition, double s = 10) {
    return RunLoop::main().runUntil(condition, seconds(s));
  }
  // The block captures the fixture, so the picker must not call it after the test ends.
  // Presentation is not animated; the short run gives the picker time to finish appearing before a
  // test touches its views.
  std::shared_ptr<BVKCardImagePickerController> present(std::uint64_t type) {
    auto picker = BVKCardImagePickerController::initWithType_didPickImage(type, [this](Image::Ptr image) {
      picked.push_back(image);
    });
    root->presentViewController_animated_completion(picker, false);
    run(0.2);
    return picker;
  }
  // Drains the session queue first, because a session with a stop still queued reports that it is
  // running and would end the wait too early. A picker without a session, as after a refused
  // camera, makes this return false at the timeout.
  bool live(const std::shared_ptr<BVKCardImagePickerController>& picker) {
    picker->sessionQueue()->sync([] {});  // a stop asked for earlier is done first
    return waitUntil([&] { return picker->session() && picker->session()->isRunning(); });
  }
  // Shutter, then the photo's trip through the camera and back to the main thread.
  bool shoot(const std::shared_ptr<BVKCardImagePickerController>& picker) {
    // A tap that fails returns at once instead of waiting out the timeout. Here isPreview() means
    // that the taken photo is under review, not that the live picture is showing.
    if (!user.tap(picker->pickButton())) return false;
    return waitUntil([&] { return picker->isPreview(); });
  }
  std::shared_ptr<Window> window;
  std::shared_ptr<ViewController> root;
  ScriptedUser user;
  // One entry for each call of the block, in order, so the size shows a missing or doubled call.
  std::vector<Image::Ptr> picked;
};

}  // namespace

TEST_F(CardPickerTest, MaskShowsThePromptAndOutlineOfTheSideOrNothing) {
  // Type 3 asks for the front of the card, 4 for the back. Types 0 and 1 also carry the back's
  // texts, and type 1 differs only in hiding the mask, which is why `hidden` is checked apart from
  // the prompt.
  struct Case {
    std::uint64_t type;
    bool hidden;
    const char* prompt;
    const char* outline;
  } cases[] = {{3, false, "请将人像面放到框内", "camera_id_front"},
               {4, false, "请将国徽面放到框内", "camera_id_back"},
               {0, false, "请将国徽面放到框内", "camera_id_back"},
               {1, true, "请将国徽面放到框内", "camera_id_back"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto picker = present(c.type);
    auto mask = picker->maskView();
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->isHidden(), c.hidden);
    // With interaction off the mask takes no touches, so it can't swallow pinches meant for the
    // camera view.
    EXPECT_FALSE(mask->isUserInteractionEnabled());
    EXPECT_EQ(mask->stateLabel()->text(), std::optional<std::string>(c.prompt));
    // The angle is recovered from the matrix: a rotation has a = cos and b = sin, so a quarter
    // turn gives a ≈ 0, b = 1 and atan2(1, 0) = π/2. The tolerance is there because the cosine of
    // π/2 is not exactly zero in floating point.
    EXPECT_NEAR(std::atan2(mask->stateLabel()->transform().b, mask->stateLabel()->transform().a), M_PI / 2, 1e-9);
    auto outline = mask->idCardImageView()->image();
    ASSERT_TRUE(outline);
    EXPECT_TRUE(sameImage(outline, brivan::bvk_imageNamed(c.outline))) << c.outline;
    // The label keeps its text even when the mask is hidden, so this looks for the prompt as a
    // user would: type 1 must find nothing.
    EXPECT_EQ(user.findByText(c.prompt) != nullptr, !c.hidden);
    // The root must be free again before the next case presents its own picker.
    root->dismissViewControllerAnimated_completion(false);
    run(0.2);
  }
}

TEST_F(CardPickerTest, FlashChooserFadesIgnoresTapsDuringAFadeAndReportsOnlyChanges) {
  auto picker = present(3);
  auto chooser = picker->flashlightControlView();
  ASSERT_TRUE(chooser);
  // Type 0 is automatic, 1 is on and 2 is off. Starting at 0 is what makes the later tap on the
  // automatic button a choice of the current mode.
  EXPECT_EQ(chooser->flashlightType(), 0u);
  EXPECT_TRUE(chooser->isHidden());
  std::vector<std::uint64_t> reported;
  // The handler already installed is kept and called from the new one. Replacing it outright would
  // cut the link through which a choice reaches the toggle's picture and the camera.
  auto previous = chooser->flashtypeDidChange();
  chooser->setFlashtypeDidChange([&, previous](std::uint64_t t) { reported.push_back(t); previous(t); });

  // Two quick taps: the second falls in the 0.2 s fade and is ignored.
  ASSERT_TRUE(user.tap(picker->flashlightButton()));
  EXPECT_TRUE(chooser->isAnimating());
  // The tap itself must land; only its effect is dropped. Had it counted, it would have turned the
  // fade round and the chooser would not be fully visible after the wait.
  ASSERT_TRUE(user.tap(picker->flashlightButton()));
  run(0.25);
  EXPECT_FALSE(chooser->isHidden());
  EXPECT_FALSE(chooser->isAnimating());
  EXPECT_DOUBLE_EQ(chooser->alpha(), 1.0);

  // The current mode again: no report, but the chooser hides.
  ASSERT_TRUE(user.tap(chooser->autoButton()));
  run(0.25);
  EXPECT_TRUE(chooser->isHidden());
  EXPECT_TRUE(reported.empty());

  // On (tag 101): only that button selected, the toggle shows it, type 1 reported and set on the camera.
  ASSERT_TRUE(user.tap(picker->flashlightButton()));
  run(0.25);
  ASSERT_TRUE(user.tap(chooser->onButton()));
  run(0.25);
  EXPECT_EQ(reported, std::vector<std::uint64_t>{1});
  EXPECT_FALSE(chooser->autoButton()->isSelected());
  EXPECT_TRUE(chooser->onButton()->isSelected());
  EXPECT_FALSE(chooser->offButton()->isSelected());
  EXPECT_TRUE(sameImage(picker->flashlightButton()->imageForState(ControlState::Normal),
                        brivan::bvk_imageNamed("camera_flashlight_on")));
  auto camera = CaptureDevice::defaultDeviceWithMediaType(MediaType::Video);
  EXPECT_EQ(camera->flashMode(), CaptureFlashMode::On);
  // Sets the type on the picker directly, without the chooser, and the camera must still follow.
  picker->setFlashlightType(2);
  EXPECT_EQ(camera->flashMode(), CaptureFlashMode::Off);
  // 7 is none of the known types and falls back to automatic. The camera was just set to off, so
  // the change to automatic is visible.
  picker->setFlashlightType(7);
  EXPECT_EQ(camera->flashMode(), CaptureFlashMode::Auto);
}

TEST_F(CardPickerTest, FlashTypeOnACameraWithoutFlashChangesNothing) {
  // The camera list is replaced before the picker is presented, so the picker is set up with the
  // camera that has no flash.
  SimulatedMedia::setCameras({{.position = CaptureDevicePosition::Back, .hasFlash = false, .hasTorch = false, .maxZoomFactor = 4, .scene = nullptr}});
  auto picker = present(3);
  ASSERT_TRUE(live(picker));
  auto camera = CaptureDevice::defaultDeviceWithMediaType(MediaType::Video);
  // The mode is remembered instead of assumed: the rule is that it stays as it was, whatever that
  // is.
  const auto before = camera->flashMode();
  picker->setFlashlightType(1);
  EXPECT_EQ(camera->flashMode(), before);
  EXPECT_FALSE(camera->isFlashModeSupported(CaptureFlashMode::On));

}

TEST_F(CardPickerTest, PinchZoomsWithinOneToFourAndOnlyWithBothFingersOnThePreview) {
  auto picker = present(3);
  ASSERT_TRUE(live(picker));
  auto camera = picker->cameraView();
  ASSERT_TRUE(user.pinch(camera, 2.0));
  // A pinch inside the range is compared with a tolerance, while the limits below must be hit
  // exactly because they come from clamping.
  EXPECT_NEAR(picker->effectiveScale(), 2.0, 0.05);
  ASSERT_TRUE(user.pinch(camera, 3.0));  // from 2: 6 → clamped
  EXPECT_DOUBLE_EQ(picker->effectiveScale(), 4.0);
  // The zoom the user sees is the preview layer's own scale, so it must agree with the stored
  // value.
  EXPECT_DOUBLE_EQ(picker->previewLayer()->transform().a, 4.0);
  // Each pinch multiplies the current scale: 4 × 0.1 = 0.4, which is raised to the lower limit of
  // 1.
  ASSERT_TRUE(user.pinch(camera, 0.1));
  EXPECT_DOUBLE_EQ(picker->effectiveScale(), 1.0);

  // One finger starts on the close button, outside the preview: the zoom stays.
  const Rect close = picker->view()->subviews()[2]->frame();
  // If this pinch counted, the scale would go from 1 to 3, well inside the range, so clamping
  // can't hide a mistake here.
  user.pinchAt({close.midX(), close.midY()}, {200, 400}, 3.0);
  EXPECT_DOUBLE_EQ(picker->effectiveScale(), 1.0);
}

TEST_F(CardPickerTest, PhotoIsCutToThePreviewRatioZoomedLikeThePreviewReviewedAndUsed) {
  // A motionless card keeps the picture the same from the pinch to the photo.
  SimulatedMedia::setScene(CaptureDevicePosition::Back,
                           scenes::CardScene::create({.side = scenes::CardSide::Front, .motion = scenes::Motion::still()}));
  auto picker = present(3);
  ASSERT_TRUE(live(picker));
  ASSERT_TRUE(user.pinch(picker->cameraView(), 2.5));
  ASSERT_NEAR(picker->effectiveScale(), 2.5, 0.05);
  ASSERT_TRUE(shoot(picker));
  // The camera's connection must carry the same factor as the preview, so that the photo shows
  // what the user framed. It is compared with the actual scale because the pinch need not end at
  // exactly 2.5.
  EXPECT_DOUBLE_EQ(picker->stillImageOutput()->connectionWithMediaType(MediaType::Video)->videoScaleAndCropFactor(),
                   picker->effectiveScale());

  // Review: the photo in the camera view, no preview layer, the session stopped, the buttons swapped.
  auto shown = picker->cameraView()->image();
  ASSERT_TRUE(shown);
  const Rect bounds = picker->cameraView()->bounds();
  // A portrait photo of the 1280 × 720 camera: full width 720, height trunc(720 ÷ (w ÷ h)).
  EXPECT_EQ(shown->size().width, 720);
  // The height follows from the camera view's proportions: a view of 360 × 480 has the ratio 0.75,
  // so 720 ÷ 0.75 = 960. A fraction is cut off, not rounded.
  EXPECT_EQ(shown->size().height, std::trunc(720 / (bounds.width() / bounds.height())));
  EXPECT_FALSE(picker->previewLayer()->superlayer());
  // The stop is carried out on the session queue, so it is waited for instead of being checked at
  // once.
  EXPECT_TRUE(waitUntil([&] { return !picker->session()->isRunning(); }));
  EXPECT_TRUE(picker->pickButton()->isHidden());
  EXPECT_TRUE(picker->flashlightButton()->isHidden());
  EXPECT_FALSE(picker->rePickButton()->isHidden());
  EXPECT_FALSE(picker->usePicButton()->isHidden());
  // With interaction off, a pinch during review can't change the zoom behind the finished photo.
  EXPECT_FALSE(picker->cameraView()->isUserInteractionEnabled());
  EXPECT_NEAR(std::atan2(picker->usePicButton()->transform().b, picker->usePicButton()->transform().a), M_PI / 2, 1e-9);

  // Take again: live, the preview back, the session running.
  ASSERT_TRUE(user.tap(picker->rePickButton()));
  EXPECT_FALSE(picker->isPreview());
  EXPECT_FALSE(picker->cameraView()->image());
  EXPECT_EQ(picker->previewLayer()->superlayer(), picker->cameraView()->layer());
  ASSERT_TRUE(live(picker));
  // Taking the photo again discards the first one without handing it to the block.
  EXPECT_TRUE(picked.empty());

  // Use: the block receives the photo under review, then the picker closes.
  ASSERT_TRUE(shoot(picker));
  // Held before the tap, because the picker is gone by the time the result is compared.
  auto reviewed = picker->cameraView()->image();
  ASSERT_TRUE(user.tap(picker->usePicButton()));
  run(0.5);
  ASSERT_EQ(picked.size(), 1u);
  // Compares pointers: the block must get the very image that was reviewed, not a new rendering of
  // it.
  EXPECT_EQ(picked[0], reviewed);
  EXPECT_FALSE(root->presentedViewController());
}

TEST_F(CardPickerTest, ZoomedPhotoMatchesTheCentreOfAnUnzoomedOne) {
  SimulatedMedia::setScene(CaptureDevicePosition::Back,
                           scenes::CardScene::create({.side = scenes::CardSide::Back, .motion = scenes::Motion::still()}));
  auto picker = present(4);
  ASSERT_TRUE(live(picker));
  ASSERT_TRUE(shoot(picker));
  auto plain = picker->cameraView()->image();
  ASSERT_TRUE(user.tap(picker->rePickButton()));
  ASSERT_TRUE(live(picker));
  ASSERT_TRUE(user.pinch(picker->cameraView(), 2.0));
  ASSERT_TRUE(shoot(picker));
  auto zoomed = picker->cameraView()->image();
  ASSERT_TRUE(plain && zoomed);
  // Rendered upright at scale 1: the zoomed photo's pixel (x, y) shows the plain one's centre point
  // (cx + (x − cx) ÷ 2, cy + (y − cy) ÷ 2).
  auto upright = [](const Image::Ptr& image) { return platform::drawWithSize(*image, image->size())->bitmap(); };
  auto a = upright(plain), b = upright(zoomed);
  const double z = picker->effectiveScale();
  const int cx = a->width() / 2, cy = a->height() / 2;
  double diff = 0;
  int n = 0;
  for (int y = 100; y < b->height() - 100; y += 97)
    for (int x = 60; x < b->width() - 60; x += 61) {
      auto p = b->pixelAt(x, y);
      auto q = a->pixelAt(int(cx + (x - cx) / z), int(cy + (y - cy) / z));
      diff += std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b);
      ++n;
    }
  EXPECT_LT(diff / (3 * n), 20.0);
}

TEST_F(CardPickerTest, LeavingDuringReviewKeepsTheReviewAndTheSessionStopped) {
  auto picker = present(3);
  ASSERT_TRUE(live(picker));
  ASSERT_TRUE(shoot(picker));
  // The stop has to be complete before leaving, so that a running session found later could only
  // come from a restart.
  ASSERT_TRUE(waitUntil([&] { return !picker->session()->isRunning(); }));
  auto cover = ViewController::create();
  // Covering the picker and uncovering it again sends it through disappearing and appearing, where
  // a live picker would be expected to stop and start its camera.
  picker->presentViewController_animated_completion(cover, false);
  run(0.2);
  picker->sessionQueue()->sync([] {});
  EXPECT_FALSE(picker->session()->isRunning());
  picker->dismissViewControllerAnimated_completion(false);
  run(0.2);
  // Lets a start queued by the return take effect first; checking straight away could miss it.
  picker->sessionQueue()->sync([] {});
  run(0.1);
  EXPECT_TRUE(picker->isPreview());
  EXPECT_FALSE(picker->session()->isRunning());
  EXPECT_TRUE(picker->cameraView()->image());
}

TEST_F(CardPickerTest, CloseNeverCallsTheBlockAndTheStatusBarComesBack) {
  auto picker = present(3);
  EXPECT_TRUE(Application::shared().isStatusBarHidden());
  EXPECT_EQ(Application::shared().lastStatusBarAnimation(), StatusBarAnimation::Slide);
  ASSERT_TRUE(live(picker));
  ASSERT_TRUE(shoot(picker));
  // The cancel button is pressed with a photo under review, the moment at which a photo exists
  // that could wrongly be delivered.
  ASSERT_TRUE(user.tapText("取消"));
  run(0.5);
  EXPECT_TRUE(picked.empty());
  EXPECT_FALSE(root->presentedViewController());
  EXPECT_FALSE(Application::shared().isStatusBarHidden());
}

TEST_F(CardPickerTest, RefusedCameraShowsTheAlertWhoseButtonClosesThePicker) {
  for (auto status : {AuthorizationStatus::Denied, AuthorizationStatus::Restricted}) {
    // Has to precede present(), since the picker decides while it is being set up whether to
    // create a session.
    SimulatedMedia::setAuthorization(MediaType::Video, status);
    auto picker = present(3);
    EXPECT_FALSE(picker->session());
    run(0.5);
    // The alert is presented by the picker itself, so it is found there and not on the root.
    auto alert = std::dynamic_pointer_cast<AlertController>(picker->presentedViewController());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->alertTitle(), std::optional<std::string>("提示"));
    EXPECT_EQ(alert->message(), std::optional<std::string>("应用相机权限受限，请在设置中启用。"));
    ASSERT_EQ(alert->actions().size(), 1u);
    EXPECT_EQ(alert->actions()[0]->style(), AlertActionStyle::Destructive);
    ASSERT_TRUE(user.pressAlertButton("好的"));
    // One button press has to close two things, the alert and then the picker, so the wait is
    // longer. The root must end up free for the second status.
    run(1);
    EXPECT_FALSE(root->presentedViewController());
    EXPECT_TRUE(picked.empty());
  }
}

TEST_F(CardPickerTest, NoCameraMeansAShutterThatProducesNothing) {
  SimulatedMedia::setCameras({});
  auto picker = present(3);
  // Unlike a refused camera, a missing one still leaves a session; only its input is absent.
  ASSERT_TRUE(picker->session());
  EXPECT_FALSE(picker->videoInput());
  picker->sessionQueue()->sync([] {});
  ASSERT_TRUE(user.tap(picker->pickButton()));
  // Waits a full second before checking, so that a photo arriving late would be noticed too.
  run(1);
  EXPECT_FALSE(picker->isPreview());
  ASSERT_TRUE(user.tapText("取消"));
  run(0.5);
  EXPECT_TRUE(picked.empty());
}
