// The web flow controller's native services, called directly on the simulated device (no engine):
// takePhotos by type through the card picker or the system camera, the answer's photo, the face
// verification's answer and alerts, pending callbacks replaced, kept and never answered on cancel;
// the face verification through the verification facade's binding screens.
#include <gtest/gtest.h>

#include <regex>

#include "card_opening/BrivanKit.h"
#include "card_opening/Models/BVKConfig.h"
#include "card_opening/Tools/UIImage+BrivanKit.h"
#include "card_opening/ViewControllers/BVKWebViewController.h"
#include "card_opening/ViewControllers/IDCardImagePicker/BVKCardImagePickerController.h"
#include "card_opening/ViewControllers/IDCardImagePicker/BVKCameraMaskView.h"
#include "platform/core/RunLoop.h"
#include "platform/device/Device.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Settings.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/ImageCodecs.h"
#include "platform/graphics/ImageDrawing.h"
#include "platform/net/URLConnection.h"
#include "platform/testing/CameraScenes.h"
#include "platform/testing/ScriptedUser.h"
#include "platform/testing/SimulatedMedia.h"
#include "platform/media/AudioSession.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImagePickerController.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/Window.h"
#include "platform/web/WebView.h"
#include "verification/ServiceFixture.h"
#include "verification/VC/YVRelatedViewController.h"
#include "verification/YVSDK.h"

using namespace platform;
using brivan::BVKCardImagePickerController;
using brivan::BVKWebViewController;
using platform::testing::ScriptedUser;
using platform::testing::SimulatedMedia;
namespace scenes = platform::testing::scenes;

namespace {

std::string payload(const Json& object) { return base64::encode(object.dump()); }

Json answerOf(const std::string& answer) {
  auto bytes = base64::decodeStrict(answer);
  if (!bytes) return Json();
  return Json::parse(stringFromData(*bytes), nullptr, false);
}

class NativeServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WebView::setEngineEnabled(false);
    Settings::shared().set(settings::kServiceBaseURL, "https://127.0.0.1:1");
    Application::shared().resetForTesting();
    SimulatedMedia::reset();
    SimulatedMedia::setScene(CaptureDevicePosition::Back,
                             scenes::CardScene::create({.side = scenes::CardSide::Front, .motion = scenes::Motion::still()}));
    device::setOrientationForTesting(DeviceOrientation::Portrait);
    window = Window::create();
    window->makeKeyAndVisible();
    brivan::BrivanKit::registerApp_appKey(std::string("app-1"), std::string("key-1"));
    brivan::BVKConfig::defaultConfig()->setUserId(std::string("user-1"));
    brivan::BVKConfig::defaultConfig()->setCurrentOrderId(std::string("A1"));
    vc = BVKWebViewController::webViewControllerWithStepCode_urlString("UPLOAD_DATA", "https://127.0.0.1:1/web/sdk/upload.html");
    vc->setStepCode(std::string("UPLOAD_DATA"));
    nav = NavigationController::createWithRootViewController(vc);
    window->setRootViewController(nav);
    run(0.5);
  }
  void TearDown() override {
    if (nav->presentedViewController()) nav->dismissViewControllerAnimated_completion(false);
    run(1);
    EXPECT_TRUE(RunLoop::main().runUntil([] { return URLConnection::runningConnectionCount() == 0; }, seconds(20)));
    Application::shared().resetForTesting();
    SimulatedMedia::reset();
    WebView::setEngineEnabled(true);
  }
  void run(double s) { RunLoop::main().runFor(seconds(s)); }
  bool waitUntil(const std::function<bool()>& condition, double s = 10) { return RunLoop::main().runUntil(condition, seconds(s)); }

  // A page's takePhotos call whose answers are collected in `into`.
  void takePhotos(const Json& data, std::vector<Json>& into) {
    vc->webViewJSBrigeTakePhotos_callBack(data, [&into](const Json& a) { into.push_back(answerOf(a.get<std::string>())); });
    run(0.5);
  }
  // The flow controller presents from the navigation controller it is in.
  std::shared_ptr<ViewController> presented() const { return nav->presentedViewController(); }
  std::optional<std::string> alertMessage() const {
    auto alert = std::dynamic_pointer_cast<AlertController>(presented());
    if (!alert) return std::nullopt;
    EXPECT_EQ(alert->alertTitle(), std::optional<std::string>("提示"));
    return alert->message();
  }
  // Shutter, then "use" on the card picker.
  bool shootCard(const std::shared_ptr<BVKCardImagePickerController>& picker) {
    picker->sessionQueue()->sync([] {});
    if (!waitUntil([&] { return picker->session()->isRunning(); })) return false;
    if (!user.tap(picker->pickButton()) || !waitUntil([&] { return picker->isPreview(); })) return false;
    bool used = user.tap(picker->usePicButton());
    run(0.5);
    return used;
  }
  bool shootSystemCamera(const std::shared_ptr<ImagePickerController>& picker) {
    picker->sessionQueue()->sync([] {});
    if (!waitUntil([&] { return picker->session()->isRunning(); })) return false;
    if (!user.tap(picker->shutterButton())) return false;
    // The photo comes from the camera's thread; the dismissal then runs on the run loop's clock.
    if (!waitUntil([&] { return picker->isBeingDismissed() || !presented(); })) return false;
    run(0.5);
    return !presented();
  }

  std::shared_ptr<Window> window;
  std::shared_ptr<NavigationController> nav;
  std::shared_ptr<BVKWebViewController> vc;
  ScriptedUser user;
};

}  // namespace

TEST_F(NativeServicesTest, TakePhotosOpensTheScreenOfItsType) {
  struct Case {
    Json type;
    const char* opens;  // "picker", "camera", "alert"
    std::uint64_t pickerType;
    const char* message;
  } cases[] = {
      {"3", "picker", 3, nullptr},           {3, "picker", 3, nullptr},  {"4", "picker", 4, nullptr},
      {"1", "camera", 0, nullptr},           {1, "camera", 0, nullptr},  {true, "camera", 0, nullptr},
      {"2", "alert", 0, "未知type：2"},      {2, "alert", 0, "未知type：2"},
      {"x", "picker", 0, nullptr},           {Json(), "picker", 0, nullptr},  // absent or not a number: 0
      {Json::object(), "picker", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.dump());
    std::vector<Json> answers;
    Json data = Json::object();
    if (!c.type.is_null()) data["type"] = c.type;
    takePhotos(payload(data), answers);
    auto screen = presented();
    ASSERT_TRUE(screen);
    if (std::string(c.opens) == "picker") {
      auto picker = std::dynamic_pointer_cast<BVKCardImagePickerController>(screen);
      ASSERT_TRUE(picker);
      EXPECT_EQ(picker->type(), c.pickerType);
    } else if (std::string(c.opens) == "camera") {
      auto camera = std::dynamic_pointer_cast<ImagePickerController>(screen);
      ASSERT_TRUE(camera);
      EXPECT_EQ(camera->sourceType(), ImagePickerControllerSourceType::Camera);
      EXPECT_FALSE(camera->allowsEditing());
    } else {
      EXPECT_EQ(alertMessage(), std::optional<std::string>(c.message));
    }
    EXPECT_TRUE(answers.empty());
    nav->dismissViewControllerAnimated_completion(false);
    run(0.3);
  }
  // A payload that is no payload reads as no type.
  std::vector<Json> answers;
  takePhotos(Json(42), answers);
  EXPECT_TRUE(std::dynamic_pointer_cast<BVKCardImagePickerController>(presented()));
}

TEST_F(NativeServicesTest, CardPhotoIsAnsweredTurnedAQuarterCounterClockwiseAsHalfQualityJPEGWithShortSide940) {
  std::vector<Json> answers;
  takePhotos(payload({{"type", 3}, {"multiple", true}}), answers);
  auto picker = std::dynamic_pointer_cast<BVKCardImagePickerController>(presented());
  ASSERT_TRUE(picker);
  ASSERT_TRUE(shootCard(picker));
  auto reviewed = picker->cameraView()->image();
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].contains("photoList"));
  ASSERT_EQ(answers[0]["photoList"].size(), 1u);  // one photo whatever "multiple" says
  const std::string text = answers[0]["photoList"][0].get<std::string>();
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  auto bytes = base64::decodeStrict(text);
  ASSERT_TRUE(bytes);
  auto jpeg = decodeJPEG(*bytes);
  ASSERT_TRUE(jpeg.ok());
  auto photo = jpeg.value();
  // The reviewed photo is 720 wide and ~1280 high (portrait); turned, it is landscape, and the
  // shorter side becomes 940.
  const Size r = reviewed->size();
  EXPECT_EQ(photo->size().height, 940);
  EXPECT_NEAR(photo->size().width, r.height * 940 / r.width, 1.0);
  EXPECT_EQ(photo->orientation(), ImageOrientation::Up);
  // Counter-clockwise: the reviewed photo's top-right corner region is now the top-left one.
  auto small = [](const Image& image) { return platform::drawWithSize(image, {40, 40})->bitmap(); };
  auto turnedRef = small(*platform::drawWithSize(*Image::create(reviewed->bitmap(), 1, ImageOrientation::Left), {r.height, r.width}));
  auto got = small(*photo);
  double diff = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) {
      auto p = got->pixelAt(x, y), q = turnedRef->pixelAt(x, y);
      diff += std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b);
    }
  EXPECT_LT(diff / (40 * 40 * 3), 8.0);
  // Quality 0.5: the same pixels encoded at 0.5 give the same size (libjpeg is deterministic).
  auto resized = brivan::resizeCardImageWithType(Image::create(reviewed->bitmap(), 1, ImageOrientation::Left), 0);
  EXPECT_EQ(base64::encode(encodeJPEG(*resized, 0.5).value()), text);
}

TEST_F(NativeServicesTest, SmallPhotosAreNotScaledAndUnencodablePhotosAreNotAnswered) {
  std::vector<Json> answers;
  vc->webViewJSBrigeTakePhotos_callBack(payload({{"type", 1}}), [&](const Json& a) { answers.push_back(answerOf(a.get<std::string>())); });
  nav->dismissViewControllerAnimated_completion(false);
  run(0.3);
  auto ctx = ImageContext::begin({600, 400}, true, 1);
  ctx->context().setFillColor(Color::black());
  ctx->context().fillRect(Rect::make(0, 0, 600, 400));
  vc->didPickImage(ctx->takeImage());
  ASSERT_EQ(answers.size(), 1u);
  auto small = decodeJPEG(*base64::decodeStrict(answers[0]["photoList"][0].get<std::string>()));
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small.value()->size(), (Size{600, 400}));
  vc->didPickImage(nullptr);  // nothing to encode: no answer, not an empty photo
  EXPECT_EQ(answers.size(), 1u);
}

TEST_F(NativeServicesTest, SystemCameraPhotoIsAnsweredAndCancelSendsNothing) {
  SimulatedMedia::setScene(CaptureDevicePosition::Back, scenes::HandHeldCardScene::create({}));
  std::vector<Json> answers;
  takePhotos(payload({{"type", "1"}}), answers);
  auto camera = std::dynamic_pointer_cast<ImagePickerController>(presented());
  ASSERT_TRUE(camera);
  ASSERT_TRUE(user.tap(camera->cancelButton()));
  run(0.5);
  EXPECT_FALSE(presented());
  EXPECT_TRUE(answers.empty());

  takePhotos(payload({{"type", "1"}}), answers);
  camera = std::dynamic_pointer_cast<ImagePickerController>(presented());
  ASSERT_TRUE(camera);
  ASSERT_TRUE(shootSystemCamera(camera));
  ASSERT_EQ(answers.size(), 1u);
  auto photo = decodeJPEG(*base64::decodeStrict(answers[0]["photoList"][0].get<std::string>()));
  ASSERT_TRUE(photo.ok());
  // The photo as the phone was held (portrait), its shorter side 940.
  EXPECT_EQ(photo.value()->size().width, 940);
  EXPECT_GT(photo.value()->size().height, 940);
}

TEST_F(NativeServicesTest, DeviceWithoutCameraAlertsAndSendsNothing) {
  SimulatedMedia::setCameras({});
  std::vector<Json> answers;
  takePhotos(payload({{"type", "1"}}), answers);
  EXPECT_EQ(alertMessage(), std::optional<std::string>("应用相机权限受限，请在设置中启用。"));
  EXPECT_FALSE(vc->didPickImage());
  EXPECT_TRUE(answers.empty());
}

TEST_F(NativeServicesTest, CancellingThePickerKeepsTheCallPendingAndTheNextCallReplacesIt) {
  std::vector<Json> first, second;
  takePhotos(payload({{"type", 3}}), first);
  auto picker = std::dynamic_pointer_cast<BVKCardImagePickerController>(presented());
  ASSERT_TRUE(picker);
  // A second call while the picker is up: it replaces the pending callback; no second picker.
  takePhotos(payload({{"type", 4}}), second);
  EXPECT_EQ(presented(), picker);
  ASSERT_TRUE(user.tapText("取消"));
  run(0.5);
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(second.empty());

  takePhotos(payload({{"type", 4}}), second);
  picker = std::dynamic_pointer_cast<BVKCardImagePickerController>(presented());
  ASSERT_TRUE(picker && shootCard(picker));
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second.size(), 1u);
  // Answered callbacks are kept: a later photo (without a new call) answers the same callback.
  vc->didPickImage(brivan::bvk_imageNamed("camera_id_front"));
  EXPECT_EQ(second.size(), 2u);
}

TEST_F(NativeServicesTest, FaceVerificationAnswersByCodeAndAlertsForFailures) {
  struct Case {
    std::int32_t code;
    const char* status;
    std::optional<std::string> alert;
  } cases[] = {{0, "1", std::nullopt},
               {7, "0", "应用麦克风权限受限，请在设置中启用。"},
               {8, "0", "应用相机权限受限，请在设置中启用。"},
               {3, "0", "用户取消"},
               {-1, "0", "用户取消"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::vector<Json> answers;
    vc->setDidFaceRecognition([&](const Json& a) { answers.push_back(answerOf(a.get<std::string>())); });
    Application::shared().setStatusBarHidden_withAnimation(true, StatusBarAnimation::Slide);
    vc->faceRecognitionResult_message_uid(c.code, std::string("用户取消"), "A1123");
    run(0.5);
    EXPECT_FALSE(Application::shared().isStatusBarHidden());
    EXPECT_EQ(Application::shared().lastStatusBarAnimation(), StatusBarAnimation::Slide);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], (Json{{"status", c.status}, {"livingId", "A1123"}}));
    EXPECT_EQ(alertMessage(), c.alert);
    if (presented()) nav->dismissViewControllerAnimated_completion(false);
    run(0.3);
  }
  // Without a pending call the alert still shows.
  vc->setDidFaceRecognition(nullptr);
  vc->faceRecognitionResult_message_uid(7, std::nullopt, "u");
  run(0.5);
  EXPECT_EQ(alertMessage(), std::optional<std::string>("应用麦克风权限受限，请在设置中启用。"));
  nav->dismissViewControllerAnimated_completion(false);
  run(0.3);
  // A failure without a text (a service code outside the table) is not an empty alert.
  for (const auto& message : {std::optional<std::string>(), std::optional<std::string>("")}) {
    vc->faceRecognitionResult_message_uid(5, message, "u");
    run(0.5);
    EXPECT_EQ(alertMessage(), std::optional<std::string>("其它错误"));
    nav->dismissViewControllerAnimated_completion(false);
    run(0.3);
  }
}

TEST_F(NativeServicesTest, VerificationUidIsTheOrderIdAndThreeToTenDigits) {
  const std::regex form("A1[0-9]{3,10}");
  for (int i = 0; i < 200; ++i) {
    std::string uid = BVKWebViewController::faceVerificationUid();
    ASSERT_TRUE(std::regex_match(uid, form)) << uid;
  }
  brivan::BVKConfig::defaultConfig()->setCurrentOrderId(std::nullopt);
  EXPECT_TRUE(std::regex_match(BVKWebViewController::faceVerificationUid(), std::regex("[0-9]{3,10}")));
}

namespace {

// The face verification through the verification facade and its binding screens, against the
// reference verification service. The screens' own tests run them in full; here the flow ends early
// in real ways (a refused permission, the service's refusal, the user leaving), and success is the
// flow's model reporting as the screens do at their end.
class FaceVerificationTest : public NativeServicesTest {
 protected:
  void SetUp() override {
    NativeServicesTest::SetUp();
    // After the kit's registration, which hands the verification client the kit's own credentials.
    std::string error;
    service = yvtest::startProcessService(&error);
    ASSERT_TRUE(service) << error;
    AudioSession::sharedInstance().resetForTesting();
    brivan::YVSDK::resetForTesting();
    brivan::YVSDK::configWithAppId_withAppSecret(yvtest::kAppId, yvtest::kAppSecret);
  }
  void TearDown() override {
    for (auto p = nav->presentedViewController(); p; p = nav->presentedViewController()) {
      nav->dismissViewControllerAnimated_completion(false);
      run(0.5);
    }
    NativeServicesTest::TearDown();
    brivan::YVSDK::resetForTesting();
    if (service) service->stop();
    RunLoop::main().drain();
  }
  // A page's faceVerification call on `page`, its answers collected in `into`.
  void verify(const std::shared_ptr<BVKWebViewController>& page, const Json& data, std::vector<Json>& into) {
    page->webViewJSBrigeFaceRecognition_callBack(data, [&into](const Json& a) { into.push_back(answerOf(a.get<std::string>())); });
  }
  std::shared_ptr<brivan::YVRelatedViewController> flow() const {
    return std::dynamic_pointer_cast<brivan::YVRelatedViewController>(presented());
  }
  // The binding screens are up and the service has answered their check.
  bool flowReady() {
    return yvtest::pumpUntil([&] { return flow() && flow()->certifyBtn() && flow()->loadingTag() == -1; });
  }
  std::vector<Json> initCalls() const {
    std::vector<Json> calls;
    for (const auto& c : service->receivedCalls())
      if (c.command == "INIT_V3") calls.push_back(Json::parse(c.rawBody, nullptr, false));
    return calls;
  }

  std::unique_ptr<brivan::services::VerificationService> service;
};

}  // namespace

TEST_F(FaceVerificationTest, StartsABindingForTheOrderWithThePagesNameAndNumber) {
  struct Case {
    const char* name;
    Json data;
    std::optional<std::string> memberName, idcard;
  } cases[] = {
      {"both given", payload({{"name", "张三"}, {"number", "11010519491231002x"}}), "张三", "11010519491231002X"},
      // Not text, empty, or no payload at all: the binding screens ask the user for them.
      {"wrong types", payload({{"name", 5}, {"number", Json::array()}}), std::nullopt, std::nullopt},
      {"empty", payload({{"name", ""}, {"number", ""}}), std::nullopt, std::nullopt},
      {"no payload", Json(), std::nullopt, std::nullopt},
      {"not Base64", Json("%%%"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->clearReceivedCalls();
    std::vector<Json> answers;
    verify(vc, c.data, answers);
    EXPECT_TRUE(Application::shared().isStatusBarHidden());
    EXPECT_EQ(Application::shared().lastStatusBarAnimation(), StatusBarAnimation::Slide);
    ASSERT_TRUE(flowReady());
    auto& model = *flow()->bindModel();
    const std::string uid = model.uid().value_or("");
    EXPECT_TRUE(std::regex_match(uid, std::regex("A1[0-9]{3,10}"))) << uid;
    EXPECT_EQ(model.mobileNo(), std::optional<std::string>(""));
    EXPECT_EQ(model.memberName(), c.memberName);
    EXPECT_EQ(model.idcard(), c.idcard);
    EXPECT_TRUE(model.yesName());
    EXPECT_TRUE(model.backToCenter());
    if (!c.memberName) {
      EXPECT_EQ(flow()->messgaeLable()->text(), std::optional<std::string>("点击填写姓名以及身份证号"));
    }
    auto init = initCalls();
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0]["uid"], uid);
    EXPECT_EQ(init[0]["body"]["mobileNo"], "");
    // The user leaves the binding screens: the page hears of it, with the uid, and the flow can go on.
    flow()->cancelAction();
    ASSERT_TRUE(yvtest::pumpUntil([&] { return !answers.empty() && alertMessage(); }));
    EXPECT_EQ(answers, (std::vector<Json>{{{"status", "0"}, {"livingId", uid}}}));
    EXPECT_FALSE(Application::shared().isStatusBarHidden());
    nav->dismissViewControllerAnimated_completion(false);
    run(0.5);
  }
}

TEST_F(FaceVerificationTest, AnswersThePageWithTheOutcomeOnALaterTurn) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::int32_t reported;  // success only: reported by the flow's model
    const char* status;
    std::optional<std::string> alert;
  } cases[] = {
      {"success", [] {}, 0, "1", std::nullopt},
      {"microphone refused", [] { SimulatedMedia::setAuthorization(MediaType::Audio, AuthorizationStatus::Denied); }, -1,
       "0", "应用麦克风权限受限，请在设置中启用。"},
      {"camera refused", [] { SimulatedMedia::setAuthorization(MediaType::Video, AuthorizationStatus::Denied); }, -1, "0",
       "应用相机权限受限，请在设置中启用。"},
      // Another failure: the facade's own message.
      {"channel not bound",
       [this] { service->setFault("INIT_V3", "", brivan::services::Fault::messageCode("MSG-0025")); }, -1, "0",
       "渠道未绑定"},
      // A code the kit has no text for: the facade gives none, the page's user still learns of it.
      {"a code outside the table",
       [this] { service->setFault("INIT_V3", "", brivan::services::Fault::messageCode("MSG-0042")); }, -1, "0",
       "其它错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->clearFaults();
    SimulatedMedia::setAuthorization(MediaType::Audio, AuthorizationStatus::Authorized);
    SimulatedMedia::setAuthorization(MediaType::Video, AuthorizationStatus::Authorized);
    c.arrange();
    std::vector<Json> answers;
    verify(vc, payload({{"name", "张三"}, {"number", "11010519491231002X"}}), answers);
    std::string uid;
    ASSERT_TRUE(yvtest::pumpUntil([&] {
      if (flow()) uid = flow()->bindModel()->uid().value_or("");
      return !answers.empty() || (c.reported >= 0 && flow() && flow()->certifyBtn());
    }));
    if (c.reported >= 0) {
      flow()->bindModel()->doCallback_msg(c.reported, std::string("成功"));
      EXPECT_TRUE(answers.empty());  // never from inside the facade's block
      run(0.1);
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], (Json{{"status", c.status}, {"livingId", uid}}));
    EXPECT_FALSE(uid.empty());
    EXPECT_FALSE(Application::shared().isStatusBarHidden());
    if (c.alert) {
      ASSERT_TRUE(yvtest::pumpUntil([&] { return alertMessage().has_value(); }));
      EXPECT_EQ(alertMessage(), c.alert);
    } else {
      EXPECT_FALSE(std::dynamic_pointer_cast<AlertController>(presented()));
    }
    while (presented()) {
      nav->dismissViewControllerAnimated_completion(false);
      run(0.5);
    }
  }
}

TEST_F(FaceVerificationTest, ALaterCallTakesOverThePendingAnswerAndAPoppedPageHearsNothing) {
  // Calls while the binding screens are up start nothing more; the latest one gets the one answer.
  std::vector<Json> first, second, third;
  verify(vc, payload({{"name", "张三"}}), first);
  ASSERT_TRUE(flowReady());
  auto screens = flow();
  verify(vc, payload({{"name", "李四"}}), second);
  verify(vc, Json(), third);
  run(0.5);
  EXPECT_EQ(flow(), screens);
  EXPECT_EQ(initCalls().size(), 1u);
  const std::string uid = *screens->bindModel()->uid();
  screens->cancelAction();
  ASSERT_TRUE(yvtest::pumpUntil([&] { return !third.empty(); }));
  run(0.5);
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(third, (std::vector<Json>{{{"status", "0"}, {"livingId", uid}}}));
  nav->dismissViewControllerAnimated_completion(false);
  run(0.5);
  // Once answered, the page can verify again.
  verify(vc, payload({{"name", "张三"}}), first);
  ASSERT_TRUE(flowReady());
  EXPECT_NE(flow(), screens);
  flow()->cancelAction();
  ASSERT_TRUE(yvtest::pumpUntil([&] { return !first.empty(); }));
  nav->dismissViewControllerAnimated_completion(false);
  run(0.5);

  // A page popped while its verification runs is not kept alive for it, and nothing is shown.
  auto page = BVKWebViewController::webViewControllerWithStepCode_urlString("UPLOAD_DATA", "https://127.0.0.1:1/web/sdk/upload.html");
  nav->pushViewController_animated(page, false);
  run(0.5);
  std::vector<Json> popped;
  verify(page, payload({{"name", "张三"}}), popped);
  ASSERT_TRUE(flowReady());
  screens = flow();
  std::weak_ptr<BVKWebViewController> weakPage = page;
  nav->popViewControllerAnimated(false);
  page.reset();
  run(0.5);
  EXPECT_TRUE(weakPage.expired());
  screens->cancelAction();
  ASSERT_TRUE(yvtest::pumpUntil([&] { return !presented(); }));
  run(0.5);
  EXPECT_TRUE(popped.empty());
  EXPECT_FALSE(presented());
}
