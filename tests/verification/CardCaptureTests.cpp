// The card capture screens on the simulated device: the per-frame rules driven frame by frame (real
// card frames, scripted scores), the endings and their reports, the identity-card twin's
// differences, and the automatic shot from the live back camera.
#include <gtest/gtest.h>

#include <atomic>

#include "CaptureScreenSupport.h"
#include "platform/graphics/ImageCodecs.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Label.h"
#include "verification/Models/YVSDKModel.h"
#include "verification/VC/YVCardCapViewController.h"
#include "verification/VC/YVIdCardCapViewController.h"

using namespace capture_test;
using namespace brivan;

namespace {

// The facade's card screen with scores that a test may script.
class ScriptedCardScreen : public YVCardCapViewController {
 public:
  static std::shared_ptr<ScriptedCardScreen> create() {
    auto vc = std::shared_ptr<ScriptedCardScreen>(new ScriptedCardScreen());
    vc->init();
    return vc;
  }
  ScriptedScores scores;
  std::atomic<bool> undecodable{false};  // the rectified pictures cannot be decoded

 protected:
  float scoreOfFrameBitmap(const std::uint8_t* bitmap) const override {
    float s = 0;
    return const_cast<ScriptedScores&>(scores).next(s) ? s : YVCardCapViewController::scoreOfFrameBitmap(bitmap);
  }
  Image::Ptr pictureOfRectifiedBitmap(const std::uint8_t* bitmap) const override {
    return undecodable ? nullptr : YVCardCapViewController::pictureOfRectifiedBitmap(bitmap);
  }

 private:
  ScriptedCardScreen() = default;
};

struct Report {
  // Counted rather than flagged, so that a second report shows as 2.
  int calls = 0;
  // Starts at a value none of the tests expects (they look for 0, 1, 7 and 8), so a block that did
  // not run can't pass for a success.
  std::int32_t code = -1;
  Image::Ptr image;
  // Sampled inside the block, because the order matters: the screen has to be dismissed before the
  // report arrives, not merely some time later.
  bool screenGone = false;
};

FaceFeature face(double x, double y, double w, double h) { return FaceFeature{Rect::make(x, y, w, h)}; }

class CardCaptureTest : public ScreenTest {
 protected:
  void SetUp() override {
    // Must come first: the base resets the simulated media, which would wipe the stall settings
    // made below.
    ScreenTest::SetUp();
    YVSDKModel::resetProcessValuesForTesting();
    // Frame-by-frame tests feed the hook themselves: the back camera delivers nothing.
    platform::testing::SimulatedMedia::setStalled(CaptureDevicePosition::Back, true);
    // A stalled session gives up quickly, so that dismissing a screen does not wait for it.
    platform::testing::SimulatedMedia::setStallTimeout(milliseconds(200));
    // The front at 0.9 of the width: found, rectified and judged good by the engine.
    card = scenes::CardScene::create({.side = scenes::CardSide::Front, .width = 0.9, .motion = scenes::Motion::still()});
    // Both frames are rendered once, at time 0, and fed again and again. Their pixels are
    // identical each time, so differences between good frames come from the scripted scores.
    cardFrame = frameOf(*card);
    roomFrame = frameOf(*scenes::EmptyRoomScene::create());
  }
  // The block writes into the caller's report by reference, so the report has to outlive the
  // screen's last chance to call it. Callers declare the report before the screen for that reason.
  std::shared_ptr<ScriptedCardScreen> presentCardScreen(bool useFaceDetect, Report& report) {
    auto screen = ScriptedCardScreen::create();
    screen->setUseFaceDetect(useFaceDetect);
    // The screen keeps this block, so a strong pointer to the screen in it would form a cycle and
    // keep the screen alive.
    std::weak_ptr<ScriptedCardScreen> weak = screen;
    screen->setImgBacker([&report, weak, this](std::int32_t code, const Image::Ptr& image) {
      ++report.calls;
      report.code = code;
      report.image = image;
      // The caller must still hold the returned screen when the block runs. With the screen freed,
      // lock() gives null, which equals an empty presentedViewController() and would read as "not
      // gone".
      report.screenGone = root->presentedViewController() != weak.lock();
    });
    present(screen);
    return screen;
  }
  // One frame through the screen's hook, as the face layer hands it on.
  void feed(const std::shared_ptr<YVCardCapBaseViewController>& screen, const std::shared_ptr<SampleBuffer>& frame,
            std::vector<FaceFeature> faces = {}, int times = 1) {
    // An empty list is handed on as no value, so the hook sees "no face" as nullopt and not as an
    // empty vector.
    std::optional<std::vector<FaceFeature>> found;
    if (!faces.empty()) found = faces;
    // The hook is called directly, without the run loop, and the tests read the counters right
    // after it. With times = 0 nothing is fed, which the cases without good frames rely on.
    for (int i = 0; i < times; ++i) screen->faceDetecting_fromImage_didOutputSampleBuffer(found, nullptr, frame);
  }
  std::shared_ptr<scenes::CardScene> card;
  std::shared_ptr<SampleBuffer> cardFrame, roomFrame;
};

}  // namespace

TEST_F(CardCaptureTest, TheFrameBitmapIsTheUprightBandStoredBottomUp) {
  // The fast path from the sensor frame gives the bytes the drawing path gives.
  std::vector<std::uint8_t> fast;
  // The fast path reads the 1280 × 720 sensor buffer directly; the rest of the test builds the
  // same bitmap by drawing and compares the two.
  ASSERT_TRUE(YVCardCapBaseViewController::frameBitmapFromPixelBuffer(*cardFrame->imageBuffer(), fast));
  auto screen = ScriptedCardScreen::create();
  const auto& pixels = *cardFrame->imageBuffer();
  auto sensor = Image::create(Bitmap::copy(1280, 720, pixels.bytesPerRow(0), PixelFormat::bgrx(), pixels.baseAddress(0),
                                           pixels.bytesPerRow(0) * 720),
                              1, ImageOrientation::Right);
  auto band = screen->getIDCardFromImage(screen->fixOrientation(sensor));
  ASSERT_TRUE(band);
  // Upright, the frame is 720 × 1280, and the band is its middle 450 rows: (1280 − 450) / 2 = 415,
  // so rows 415 to 864.
  EXPECT_EQ(band->pixelWidth(), 720);
  EXPECT_EQ(band->pixelHeight(), 450);
  const Data drawn = YVCardCapBaseViewController::bitmapDataWithFileHeader(*band);
  ASSERT_EQ(drawn.size(), fast.size());
  // 14 bytes of file header and 40 of info header, then 720 × 450 pixels of 4 bytes: 1,296,054
  // bytes. A row of 2,880 bytes is already a multiple of four, so BMP needs no padding.
  ASSERT_EQ(fast.size(), 54u + 720 * 450 * 4);
  // The headers must agree byte for byte, while the pixels below may differ by one step per
  // channel, as the two paths can round differently.
  EXPECT_TRUE(std::equal(drawn.begin(), drawn.begin() + 54, fast.begin()));
  std::size_t differing = 0;
  for (std::size_t i = 54; i < fast.size(); ++i) differing += std::abs(int(drawn[i]) - int(fast[i])) > 1;
  EXPECT_EQ(differing, 0u);
  // The header's fields.
  auto u32 = [&](int at) { return std::uint32_t(fast[at]) | fast[at + 1] << 8 | fast[at + 2] << 16 | std::uint32_t(fast[at + 3]) << 24; };
  EXPECT_EQ(fast[0], 'B');
  EXPECT_EQ(fast[1], 'M');
  // BMP fields are little-endian: file size at 2, pixel offset at 10, info header size at 14,
  // width at 18, height at 22, planes at 26, bits per pixel at 28.
  EXPECT_EQ(u32(2), 54u + 720 * 450 * 4);
  EXPECT_EQ(u32(10), 54u);
  EXPECT_EQ(u32(14), 40u);
  EXPECT_EQ(u32(18), 720u);
  // A positive height tells a BMP reader that the rows are stored bottom up, which is what the
  // pixel checks below confirm.
  EXPECT_EQ(u32(22), 450u);
  EXPECT_EQ(fast[26] | fast[27] << 8, 1);
  EXPECT_EQ(fast[28] | fast[29] << 8, 32);
  EXPECT_EQ(u32(34), 720u * 450 * 4);
  // Pixels per metre, across and down: 2835 × 0.0254 is about 72 per inch.
  EXPECT_EQ(u32(38), 2835u);
  EXPECT_EQ(u32(42), 2835u);
  // Stored row 0 is the band's bottom row: upright row 415 + 449 = frame column 864; its first pixel
  // is the frame's last row.
  const std::uint8_t* p = pixels.baseAddress(0) + 719 * pixels.bytesPerRow(0) + 864 * 4;
  // Blue and red are compared at their own places, so swapped channels would show. The last of the
  // four bytes must be opaque.
  EXPECT_EQ(fast[54], p[0]);
  EXPECT_EQ(fast[56], p[2]);
  EXPECT_EQ(fast[57], 255);
  // Frames of another format or size are refused and leave the bitmap alone.
  std::vector<std::uint8_t> untouched;
  auto yuv = pixels.convertedToYpCbCr420().value();
  // This buffer fails by its format, the next one has the right format but measures 640 × 480, so
  // each condition is tried on its own.
  EXPECT_FALSE(YVCardCapBaseViewController::frameBitmapFromPixelBuffer(*yuv, untouched));
  EXPECT_FALSE(YVCardCapBaseViewController::frameBitmapFromPixelBuffer(*PixelBuffer::create(PixelBuffer::Format::BGRA32, 640, 480).value(), untouched));
  EXPECT_TRUE(untouched.empty());
}

TEST_F(CardCaptureTest, FiveGoodFramesShowTheBestAndHoldWithABeep) {
  Report report;
  // Created before the screen and the frames, since lines are collected only while it lives.
  ConsoleLines console;
  auto screen = presentCardScreen(false, report);
  EXPECT_EQ(screen->captureSession()->sessionPreset(), CaptureSessionPreset1280x720);
  EXPECT_TRUE(screen->yesBackCamera());
  ASSERT_TRUE(screen->idCardDetectHandler());
  screen->scores.push({20, 18, 25, 22, 30});
  // The preview follows the best score: frames 1, 3 and 5 replace it.
  const bool replaces[] = {true, false, true, false, true};
  // Starts null, so the first frame's picture counts as a replacement. Later rounds compare
  // pointers: a frame that scores lower must leave the very same image object in place.
  Image::Ptr shown;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    feed(screen, cardFrame);
    // A good frame counts even when it doesn't beat the best: 18 after 20 raises the count to 2
    // but leaves preview and best score alone. The fifth counted frame sets the hold.
    EXPECT_EQ(screen->delayCount(), i + 1);
    EXPECT_EQ(screen->submitImageView()->image() != shown, replaces[i]);
    shown = screen->submitImageView()->image();
    EXPECT_EQ(screen->isHold(), i == 4);
  }
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->pixelWidth(), 720);
  EXPECT_EQ(shown->pixelHeight(), 450);
  EXPECT_FLOAT_EQ(screen->imageScore(), 30);
  EXPECT_TRUE(console.contains("输出得分30.000000"));
  // Logged for the third frame, with its own score of 25 and the count it brought about.
  EXPECT_TRUE(console.contains("检测得分25.000000,次数:3"));
  EXPECT_FALSE(screen->resultView()->isHidden());
  EXPECT_EQ(playCount("beep.mp3"), 1);
  // Held: frames change nothing.
  feed(screen, cardFrame, {}, 3);
  EXPECT_EQ(screen->delayCount(), 5);
  EXPECT_EQ(report.calls, 0);
  // Confirm: the screen goes, then the block gets the picture shown.
  platform::testing::ScriptedUser user(window);
  ASSERT_TRUE(user.tapText("确定"));
  user.tapText("确定");  // a second tap during the dismissal changes nothing
  run(1);
  EXPECT_EQ(report.calls, 1);
  EXPECT_EQ(report.code, 0);
  // Pointer equality: the block gets the very image that was on show, not another one made from
  // it.
  EXPECT_EQ(report.image, shown);
  EXPECT_TRUE(report.screenGone);
}

TEST_F(CardCaptureTest, RunsOfBadFramesHoldAfterAGoodOneOrStartAfresh) {
  struct Case {
    const char* name;
    // The case table turns on the eleventh bad frame in a row. It holds when at least one good
    // frame came before and otherwise starts over; it refocuses the camera only when the frames
    // were bad by score.
    int good;          // good frames first (score 20)
    int bad;           // then bad ones
    bool blurred;      // bad by score (else: no card found)
    bool holds;
    bool refocused;
  };
  const Case cases[] = {
      {"three good, ten blurred", 3, 10, true, false, false},
      {"three good, eleven blurred", 3, 11, true, true, true},
      {"three good, eleven without a card", 3, 11, false, true, false},
      {"eleven blurred, no good frame", 0, 11, true, false, true},
      {"eleven without a card, no good frame", 0, 11, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report report;
    auto screen = presentCardScreen(false, report);
    auto camera = screen->backCamera();
    ASSERT_TRUE(camera->lockForConfiguration());
    // The focus starts locked, so finding it on AutoFocus afterwards proves that the screen asked
    // for it. The mode has to be set between locking and unlocking the configuration.
    ASSERT_TRUE(camera->setFocusMode(CaptureFocusMode::Locked).ok());
    camera->unlockForConfiguration();
    // Rising scores (20, 21, 22) make the last good frame the best one, so the picture read after
    // the feed is the one a hold must show. Without good frames it is null.
    for (int i = 0; i < c.good; ++i) screen->scores.push({20.0f + float(i)});
    feed(screen, cardFrame, {}, c.good);
    auto best = screen->submitImageView()->image();
    // For the empty room the scripted score is a good 20, so such a frame can turn out bad only
    // because no card is found.
    for (int i = 0; i < c.bad; ++i) screen->scores.push({c.blurred ? 5.0f : 20.0f});
    feed(screen, c.blurred ? cardFrame : roomFrame, {}, c.bad);
    EXPECT_EQ(screen->isHold(), c.holds);
    EXPECT_EQ(screen->resultView()->isHidden(), !c.holds);
    EXPECT_EQ(camera->focusMode() == CaptureFocusMode::AutoFocus, c.refocused);
    if (c.bad == 11) {
      // The eleventh frame reset the counters (after holding, when it held).
      EXPECT_EQ(screen->badCount(), 0);
      EXPECT_EQ(screen->delayCount(), 0);
    } else {
      // Ten bad frames are still tolerated: the counters stand at 10 and 3, and neither a hold nor
      // a reset has happened.
      EXPECT_EQ(screen->badCount(), c.bad);
      EXPECT_EQ(screen->delayCount(), c.good);
    }
    if (c.holds) {
      EXPECT_EQ(screen->submitImageView()->image(), best);  // the best of the good frames
    }
    EXPECT_EQ(report.calls, 0);
    // The root must be free before the next case presents its own screen on it.
    root->dismissViewControllerAnimated_completion(false);
    run(0.3);
  }
}

TEST_F(CardCaptureTest, ARectifiedPictureThatCannotBeDecodedIsABadFrameWithItsOwnLine) {
  Report report;
  ConsoleLines console;
  auto screen = presentCardScreen(false, report);
  screen->undecodable = true;
  screen->scores.push({20});
  feed(screen, cardFrame);
  EXPECT_TRUE(console.contains("矫正后的图片无法解码"));
  EXPECT_FALSE(console.contains("图片旋转失败:1"));  // the warp itself succeeded
  EXPECT_EQ(screen->badCount(), 1);
  EXPECT_EQ(screen->delayCount(), 0);
  EXPECT_FALSE(screen->submitImageView()->image());
  EXPECT_FLOAT_EQ(screen->imageScore(), 0);
  // Decodable again: the same frame is a good one.
  screen->undecodable = false;
  screen->scores.push({20});
  feed(screen, cardFrame);
  EXPECT_EQ(screen->delayCount(), 1);
  EXPECT_TRUE(screen->submitImageView()->image());
}

TEST_F(CardCaptureTest, TheFaceRuleGuardsBothSides) {
  // The portrait's place in detector coordinates: x across 415…865, y above 360.
  const FaceFeature inBand = face(500, 420, 150, 150);
  struct Case {
    const char* name;
    bool front;
    std::vector<FaceFeature> faces;
    // Whether the third frame is counted. If the face rule refuses it, the count falls back to 0
    // rather than staying at 2.
    bool counts;
  };
  const Case cases[] = {
      {"back, no face", false, {}, true},
      {"back, a face in view", false, {inBand}, false},
      {"front, the portrait in its place", true, {inBand}, true},
      {"front, no face", true, {}, false},
      {"front, two faces", true, {inBand, face(600, 400, 120, 120)}, false},
      {"front, left of the band (x = 415)", true, {face(415, 420, 150, 150)}, false},
      {"front, on the wrong half (y = 360)", true, {face(500, 360, 150, 150)}, false},
      {"front, past the band (x + h = 865)", true, {face(715, 420, 150, 150)}, false},
      {"front, past the frame (y + w = 720)", true, {face(500, 570, 150, 150)}, false},
      {"front, too small (w = 100)", true, {face(500, 420, 100, 150)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report report;
    auto screen = presentCardScreen(c.front, report);
    // Two good frames first, so that a reset shows.
    screen->scores.push({20, 20, 20});
    // The face rule is set to the back side while the two faceless frames go in, so they count in
    // every case; the case's own side applies from the third frame on.
    screen->setUseFaceDetect(false);
    feed(screen, cardFrame, {}, 2);
    ASSERT_EQ(screen->delayCount(), 2);
    screen->setUseFaceDetect(c.front);
    feed(screen, cardFrame, c.faces);
    // The limits are strict. The portrait at (500, 420) sized 150 passes with 500 > 415, 650 <
    // 865, 420 > 360, 570 < 720 and 150 > 100; each misplaced one sits exactly on a limit, such as
    // 715 + 150 = 865, and is refused.
    EXPECT_EQ(screen->delayCount(), c.counts ? 3 : 0);
    root->dismissViewControllerAnimated_completion(false);
    run(0.3);
  }
}

TEST_F(CardCaptureTest, RetakeStartsAFreshAttempt) {
  Report report;
  auto screen = presentCardScreen(false, report);
  screen->scores.push({30, 30, 30, 30, 30});
  feed(screen, cardFrame, {}, 5);
  ASSERT_TRUE(screen->isHold());
  platform::testing::ScriptedUser user(window);
  ASSERT_TRUE(user.tapText("重拍"));
  run(0.2);
  EXPECT_FALSE(screen->isHold());
  EXPECT_TRUE(screen->resultView()->isHidden());
  EXPECT_FALSE(screen->submitImageView()->image());
  // The best score has to be cleared along with the picture: were it still 30, the 15 below would
  // lose and the preview would stay empty.
  EXPECT_EQ(screen->imageScore(), 0);
  EXPECT_EQ(screen->delayCount(), 0);
  // A lower score than before now replaces the (empty) preview.
  screen->scores.push({15});
  feed(screen, cardFrame);
  EXPECT_TRUE(screen->submitImageView()->image());
  EXPECT_FLOAT_EQ(screen->imageScore(), 15);
  EXPECT_EQ(report.calls, 0);
}

TEST_F(CardCaptureTest, FramesOfAnotherSizeOrFormatAreSkipped) {
  Report report;
  auto screen = presentCardScreen(false, report);
  auto small = frameOf(*card, 640, 480);
  auto yuv = SampleBuffer::createWithPixelBuffer(cardFrame->imageBuffer()->convertedToYpCbCr420().value(), seconds(0));
  // A good score for each of the twelve frames, and six frames of each kind: one more than a hold
  // takes, so frames let through would show.
  screen->scores.push({30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30});
  feed(screen, small, {}, 6);
  feed(screen, yuv, {}, 6);
  EXPECT_EQ(screen->delayCount(), 0);
  // A skipped frame is neither good nor bad, so it doesn't bring the reset after bad frames any
  // closer either.
  EXPECT_EQ(screen->badCount(), 0);
  EXPECT_FALSE(screen->isHold());
  EXPECT_FALSE(screen->submitImageView()->image());
}

TEST_F(CardCaptureTest, EveryEndingReportsOnceAfterTheScreenIsGone) {
  struct Case {
    const char* name;
    AuthorizationStatus camera;
    bool microphoneGranted;
    bool backCamera;
    bool userCancels;
    std::int32_t code;
  };
  const Case cases[] = {
      {"cancel", AuthorizationStatus::Authorized, true, true, true, 1},
      {"camera refused", AuthorizationStatus::Denied, true, true, false, 8},
      {"microphone refused", AuthorizationStatus::Authorized, false, true, false, 7},
      {"no back camera", AuthorizationStatus::Authorized, true, false, false, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh window and root screen per case.
    window = Window::create();
    window->makeKeyAndVisible();
    root = ViewController::create();
    window->setRootViewController(root);
    platform::testing::SimulatedMedia::reset();
    AudioSession::sharedInstance().resetForTesting();
    platform::testing::SimulatedMedia::setStalled(CaptureDevicePosition::Back, true);
    platform::testing::SimulatedMedia::setStallTimeout(seconds(0.3));
    platform::testing::SimulatedMedia::setAuthorization(MediaType::Video, c.camera);
    // Asked now, the user says no (a microphone refused earlier would fail its input already).
    platform::testing::SimulatedMedia::setAuthorization(MediaType::Audio, AuthorizationStatus::NotDetermined, c.microphoneGranted);
    if (!c.backCamera) {
      platform::testing::SimulatedCamera front;
      front.position = CaptureDevicePosition::Front;
      platform::testing::SimulatedMedia::setCameras({front});
    }
    Report report;
    auto screen = presentCardScreen(false, report);
    if (c.userCancels) {
      platform::testing::ScriptedUser user(window);
      ASSERT_TRUE(user.tapText("取消"));
      user.tapText("取消");
    }
    // The dismissal animates on the run loop's clock, and the microphone answers from a thread: move the
    // clock on and also give the other threads real time (up to 10 s) to deliver.
    for (int i = 0; i < 200 && report.calls == 0; ++i) {
      run(0.1);
      platform::RunLoop::main().runUntil([&] { return report.calls > 0; }, platform::seconds(0.05));
    }
    run(1);
    EXPECT_EQ(report.calls, 1);
    EXPECT_EQ(report.code, c.code);
    EXPECT_FALSE(report.image);
    EXPECT_TRUE(report.screenGone);
    EXPECT_FALSE(root->presentedViewController());
    EXPECT_FALSE(std::dynamic_pointer_cast<AlertController>(screen->presentedViewController()));
  }
}

// --- The identity-card twin.

TEST_F(CardCaptureTest, TheIdentityCardScreenPromptsReportsWithItselfAndStays) {
  for (bool front : {true, false}) {
    SCOPED_TRACE(front ? "front" : "back");
    // The prompts are counted from zero for each side.
    AudioPlayer::clearRecordedEvents();
    auto screen = YVIdCardCapViewController::create();
    screen->setUseFaceDetect(front);
    int calls = 0;
    Image::Ptr got;
    std::int64_t value = -1;
    std::shared_ptr<YVIdCardCapViewController> who;
    bool presented = false;
    screen->setImgBacker([&](const Image::Ptr& image, std::int64_t v, const std::shared_ptr<YVIdCardCapViewController>& s) {
      ++calls, got = image, value = v, who = s;
      // Checked within the block, since this screen, unlike the facade's, must still be presented
      // when it reports.
      presented = root->presentedViewController() == s;
    });
    present(screen);
    const std::string prompt = front ? "idcard_front_message.mp3" : "idcard_back_message.mp3";
    EXPECT_EQ(playCount(prompt), 1);
    // Covered and shown again: the prompt again.
    screen->presentViewController_animated_completion(ViewController::create(), false);
    run(0.2);
    screen->dismissViewControllerAnimated_completion(false);
    run(0.2);
    EXPECT_EQ(playCount(prompt), 2);
    platform::testing::ScriptedUser user(window);
    bool labelled = false;
    for (auto& sub : screen->resultView()->subviews())
      if (auto l = std::dynamic_pointer_cast<Label>(sub)) labelled |= l->text() == std::optional<std::string>("为保证认证质量，请您确认下面所拍图片有较好的清晰度.");
    EXPECT_TRUE(labelled);
    // Shoot (five good frames of the side in view), then confirm: 504 × 315, 0, the screen, still shown.
    // The front's frame for both sides: the faces are what tells the sides apart here.
    auto frame = cardFrame;
    std::optional<std::vector<FaceFeature>> portrait;
    // For the back the value stays nullopt, as a face in view would keep the frame from counting.
    if (front) portrait = std::vector<FaceFeature>{face(500, 420, 150, 150)};
    // No scores are scripted here, so the engine judges the frames itself. The loop stops at the
    // hold and allows three frames more than the five needed.
    for (int i = 0; i < 8 && !screen->isHold(); ++i) screen->faceDetecting_fromImage_didOutputSampleBuffer(portrait, nullptr, frame);
    ASSERT_TRUE(screen->isHold());
    ASSERT_TRUE(user.tapText("确定"));
    run(0.3);
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(got);
    // 720 × 450 scaled by 0.7.
    EXPECT_EQ(got->size().width, 504);
    EXPECT_EQ(got->size().height, 315);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(who, screen);
    EXPECT_TRUE(presented);
    EXPECT_EQ(root->presentedViewController(), screen);
    user.tapText("确定");  // once per appearance
    EXPECT_EQ(calls, 1);
    root->dismissViewControllerAnimated_completion(false);
    run(0.3);
  }
}

TEST_F(CardCaptureTest, TheIdentityCardScreenShowsTheCameraAlertAndWaitsForCancel) {
  // Set before the screen is presented, because the alert is expected as soon as it has appeared.
  platform::testing::SimulatedMedia::setAuthorization(MediaType::Video, AuthorizationStatus::Denied);
  auto screen = YVIdCardCapViewController::create();
  screen->setUseFaceDetect(false);
  int calls = 0;
  Image::Ptr got = Image::Ptr();
  screen->setImgBacker([&](const Image::Ptr& image, std::int64_t, const auto&) { ++calls, got = image; });
  present(screen);
  auto alert = std::dynamic_pointer_cast<AlertController>(screen->presentedViewController());
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->message(), std::optional<std::string>("没有照相机访问权限，请在 设置->隐私->相机 中打开"));
  platform::testing::ScriptedUser user(window);
  ASSERT_TRUE(user.pressAlertButton("确定"));
  run(0.5);
  // Closing the alert ends nothing: the screen stays and reports only after its own cancel button,
  // with no picture.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(root->presentedViewController(), screen);
  ASSERT_TRUE(user.tapText("取消"));
  run(0.3);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(got);
}

TEST_F(CardCaptureTest, ScalingAndCroppingFillsTheTarget) {
  auto screen = YVIdCardCapViewController::create();
  // Draws a red picture whose left tenth is blue, so that the strip tells whether the sides were
  // cut.
  auto solid = [](int w, int h) {
    auto ctx = BitmapContext::create(w, h, 0, PixelFormat::bgrx());
    ctx->setFillColor(Color::rgba(1, 0, 0));
    ctx->fillRect(Rect::make(0, 0, w, h));
    ctx->setFillColor(Color::rgba(0, 0, 1));
    ctx->fillRect(Rect::make(0, 0, w / 10, h));  // a blue strip at the left
    return ctx->makeImage();
  };
  // The card's aspect: the whole picture, scaled by 0.7.
  auto fitted = screen->imageByScalingAndCroppingForSize_withSourceImage({504, 315}, solid(720, 450));
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->pixelWidth(), 504);
  EXPECT_EQ(fitted->pixelHeight(), 315);
  // The 72-pixel strip shrinks to about 50, so column 20 lies within it.
  EXPECT_GT(fitted->bitmap()->pixelAt(20, 150).b, 200);  // the strip stays
  // Wider than the target: cut at both sides, so the strip is gone.
  auto wide = screen->imageByScalingAndCroppingForSize_withSourceImage({504, 315}, solid(1440, 450));
  ASSERT_TRUE(wide);
  // Filling the height scales 1440 × 450 to 1008 × 315, and 252 columns go at each side. The strip
  // is only about 101 wide by then, so red must be left.
  EXPECT_LT(wide->bitmap()->pixelAt(20, 150).b, 50);
  EXPECT_FALSE(screen->imageByScalingAndCroppingForSize_withSourceImage({504, 315}, nullptr));
}

// --- The live camera, end to end.

TEST_F(CardCaptureTest, ACardHeldToTheCameraIsShotUpright) {
  struct Case {
    const char* name;
    bool identityScreen;
    scenes::CardSide side;
    scenes::Surface surface = scenes::Surface::Table;
  };
  const Case cases[] = {
      {"facade screen, portrait required", false, scenes::CardSide::Front},
      {"identity screen, front", true, scenes::CardSide::Front},
      {"identity screen, back", true, scenes::CardSide::Back},
      {"identity screen, back, on a wooden table", true, scenes::CardSide::Back, scenes::Surface::Wood},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::SimulatedMedia::reset();
    scenes::CardScene::Params params{.side = c.side, .width = 0.9, .surface = c.surface, .noiseSigma = 2};
    platform::testing::SimulatedMedia::setScene(CaptureDevicePosition::Back, scenes::CardScene::create(params));
    std::shared_ptr<YVCardCapBaseViewController> screen;
    Image::Ptr confirmed;
    int calls = 0;
    if (c.identityScreen) {
      auto id = YVIdCardCapViewController::create();
      id->setUseFaceDetect(c.side == scenes::CardSide::Front);
      id->setImgBacker([&](const Image::Ptr& image, std::int64_t, const auto&) { ++calls, confirmed = image; });
      screen = id;
    } else {
      auto facade = YVCardCapViewController::create();
      facade->setUseFaceDetect(true);
      facade->setImgBacker([&](std::int32_t code, const Image::Ptr& image) {
        ++calls, confirmed = image;
        EXPECT_EQ(code, 0);
      });
      screen = facade;
    }
    present(screen);
    ASSERT_TRUE(waitUntil([&] { return screen->isHold(); }, 20)) << "no automatic shot";
    ASSERT_TRUE(waitUntil([&] { return !screen->resultView()->isHidden(); }, 5));
    run(0.3);
    platform::testing::ScriptedUser user(window);
    ASSERT_TRUE(user.tapText("确定"));
    run(0.5);
    ASSERT_TRUE(confirmed);
    // Back to 720 × 450 for the comparison (the identity screen's picture is the same scaled by 0.7).
    auto picture = c.identityScreen ? screen->scaleImage_scaleToSize(confirmed, {720, 450}) : confirmed;
    EXPECT_EQ(picture->pixelWidth(), 720);
    EXPECT_EQ(picture->pixelHeight(), 450);
    const auto correlations = uprightCorrelation(*picture, *cardReference(params));
    std::printf("[ %s ] correlation with the card upright %.2f, turned over %.2f\n", c.name, correlations.first,
                correlations.second);
    EXPECT_TRUE(isUprightCard(correlations));
    root->dismissViewControllerAnimated_completion(false);
    run(0.3);
  }
}
