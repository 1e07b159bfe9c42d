// The open-card flow through the reference service's real pages in WebKitGTK: mutual TLS with the
// kit's client identity, the pages' bridge calls, the photos and the face verification through the
// kit's native screens (the binding screens against the reference verification service), the
// navigation rules and the payment pages of a second (WeChat Pay) service.
#include <gtest/gtest.h>

#include "BrowserTestSupport.h"
#include "card_opening/BrivanKit.h"
#include "card_opening/Models/BVKConfig.h"
#include "card_opening/Models/BVKOrder.h"
#include "card_opening/ViewControllers/BVKWebViewController.h"
#include "card_opening/Views/BVKLoadingView.h"
#include "card_opening/Views/BVKWebView.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Settings.h"
#include "card_opening/ViewControllers/IDCardImagePicker/BVKCardImagePickerController.h"
#include "platform/testing/CameraScenes.h"
#include "platform/testing/ScriptedUser.h"
#include "platform/testing/SimulatedMedia.h"
#include "platform/ui/ImagePickerController.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Application.h"
#include "platform/ui/BarButtonItem.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/NavigationItem.h"
#include "platform/ui/Window.h"
#include "platform/media/AudioSession.h"
#include "platform/testing/SimulatedMicrophone.h"
#include "services/flow/FlowServices.h"
#include "support/BindingScreensPerson.h"
#include "support/RawTlsServer.h"
#include "verification/ServiceFixture.h"
#include "verification/VC/YVRelatedViewController.h"
#include "verification/VC/YVResultViewController.h"
#include "verification/YVSDK.h"

using brivan::BVKWebViewController;
using platform::Json;
using webtest::waitUntil;

namespace {

constexpr const char* kAlipayHost = "127.0.0.3:9";  // nothing listens there

class WebFlowBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_WEB_ENGINE();
    // Pages and services run in real time, so the screens' animations do too.
    platform::RunLoop::main().setClockKind(platform::RunLoop::ClockKind::Real);
    auto& s = platform::Settings::shared();
    s.set(platform::settings::kExtraTrustAnchors, std::string(BRIVAN_PKI_DIR) + "/ca.pem");
    std::string why;
    brivan::service::FlowPagesOptions flow;
    flow.alipayGateway = std::string("https://") + kAlipayHost;
    ASSERT_TRUE(services.start(flow, &why)) << why;
    service = services.card.get();
    pay = services.pay.get();
    service->registerApp("app-1", "key-1");
    s.set(platform::settings::kServiceBaseURL, service->baseURL());
    s.set(platform::settings::kWeChatPayHost, pay->hostAndPort());
    s.set(platform::settings::kAlipayGatewayHost, kAlipayHost);

    platform::Application::shared().resetForTesting();
    platform::testing::SimulatedMedia::reset();
    window = platform::Window::create();
    window->makeKeyAndVisible();
    user = std::make_unique<platform::testing::ScriptedUser>(window);
    // The face verification's binding screens talk to the reference verification service with the
    // kit's own verification credentials, which the registration hands to the verification client.
    verification = yvtest::startProcessService(&why);
    ASSERT_TRUE(verification) << why;
    s.set(platform::settings::kVerificationAppId, yvtest::kAppId);
    s.set(platform::settings::kVerificationAppSecret, yvtest::kAppSecret);
    brivan::YVSDK::resetForTesting();
    brivan::BrivanKit::registerApp_appKey(std::string("app-1"), std::string("key-1"));
    platform::AudioSession::sharedInstance().resetForTesting();
    platform::testing::SimulatedMicrophone::reset();
    platform::testing::SimulatedMicrophone::setBackgroundRoomTone(-57, -51);  // a room's noise wanders
    auto first = brivan::BrivanKit::starOpenCardWithUserId_completion(
        std::string("user-1"), [this](std::shared_ptr<brivan::BVKOrder> order, std::optional<Json>) {
          orders.push_back(order);
        });
    ASSERT_TRUE(first);
    nav = platform::NavigationController::createWithRootViewController(first);
    window->setRootViewController(nav);
  }
  void TearDown() override {
    if (window) window->setRootViewController(nullptr);
    nav.reset();
    platform::RunLoop::main().runFor(platform::seconds(0.5));
    platform::Application::shared().resetForTesting();
    platform::testing::SimulatedMedia::reset();
    platform::testing::SimulatedMicrophone::reset();
    brivan::YVSDK::resetForTesting();
    for (const char* name : {platform::settings::kVerificationAppId, platform::settings::kVerificationAppSecret})
      platform::Settings::shared().reset(name);
    if (verification) verification->stop();
    if (pay) pay->stop();
    if (service) service->stop();
  }

  std::shared_ptr<BVKWebViewController> top() const {
    return std::dynamic_pointer_cast<BVKWebViewController>(nav->topViewController());
  }
  std::string eval(const std::shared_ptr<BVKWebViewController>& vc, const std::string& script) {
    return vc->webView()->stringByEvaluatingJavaScriptFromString(script);
  }
  // The page has loaded, its credential has been checked by the service and it said it is ready.
  bool waitReady(const std::shared_ptr<BVKWebViewController>& vc) {
    return waitUntil([&] {
      return vc->webView()->finishedLoadCount() > 0 &&
             eval(vc, "document.documentElement.getAttribute('data-ready')") == "true";
    }, 20);
  }
  bool waitStack(size_t n) {
    return waitUntil([&] { return nav->viewControllers().size() == n && !nav->isInTransition(); }, 20);
  }
  void click(const std::shared_ptr<BVKWebViewController>& vc, const std::string& selector) {
    ASSERT_EQ(eval(vc, "(function(){var e=document.querySelector(" + Json(selector).dump() +
                           "); if(!e) return 'missing'; e.click(); return 'ok';})()"),
              "ok")
        << selector;
  }
  std::string status(const std::shared_ptr<BVKWebViewController>& vc) {
    return "page " + vc->webView()->currentURL() + ": " + eval(vc, "document.getElementById('status').textContent") + " state=" + eval(vc, "JSON.stringify(BVKPage.state)") + " next=" + eval(vc, "String(document.getElementById('next').disabled) + chosen");
  }
  void idle(double s) { platform::RunLoop::main().runUntil([] { return false; }, platform::seconds(s)); }
  // Up to the payment page, with the number's and the package's pages on the way.
  // The page's photo button, then the scripted user shoots the scene with the native screen it opens.
  void takePhoto(const std::shared_ptr<BVKWebViewController>& page, const char* button, int type,
                 std::shared_ptr<platform::testing::CameraScene> scene) {
    platform::testing::SimulatedMedia::setScene(platform::CaptureDevicePosition::Back, std::move(scene));
    click(page, button);
    ASSERT_TRUE(waitUntil([&] { return nav->presentedViewController() && !nav->presentedViewController()->isBeingPresented(); }));
    auto screen = nav->presentedViewController();
    if (auto picker = std::dynamic_pointer_cast<brivan::BVKCardImagePickerController>(screen)) {
      EXPECT_NE(type, 1);
      ASSERT_TRUE(waitUntil([&] { return picker->session()->isRunning(); }));
      ASSERT_TRUE(user->tap(picker->pickButton()));
      ASSERT_TRUE(waitUntil([&] { return picker->isPreview(); }));
      ASSERT_TRUE(user->tap(picker->usePicButton()));
    } else {
      auto camera = std::dynamic_pointer_cast<platform::ImagePickerController>(screen);
      ASSERT_TRUE(camera);
      EXPECT_EQ(type, 1);
      ASSERT_TRUE(waitUntil([&] { return camera->session()->isRunning(); }));
      ASSERT_TRUE(user->tap(camera->shutterButton()));
    }
    ASSERT_TRUE(waitUntil([&] { return !nav->presentedViewController(); }));
    const std::string id = std::to_string(type);
    ASSERT_TRUE(waitUntil([&] { return eval(page, "document.getElementById('photo" + id + "').textContent") == "已拍摄"; }));
    // The page shows the photo it received (decoded by the engine).
    EXPECT_TRUE(waitUntil([&] { return std::stoi("0" + eval(page, "String(document.getElementById('image" + id + "').naturalWidth)")) > 0; }));
  }

  void goToPackagePage() {
    auto first = top();
    ASSERT_TRUE(waitReady(first));
    click(first, ".choice");
    click(first, "#next");
    ASSERT_TRUE(waitStack(2));
    ASSERT_TRUE(waitReady(top()));
  }

  // The top of the presented chain over the flow's pages.
  std::shared_ptr<platform::ViewController> topScreen() const {
    std::shared_ptr<platform::ViewController> vc = nav;
    while (vc->presentedViewController()) vc = vc->presentedViewController();
    return vc;
  }
  // The page's face verification button, then the person goes through the kit's binding screens:
  // the step screen (name and number came from the page), both card sides, liveness read aloud, the
  // result screen. Returns the livingId the page received.
  std::string verifyFace(const std::shared_ptr<BVKWebViewController>& page) {
    namespace scenes = platform::testing::scenes;
    platform::testing::SimulatedMedia::setScene(platform::CaptureDevicePosition::Front, scenes::FacePhotoScene::create({}));
    click(page, "#faceVerification");
    bindingperson::Person person(window, *user, [this] { return topScreen(); },
                                 [](double s, const std::function<bool()>& until) {
                                   return platform::RunLoop::main().runUntil(until ? until : [] { return false; },
                                                                             platform::seconds(s)) ||
                                          !until;
                                 });
    auto screens = [&] { return person.topAs<brivan::YVRelatedViewController>(); };
    EXPECT_TRUE(waitUntil([&] { return screens() && screens()->certifyBtn() && screens()->loadingTag() == -1; }))
        << "no binding screens";
    if (!screens()) return "";
    EXPECT_TRUE(platform::Application::shared().isStatusBarHidden());
    EXPECT_EQ(screens()->messgaeLable()->text(), std::optional<std::string>("张三,11010519491231002X"));
    EXPECT_TRUE(user->tapText("开始"));
    EXPECT_TRUE(person.shootCard(scenes::CardScene::create({.side = scenes::CardSide::Front, .width = 0.9, .noiseSigma = 2}), "front") &&
                person.shootCard(scenes::CardScene::create({.side = scenes::CardSide::Back, .width = 0.9, .noiseSigma = 2}), "back") &&
                person.readAloud())
        << person.failure;
    auto result = [&] { return person.topAs<brivan::YVResultViewController>(); };
    EXPECT_TRUE(waitUntil([&] { return result() && result()->nameLabel(); }, 40))
        << "no result screen; on top " << topScreen()->className() << ": " << user->describe();
    EXPECT_TRUE(user->tapText("完成"));
    EXPECT_TRUE(waitUntil([&] { return eval(page, "document.getElementById('face').textContent") == "人脸识别通过"; }))
        << status(page);
    EXPECT_FALSE(nav->presentedViewController());
    EXPECT_FALSE(platform::Application::shared().isStatusBarHidden());
    return eval(page, "String(livingId)");
  }

  std::unique_ptr<brivan::services::VerificationService> verification;
  brivan::service::FlowServices services;
  brivan::service::CardService* service = nullptr;
  brivan::service::WeChatPayService* pay = nullptr;
  std::shared_ptr<platform::Window> window;
  std::unique_ptr<platform::testing::ScriptedUser> user;
  std::shared_ptr<platform::NavigationController> nav;
  std::vector<std::shared_ptr<brivan::BVKOrder>> orders;
};

TEST_F(WebFlowBrowserTest, FromTheNumberToCardWritingAndActivation) {
  auto first = top();
  ASSERT_TRUE(waitReady(first)) << status(first);
  // The title comes from the page; the page ended the loading indicator itself.
  EXPECT_EQ(first->title(), "选择号码");
  EXPECT_TRUE(first->loadingView()->isHidden());
  EXPECT_TRUE(first->webView()->isLoadSuccess());
  EXPECT_FALSE(first->navigationItem()->leftBarButtonItem());
  EXPECT_NE(first->authenticate(), 1);  // the first navigation decision started the auxiliary connection

  click(first, ".choice");
  click(first, "#next");
  ASSERT_TRUE(waitStack(2)) << status(first);
  auto package = top();
  EXPECT_EQ(package->stepCode(), "PACKAGE_SELECTION");
  ASSERT_TRUE(waitReady(package));
  const std::string orderId = *brivan::BVKConfig::defaultConfig()->currentOrderId();
  EXPECT_EQ(eval(package, "document.getElementById('order').textContent"), orderId);  // pageInit's sysOrderId
  ASSERT_TRUE(package->navigationItem()->leftBarButtonItem());
  EXPECT_FALSE(nav->interactivePopGestureRecognizer()->isEnabled());
  click(package, ".choice");
  click(package, "#next");
  ASSERT_TRUE(waitStack(3));
  auto upload = top();
  ASSERT_TRUE(waitReady(upload));
  eval(upload, "document.getElementById('name').value = '张三'; document.getElementById('idNumber').value = '11010519491231002X'; 0");
  // Without the identity photos the page does not move on.
  click(upload, "#next");
  EXPECT_TRUE(waitUntil([&] { return status(upload).find("请拍摄身份证人像面、国徽面和手持身份证照片") != std::string::npos; }));
  namespace scenes = platform::testing::scenes;
  takePhoto(upload, "#takePortrait", 3, scenes::CardScene::create({.side = scenes::CardSide::Front, .width = 1.3, .rotationDegrees = 90, .motion = scenes::Motion::still()}));
  takePhoto(upload, "#takeEmblem", 4, scenes::CardScene::create({.side = scenes::CardSide::Back, .width = 1.3, .rotationDegrees = 90, .motion = scenes::Motion::still()}));
  takePhoto(upload, "#takeInHand", 1, scenes::HandHeldCardScene::create({}));
  // Without a face verification the page does not move on either.
  click(upload, "#next");
  EXPECT_TRUE(waitUntil([&] { return status(upload).find("请先完成人脸识别") != std::string::npos; }));
  const std::string livingId = verifyFace(upload);
  ASSERT_FALSE(HasFailure());
  // The verification uid is the order's id and a number, and the verification service bound it with
  // the page's identity; the card service's upload, which refuses none, takes it below.
  EXPECT_EQ(livingId.rfind(orderId, 0), 0u) << livingId;
  auto member = verification->member(yvtest::kAppId, livingId);
  ASSERT_TRUE(member);
  EXPECT_EQ(member->memberName, "张三");
  EXPECT_EQ(member->idcard, "11010519491231002X");
  EXPECT_EQ(member->mobileNo, "");
  click(upload, "#next");
  ASSERT_TRUE(waitStack(4)) << status(upload);

  // The payment page: no give-up button, swiping back allowed, no loading indicator.
  auto payPage = top();
  EXPECT_EQ(payPage->stepCode(), "PAY");
  ASSERT_TRUE(waitReady(payPage));
  EXPECT_FALSE(payPage->navigationItem()->leftBarButtonItem());
  EXPECT_TRUE(nav->interactivePopGestureRecognizer()->isEnabled());
  EXPECT_TRUE(payPage->loadingView()->isHidden());
  // No WeChat app: the hand-off is refused with the alert, and the page stays.
  click(payPage, "#openWeChat");
  ASSERT_TRUE(waitUntil([&] { return user->visibleAlert() != nullptr; }));
  EXPECT_EQ(user->visibleAlert()->message(), "打开微信失败。");
  ASSERT_TRUE(user->pressAlertButton("确定"));
  // Alipay's gateway names the review page in its return address: not the review step.
  click(payPage, "#alipay");
  idle(0.5);
  EXPECT_EQ(payPage->stepCode(), "PAY");
  EXPECT_EQ(payPage->webView()->currentURL().find(service->baseURL() + "/web/sdk/pay.html"), 0u);

  // WeChat Pay's page opens in a page of its own, with the merchant's Referer.
  click(payPage, "#wechatPay");
  ASSERT_TRUE(waitStack(5));
  auto wechat = top();
  EXPECT_EQ(wechat->stepCode(), "PAY");
  ASSERT_TRUE(waitUntil([&] { return wechat->webView()->finishedLoadCount() > 0; }, 20));
  ASSERT_FALSE(pay->pageReferers().empty());
  EXPECT_EQ(pay->pageReferers().back(), service->baseURL() + "/");
  EXPECT_EQ(wechat->title(), "微信支付");
  // The payment host's page gets no answer from the bridge.
  eval(wechat, "window.WebViewJavascriptBridge.callHandler('pageInit', '', function (a) { window.__answer = a; }); 0");
  idle(0.5);
  EXPECT_EQ(eval(wechat, "typeof window.__answer"), "undefined");

  // Paying hands off to the WeChat app (here it opens), then back to the review page.
  std::vector<std::string> opened;
  platform::Application::shared().registerURLHandler("weixin", [&](const platform::Url& u) {
    opened.push_back(u.absoluteString());
    return true;
  });
  click(wechat, "#confirm");
  ASSERT_TRUE(waitUntil([&] { return !opened.empty(); }));
  EXPECT_EQ(opened.front().rfind("weixin://wap/pay?prepay_id=wx", 0), 0u);
  EXPECT_FALSE(user->visibleAlert());
  ASSERT_TRUE(waitUntil([&] { return eval(wechat, "document.documentElement.getAttribute('data-paid')") == "true"; }));
  click(wechat, "#done");
  ASSERT_TRUE(waitUntil([&] { return wechat->stepCode() == std::optional<std::string>("CARD_AUDIT"); }));
  ASSERT_TRUE(wechat->navigationItem()->leftBarButtonItem());
  EXPECT_EQ(wechat->navigationItem()->leftBarButtonItem()->title(), "放弃");
  EXPECT_FALSE(nav->interactivePopGestureRecognizer()->isEnabled());
  ASSERT_TRUE(waitUntil([&] { return eval(wechat, "document.documentElement.getAttribute('data-audit')") == "AUDIT_PASSED"; }, 20));
  EXPECT_EQ(wechat->title(), "资料审核");
  // History back to the payment page (this controller's own address) is refused.
  eval(wechat, "history.back(); 0");
  idle(0.7);
  EXPECT_NE(wechat->webView()->currentURL().find("cardAudit.html"), std::string::npos);

  // Card writing: the host's completion gets the order; the pages stay.
  click(wechat, "#writeCard");
  ASSERT_TRUE(waitUntil([&] { return !orders.empty(); }));
  EXPECT_EQ(orders.front()->orderId(), Json(orderId));
  EXPECT_EQ(nav->viewControllers().size(), 5u);

  // After writing, the host knows the ICCID; the activation page receives it.
  brivan::BVKConfig::defaultConfig()->setIccid(std::string("89860012345678901234"));
  click(wechat, "#activate");
  ASSERT_TRUE(waitStack(6));
  auto active = top();
  EXPECT_EQ(active->stepCode(), "CARD_ACTIVE");
  ASSERT_TRUE(waitReady(active));
  EXPECT_EQ(eval(active, "document.getElementById('iccid').textContent"), "89860012345678901234");
  click(active, "#activate");
  ASSERT_TRUE(waitUntil([&] { return eval(active, "document.documentElement.getAttribute('data-activated')") == "true"; }));
}

TEST_F(WebFlowBrowserTest, GiveUpCancelsTheOrderAndForeignFramesHearNothing) {
  goToPackagePage();
  auto package = top();
  // A frame of another origin (here an opaque one) calls pageInit and hears nothing; the page does.
  eval(package,
       "window.__frame = []; window.addEventListener('message', function (e) { window.__frame.push(e.data); });"
       "var f = document.createElement('iframe'); f.sandbox = 'allow-scripts';"
       "f.srcdoc = '<script>WebViewJavascriptBridge.callHandler(\"pageInit\",\"\",function(a){"
       "parent.postMessage(\"answered\",\"*\")});parent.postMessage(\"called\",\"*\")</scr' + 'ipt>';"
       "document.body.appendChild(f); 0");
  ASSERT_TRUE(waitUntil([&] { return eval(package, "window.__frame.join(',')").find("called") != std::string::npos; }));
  eval(package, "window.WebViewJavascriptBridge.callHandler('pageInit', '', function (a) { window.__frame.push('top'); }); 0");
  ASSERT_TRUE(waitUntil([&] { return eval(package, "window.__frame.join(',')").find("top") != std::string::npos; }));
  idle(0.3);
  EXPECT_EQ(eval(package, "window.__frame.join(',')").find("answered"), std::string::npos);

  // The give-up button runs the page's order cancel.
  ASSERT_TRUE(user->tapText("放弃"));
  ASSERT_TRUE(waitUntil([&] { return eval(package, "document.documentElement.getAttribute('data-cancelled')") == "true"; }));
  EXPECT_EQ(eval(package, "document.getElementById('status').textContent"), "订单已取消");
}

// The first page of a service that cannot be reached, in the engine: the loading indicator stays, the
// host hears nothing, and the cause is one warning (the auxiliary connection and the page's own load
// both fail; the second adds nothing).
TEST(WebFlowUnreachableBrowser, TheFirstPageTellsItsCauseOnceAndKeepsSpinning) {
  SKIP_WITHOUT_WEB_ENGINE();
  platform::RunLoop::main().setClockKind(platform::RunLoop::ClockKind::Real);
  nettest::RawTlsServer untrusted("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(untrusted.start());
  struct Case {
    std::string base;
    std::string cause;
  } cases[] = {
      {"https://127.0.0.1:1", "did not load: connection refused at 127.0.0.1:1"},
      {untrusted.baseURL(), "did not load: certificate of " + untrusted.baseURL().substr(8) + " not trusted"},
  };
  auto& s = platform::Settings::shared();
  for (const auto& c : cases) {
    s.set(platform::settings::kServiceBaseURL, c.base);
    platform::Application::shared().resetForTesting();
    auto window = platform::Window::create();
    window->makeKeyAndVisible();
    brivan::BrivanKit::registerApp_steps(std::string("app-1"), 0);
    std::vector<std::string> warnings;
    platform::log::setSinkForTesting([&](platform::log::Level level, std::string_view tag, std::string_view m) {
      if (level >= platform::log::Level::Warning) warnings.push_back(std::string(tag) + ": " + std::string(m));
    });
    int completions = 0;
    auto first = std::dynamic_pointer_cast<BVKWebViewController>(brivan::BrivanKit::starOpenCardWithUserId_completion(
        std::string("user-1"), [&](std::shared_ptr<brivan::BVKOrder>, std::optional<Json>) { ++completions; }));
    ASSERT_TRUE(first);
    window->setRootViewController(platform::NavigationController::createWithRootViewController(first));
    EXPECT_TRUE(waitUntil([&] { return !warnings.empty() && first->isViewLoaded() && !first->webView()->isLoading(); }, 20))
        << c.base;
    waitUntil([] { return false; }, 1);  // a late second line would come now
    platform::log::setSinkForTesting(nullptr);
    ASSERT_EQ(warnings.size(), 1u) << c.base << (warnings.empty() ? "" : ": " + warnings[0]) << " …";
    EXPECT_NE(warnings[0].find("BVKWebViewController: the page " + c.base + "/web/sdk/index.html " + c.cause),
              std::string::npos)
        << warnings[0];
    EXPECT_FALSE(first->loadingView()->isHidden());
    EXPECT_EQ(completions, 0);
    window->setRootViewController(nullptr);
    EXPECT_TRUE(waitUntil([] { return platform::URLConnection::runningConnectionCount() == 0; }, 20));
  }
  platform::Application::shared().resetForTesting();
  s.resetAll();
}

}  // namespace
