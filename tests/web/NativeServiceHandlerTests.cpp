// The web flow controller's native services, called directly on the simulated device (no engine):
// takePhotos by type through the card picker or the system camera, the answer's photo, the face
// verification's answer and alerts, pending callbacks replaced, kept and never answered on cancel.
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
#include "platform/net/URLConnection.h"
#include "platform/testing/CameraScenes.h"
#include "platform/testing/ScriptedUser.h"
#include "platform/testing/SimulatedMedia.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImagePickerController.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/Window.h"
#include "platform/web/WebView.h"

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
  auto small = [](const Image& image) { return brivan::drawWithSize(image, {40, 40})->bitmap(); };
  auto turnedRef = small(*brivan::drawWithSize(*Image::create(reviewed->bitmap(), 1, ImageOrientation::Left), {r.height, r.width}));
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

TEST_F(NativeServicesTest, FaceVerificationCallKeepsTheLatestCallbackWhateverThePayload) {
  int firstCalls = 0, secondCalls = 0;
  for (const auto& data : {Json(payload({{"name", 5}, {"number", Json::array()}})), Json(), Json("%%%")})
    vc->webViewJSBrigeFaceRecognition_callBack(data, [&](const Json&) { ++firstCalls; });
  vc->webViewJSBrigeFaceRecognition_callBack(payload({{"name", "张三"}, {"number", "11010519491231002X"}}),
                                             [&](const Json&) { ++secondCalls; });
  run(0.5);
  vc->faceRecognitionResult_message_uid(0, std::string("成功"), "A1001");
  EXPECT_EQ(firstCalls, 0);
  EXPECT_EQ(secondCalls, 1);
}
