// The binding flow tests' fixture: a window with a root screen on the simulated device, the reference
// verification service over real TLS, and stand-ins for what the card capture and liveness screens
// hand back (they have tests of their own), so that every branch of the flow is reached quickly.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ServiceFixture.h"
#include "platform/foundation/Base64.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/media/AudioSession.h"
#include "platform/testing/SimulatedMedia.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Application.h"
#include "platform/ui/ProgressHUD.h"
#include "platform/ui/Window.h"
#include "verification/Tools/YVImageData.h"
#include "verification/Tools/YVNetworkRequest.h"
#include "verification/VC/YVIdCardCapViewController.h"
#include "verification/VC/YVLiveCapViewController.h"
#include "verification/VC/YVRelatedViewController.h"
#include "verification/VC/YVResultViewController.h"
#include "verification/YVBinder.h"
#include "verification/YVSDK.h"

namespace bindingtest {

using namespace platform;
using namespace brivan;
using platform::testing::SimulatedMedia;

inline constexpr const char* kNumber = "11010519491231002X";

// A valid resident identity number of its own for each serial (0-999; 2 gives kNumber): the
// service gives each number to one user id only.
inline std::string idNumber(int serial) {
  std::string n = "11010519491231";
  n += char('0' + serial / 100 % 10);
  n += char('0' + serial / 10 % 10);
  n += char('0' + serial % 10);
  static const int weights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  int sum = 0;
  for (int i = 0; i < 17; ++i) sum += (n[i] - '0') * weights[i];
  return n + "10X98765432"[sum % 11];
}

inline Image::Ptr solidImage(int w, int h, double gray) {
  auto ctx = BitmapContext::create(w, h, std::size_t(w) * 4, PixelFormat::bgrx());
  ctx->setFillColor(Color::white(gray));
  ctx->fillRect(Rect::make(0, 0, w, h));
  return ctx->makeImage();
}

struct Outcome {
  int calls = 0;
  int code = -1;
  std::optional<std::string> message;
  std::shared_ptr<YVBinder> binder;
};

class BindingFlowTest : public yvtest::ServiceTest {
 protected:
  void SetUp() override {
    yvtest::ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    Application::shared().resetForTesting();
    SimulatedMedia::reset();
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
    pump(0.5);
    Application::shared().resetForTesting();
    SimulatedMedia::reset();
    YVSDK::resetForTesting();
    yvtest::ServiceTest::TearDown();
  }

  // Advances the manual clock and lets answers from the network in, until the condition holds.
  bool pumpUntil(const std::function<bool()>& condition, double realSeconds = 15) {
    return yvtest::pumpUntil(condition, realSeconds);
  }
  void pump(double virtualSeconds) {
    for (int i = 0; i < int(virtualSeconds / 0.05); ++i) {
      RunLoop::main().runFor(seconds(0.05));
      RunLoop::main().runUntil([] { return false; }, seconds(0.002));
    }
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
  YVCallBack first(Outcome& o) {
    return [&o](std::int32_t code, const std::optional<std::string>& message) {
      ++o.calls;
      o.code = code;
      o.message = message;
    };
  }
  YVCallBack2 second(Outcome& o) {
    return [&o](std::int32_t code, const std::optional<std::string>& message, const std::shared_ptr<YVBinder>& b) {
      ++o.calls;
      o.code = code;
      o.message = message;
      o.binder = b;
    };
  }
  int callsOf(const std::string& command) {
    int n = 0;
    for (const auto& call : service->receivedCalls()) n += call.command == command;
    return n;
  }
  // Card image uploads of one side ("IF" front, "IB" back) that reached the service.
  int imageUploads(const std::string& side) {
    int n = 0;
    for (const auto& call : service->receivedCalls()) {
      if (call.command != "UPLOAD_IMG_V3") continue;
      auto envelope = Json::parse(call.rawBody, nullptr, false);
      n += envelope.is_object() && envelope.contains("body") && envelope["body"].value("type", "") == side;
    }
    return n;
  }
  // The kit's calls still waiting for an answer (the client log's uploads aside).
  static int requestsRunning() {
    int n = 0;
    for (const auto& r : YVNetworkRequest::yvNetworkRequests()) n += r->params().value("type", "") != "UPLOAD_LOG_V3";
    return n;
  }
  // The texts of the short notices a screen shows now.
  static std::vector<std::string> notices(const std::shared_ptr<ViewController>& screen) {
    std::vector<std::string> texts;
    if (!screen) return texts;
    for (const auto& v : screen->view()->subviews()) {
      auto hud = std::dynamic_pointer_cast<ProgressHUD>(v);
      if (hud && hud->isShown() && hud->mode() == ProgressHUDMode::Text)
        texts.push_back(hud->detailsLabel()->text().value_or(""));
    }
    return texts;
  }
  // Whether a screen's busy overlay (its first HUD, not a notice) is up.
  static bool busy(const std::shared_ptr<ViewController>& screen) {
    for (const auto& v : screen->view()->subviews()) {
      auto hud = std::dynamic_pointer_cast<ProgressHUD>(v);
      if (hud && hud->isShown() && hud->mode() != ProgressHUDMode::Text) return true;
    }
    return false;
  }
  // The address of a picture stored on the service (a host's own card photo, which needs no session).
  std::string pictureAddress(const std::string& uid, const Image::Ptr& picture) {
    auto upload = RawModel::make(uid)->call(
        Json{{"type", "UPLOAD_IMG_V3"}, {"body", {{"type", "BC"}, {"img", *yvJPEGBase64(picture, 0.8)}}}});
    EXPECT_TRUE(upload);
    return service->baseURL() + "/yvsdk/file/" + (upload ? upload->value("imgId", "") : std::string());
  }

  // What a finished liveness step hands back: a face photo and a speech video, uploaded for real in
  // the binding's session.
  std::shared_ptr<YVLiveModel> livenessResult(const std::string& uid, const Data& movie = yvtest::tinyMP4()) {
    auto live = YVLiveModel::create();
    live->setUid(uid);
    auto photo = RawModel::make(uid);
    auto img = photo->call(Json{{"type", "UPLOAD_IMG_V3"},
                                {"body", {{"type", "FM"}, {"img", *yvJPEGBase64(solidImage(120, 120, 0.6), 0.8)}}}});
    auto video = RawModel::make(uid);
    auto vid = video->call(Json{{"type", "UPLOAD_VIDEO_V3"},
                                {"body", {{"type", "SPEECH"}, {"vcode", "光看强军"},
                                          {"video", base64::encode(movie)}}}});
    EXPECT_TRUE(img && vid);
    if (img) live->setImgId(img->value("imgId", ""));
    if (vid) live->setVideoId(vid->value("videoId", ""));
    live->setImgSlientSmall(solidImage(60, 60, 0.6));
    return live;
  }
  // Stands in for the liveness screen: it goes, then hands back its model (or none).
  // `beforeHandBack` runs after the stand-in's own uploads (a test may set faults for the flow's).
  void finishLiveness(std::optional<std::string> uid, const Data& movie = yvtest::tinyMP4(),
                      const std::function<void()>& beforeHandBack = nullptr) {
    ASSERT_TRUE(pumpUntil([&] { return topAs<YVLiveCapViewController>() != nullptr; }));
    auto result = uid ? livenessResult(*uid, movie) : nullptr;
    if (beforeHandBack) beforeHandBack();
    auto live = topAs<YVLiveCapViewController>();
    auto backer = live->videoBacker();
    bool gone = false;
    live->dismissViewControllerAnimated_completion(false, [&] { gone = true; });
    ASSERT_TRUE(pumpUntil([&] { return gone; }));
    backer(std::move(result));
  }
  // Stands in for the identity-card screen: hands back a picture; the flow dismisses the screen.
  void finishCardCapture(Image::Ptr picture) {
    ASSERT_TRUE(pumpUntil([&] { return topAs<YVIdCardCapViewController>() != nullptr; }));
    auto capture = topAs<YVIdCardCapViewController>();
    capture->imgBacker()(picture, 0, capture);
    ASSERT_TRUE(pumpUntil([&] { return topAs<YVIdCardCapViewController>() == nullptr; }));
  }

  // A model that sends one raw envelope and keeps the answer's body.
  class RawModel : public YVSDKModel {
   public:
    static std::shared_ptr<RawModel> make(const std::string& uid) {
      auto m = std::shared_ptr<RawModel>(new RawModel());
      m->uid = uid;
      return m;
    }
    bool fillValues_forTag_forParams(const Json& answer, std::int64_t, const Json&) override {
      body = answer.contains("body") ? answer["body"] : Json::object();
      return true;
    }
    std::optional<Json> call(Json envelope) {
      envelope["uid"] = uid;
      bool done = false, ok = false;
      doRequest_withTag_withCompletionHandler(envelope, 0, [&](std::int64_t, bool success, const std::optional<std::string>&) {
        done = true;
        ok = success;
      });
      yvtest::waitFor([&] { return done; });
      return ok ? std::optional<Json>(body) : std::nullopt;
    }
    std::string uid;
    Json body;
  };

  std::shared_ptr<Window> window;
  std::shared_ptr<ViewController> root;
};

}  // namespace bindingtest
