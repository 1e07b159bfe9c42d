// The hand-held card screen: its capture rule frame by frame, the portrait crop's geometry, and the
// whole path on the simulated device against the reference verification service (both uploads, the
// model handed back, failures that keep the photo).
#include <gtest/gtest.h>

#include "CaptureScreenSupport.h"
#include "ServiceFixture.h"
#include "platform/foundation/Base64.h"
#include "platform/graphics/ImageCodecs.h"
#include "verification/Models/YVBindModel.h"
#include "verification/VC/YVFaceCardCapViewController.h"

using namespace capture_test;
using namespace brivan;

namespace {

// Only the sharpness score is scripted here. The face rules, the hold and the result view all run
// as the real screen's own code.
class ScriptedFaceCard : public YVFaceCardCapViewController {
 public:
  static std::shared_ptr<ScriptedFaceCard> create() {
    auto vc = std::shared_ptr<ScriptedFaceCard>(new ScriptedFaceCard());
    vc->init();
    vc->setFcModel(YVFaceCardModel::create());
    return vc;
  }
  // Scores for the coming frames, taken one per call. Once none is left, the real scoring of the
  // bitmap applies again.
  ScriptedScores scores;

 protected:
  float scoreOfFrameBitmap(const std::uint8_t* bitmap) const override {
    float s = 0;
    // The overridden method is const, but taking a score changes the queue, hence the cast.
    return const_cast<ScriptedScores&>(scores).next(s) ? s : YVFaceCardCapViewController::scoreOfFrameBitmap(bitmap);
  }

 private:
  ScriptedFaceCard() = default;
};

// The position is the same for all faces, so the cases differ only in the faces' sizes, number and
// order.
FaceFeature face(double w, double h) { return FaceFeature{Rect::make(100, 100, w, h)}; }

class FaceCardCaptureTest : public ScreenTest {};

// Runs the screen against the reference service, with a visible window and an empty root
// controller to present it from. Simulated camera, microphone and audio state are reset before
// each test, so no scene or recorded sound carries over.
class FaceCardServiceTest : public yvtest::ServiceTest {
 protected:
  void SetUp() override {
    yvtest::ServiceTest::SetUp();
    Application::shared().resetForTesting();
    platform::testing::SimulatedMedia::reset();
    platform::testing::SimulatedMicrophone::reset();
    AudioSession::sharedInstance().resetForTesting();
    AudioPlayer::clearRecordedEvents();
    window = Window::create();
    window->makeKeyAndVisible();
    root = ViewController::create();
    window->setRootViewController(root);
  }
  void TearDown() override {
    // A screen that a failed test left open is dismissed first. The half second that follows lets
    // the dismissal run before the application and the simulated camera are reset.
    if (root->presentedViewController()) root->dismissViewControllerAnimated_completion(false);
    run(0.5);
    Application::shared().resetForTesting();
    platform::testing::SimulatedMedia::reset();
    yvtest::ServiceTest::TearDown();
  }
  void run(double s) { RunLoop::main().runFor(seconds(s)); }
  bool waitUntil(const std::function<bool()>& condition, double s = 20) {
    return RunLoop::main().runUntil(condition, seconds(s));
  }
  std::shared_ptr<Window> window;
  std::shared_ptr<ViewController> root;
  // Opens a binding session for the user (the uploads belong to one).
  void openSession(const std::string& uid) {
    auto bind = YVBindModel::initWithUid(uid);
    bind->setMobileNo("13800000000");
    // Two flags, so that a refused session ends the wait at once and fails on `ok`, not on the
    // time-out.
    bool done = false, ok = false;
    bind->doRequest_withTag_withCompletionHandler(Json{{"type", "INIT_V3"}, {"uid", uid},
                                                       {"body", {{"mobileNo", "13800000000"}, {"device", YVNetModel::getDeviceInfo()}}}},
                                                  0, [&](std::int64_t, bool success, const auto&) { done = true, ok = success; });
    // ASSERT_TRUE returns from the function it stands in, so a helper that uses it must return
    // void.
    ASSERT_TRUE(yvtest::waitFor([&] { return done; }));
    ASSERT_TRUE(ok);
  }
};

}  // namespace

// Each case hands the faces and one score straight to the frame callback, so neither the detector
// nor the camera's timing matters. The limits themselves are refused: a first face of 400, a
// second of 150 and a score of 9.0 give no shot, while 420 × 430 with 160 × 170 at 9.5 does.
TEST_F(FaceCardCaptureTest, OnlyTwoFacesOfTheRightSizesInASharpFrameAreShot) {
  struct Case {
    const char* name;
    std::vector<FaceFeature> faces;
    // The cases about faces use 20, far above the limit of 9, so a refusal there can only come
    // from the faces.
    float score;
    bool shot;
  };
  const Case cases[] = {
      {"person and portrait, sharp", {face(420, 430), face(160, 170)}, 9.5f, true},
      {"the smaller face listed first", {face(160, 170), face(420, 430)}, 20, false},
      {"first face 400 wide", {face(400, 430), face(160, 170)}, 20, false},
      {"first face 400 high", {face(420, 400), face(160, 170)}, 20, false},
      {"second face 150 wide", {face(420, 430), face(150, 170)}, 20, false},
      {"second face 150 high", {face(420, 430), face(160, 150)}, 20, false},
      {"one face", {face(420, 430)}, 20, false},
      {"three faces", {face(420, 430), face(160, 170), face(160, 170)}, 20, false},
      {"score exactly 9", {face(420, 430), face(160, 170)}, 9.0f, false},
  };
  auto frame = frameOf(*scenes::HandHeldCardScene::create({.motion = scenes::Motion::still()}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The beep is counted per case, so plays recorded by an earlier case must go first.
    AudioPlayer::clearRecordedEvents();
    freshRoot();
    auto screen = ScriptedFaceCard::create();
    present(screen);
    ASSERT_TRUE(screen->resultView());
    // The score has to be queued before the frame is delivered, because the callback asks for it
    // while judging that frame.
    screen->scores.push({c.score});
    screen->faceDetecting_fromImage_didOutputSampleBuffer(c.faces, nullptr, frame);
    EXPECT_EQ(screen->isHold(), c.shot);
    EXPECT_EQ(screen->resultView()->isHidden(), !c.shot);
    EXPECT_EQ(playCount("beep.mp3"), c.shot ? 1 : 0);
    if (c.shot) {
      // The held photo is the frame turned upright.
      auto held = screen->submitImageView()->image();
      ASSERT_TRUE(held);
      EXPECT_EQ(held->orientation(), ImageOrientation::Up);
      EXPECT_EQ(held->pixelWidth(), 720);
      EXPECT_EQ(held->pixelHeight(), 1280);
      // Held: the next qualifying frame is ignored.
      screen->scores.push({20});
      screen->faceDetecting_fromImage_didOutputSampleBuffer(c.faces, nullptr, frame);
      // This compares the image objects, not their pixels: a second shot of the same frame would
      // look alike but still fail.
      EXPECT_EQ(screen->submitImageView()->image(), held);
    }
    root->dismissViewControllerAnimated_completion(false);
    run(0.3);
  }
}

TEST_F(FaceCardCaptureTest, ThePortraitCropIsCentredOnTheSmallestFaceAndKeptInThePhoto) {
  using VC = YVFaceCardCapViewController;
  // The smallest face wins; the first of equals.
  const std::vector<FaceFeature> faces{FaceFeature{Rect::make(0, 0, 300, 300)}, FaceFeature{Rect::make(10, 0, 100, 90)},
                                       FaceFeature{Rect::make(20, 0, 90, 100)}};
  // The last two faces both cover 9000 (100 × 90 and 90 × 100) against 90000 for the first. Their
  // different x values show which one was chosen.
  EXPECT_EQ(VC::smallFaceFeaturesInFeatherArray(faces)->bounds.origin.x, 10);
  // With no faces there is no result, so a caller must check before reading the bounds.
  EXPECT_FALSE(VC::smallFaceFeaturesInFeatherArray({}));
  struct Case {
    const char* name;
    Rect face;
    Rect photo;
    Rect crop;
  };
  // The crop is 1.5 face widths by 2 face heights around the face's centre. For "inside" the
  // centre is (350, 660) and the size 150 × 240, so it starts at 350 - 75 = 275 and 660 - 120 =
  // 540. Near the corner the centre (60, 80) would give (-15, -40): the origin moves to 0 and the
  // size stays.
  const Case cases[] = {
      {"inside", Rect::make(300, 600, 100, 120), Rect::make(0, 0, 720, 1280), Rect::make(275, 540, 150, 240)},
      {"near the top left: starts at 0", Rect::make(10, 20, 100, 120), Rect::make(0, 0, 720, 1280), Rect::make(0, 0, 150, 240)},
      // 1.5 × 400 = 600 wide and 2 × 400 = 800 high in a 500 × 1000 photo: scaled by 600 / 500.
      {"larger than the photo", Rect::make(50, 100, 400, 400), Rect::make(0, 0, 500, 1000), Rect::make(0, 0, 500, 800 / 1.2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The suggested size is the same in every case; the expected crops follow from the face and
    // the photo alone.
    const Rect r = VC::frameForSuggestSize_faceFrame_imageFrame({200, 200}, c.face, c.photo);
    EXPECT_NEAR(r.origin.x, c.crop.origin.x, 1e-9);
    EXPECT_NEAR(r.origin.y, c.crop.origin.y, 1e-9);
    EXPECT_NEAR(r.width(), c.crop.width(), 1e-9);
    // 800 / 1.2 has no exact binary value, hence a tolerance and not equality.
    EXPECT_NEAR(r.height(), c.crop.height(), 1e-9);
  }
}

TEST_F(FaceCardServiceTest, TheHandHeldPhotoIsTakenUploadedTwiceAndHandedBack) {
  // Here the faces are found in the simulated camera's picture and not handed in, so without a
  // detector the automatic shot could never come.
  if (!FaceDetector::isAvailable()) GTEST_SKIP() << "no face detector in this build";
  openSession("hand-1");
  platform::testing::SimulatedMedia::setScene(CaptureDevicePosition::Front, scenes::HandHeldCardScene::create({}));
  int calls = 0;
  std::shared_ptr<YVFaceCardModel> handed;
  bool gone = false;
  auto screen = YVFaceCardCapViewController::popBy_forUid_isUpdate_withModelBacker(
      root, std::string("hand-1"), false, [&](const std::shared_ptr<YVFaceCardModel>& model) {
        ++calls, handed = model;
        // Noted inside the callback, because only there can it be seen that the screen had already
        // gone when the model was handed over.
        gone = !root->presentedViewController();
      });
  run(1);
  ASSERT_EQ(root->presentedViewController(), screen);
  // Instructions first: the camera waits for "开始".
  run(0.5);
  EXPECT_FALSE(screen->captureSession()->isRunning());
  platform::testing::ScriptedUser user(window);
  // The leading spaces are part of the label's text.
  ASSERT_TRUE(user.findByText("  请拍摄您的手持身份证照片"));
  ASSERT_TRUE(user.tapText("开始"));
  EXPECT_EQ(playCount("sckeep.mp3"), 1);
  // This is the plain screen with its real scoring, so the shot comes when a frame qualifies and
  // not at a fixed time.
  ASSERT_TRUE(waitUntil([&] { return screen->isHold(); }, 30)) << "no automatic shot";
  run(0.3);
  auto held = screen->submitImageView()->image();
  ASSERT_TRUE(held);

  // The first confirmation fails at the service: the notice, and the photo stays for another try.
  service->setFault("UPLOAD_IMG_V3", "hand-1", brivan::services::Fault::messageCode("-1") );
  ASSERT_TRUE(user.tapText("确定"));
  ASSERT_TRUE(waitUntil([&] { return user.findByText("网络错误，请重试") != nullptr; }, 15));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(screen->isHold());
  service->clearFaults();
  // Forgets the refused attempt, so that the two calls counted below belong to the second
  // confirmation alone.
  service->clearReceivedCalls();
  run(2.5);
  ASSERT_TRUE(user.tapText("确定"));
  // Two uploads from the network thread, then the dismissal on the run loop's clock.
  for (int i = 0; i < 200 && calls == 0; ++i) {
    // Alternates waiting for the callback with running the loop, up to 200 rounds of 0.1 + 0.1 s,
    // so 40 s of loop time at most.
    waitUntil([&] { return calls > 0; }, 0.1);
    run(0.1);
  }
  run(0.5);
  // Checked after a further half second, so that a second hand-back would be counted too.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(gone);
  // The backer receives the screen's own model object, not a copy.
  ASSERT_EQ(handed, screen->fcModel());
  ASSERT_TRUE(handed->imgId());
  ASSERT_TRUE(handed->imgFaceId());
  // What reached the service: the whole photo halved ("full", "FM"), then the portrait ("face", "IFC").
  auto calls_ = service->receivedCalls();
  // Fatal, because both entries are indexed next.
  ASSERT_EQ(calls_.size(), 2u);
  const Json first = Json::parse(calls_[0].rawBody), second = Json::parse(calls_[1].rawBody);
  EXPECT_EQ(first["type"], "UPLOAD_IMG_V3");
  EXPECT_EQ(first["types"], "full");
  EXPECT_EQ(first["body"]["type"], "FM");
  EXPECT_EQ(first["body"]["autoShoot"], 1);
  EXPECT_EQ(second["types"], "face");
  EXPECT_EQ(second["body"]["type"], "IFC");
  // Decoded from the raw request, so the sizes are those of the picture that was really sent. A
  // 720 × 1280 photo arrives as 360 × 640.
  auto whole = Image::fromData(*base64::decodeStrict(first["body"]["img"].get<std::string>()));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->pixelWidth(), held->pixelWidth() / 2);
  EXPECT_EQ(whole->pixelHeight(), held->pixelHeight() / 2);
  // Looking the upload up by the returned id shows that `imgFaceId` belongs to the portrait and
  // not to the whole photo.
  auto stored = service->upload(*handed->imgFaceId());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, "IFC");
  // The portrait crop: from the full-size photo, around the card's portrait (the smaller face), so
  // smaller than the person's face and within the lower part of the photo.
  auto portrait = handed->imgFace();
  ASSERT_TRUE(portrait);
  // In a 720 wide photo the limit is 360. A crop around the person's face, which must be over 400
  // wide for a shot, would be over 600 wide and fail here.
  EXPECT_LT(portrait->pixelWidth(), held->pixelWidth() / 2);
  EXPECT_GT(portrait->pixelWidth(), 100);
  // NIMLog heard both results.
  bool logged = false;
  for (const auto& entry : NIMLog::Logs()) logged |= entry.dump().find("Live-netback:0,2,0") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Drives the model without a screen. Success needs more than code "0": the answer must also carry
// an image id that is not empty.
TEST_F(FaceCardServiceTest, AnUpdateUsesTheUpdateCommandAndAnEmptyIdFails) {
  struct Case {
    const char* name;
    bool isUpdate;
    const char* answer;  // a raw answer, or null for the service's own
    bool success;
  };
  const Case cases[] = {
      {"upload", false, nullptr, true},
      {"update", true, nullptr, false},  // no member yet: the service refuses the update
      {"empty id", false, R"({"code":"0","body":{"imgId":""}})", false},
      {"no body", false, R"({"code":"0"})", false},
  };
  openSession("hand-2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->clearReceivedCalls();
    service->clearFaults();
    // Faults are set per command, so this one must name the command that the case will send.
    if (c.answer) service->setFault(c.isUpdate ? "UPDATE_IMG_V3" : "UPLOAD_IMG_V3", "hand-2", brivan::services::Fault::raw(c.answer));
    auto model = YVFaceCardModel::create();
    model->setUid(std::string("hand-2"));
    model->setIsUpdate(c.isUpdate);
    model->setImg(Image::fromData(yvtest::readFixture("face.jpg")));
    struct Delegate : YVModelDelegate {
      void loadingBegin_forTag(const std::shared_ptr<YVNetModel>&, std::int64_t) override {}
      void loadingFinish_forTag_isSuccess_code(const std::shared_ptr<YVNetModel>&, std::int64_t, bool ok,
                                               const std::optional<std::string>&) override {
        done = true, success = ok;
      }
      bool done = false, success = false;
    };
    auto delegate = std::make_shared<Delegate>();
    model->uploadImageWithTag_withModelDelegate(1, delegate);
    ASSERT_TRUE(yvtest::waitFor([&] { return delegate->done; }));
    EXPECT_EQ(delegate->success, c.success);
    // A failed upload must leave no id behind, not even an empty one.
    EXPECT_EQ(model->imgId().has_value(), c.success);
    auto received = service->receivedCalls();
    // Exactly one request per case, so a refused upload is not repeated by itself.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].command, c.isUpdate ? "UPDATE_IMG_V3" : "UPLOAD_IMG_V3");
  }
  // Without a photo nothing is sent.
  service->clearReceivedCalls();
  auto empty = YVFaceCardModel::create();
  bool done = false;
  struct D : YVModelDelegate {
    bool* done;
    // Points at the test's own flag, which must outlive the delegate's last call.
    explicit D(bool* d) : done(d) {}
    void loadingBegin_forTag(const std::shared_ptr<YVNetModel>&, std::int64_t) override {}
    void loadingFinish_forTag_isSuccess_code(const std::shared_ptr<YVNetModel>&, std::int64_t, bool ok,
                                             const std::optional<std::string>&) override {
      EXPECT_FALSE(ok);
      *done = true;
    }
  };
  auto d = std::make_shared<D>(&done);
  empty->uploadHeadImageWithTag_withModelDelegate(2, d);
  // The finish callback must come even when nothing is sent, or a caller would wait for ever.
  ASSERT_TRUE(yvtest::waitFor([&] { return done; }));
  EXPECT_TRUE(service->receivedCalls().empty());
}
