// One whole binding on the simulated device against the reference verification service, with no
// data given by the host: the scripted user types the identity form, the back camera sees generated
// card scenes (front, then back) and the user confirms each automatic shot, the simulated person
// reads the liveness characters aloud while holding the microphone button, and the flow uploads,
// registers, shows the result screen and reports to the host. The manual clock is advanced in step
// with real time, because cameras, microphone and movie files run on the real clock.
#include <gtest/gtest.h>

#include <chrono>

#include "ServiceFixture.h"
#include "support/BindingScreensPerson.h"
#include "platform/core/Timer.h"
#include "platform/media/AudioSession.h"
#include "platform/testing/CameraScenes.h"
#include "platform/testing/ScriptedUser.h"
#include "platform/testing/SimulatedMedia.h"
#include "platform/testing/SimulatedMicrophone.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "verification/VC/YVIdCardCapViewController.h"
#include "verification/VC/YVLiveCapViewController.h"
#include "verification/VC/YVRelatedViewController.h"
#include "verification/VC/YVResultViewController.h"
#include "verification/YVSDK.h"

using namespace platform;
using namespace brivan;
using platform::testing::SimulatedMedia;
using platform::testing::SimulatedMicrophone;
namespace scenes = platform::testing::scenes;
using Clock = std::chrono::steady_clock;

namespace {

class BindingEndToEndTest : public yvtest::ServiceTest {
 protected:
  void SetUp() override {
    yvtest::ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    Application::shared().resetForTesting();
    SimulatedMedia::reset();
    SimulatedMicrophone::reset();
    SimulatedMicrophone::setBackgroundRoomTone(-57, -51);  // a room's noise wanders
    AudioSession::sharedInstance().resetForTesting();
    YVSDK::resetForTesting();
    YVSDK::configWithAppId_withAppSecret(yvtest::kAppId, yvtest::kAppSecret);
    window = Window::create();
    window->makeKeyAndVisible();
    root = ViewController::create();
    window->setRootViewController(root);
  }
  void TearDown() override {
    if (root && root->presentedViewController()) root->dismissViewControllerAnimated_completion(false);
    runInStep(0.5);
    Application::shared().resetForTesting();
    SimulatedMedia::reset();
    SimulatedMicrophone::reset();
    YVSDK::resetForTesting();
    yvtest::ServiceTest::TearDown();
  }
  bool runInStep(double s, const std::function<bool()>& until = nullptr) {
    const auto start = Clock::now();
    for (int step = 1; step <= int(s * 100 + 0.5); ++step) {
      const auto due = start + std::chrono::milliseconds(10 * step);
      RunLoop::main().runUntil([&] { return Clock::now() >= due; }, seconds(1));
      RunLoop::main().runFor(seconds(0.01));
      if (until && until()) return true;
    }
    return until ? until() : true;
  }
  std::shared_ptr<ViewController> top() {
    auto vc = root;
    while (vc->presentedViewController()) vc = vc->presentedViewController();
    return vc;
  }
  template <typename T>
  std::shared_ptr<T> topAs() {
    return std::dynamic_pointer_cast<T>(top());
  }
  double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

  std::shared_ptr<Window> window;
  std::shared_ptr<ViewController> root;
};

}  // namespace

TEST_F(BindingEndToEndTest, AWholeBindingWithNoDataGivenReachesTheHostWithSuccess) {
  platform::testing::ScriptedUser user(window);
  SimulatedMedia::setScene(CaptureDevicePosition::Front, scenes::FacePhotoScene::create({}));
  int calls = 0, code = -1;
  std::optional<std::string> message;
  const auto start = Clock::now();
  YVSDK::bindForUid_withMobile_withCallback("e2e-whole", std::string("13800000011"),
                                            [&](std::int32_t c, const std::optional<std::string>& m) {
                                              ++calls, code = c, message = m;
                                            });
  // The check, then the step screen.
  ASSERT_TRUE(runInStep(15, [&] { return topAs<YVRelatedViewController>() && topAs<YVRelatedViewController>()->certifyBtn(); }));
  auto flow = topAs<YVRelatedViewController>();
  const double tCheck = since(start);

  // The form: typed by the user.
  auto t = Clock::now();
  ASSERT_TRUE(user.tapText("开始"));
  runInStep(0.6);
  ASSERT_TRUE(flow->txt01() && flow->txt02());
  ASSERT_TRUE(user.type(flow->txt01(), "周八")) << user.describe();
  ASSERT_TRUE(user.type(flow->txt02(), "11010519491231002x\n"));
  ASSERT_TRUE(user.tapText("确定"));
  const double tForm = since(t);

  // The front and the back: the automatic shot of each card scene, confirmed.
  bindingperson::Person person(window, user, [this] { return top(); },
                               [this](double s, const std::function<bool()>& until) { return runInStep(s, until); });
  t = Clock::now();
  ASSERT_TRUE(person.shootCard(scenes::CardScene::create({.side = scenes::CardSide::Front, .width = 0.9, .noiseSigma = 2}),
                               "front"))
      << person.failure;
  const double tFrontShot = person.shotSeconds, tFront = since(t);
  EXPECT_TRUE(person.usedFaceDetect);
  t = Clock::now();
  ASSERT_TRUE(person.shootCard(scenes::CardScene::create({.side = scenes::CardSide::Back, .width = 0.9, .noiseSigma = 2}),
                               "back"))
      << person.failure;
  const double tBackShot = person.shotSeconds, tBack = since(t);
  EXPECT_FALSE(person.usedFaceDetect);
  ASSERT_TRUE(runInStep(5, [&] { return topAs<YVIdCardCapViewController>() == nullptr; }));

  // Liveness: the face photo, then the characters read aloud while the button is held (again
  // when the screen turns an attempt away: a loaded machine can make the voice late).
  t = Clock::now();
  ASSERT_TRUE(person.readAloud()) << person.failure;
  for (size_t i = 0; i < person.turnedAway.size(); ++i)
    std::printf("[ figures  ] attempt %zu turned away: %s\n", i + 1, person.turnedAway[i].c_str());
  const double tFace = person.faceSeconds;
  const auto released = person.released;
  auto resultShown = [&] { return topAs<YVResultViewController>() && topAs<YVResultViewController>()->nameLabel(); };
  ASSERT_TRUE(runInStep(40, resultShown)) << "no result screen; on top: " << top()->className() << " after "
                                           << since(released) << " s";
  const double tAfterRecording = since(released);
  const double tLiveness = since(t);
  auto result = topAs<YVResultViewController>();
  EXPECT_TRUE(result->isNewBind());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(result->nameLabel()->text(), std::optional<std::string>("姓名:周八"));

  // The service holds the member with every image and the video.
  auto member = service->member(yvtest::kAppId, "e2e-whole");
  ASSERT_TRUE(member);
  EXPECT_EQ(member->memberName, "周八");
  EXPECT_EQ(member->idcard, "11010519491231002X");
  EXPECT_EQ(member->mobileNo, "13800000011");
  for (const auto* id : {&member->frontImgId, &member->backImgId, &member->faceImgId}) {
    auto upload = service->upload(*id);
    ASSERT_TRUE(upload) << *id;
    EXPECT_EQ(upload->kind, "image");
    EXPECT_GT(upload->data.size(), 1000u);
  }
  auto video = service->upload(member->videoId);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->kind, "video");
  EXPECT_GT(video->data.size(), 10000u);

  ASSERT_TRUE(user.tapText("完成"));
  ASSERT_TRUE(runInStep(5, [&] { return calls > 0; }));
  runInStep(0.5);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(message, std::optional<std::string>("成功"));
  EXPECT_EQ(root->presentedViewController(), nullptr);
  std::printf("[ figures  ] whole binding %.2f s: check %.2f, form %.2f, front %.2f (shot after %.2f), back %.2f "
              "(shot after %.2f), face photo %.2f, recording held 7.30, decision+uploads+registration+result %.2f "
              "(liveness %.2f)\n",
              since(start), tCheck, tForm, tFront, tFrontShot, tBack, tBackShot, tFace, tAfterRecording, tLiveness);
}
