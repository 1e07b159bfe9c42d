// The open-card flow in the browser engine: the reference card-opening service, a loopback WeChat
// Pay page service and the reference verification service, the kit's controllers in a navigation
// controller, and a scripted user who chooses a number and a package, shoots the identity photos on
// the upload page, goes through the face verification's binding screens (both card sides, liveness
// read aloud, the result screen), pays on the test payment page and passes review, up to card
// writing. Prints the order the completion receives; saves a screenshot of each page (the engine's
// own snapshot composed into the rendered screen) and of each native screen.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "DemoSteps.h"
#include "card_opening/BrivanKit.h"
#include "card_opening/Models/BVKConfig.h"
#include "card_opening/Models/BVKOrder.h"
#include "card_opening/ViewControllers/BVKWebViewController.h"
#include "card_opening/Views/BVKWebView.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Settings.h"
#include "card_opening/ViewControllers/IDCardImagePicker/BVKCardImagePickerController.h"
#include "platform/testing/CameraScenes.h"
#include "platform/testing/ScriptedUser.h"
#include "platform/testing/SimulatedMedia.h"
#include "platform/ui/ImagePickerController.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/Window.h"
#include "platform/web/WebView.h"
#include "DemoVerificationService.h"
#include "platform/media/AudioSession.h"
#include "platform/testing/SimulatedMicrophone.h"
#include "services/flow/FlowServices.h"
#include "support/BindingScreensPerson.h"
#include "verification/VC/YVRelatedViewController.h"
#include "verification/VC/YVResultViewController.h"

namespace {

using brivan::BVKWebViewController;

// The parts of one run and the helpers its script is written with. The helpers wait by running the
// main run loop rather than sleeping, so page loads, transitions and callbacks go on while the
// script waits.
struct Flow {
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<platform::NavigationController> nav;
  std::unique_ptr<platform::testing::ScriptedUser> user;
  // Raised before use, so the first file is open-card-1-number.png and the numbers follow the
  // order of the script.
  int shot = 0;

  // Null when the top controller is not a web page. The other helpers use the pointer unchecked,
  // so call this once stack() has confirmed that the expected page arrived.
  std::shared_ptr<BVKWebViewController> top() const {
    return std::dynamic_pointer_cast<BVKWebViewController>(nav->topViewController());
  }
  // The top of the presented chain over the pages (the native screens).
  std::shared_ptr<platform::ViewController> topScreen() const {
    // Starts at the navigation controller, so with nothing presented the result is that controller
    // itself, not null.
    std::shared_ptr<platform::ViewController> vc = nav;
    while (vc->presentedViewController()) vc = vc->presentedViewController();
    return vc;
  }
  // True as soon as the condition holds, false once the time is up. The condition is evaluated
  // repeatedly, so it should be cheap and have no side effects.
  static bool waitFor(const std::function<bool()>& condition, double seconds = 30) {
    return platform::RunLoop::main().runUntil(condition, platform::seconds(seconds));
  }
  // Results come back as text, which is why callers compare with "true" or "ok" and not with a
  // boolean.
  static std::string eval(const std::shared_ptr<BVKWebViewController>& vc, const std::string& script) {
    return vc->webView()->stringByEvaluatingJavaScriptFromString(script);
  }
  static std::string attribute(const std::shared_ptr<BVKWebViewController>& vc, const char* name) {
    return eval(vc, std::string("document.documentElement.getAttribute('") + name + "')");
  }
  bool ready(const std::shared_ptr<BVKWebViewController>& vc) {
    // The load count is tested first, so no script is run before a page has loaded. The data-ready
    // mark is then the page's own word that it can be used.
    return waitFor([&] { return vc->webView()->finishedLoadCount() > 0 && attribute(vc, "data-ready") == "true"; });
  }
  bool stack(size_t n) {
    // The count alone is not enough: callers go on to use the new top page, which should not still
    // be sliding in.
    return waitFor([&] { return nav->viewControllers().size() == n && !nav->isInTransition(); });
  }
  // The user taps an element of the page.
  static bool tap(const std::shared_ptr<BVKWebViewController>& vc, const std::string& selector) {
    // Dumping the selector as JSON gives a quoted and escaped script literal, so the quotes in
    // .choice[data-package='P39'] do no harm. The click is made by script, not by a touch. True
    // means that the element existed and was clicked, so callers still wait for the effect.
    return eval(vc, "(function(){var e=document.querySelector(" + platform::Json(selector).dump() +
                        "); if(!e) return 'missing'; e.click(); return 'ok';})()") == "ok";
  }
  void screenshot(const std::string& name) {
    platform::RunLoop::main().runUntil([] { return false; }, platform::seconds(0.4));  // let the page draw
    std::string path = demo::outputDirectory() + "/open-card-" + std::to_string(++shot) + "-" + name + ".png";
    // A failed screenshot is printed but does not fail the step.
    auto status = user->screenshot(path);
    std::printf("  screenshot %s%s\n", path.c_str(), status.ok() ? "" : (" failed: " + status.error().description).c_str());
  }
  void page(const std::shared_ptr<BVKWebViewController>& vc) {
    std::printf("  page \"%s\" (step %s): %s\n", vc->title().value_or("").c_str(), vc->stepCode().value_or("-").c_str(),
                vc->webView()->currentURL().c_str());
  }
};

// Returns false so that the script can print its reason and leave in one statement.
bool fail(const char* what) {
  std::printf("  FAILED: %s\n", what);
  return false;
}

}  // namespace

BRIVAN_DEMO_STEP(40, "Open-card flow in the browser engine") {
  auto engine = platform::WebView::engineStatus();
  // Without a usable engine the step is skipped and reports success, before a service is started
  // or a setting changed.
  if (!engine.ok()) {
    std::printf("skipped: %s (run under xvfb-run)\n", engine.error().description.c_str());
    return true;
  }
  auto& settings = platform::Settings::shared();
  settings.set(platform::settings::kExtraTrustAnchors, brivan::service::testPKIDirectory() + "/ca.pem");
  std::string why;
  brivan::service::FlowServices services;
  brivan::service::FlowPagesOptions flowOptions;
  // One second keeps the review well inside the 30 seconds that waitFor allows for it near the end
  // of the script.
  flowOptions.auditDelaySeconds = 1;
  if (!services.start(flowOptions, &why))
    return std::printf("the card-opening or WeChat Pay page service did not start: %s\n", why.c_str()), false;
  // The face verification's binding screens use the kit's own verification credentials (which the
  // registration below hands to the verification client, too).
  brivan::services::VerificationServiceOptions verificationOptions;
  auto verification = demo::startVerificationService(verificationOptions, demo::AddressChoice::Configured, &why);
  if (!verification) return std::printf("the verification service did not start: %s\n", why.c_str()), false;
  auto& service = services.card;
  auto& pay = services.pay;
  service->registerApp("demo-app", "demo-app-key");
  // Must come before the kit creates its first page controller below, which needs the address of
  // the service started here.
  settings.set(platform::settings::kServiceBaseURL, service->baseURL());
  settings.set(platform::settings::kWeChatPayHost, pay->hostAndPort());
  std::printf("card-opening service %s, WeChat Pay pages %s\n", service->baseURL().c_str(), pay->baseURL().c_str());

  Flow flow;
  flow.window = platform::Window::create();
  flow.window->makeKeyAndVisible();
  flow.user = std::make_unique<platform::testing::ScriptedUser>(flow.window);
  // The same id and key as registered with the service above.
  brivan::BrivanKit::registerApp_appKey(std::string("demo-app"), std::string("demo-app-key"));
  // Filled in by the completion through a reference. The script waits for it as its last check,
  // and it is printed after the script even if a check failed.
  std::shared_ptr<brivan::BVKOrder> received;
  auto first = brivan::BrivanKit::starOpenCardWithUserId_completion(
      std::string("demo-user-1"),
      [&](std::shared_ptr<brivan::BVKOrder> order, std::optional<platform::Json>) { received = order; });
  if (!first) return fail("no controller from starOpenCardWithUserId_completion");
  flow.nav = platform::NavigationController::createWithRootViewController(first);
  flow.window->setRootViewController(flow.nav);

  // The script is a lambda called on the spot, so that a failed check leaves only the script. The
  // teardown below then still runs, and no service or changed setting is left behind. Each page is
  // its own controller on the stack, so `stack(n)` also tells how far the flow has come: 2 for the
  // package, 3 for the upload, 4 for the payment, 5 for WeChat Pay.
  bool ok = [&] {
    auto number = flow.top();
    if (!flow.ready(number)) return fail("the number page did not get ready");
    flow.page(number);
    flow.screenshot("number");
    // querySelector takes the first match, so this picks the first number on offer; the package
    // below is chosen by its id instead.
    if (!Flow::tap(number, ".choice") || !Flow::tap(number, "#next") || !flow.stack(2))
      return fail("choosing a number");

    auto package = flow.top();
    if (!flow.ready(package)) return fail("the package page did not get ready");
    flow.page(package);
    std::printf("  order %s\n", brivan::BVKConfig::defaultConfig()->currentOrderId().value_or("?").c_str());
    flow.screenshot("package");
    if (!Flow::tap(package, ".choice[data-package='P39']") || !Flow::tap(package, "#next") || !flow.stack(3))
      return fail("choosing a package");

    auto upload = flow.top();
    if (!flow.ready(upload)) return fail("the upload page did not get ready");
    flow.page(upload);
    // Setting `value` from a script fires no input event, so this relies on the page reading the
    // fields when it needs them. The closing 0 just gives the script a simple result.
    Flow::eval(upload, "document.getElementById('name').value = '李四';"
                       "document.getElementById('idNumber').value = '11010519491231002X'; 0");
    flow.screenshot("upload");
    namespace scenes = platform::testing::scenes;
    // Clears whatever an earlier step left in front of the cameras.
    platform::testing::SimulatedMedia::reset();
    struct Shot {
      // Also decides, further down, which image element of the page must show the photo.
      const char* button;
      const char* name;
      std::shared_ptr<platform::testing::CameraScene> scene;
    } shots[] = {
        {"#takePortrait", "portrait", scenes::CardScene::create({.side = scenes::CardSide::Front, .width = 1.3, .rotationDegrees = 90, .motion = scenes::Motion::still()})},
        {"#takeEmblem", "emblem", scenes::CardScene::create({.side = scenes::CardSide::Back, .width = 1.3, .rotationDegrees = 90, .motion = scenes::Motion::still()})},
        {"#takeInHand", "in-hand", scenes::HandHeldCardScene::create({})},
    };
    // One round per photo: place the scene, open the camera from the page, shoot, wait for the
    // screen to close, then check that the page received the picture.
    for (const auto& shot : shots) {
      // Set before the tap, so that the camera already looks at the right card when its screen
      // opens.
      platform::testing::SimulatedMedia::setScene(platform::CaptureDevicePosition::Back, shot.scene);
      if (!Flow::tap(upload, shot.button)) return fail("the photo button");
      // Waits for the end of the presentation too, not just its start, so that the taps and
      // screenshots below meet a settled screen.
      if (!Flow::waitFor([&] { return flow.nav->presentedViewController() && !flow.nav->presentedViewController()->isBeingPresented(); }))
        return fail("the camera screen did not open");
      auto screen = flow.nav->presentedViewController();
      // The page's buttons may lead to the kit's card picker or to the system camera, and the type
      // decides the script. The picker needs two taps, one to shoot and one to accept the photo
      // under review; the system camera is done after its shutter.
      if (auto picker = std::dynamic_pointer_cast<brivan::BVKCardImagePickerController>(screen)) {
        if (!Flow::waitFor([&] { return picker->session()->isRunning(); })) return fail("the card picker's camera did not start");
        flow.screenshot(std::string("card-picker-") + shot.name);
        if (!flow.user->tap(picker->pickButton()) || !Flow::waitFor([&] { return picker->isPreview(); }))
          return fail("the card picker took no photo");
        flow.screenshot(std::string("card-picker-") + shot.name + "-review");
        if (!flow.user->tap(picker->usePicButton())) return fail("using the photo");
      } else if (auto camera = std::dynamic_pointer_cast<platform::ImagePickerController>(screen)) {
        if (!Flow::waitFor([&] { return camera->session()->isRunning(); })) return fail("the system camera did not start");
        flow.screenshot("system-camera");
        if (!flow.user->tap(camera->shutterButton())) return fail("the system camera's shutter");
      } else {
        // Some other screen, such as an alert, fails at once with a clear reason instead of
        // running into a timeout.
        return fail("an unexpected screen");
      }
      // Without this wait the next round could take the closing screen for the newly opened one.
      if (!Flow::waitFor([&] { return !flow.nav->presentedViewController(); })) return fail("the camera screen did not close");
      // An image element without a decoded picture has a naturalWidth of 0, so this proves that
      // the photo reached the page and could be read. The portrait goes to image3, the emblem to
      // image4 and the in-hand photo to image1. The button is compared as a std::string because
      // comparing two char pointers would compare addresses, not text.
      if (!Flow::waitFor([&] { return Flow::eval(upload, "document.getElementById('image" +
                                                             std::string(shot.button == std::string("#takePortrait") ? "3" : shot.button == std::string("#takeEmblem") ? "4" : "1") +
                                                             "').naturalWidth > 0") == "true"; }))
        return fail("the page did not show the photo");
      std::printf("  photo %s answered to the page\n", shot.name);
    }
    flow.screenshot("upload-photos");

    // Face verification: the kit's binding screens with the page's name and number.
    platform::AudioSession::sharedInstance().resetForTesting();
    platform::testing::SimulatedMicrophone::reset();
    // Set after the reset, so that this level is the one in force while the characters are read
    // aloud.
    platform::testing::SimulatedMicrophone::setBackgroundNoise(-55);
    platform::testing::SimulatedMedia::setScene(platform::CaptureDevicePosition::Front,
                                                scenes::FacePhotoScene::create({}));
    if (!Flow::tap(upload, "#faceVerification")) return fail("the face verification button");
    // The person works through these callbacks: one finds the screen now on top, one passes time,
    // one takes a screenshot under a "binding-" name.
    bindingperson::Person person(
        flow.window, *flow.user, [&] { return flow.topScreen(); },
        [](double s, const std::function<bool()>& until) {
          // Without a condition this runs for the full time and counts as success: runUntil gives
          // false after s seconds, and !until turns that into true. With a condition, the result
          // tells whether it came true in time.
          return platform::RunLoop::main().runUntil(until ? until : [] { return false; }, platform::seconds(s)) || !until;
        },
        [&](const std::string& name) { flow.screenshot("binding-" + name); });
    // A function rather than a stored pointer, because the top screen changes as the binding goes
    // on; it gives null while another kind of screen is there.
    auto screens = [&] { return person.topAs<brivan::YVRelatedViewController>(); };
    // The button alone is not enough: the loading tag must be back at -1 before the start is
    // tapped.
    if (!Flow::waitFor([&] { return screens() && screens()->certifyBtn() && screens()->loadingTag() == -1; }, 20))
      return fail("the binding screens did not open");
    flow.screenshot("binding-steps");
    if (!flow.user->tapText("开始")) return fail("starting the binding");
    // The order matters and the first failure stops the chain: front of the card, back of the
    // card, then reading aloud. The person's own failure text is printed below, since the message
    // passed to fail() does not say which of the three it was.
    if (!person.shootCard(scenes::CardScene::create({.side = scenes::CardSide::Front, .width = 0.9, .noiseSigma = 2}), "card-front") ||
        !person.shootCard(scenes::CardScene::create({.side = scenes::CardSide::Back, .width = 0.9, .noiseSigma = 2}), "card-back") ||
        !person.readAloud()) {
      std::printf("  %s\n", person.failure.c_str());
      return fail("the binding screens");
    }
    auto result = [&] { return person.topAs<brivan::YVResultViewController>(); };
    if (!Flow::waitFor([&] { return result() && result()->nameLabel(); }, 40)) return fail("no result screen");
    // The result is ignored on purpose: images that are slow to arrive only make the screenshot
    // less complete.
    Flow::waitFor([&] { return result()->cachedImageCount() >= 3; }, 10);
    flow.screenshot("binding-result");
    if (!flow.user->tapText("完成")) return fail("leaving the result screen");
    // The text stands on the page, not on a native screen, so it shows that the result travelled
    // back from the binding screens to the web flow.
    if (!Flow::waitFor([&] { return Flow::eval(upload, "document.getElementById('face').textContent") == "人脸识别通过"; }))
      return fail("the page did not hear of the face verification");
    const std::string livingId = Flow::eval(upload, "String(livingId)");
    // Looks up the id that the page holds in the verification service itself. A missing member is
    // printed as "no member" and does not fail the step.
    auto member = verification->member(verificationOptions.appId, livingId);
    std::printf("  face verification passed: livingId %s (%d attempt(s) at reading), the verification service holds %s\n",
                livingId.c_str(), person.attempts, member ? member->memberName.c_str() : "no member");
    flow.screenshot("upload-verified");
    if (!Flow::tap(upload, "#next") || !flow.stack(4)) return fail("continuing past the upload page");

    auto payPage = flow.top();
    if (!flow.ready(payPage)) return fail("the payment page did not get ready");
    flow.page(payPage);
    flow.screenshot("pay");
    if (!Flow::tap(payPage, "#wechatPay") || !flow.stack(5)) return fail("opening WeChat Pay");

    auto wechat = flow.top();
    // Waits for the load alone, not for the data-ready mark that ready() would also ask for.
    if (!Flow::waitFor([&] { return wechat->webView()->finishedLoadCount() > 0; })) return fail("WeChat Pay's page");
    flow.page(wechat);
    std::printf("  WeChat Pay saw Referer \"%s\"\n", pay->pageReferers().empty() ? "" : pay->pageReferers().back().c_str());
    flow.screenshot("wechat-pay");
    if (!Flow::tap(wechat, "#confirm")) return fail("confirming the payment");
    // No WeChat app on this device: the kit says so.
    if (!Flow::waitFor([&] { return flow.user->visibleAlert() != nullptr; }, 10)) return fail("no alert for the app hand-off");
    std::printf("  alert: %s\n", flow.user->visibleAlert()->message().value_or("").c_str());
    flow.screenshot("no-wechat-app");
    // The alert covers the page, so it is dismissed before the script goes on.
    flow.user->pressAlertButton("确定");
    if (!Flow::waitFor([&] { return Flow::attribute(wechat, "data-paid") == "true"; })) return fail("payment");
    if (!Flow::tap(wechat, "#done")) return fail("returning to the merchant");
    // The same controller now shows the merchant's review page, so `wechat` stays valid although
    // the page in it has changed. The attribute is polled until the review delay has passed.
    if (!Flow::waitFor([&] { return Flow::attribute(wechat, "data-audit") == "AUDIT_PASSED"; }))
      return fail("review did not pass");
    flow.page(wechat);
    flow.screenshot("review");
    if (!Flow::tap(wechat, "#writeCard")) return fail("going to card writing");
    // Leaving for card writing is what ends the flow for the kit, which then hands the order to
    // the completion.
    if (!Flow::waitFor([&] { return received != nullptr; }, 10)) return fail("the completion was not called");
    return true;
  }();

  if (received) {
    // Keeps the JSON form, so strings print with their quotes and a JSON null prints as null,
    // distinct from a value that is absent.
    auto text = [](const std::optional<platform::Json>& v) { return v ? v->dump() : std::string("(absent)"); };
    std::printf("completion received BVKOrder: orderId %s, price %s, phoneNumber %s, attribution %s\n",
                text(received->orderId()).c_str(), text(received->price()).c_str(), text(received->phoneNumber()).c_str(),
                text(received->attribution()).c_str());
  }
  // Screens go first: they leave the window and the navigation controller is released while the
  // services are still up. The short run of the loop then lets pending work finish before anything
  // is stopped.
  flow.window->setRootViewController(nullptr);
  flow.nav.reset();
  platform::RunLoop::main().runUntil([] { return false; }, platform::seconds(0.3));
  // The simulated devices are shared by the whole process, so the scenes and noise set here must
  // not reach a later step.
  platform::testing::SimulatedMedia::reset();
  platform::testing::SimulatedMicrophone::reset();
  verification->stop();
  pay->stop();
  service->stop();
  // These settings point at services that have just stopped or at their test CA, so they go back
  // to their defaults.
  for (const char* name : {platform::settings::kServiceBaseURL, platform::settings::kWeChatPayHost,
                           platform::settings::kExtraTrustAnchors})
    settings.reset(name);
  return ok;
}
