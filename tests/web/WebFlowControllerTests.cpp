// The web flow controller's rules, called directly: no engine, no service. The pages' own calls
// are exercised in WebFlowBrowserTests.cpp.
#include <gtest/gtest.h>

#include "card_opening/BrivanKit.h"
#include "card_opening/Models/BVKConfig.h"
#include "card_opening/Models/BVKEncryptItem.h"
#include "card_opening/Models/BVKIdCardInfo.h"
#include "card_opening/Models/BVKOrder.h"
#include "card_opening/Tools/BVKJSHandlerName.h"
#include "card_opening/Tools/PMCrypt/PMCrypt.h"
#include "card_opening/ViewControllers/BVKWebViewController.h"
#include "card_opening/Views/BVKLoadingView.h"
#include "card_opening/Views/BVKWebView.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Settings.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Application.h"
#include "platform/ui/BarButtonItem.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/NavigationItem.h"
#include "platform/ui/Window.h"
#include "platform/web/WebView.h"
#include "support/RawTlsServer.h"

using brivan::BVKConfig;
using brivan::BVKWebViewController;
using platform::Json;
using platform::WebNavigationType;

namespace {

constexpr const char* kBase = "https://127.0.0.1:1";  // nothing listens: the auxiliary connection fails at once
constexpr const char* kPayHost = "wx.pay.test:8444";
constexpr const char* kAlipayHost = "openapi.alipay.test";

// The jump, back and loading handlers take their data as Base64 of JSON text, so tests wrap each
// object here before calling them directly.
std::string payload(const Json& object) { return platform::base64::encode(object.dump()); }

// The reverse of payload for what a page would receive. Text that is not strict Base64 gives a
// null value, and bytes that are not JSON give a discarded value because exceptions are turned
// off, so a malformed answer does not throw while it is being decoded.
Json answerOf(const std::string& answer) {
  auto bytes = platform::base64::decodeStrict(answer);
  if (!bytes) return Json();
  return Json::parse(platform::stringFromData(*bytes), nullptr, false);
}

class FlowControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The switch belongs to the process, not to a view, so it must be off before a test creates
    // its first controller and TearDown has to turn it back on. With no engine nothing navigates
    // by itself, and tests call the delegate methods by hand.
    platform::WebView::setEngineEnabled(false);
    auto& s = platform::Settings::shared();
    // The shared settings outlive a test and TearDown does not restore them. Setting the three
    // addresses here again undoes what an earlier test left, such as the raw TLS server's address
    // from the unreachable-page test.
    s.set(platform::settings::kServiceBaseURL, kBase);
    s.set(platform::settings::kWeChatPayHost, kPayHost);
    s.set(platform::settings::kAlipayGatewayHost, kAlipayHost);
    platform::Application::shared().resetForTesting();
    window = platform::Window::create();
    window->makeKeyAndVisible();
    brivan::BrivanKit::registerApp_appKey(std::string("app-1"), std::string("key-1"));
    // The configuration is one shared object, so an order, an ICCID or a completion from an
    // earlier test would still be in it. Clearing the completion also drops a closure that may
    // refer to local variables of a test that has already returned.
    config = BVKConfig::defaultConfig();
    config->setUserId(std::string("user-1"));
    config->setCurrentOrderId(std::nullopt);
    config->setIccid(std::nullopt);
    config->setCompletion(nullptr);
  }
  void TearDown() override {
    // First lets the steps still queued on the main loop run, such as a push or a pop, and only
    // then waits for the connections they may have started.
    run(1);
    // Let the auxiliary connections' loads end (real time), so that the controllers they keep as
    // delegates are released before the process's leak check.
    EXPECT_TRUE(platform::RunLoop::main().runUntil(
        [] { return platform::URLConnection::runningConnectionCount() == 0; }, platform::seconds(20)));
    platform::Application::shared().resetForTesting();
    platform::WebView::setEngineEnabled(true);
  }
  // Pushes, pops and alerts finish on the main loop, not inside the call that starts them. Tests
  // therefore run it for about half a second after such a step, before they look at the stack.
  void run(double s) { platform::RunLoop::main().runFor(platform::seconds(s)); }

  // Puts the controller at the root of a new navigation controller and gives its view time to
  // load, which is what sets up the button, the swipe and the indicator. Calling it again replaces
  // nav, so a loop can start every case from a stack of one.
  std::shared_ptr<platform::NavigationController> show(const std::shared_ptr<BVKWebViewController>& vc) {
    nav = platform::NavigationController::createWithRootViewController(vc);
    window->setRootViewController(nav);
    run(0.5);
    return nav;
  }
  // Needs show to have set nav. The result is null when the top screen is not a web flow
  // controller.
  std::shared_ptr<BVKWebViewController> top() const {
    return std::dynamic_pointer_cast<BVKWebViewController>(nav->topViewController());
  }
  // The answer is read as soon as the call returns, so this relies on page init answering
  // synchronously. If the callback were not called, the result would be empty text.
  std::string pageInitFor(const std::shared_ptr<BVKWebViewController>& vc) {
    std::string answer;
    vc->webViewJSBrigePageInit_callBack(Json(), [&](const Json& a) { answer = a.get<std::string>(); });
    return answer;
  }
  // Stands in for the engine asking whether a navigation may go on: true lets it load, false
  // refuses it. Side effects of the decision, such as a new step code or an opened app, are
  // checked separately by the caller.
  bool decide(const std::shared_ptr<BVKWebViewController>& vc, const std::string& url, WebNavigationType type) {
    return vc->webView_shouldStartLoadWithRequest_navigationType(*vc->webView(), platform::URLRequest(url), type);
  }

  std::shared_ptr<platform::Window> window;
  std::shared_ptr<platform::NavigationController> nav;
  std::shared_ptr<BVKConfig> config;
};

// ---- the open-card start ----

TEST_F(FlowControllerTest, StartRefusesBeforeRegistrationThenForAnEmptyUserId) {
  std::vector<std::string> lines;
  platform::log::setSinkForTesting([&](platform::log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
  // The user id is empty as well in the next call, so the single line it logs shows that
  // registration is checked before the id.
  config->setIsRegistered(false);
  EXPECT_EQ(brivan::BrivanKit::starOpenCardWithUserId_completion(std::string(""), nullptr), nullptr);
  config->setIsRegistered(true);
  EXPECT_EQ(brivan::BrivanKit::starOpenCardWithUserId_completion(std::string(""), nullptr), nullptr);
  EXPECT_EQ(brivan::BrivanKit::starOpenCardWithUserId_completion(std::nullopt, nullptr), nullptr);
  // The sink refers to the local vector, so it is removed before the first ASSERT, which could
  // leave the test early and let later log lines write into a dead object.
  platform::log::setSinkForTesting(nullptr);
  // One line for each refused start: the missing registration, then the empty id and the absent
  // id, which are treated alike.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "BVKErrorLog：未注册app");
  EXPECT_EQ(lines[1], "BVKErrorLog：userId 长度为0！");
  EXPECT_EQ(lines[2], "BVKErrorLog：userId 长度为0！");

  int calls = 0;
  auto vc = std::dynamic_pointer_cast<BVKWebViewController>(brivan::BrivanKit::starOpenCardWithUserId_completion(
      std::string("user-9"), [&](std::shared_ptr<brivan::BVKOrder>, std::optional<Json>) { ++calls; }));
  ASSERT_TRUE(vc);
  // A start that is accepted stores the user id and the completion in the shared configuration,
  // where page init and card writing later find them. The three refused starts returned null
  // instead of a controller.
  EXPECT_EQ(config->userId(), "user-9");
  EXPECT_TRUE(config->completion());
  EXPECT_TRUE(vc->hidesBottomBarWhenPushed());
  EXPECT_EQ(vc->URLString(), std::string(kBase) + "/web/sdk/index.html");
  EXPECT_EQ(vc->stepCode(), "CARD_PANEL");
  ASSERT_TRUE(vc->URLRequest());
  EXPECT_EQ(vc->URLRequest()->timeoutInterval(), 30);
  EXPECT_TRUE(vc->URLConnection());
}

// ---- addresses, step codes and the request ----

TEST_F(FlowControllerTest, TheAddressSetterResetsTheStepCodeAndAddsRefererOnlyForWeChatPay) {
  auto vc = BVKWebViewController::webViewControllerWithStepCode_urlString(std::string("PAY"),
                                                                        std::string(kBase) + "/web/sdk/pay.html");
  // The step code given to the factory has to survive the address given with it, although setting
  // an address later puts the code back to CARD_PANEL, as the next step shows.
  EXPECT_EQ(vc->stepCode(), "PAY");
  EXPECT_FALSE(vc->URLRequest()->valueForHTTPHeaderField("Referer"));

  std::string wechat = std::string("https://") + kPayHost + "/pay/h5.html?orderId=S1";
  vc->setURLString(wechat);
  EXPECT_EQ(vc->stepCode(), "CARD_PANEL");
  EXPECT_EQ(vc->URLRequest()->URLString(), wechat);
  EXPECT_EQ(vc->URLRequest()->valueForHTTPHeaderField("Referer"), std::string(kBase) + "/");
  EXPECT_EQ(vc->URLRequest()->timeoutInterval(), 30);
  // The auxiliary connection meets the service's challenges with the kit's identity: it is made
  // for the service's addresses only.
  EXPECT_FALSE(vc->URLConnection());
  for (const std::string& foreign : {std::string("https://127.0.0.1:2/web/sdk/pay.html"),
                                     std::string("https://127.0.0.1.evil.test:1/x"), std::string("http://127.0.0.1:1/x")}) {
    vc->setURLString(foreign);
    EXPECT_FALSE(vc->URLConnection()) << foreign;
  }
  // Going back to a service address creates the connection again, so its absence above came from
  // the addresses and not from the setter having been used before.
  vc->setURLString(std::string(kBase) + "/web/sdk/cardAudit.html");
  EXPECT_TRUE(vc->URLConnection());
}

// ---- what the view's loading sets up, per step code ----

TEST_F(FlowControllerTest, GiveUpButtonSwipeBackAndLoadingIndicatorFollowTheStepCode) {
  // One column covers both the button and the swipe: a step that offers giving up also blocks
  // swiping back, so the gesture is expected to be the opposite of giveUp.
  struct Case {
    const char* code;
    bool giveUp;
    bool loadingShown;
  };
  // Three groups: payment steps get neither button nor indicator, the number page and the codes
  // 700 and 999 get only the indicator, and the steps that belong to an order get both.
  const Case cases[] = {{"PAY", false, false},         {"800", false, false},         {"CARD_PANEL", false, true},
                        {"700", false, true},          {"999", false, true},          {"CARD_AUDIT", true, true},
                        {"UPLOAD_DATA", true, true},   {"PACKAGE_SELECTION", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // A root page lies below the page under test, so there is something to swipe back to. It is
    // built anew for each case, because the gesture belongs to the navigation controller and a
    // state set by one code would carry over to the next.
    auto root = BVKWebViewController::webViewControllerWithStepCode_urlString(std::string("CARD_PANEL"),
                                                                            std::string(kBase) + "/web/sdk/index.html");
    show(root);
    auto vc = BVKWebViewController::webViewControllerWithStepCode_urlString(std::string(c.code),
                                                                          std::string(kBase) + "/web/sdk/x.html");
    nav->pushViewController_animated(vc, false);
    run(0.5);
    // Showing the page starts no auxiliary connection. That waits for a navigation decision, and
    // without an engine none has been asked for yet.
    EXPECT_EQ(vc->authenticate(), 1);
    auto left = vc->navigationItem()->leftBarButtonItem();
    EXPECT_EQ(left != nullptr, c.giveUp);
    if (left) {
      EXPECT_EQ(left->title(), "放弃");
    }
    EXPECT_EQ(nav->interactivePopGestureRecognizer()->isEnabled(), !c.giveUp);
    ASSERT_TRUE(vc->loadingView());
    EXPECT_EQ(!vc->loadingView()->isHidden(), c.loadingShown);
    // The page says when loading is over; only "isLoad" false hides the indicator.
    vc->webViewJSBrigeWebViewLoading_callBack(payload({{"isLoad", true}}), nullptr);
    // For PAY and 800 this also shows that a true value does not bring up an indicator that the
    // step keeps hidden.
    EXPECT_EQ(!vc->loadingView()->isHidden(), c.loadingShown);
    vc->webViewJSBrigeWebViewLoading_callBack(payload({{"isLoad", false}}), nullptr);
    EXPECT_TRUE(vc->loadingView()->isHidden());
  }
}

// ---- navigation decisions ----

TEST_F(FlowControllerTest, NavigationDecisions) {
  auto vc = BVKWebViewController::webViewControllerWithStepCode_urlString(std::string("PAY"),
                                                                        std::string(kBase) + "/web/sdk/pay.html");
  show(vc);
  const std::string own = *vc->URLString();
  const std::string wechat = std::string("https://") + kPayHost + "/pay/h5.html";

  // The first decision starts the auxiliary connection.
  EXPECT_EQ(vc->authenticate(), 1);
  EXPECT_TRUE(decide(vc, own, WebNavigationType::Other));
  // The value follows the auxiliary connection: 1 before any decision, 0 once a decision has
  // started it, and 2 after the first attempt of a challenge, which is tested further down.
  EXPECT_EQ(vc->authenticate(), 0);

  // Back to the own address is refused only once a page has loaded; a link to it is fine.
  EXPECT_TRUE(decide(vc, own, WebNavigationType::BackForward));
  // Without an engine the end of a load has to be reported by hand. It sets the success flag, and
  // that flag alone turns the same back navigation from allowed, just above, to refused, just
  // below.
  vc->webViewDidFinishLoad(*vc->webView());
  EXPECT_TRUE(vc->webView()->isLoadSuccess());
  EXPECT_FALSE(decide(vc, own, WebNavigationType::BackForward));
  EXPECT_TRUE(decide(vc, own, WebNavigationType::LinkClicked));
  // Never back into WeChat Pay's pages; forward links to them are fine.
  EXPECT_FALSE(decide(vc, wechat, WebNavigationType::BackForward));
  EXPECT_TRUE(decide(vc, wechat, WebNavigationType::LinkClicked));

  // The payment app: refused either way; the alert only when nothing opens it.
  EXPECT_FALSE(decide(vc, "weixin://wap/pay?prepay_id=1", WebNavigationType::LinkClicked));
  run(0.5);
  auto alert = std::dynamic_pointer_cast<platform::AlertController>(nav->presentedViewController());
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->alertTitle(), "提示");
  EXPECT_EQ(alert->message(), "打开微信失败。");
  // The alert has to be gone before the second attempt, otherwise the later check that nothing is
  // presented would find this one.
  alert->dismissViewControllerAnimated_completion(false);
  run(0.5);
  std::vector<std::string> opened;
  platform::Application::shared().registerURLHandler("weixin", [&](const platform::Url& u) {
    opened.push_back(u.absoluteString());
    return true;
  });
  // The address is refused as a navigation even when an app takes it, since the hand-off happens
  // outside the web view. A full second has run since the first attempt, so the limit of one
  // launch a second does not hold this one back.
  EXPECT_FALSE(decide(vc, "weixin://wap/pay?prepay_id=2", WebNavigationType::Other));
  run(0.5);
  EXPECT_EQ(opened, std::vector<std::string>{"weixin://wap/pay?prepay_id=2"});
  EXPECT_FALSE(nav->presentedViewController());

  // The review page, unless it is the Alipay gateway's address that merely names it.
  std::string viaAlipay = std::string("https://") + kAlipayHost + "/gateway.do?return_url=" +
                          platform::percentEncode(std::string(kBase) + "/web/sdk/cardAudit.html");
  // The encoded return address contains the text cardAudit.html, but the host is the gateway's.
  // The load is allowed, and the step code and the button stay as they were for PAY.
  EXPECT_TRUE(decide(vc, viaAlipay, WebNavigationType::LinkClicked));
  EXPECT_EQ(vc->stepCode(), "PAY");
  EXPECT_FALSE(vc->navigationItem()->leftBarButtonItem());
  EXPECT_TRUE(decide(vc, std::string(kBase) + "/web/sdk/cardAudit.html?sysOrderId=S1", WebNavigationType::Other));
  // The step code changes during the decision, before any page has loaded, and the button and the
  // blocked swipe follow at once. The query after cardAudit.html does not matter.
  EXPECT_EQ(vc->stepCode(), "CARD_AUDIT");
  ASSERT_TRUE(vc->navigationItem()->leftBarButtonItem());
  EXPECT_EQ(vc->navigationItem()->leftBarButtonItem()->title(), "放弃");
  EXPECT_FALSE(nav->interactivePopGestureRecognizer()->isEnabled());
}

// Whether the app may open depends on the page the web view shows, not on the weixin address
// itself. A page of a foreign site is tried first, then one of the payment host and one of the
// service, each with its own burst of attempts.
TEST_F(FlowControllerTest, ThePaymentAppOpensOnlyForServiceAndPaymentPagesAndAtMostOnceASecond) {
  auto vc = BVKWebViewController::webViewControllerWithStepCode_urlString(std::string("PAY"),
                                                                        "https://evil.test/pay.html");
  show(vc);
  std::vector<std::string> opened;
  platform::Application::shared().registerURLHandler("weixin", [&](const platform::Url& u) {
    opened.push_back(u.absoluteString());
    return true;
  });
  // Another site's page: refused, and no alert either.
  EXPECT_FALSE(decide(vc, "weixin://wap/pay?prepay_id=1", WebNavigationType::Other));
  run(0.3);
  EXPECT_TRUE(opened.empty());
  EXPECT_FALSE(nav->presentedViewController());

  for (const std::string& page : {std::string("https://") + kPayHost + "/pay/h5.html", std::string(kBase) + "/web/sdk/pay.html"}) {
    SCOPED_TRACE(page);
    opened.clear();
    // Both calls are needed: the setter gives the controller a new address and request, and
    // loadRequest hands that request to the web view, which makes it the page being shown.
    vc->setURLString(page);
    vc->loadRequest();
    // In the second round this puts a second between the last launch of the first page and the
    // first attempt of this one, so the limit does not carry over into the new case.
    run(1.0);
    // A page that loops gets one launch a second.
    for (int i = 0; i < 10; ++i) {
      EXPECT_FALSE(decide(vc, "weixin://wap/pay?prepay_id=" + std::to_string(i), WebNavigationType::Other));
      run(0.1);
    }
    // The ten attempts fall at 0.0 to 0.9 seconds, so only number 0 gets through. The others are
    // dropped, not queued for later.
    EXPECT_EQ(opened, std::vector<std::string>{"weixin://wap/pay?prepay_id=0"});
    // The loop ended 1.0 seconds after the launch, and this step makes it 1.1, clearly past the
    // limit. The next attempt opens the app before decide returns, so the count is read without
    // running the loop again.
    run(0.1);
    EXPECT_FALSE(decide(vc, "weixin://wap/pay?prepay_id=again", WebNavigationType::Other));
    EXPECT_EQ(opened.size(), 2u);
  }
}

// The review rule needs the service's own origin and the exact file name in the path. The give-up
// script needs the service's page to be the one shown.
TEST_F(FlowControllerTest, TheReviewRuleAndTheGiveUpScriptBelongToTheServicesOwnPage) {
  auto vc = BVKWebViewController::webViewControllerWithStepCode_urlString(std::string("PAY"),
                                                                        std::string(kBase) + "/web/sdk/pay.html");
  show(vc);
  // The near misses are a foreign host, another port, the name only in the query, a longer file
  // name that ends the same way, and the service's full address inside a fragment. A plain text
  // search for cardAudit.html would accept all five.
  for (const std::string& other : {std::string("https://evil.test/cardAudit.html"),
                                   std::string("https://127.0.0.1:2/web/sdk/cardAudit.html"),
                                   std::string(kBase) + "/web/sdk/pay.html?next=cardAudit.html",
                                   std::string(kBase) + "/web/sdk/notcardAudit.html",
                                   std::string("https://evil.test/x#") + kBase + "/web/sdk/cardAudit.html"}) {
    // These addresses may still load. The rule decides only whether the controller turns into the
    // review step, not whether the navigation is allowed.
    EXPECT_TRUE(decide(vc, other, WebNavigationType::Other)) << other;
    EXPECT_EQ(vc->stepCode(), "PAY") << other;
    EXPECT_FALSE(vc->navigationItem()->leftBarButtonItem()) << other;
  }
  EXPECT_TRUE(decide(vc, std::string(kBase) + "/web/sdk/cardAudit.html?sysOrderId=S1#top", WebNavigationType::Other));
  EXPECT_EQ(vc->stepCode(), "CARD_AUDIT");

  // The give-up script runs only while a page of the service is shown.
  std::vector<std::string> lines;
  platform::log::setSinkForTesting([&](platform::log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
  vc->setURLString(std::string("https://") + kPayHost + "/pay/h5.html");
  vc->loadRequest();
  // On the payment host's page the script is not run and one line names the page. The step code
  // plays no part in the refusal, since the setter has just reset it in both halves of this check.
  vc->giveUp();
  vc->setURLString(std::string(kBase) + "/web/sdk/cardAudit.html");
  vc->loadRequest();
  vc->giveUp();
  platform::log::setSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 1u);  // the second ran the script (logged at the debug level only)
  EXPECT_EQ(lines[0].rfind("giveUp: refused on the page https://wx.pay.test:8444/", 0), 0u) << lines[0];
}

// ---- the auxiliary connection's challenges ----

class RecordingSender : public platform::URLAuthenticationChallengeSender {
 public:
  // One word for each answer, in the order of the calls. The test can then see which way the
  // controller chose for a challenge without a real connection behind it.
  std::vector<std::string> answers;
  void useCredential_forAuthenticationChallenge(const platform::URLCredential&,
                                                const platform::URLAuthenticationChallenge&) override {
    answers.push_back("use");
  }
  void continueWithoutCredentialForAuthenticationChallenge(const platform::URLAuthenticationChallenge&) override {
    answers.push_back("continue");
  }
  void cancelAuthenticationChallenge(const platform::URLAuthenticationChallenge&) override { answers.push_back("cancel"); }
  void performDefaultHandlingForAuthenticationChallenge(const platform::URLAuthenticationChallenge&) override {
    answers.push_back("default");
  }
  void rejectProtectionSpaceAndContinueWithChallenge(const platform::URLAuthenticationChallenge&) override {
    answers.push_back("reject");
  }
};

// A challenge can arrive through either of two delegate methods. The test sends a repeated attempt
// through one and a first attempt through the other, and expects both to be answered through the
// challenge's sender.
TEST_F(FlowControllerTest, OnlyTheFirstAttemptOfAChallengeMarksTheConnectionAuthenticated) {
  auto vc = BVKWebViewController::bvkVC();
  show(vc);
  ASSERT_TRUE(decide(vc, *vc->URLString(), WebNavigationType::Other));
  ASSERT_EQ(vc->authenticate(), 0);
  auto sender = std::make_shared<RecordingSender>();
  // The failure count is the only thing that varies: 0 is a first attempt, and 1 means that an
  // answer has already been turned down once.
  auto challenge = [&](long failures) {
    return platform::URLAuthenticationChallenge(
        platform::URLProtectionSpace("127.0.0.1", 1, "https", std::string("realm"), platform::kURLAuthenticationMethodHTTPBasic),
        std::nullopt, failures, std::nullopt, sender);
  };
  // The repeated attempt goes first, while the value is still 0, so an unchanged 0 proves that it
  // did not count. After the first attempt the value would be 2 either way.
  vc->connection_willSendRequestForAuthenticationChallenge(vc->URLConnection(), challenge(1));
  EXPECT_EQ(vc->authenticate(), 0);
  vc->connection_didReceiveAuthenticationChallenge(vc->URLConnection(), challenge(0));
  EXPECT_EQ(vc->authenticate(), 2);
  // The helper answers: a repeated attempt is cancelled, a first basic challenge gets default handling.
  EXPECT_EQ(sender->answers, (std::vector<std::string>{"cancel", "default"}));
  // The next navigation decision starts the connection again.
  EXPECT_TRUE(decide(vc, *vc->URLString(), WebNavigationType::LinkClicked));
  EXPECT_EQ(vc->authenticate(), 0);
}

// ---- a page that cannot be reached ----

// The first page spins until the page says loading is over, and the host hears nothing; the cause
// (met first by the auxiliary connection) is logged once for the host's developer.
TEST_F(FlowControllerTest, APageThatCannotBeReachedLogsItsCauseOnceAndKeepsSpinning) {
  // Completes the pair of causes: nothing listens at kBase, so the connection is refused, while
  // this server accepts connections but presents a certificate that the kit does not trust.
  nettest::RawTlsServer untrusted("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(untrusted.start());
  struct Case {
    std::string base;
    std::string cause;
  } cases[] = {
      {kBase, "did not load: connection refused at 127.0.0.1:1"},
      {untrusted.baseURL() + "/", "did not load: certificate of " + untrusted.baseURL().substr(8) + " not trusted"},
  };
  for (const auto& c : cases) {
    // Has to come before the start call, because the controller builds its first address from this
    // setting when it is created.
    platform::Settings::shared().set(platform::settings::kServiceBaseURL, c.base);
    std::vector<std::string> warnings;
    platform::log::setSinkForTesting([&](platform::log::Level level, std::string_view tag, std::string_view m) {
      if (level >= platform::log::Level::Warning) warnings.push_back(std::string(tag) + ": " + std::string(m));
    });
    int completions = 0;
    auto vc = std::dynamic_pointer_cast<BVKWebViewController>(brivan::BrivanKit::starOpenCardWithUserId_completion(
        std::string("user-1"), [&](std::shared_ptr<brivan::BVKOrder>, std::optional<Json>) { ++completions; }));
    ASSERT_TRUE(vc);
    show(vc);
    ASSERT_TRUE(decide(vc, *vc->URLString(), WebNavigationType::Other));
    // The auxiliary connection has to fail first, since its error is the one that carries the
    // cause. The page's own failure, reported by hand afterwards, must find the cause already
    // logged.
    ASSERT_TRUE(platform::RunLoop::main().runUntil(
        [] { return platform::URLConnection::runningConnectionCount() == 0; }, platform::seconds(20)));
    // The page's own failure, and a later attempt, add nothing.
    vc->webView_didFailLoadWithError(*vc->webView(), platform::Error::make(platform::kURLErrorDomain, -1004, "refused"));
    ASSERT_TRUE(decide(vc, *vc->URLString(), WebNavigationType::Reload));
    run(1);
    platform::log::setSinkForTesting(nullptr);
    ASSERT_EQ(warnings.size(), 1u) << c.base << (warnings.empty() ? "" : ": " + warnings[0]);
    EXPECT_NE(warnings[0].find("BVKWebViewController: the page " + c.base.substr(0, c.base.find_last_not_of('/') + 1) +
                               "/web/sdk/index.html " + c.cause),
              std::string::npos)
        << warnings[0];
    EXPECT_FALSE(vc->loadingView()->isHidden());
    EXPECT_EQ(completions, 0);
  }
}

// A cancelled load is no failure: nothing is logged for it, and a real failure later still is, once
// per page.
TEST_F(FlowControllerTest, ACancelledPageLoadIsNotAFailure) {
  auto vc = BVKWebViewController::bvkVC();
  show(vc);
  std::vector<std::string> warnings;
  platform::log::setSinkForTesting([&](platform::log::Level level, std::string_view, std::string_view m) {
    if (level >= platform::log::Level::Warning) warnings.emplace_back(m);
  });
  vc->webView_didFailLoadWithError(*vc->webView(), platform::Error::make(platform::kURLErrorDomain,
                                                                         platform::kURLErrorCancelled, "cancelled"));
  EXPECT_TRUE(warnings.empty());
  platform::Error refused = platform::Error::make(platform::kURLErrorDomain, -1004, "Could not connect to the server.");
  // The warning is built from this reason and not from the general description above it, so the
  // host's developer sees which address refused.
  refused.reason = "connection refused at 127.0.0.1:1";
  vc->webView_didFailLoadWithError(*vc->webView(), refused);
  vc->webView_didFailLoadWithError(*vc->webView(), refused);
  // Another page shown by the same controller (a page-back reload) is told on its own.
  vc->setURLString(std::string(kBase) + "/web/sdk/package.html?token=secret-token");
  // Loading another address starts the count of one warning per page afresh. The same error object
  // is then logged again, this time with the new page's name.
  vc->loadRequest();
  vc->webView_didFailLoadWithError(*vc->webView(), refused);
  platform::log::setSinkForTesting(nullptr);
  // Four failures were reported: the cancelled one gives nothing, the two on the first page give
  // one warning together, and the one on the second page gives its own.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("did not load: connection refused at 127.0.0.1:1"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("the page " + std::string(kBase) + "/web/sdk/package.html did not load"), std::string::npos)
      << warnings[1];
  EXPECT_EQ(warnings[1].find("secret-token"), std::string::npos) << warnings[1];  // the query stays out
}

// ---- page init ----

TEST_F(FlowControllerTest, PageInitAnswersTheCredentialAndTheOrderByStepCode) {
  // Both values are present for every case, so a key missing from an answer is due to the step
  // code and not to missing data.
  config->setCurrentOrderId(std::string("S42"));
  config->setIccid(std::string("89860012345678901234"));
  auto vc = BVKWebViewController::bvkVC();
  struct Case {
    std::optional<std::string> code;
    std::vector<std::string> keys;
  };
  // JSON objects iterate in key order, so the expected lists have to be alphabetical to compare
  // equal.
  const std::vector<std::string> base = {"appId", "timestamp", "token", "uid"};
  // Without an order step the answer holds only the credential, and an absent code counts as such.
  // The last two codes differ by two letters, but only CARD_ACTIVE adds the ICCID.
  const Case cases[] = {
      {std::string("CARD_PANEL"), base},
      {std::string("999"), base},
      {std::nullopt, base},
      {std::string("UPLOAD_DATA"), {"appId", "sysOrderId", "timestamp", "token", "uid"}},
      {std::string("CARD_ACTIVATE"), {"appId", "sysOrderId", "timestamp", "token", "uid"}},
      {std::string("CARD_ACTIVE"), {"appId", "iccid", "sysOrderId", "timestamp", "token", "uid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code.value_or("(absent)"));
    // One controller serves all the cases, so the answer has to be put together from the step code
    // at the time of the call and not kept from an earlier one.
    vc->setStepCode(c.code);
    std::string raw = pageInitFor(vc);
    EXPECT_EQ(raw.find('\n'), std::string::npos);  // Base64 without line breaks
    auto bytes = platform::base64::decodeStrict(raw);
    ASSERT_TRUE(bytes);
    EXPECT_NE(platform::stringFromData(*bytes).find("\n  \""), std::string::npos);  // pretty-printed
    Json answer = answerOf(raw);
    std::vector<std::string> keys;
    for (auto it = answer.begin(); it != answer.end(); ++it) {
      keys.push_back(it.key());
      EXPECT_TRUE(it->is_string()) << it.key();
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(answer["appId"], "app-1");
    EXPECT_EQ(answer["uid"], "user-1");
    if (answer.contains("sysOrderId")) {
      EXPECT_EQ(answer["sysOrderId"], "S42");
    }
    if (answer.contains("iccid")) {
      EXPECT_EQ(answer["iccid"], "89860012345678901234");
    }
    // The token deciphers with the key of that timestamp to the kit's plain token.
    std::string ts = answer["timestamp"];
    // The timestamp is text in milliseconds, while the key function takes seconds. The division is
    // by 1000.0 to keep the fraction: 1700000000123 becomes 1700000000.123. A key derived from
    // whole seconds might not be the one that enciphered the token.
    auto key = brivan::PMCrypt::privateKeyWithTmsi_appKey_timeStamp(std::string("app-1"), std::string("key-1"),
                                                                   std::stod(ts) / 1000.0);
    EXPECT_EQ(brivan::PMCrypt::decryptStringWithSourceString_key(answer["token"].get<std::string>(), key), brivan::BVKEncryptItem::token());
  }
}

// ---- page jumps ----

TEST_F(FlowControllerTest, PageJumpsOpenPagesSetTheOrderAndEndAtCardWriting) {
  auto first = BVKWebViewController::bvkVC();
  show(first);
  // Sends the jump from whichever page is on top at that moment, as a real page would, and waits
  // for the push or pop, so that calls can follow each other without meeting a running transition.
  auto jump = [&](const Json& data) {
    top()->webViewJSBrigePageJump_callBack(payload(data), nullptr);
    run(0.6);
  };
  std::string pkg = std::string(kBase) + "/web/sdk/package.html";
  jump({{"stepCode", "PACKAGE_SELECTION"}, {"url", pkg}, {"depiction", "选择套餐"}, {"data", {{"sysOrderId", "S1"}}}});
  ASSERT_EQ(nav->viewControllers().size(), 2u);
  EXPECT_EQ(top()->stepCode(), "PACKAGE_SELECTION");
  EXPECT_EQ(top()->URLString(), pkg);
  EXPECT_EQ(top()->title(), "选择套餐");
  EXPECT_EQ(config->currentOrderId(), "S1");

  // "800" opens its page without touching the order; "700" does nothing.
  jump({{"stepCode", 800}, {"url", pkg}, {"depiction", "x"}, {"data", {{"sysOrderId", "S2"}}}});
  EXPECT_EQ(nav->viewControllers().size(), 3u);
  // The page sent the code as the number 800, and the controller keeps it as text. Step codes are
  // compared as text everywhere else.
  EXPECT_EQ(top()->stepCode(), "800");
  EXPECT_EQ(config->currentOrderId(), "S1");
  jump({{"stepCode", "700"}, {"url", pkg}, {"data", {{"sysOrderId", "S3"}}}});
  EXPECT_EQ(nav->viewControllers().size(), 3u);
  EXPECT_EQ(config->currentOrderId(), "S1");

  // "2001", as a number or a text, goes back to the number-selection page and loads it again.
  jump({{"stepCode", 2001}, {"data", {{"sysOrderId", "S4"}}}});
  // From three pages straight back to the root, although the jump carried no address: the number
  // page is found by looking down the stack and keeps its own.
  ASSERT_EQ(nav->viewControllers().size(), 1u);
  EXPECT_EQ(nav->topViewController(), first);

  // Card writing ends the flow for the kit: nothing without a completion, the order with one.
  jump({{"stepCode", "CARD_WRITING"}, {"data", {{"sysOrderId", "S5"}}}});
  EXPECT_EQ(nav->viewControllers().size(), 1u);
  std::vector<std::shared_ptr<brivan::BVKOrder>> orders;
  bool secondAbsent = false;
  // Set only now, so the same jump is tried first without a completion, where nothing happens, and
  // then with one. The closure refers to local variables, and the next SetUp removes it from the
  // shared configuration.
  config->setCompletion([&](std::shared_ptr<brivan::BVKOrder> order, std::optional<Json> extra) {
    orders.push_back(order);
    secondAbsent = !extra.has_value();
  });
  jump({{"stepCode", "CARD_WRITING"}, {"data", {{"sysOrderId", "S5"}}}});
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0]->orderId(), Json("S5"));
  EXPECT_TRUE(secondAbsent);
  EXPECT_EQ(nav->viewControllers().size(), 1u);
  // Still the order of the first jump. Going back to the number page brought S4 and card writing
  // brought S5, but neither is stored; S5 reaches the host only inside the order object.
  EXPECT_EQ(config->currentOrderId(), "S1");
}

// The counterpart of the 2001 jump above: the only page on the stack is an upload page, so there
// is nothing to go back to. The jump then acts like any other, pushing its address and storing its
// order.
TEST_F(FlowControllerTest, A2001JumpWithoutANumberPageOpensA2001Page) {
  auto first = BVKWebViewController::webViewControllerWithStepCode_urlString(std::string("UPLOAD_DATA"),
                                                                           std::string(kBase) + "/web/sdk/upload.html");
  show(first);
  first->webViewJSBrigePageJump_callBack(
      payload({{"stepCode", "2001"}, {"url", std::string(kBase) + "/web/sdk/index.html"}, {"data", {{"sysOrderId", "S7"}}}}),
      nullptr);
  run(0.6);
  ASSERT_EQ(nav->viewControllers().size(), 2u);
  EXPECT_EQ(top()->stepCode(), "2001");
  EXPECT_EQ(config->currentOrderId(), "S7");
}

// An address opens only if it is https and its host and port match the service, the payment host
// or the gateway exactly. Jumps and page-back reloads go through the same rule, and each refusal
// logs one line.
TEST_F(FlowControllerTest, PagesOpenOnlyTheServicesAndThePaymentHostsAddressesOverHttps) {
  auto first = BVKWebViewController::webViewControllerWithStepCode_urlString(std::string("UPLOAD_DATA"),
                                                                           std::string(kBase) + "/web/sdk/upload.html");
  show(first);
  config->setCurrentOrderId(std::string("S0"));
  std::vector<std::string> lines;
  platform::log::setSinkForTesting([&](platform::log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
  const struct {
    std::string url;
    bool opens;
  } cases[] = {
      {std::string(kBase) + "/web/sdk/pay.html?sysOrderId=S1", true},
      {std::string("https://") + kPayHost + "/pay/h5.html?orderId=S1", true},
      {std::string("https://") + kAlipayHost + "/gateway.do?x=1", true},
      {"file:///etc/passwd", false},
      {"http://127.0.0.1:1/web/sdk/pay.html", false},  // the service's host in clear
      {"https://127.0.0.1:2/web/sdk/pay.html", false},  // another port
      {"https://127.0.0.1:1.evil.test/web/sdk/pay.html", false},
      {"https://evil.test@127.0.0.2:1/", false},
      {"http://wx.pay.test:8444/pay/h5.html", false},
      {"https://wx.pay.test/pay/h5.html", false},  // the pay host's setting names its port
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {"", false},
  };
  // Expected height of the stack, starting with the upload page. The three addresses that open
  // come first and raise it to 4, and the refused ones have to leave it there.
  size_t depth = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    top()->webViewJSBrigePageJump_callBack(
        payload({{"stepCode", "PAY"}, {"url", c.url}, {"depiction", "d"}, {"data", {{"sysOrderId", "S9"}}}}), nullptr);
    run(0.6);
    if (c.opens) ++depth;
    EXPECT_EQ(nav->viewControllers().size(), depth);
    if (c.opens) {
      EXPECT_EQ(top()->URLString(), c.url);
    } else {
      // The order S0 holds until a first page has opened and S9 after that. With the table in this
      // order, S9 is the value expected for the refused addresses.
      EXPECT_EQ(config->currentOrderId(), depth == 1 ? "S0" : "S9");
    }
  }
  // A page going back may not load such an address into the page below; it still goes back.
  auto below = std::dynamic_pointer_cast<BVKWebViewController>(nav->viewControllers()[depth - 2]);
  // With four pages on the stack, index 2 is the payment host's page, just below the gateway's
  // page that goes back. Its address is noted before the call, so that it can be compared after
  // the pop.
  auto belowURL = below->URLString();
  top()->webViewJSBrigePageBack_callBack(payload({{"isLoad", true}, {"url", "file:///etc/passwd"}, {"depiction", "t"}}),
                                         nullptr);
  run(0.6);
  EXPECT_EQ(nav->viewControllers().size(), depth - 1);
  EXPECT_EQ(below->URLString(), belowURL);
  EXPECT_EQ(below->title(), "t");
  platform::log::setSinkForTesting(nullptr);
  size_t refusals = 0;
  for (const auto& l : lines)
    if (l.find("refused the address") != std::string::npos) ++refusals;
  // Ten refused jumps, counting the empty address, and the one refused address of the page going
  // back.
  EXPECT_EQ(refusals, 11u);
}

// ---- page back ----

TEST_F(FlowControllerTest, PageBackRetitlesAndReloadsThePreviousPage) {
  auto first = BVKWebViewController::webViewControllerWithStepCode_urlString(std::string("PAY"),
                                                                           std::string(kBase) + "/web/sdk/pay.html");
  show(first);
  // On a stack of one nothing is loaded and nothing is popped.
  first->webViewJSBrigePageBack_callBack(payload({{"isLoad", true}, {"url", "https://x.test/"}, {"depiction", "t"}}), nullptr);
  run(0.6);
  EXPECT_EQ(nav->viewControllers().size(), 1u);
  EXPECT_EQ(first->URLString(), std::string(kBase) + "/web/sdk/pay.html");
  // Setting an address would have reset the code to CARD_PANEL, so PAY still being here shows that
  // the setter was not reached at all.
  EXPECT_EQ(first->stepCode(), "PAY");

  auto second = BVKWebViewController::webViewControllerWithStepCode_urlString(std::string("UPLOAD_DATA"),
                                                                            std::string(kBase) + "/web/sdk/upload.html");
  nav->pushViewController_animated(second, false);
  run(0.5);
  second->webViewJSBrigePageBack_callBack(
      payload({{"isLoad", true}, {"url", std::string(kBase) + "/web/sdk/index.html"}, {"depiction", "重选"}}), nullptr);
  run(0.6);
  ASSERT_EQ(nav->viewControllers().size(), 1u);
  EXPECT_EQ(first->title(), "重选");
  EXPECT_EQ(first->URLString(), std::string(kBase) + "/web/sdk/index.html");
  // The previous page was PAY. Giving it a new address resets the code, so it then behaves as the
  // number page in page init and in later 2001 jumps.
  EXPECT_EQ(first->stepCode(), "CARD_PANEL");
  EXPECT_EQ(first->webView()->request()->URLString(), std::string(kBase) + "/web/sdk/index.html");
}

// A jump or a back without "url" leaves the controller with no address and no request: it does not fall
// back to the first page, and the step code the jump set stays (give-up button, no swipe back, the order
// in the page-init answer).
TEST_F(FlowControllerTest, PagesWithoutAnAddressLoadNothing) {
  auto first = BVKWebViewController::webViewControllerWithStepCode_urlString(std::string("UPLOAD_DATA"),
                                                                           std::string(kBase) + "/web/sdk/upload.html");
  show(first);
  // The data has an order but no address. That is not the same as an empty or foreign address,
  // which is refused: here the page is pushed all the same.
  first->webViewJSBrigePageJump_callBack(payload({{"stepCode", "CARD_AUDIT"}, {"data", {{"sysOrderId", "S8"}}}}),
                                         nullptr);
  run(0.6);
  ASSERT_EQ(nav->viewControllers().size(), 2u);
  // Kept in a variable because the page-back call below is made on this controller while it is
  // being taken off the stack.
  auto page = top();
  EXPECT_EQ(page->stepCode(), "CARD_AUDIT");
  EXPECT_FALSE(page->URLString());
  EXPECT_FALSE(page->URLRequest());
  EXPECT_FALSE(page->webView()->request());
  EXPECT_TRUE(page->navigationItem()->leftBarButtonItem());
  EXPECT_FALSE(nav->interactivePopGestureRecognizer()->isEnabled());
  // The order was stored although no address came with it, and page init finds it through the step
  // code of the jump.
  EXPECT_EQ(answerOf(pageInitFor(page))["sysOrderId"], "S8");

  // back with "isLoad" and no "url": the previous page gets no address and loads nothing new. (Its
  // auxiliary connection has ended first, so that dropping it leaves no load in flight at exit.)
  ASSERT_TRUE(platform::RunLoop::main().runUntil(
      [] { return platform::URLConnection::runningConnectionCount() == 0; }, platform::seconds(20)));
  page->webViewJSBrigePageBack_callBack(payload({{"isLoad", true}, {"depiction", "返回"}}), nullptr);
  run(0.6);
  ASSERT_EQ(nav->viewControllers().size(), 1u);
  // The controller's address is cleared while the web view keeps the request it had. The two can
  // differ, so what is on screen has to be read from the web view.
  EXPECT_FALSE(first->URLString());
  EXPECT_EQ(first->webView()->request()->URLString(), std::string(kBase) + "/web/sdk/upload.html");
}

// ---- handlers through the bridge ----

TEST_F(FlowControllerTest, HandlersAreRegisteredOnTheBridgeAndHoldTheirControllerWeakly) {
  auto vc = BVKWebViewController::bvkVC();
  show(vc);
  // Held separately from the controller, so that the bridge outlives it and can still be called at
  // the end of the test.
  auto bridge = vc->jsBridge();
  for (const char* name : {brivan::BVKJSHandlerNamePageInit, brivan::BVKJSHandlerNamePageJump,
                           brivan::BVKJSHandlerNamePageBack, brivan::BVKJSHandlerNameWebViewLoading,
                           brivan::BVKJSHandlerNameCallPay, brivan::BVKJSHandlerNameRegisterMethod,
                           brivan::BVKJSHandlerNameFaceRecognition, brivan::BVKJSHandlerNameTakePhotos})
    EXPECT_TRUE(bridge->hasHandler(name)) << name;
  // These two names exist as constants, but the controller registers no handler for them.
  EXPECT_FALSE(bridge->hasHandler(brivan::BVKJSHandlerNameIsConnected));
  EXPECT_FALSE(bridge->hasHandler(brivan::BVKJSHandlerNameReadIDCardInfo));
  EXPECT_EQ(bridge->allowedOrigins(), std::set<std::string>{kBase});

  std::vector<std::string> answers;
  auto respond = [&](const Json& a) { answers.push_back(a.get<std::string>()); };
  // The result says whether the bridge took the call, not whether an answer was given. The answer
  // arrives before deliverCall returns, so the count can be checked at once.
  EXPECT_TRUE(bridge->deliverCall(kBase, "pageInit", "", respond));
  EXPECT_EQ(answers.size(), 1u);
  // Another origin (a payment page in the same view) hears nothing.
  EXPECT_FALSE(bridge->deliverCall(std::string("https://") + kPayHost, "pageInit", "", respond));
  EXPECT_EQ(answers.size(), 1u);

  std::weak_ptr<BVKWebViewController> weak = vc;
  // The window, the fixture's nav and the local pointer each keep the controller alive, directly
  // or through the stack, so all three have to be let go before the weak pointer can expire.
  window->setRootViewController(nullptr);
  nav.reset();
  vc.reset();
  // The auxiliary connection keeps its delegate until its (failing) load has ended.
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return weak.expired(); }, platform::seconds(10)));
  // The handler is still registered and the call is accepted, but with its controller gone it
  // returns without answering, so the count stays at 1.
  EXPECT_TRUE(bridge->deliverCall(kBase, "pageInit", "", respond));
  EXPECT_EQ(answers.size(), 1u);
}

// ---- model and constants ----

TEST(WebFlowModel, IdCardInfoAnswerAndHandlerNames) {
  // Other is a key that the model does not know; it is ignored and does not turn up in the answer.
  // The address is left out on purpose, to show how a missing value is passed on.
  auto info = brivan::BVKIdCardInfo::cardInfoWithDictionary(
      {{"Name", "张三"}, {"CardNo", "11010519491231002X"}, {"ExpiredDate", "20300101"}, {"Other", "x"}});
  EXPECT_EQ(info->name(), "张三");
  EXPECT_FALSE(info->address());
  Json answer = answerOf(info->jsonString());
  // The page gets other names than the reader's dictionary: CardNo becomes number and ExpiredDate
  // becomes expiryDate. A missing address is absent in the model but empty text here, so the page
  // finds every key, and the status and device fields are filled in without any input.
  EXPECT_EQ(answer, Json({{"status", "1"}, {"name", "张三"}, {"number", "11010519491231002X"}, {"address", ""},
                          {"expiryDate", "20300101"}, {"devInfo", ""}, {"devMac", "FF:FF:FF:FF:FF:FF"}}));
  // The pages call handlers by these exact texts, so the literals are compared and not the
  // constants with themselves. Some differ from their constant's name: RegisterMethod is
  // registerMethods, and FaceRecognition is faceVerification.
  EXPECT_STREQ(brivan::BVKJSHandlerNamePageInit, "pageInit");
  EXPECT_STREQ(brivan::BVKJSHandlerNameRegisterMethod, "registerMethods");
  EXPECT_STREQ(brivan::BVKJSHandlerNameFaceRecognition, "faceVerification");
  EXPECT_STREQ(brivan::BVKJSHandlerNameReadIDCardInfo, "readIDCardInfo");
}

}  // namespace
