#include "card_opening/ViewControllers/BVKWebViewController.h"

#include "card_opening/Models/BVKConfig.h"
#include "card_opening/Models/BVKEncryptItem.h"
#include "card_opening/Models/BVKOrder.h"
#include "card_opening/Tools/BVKBundle.h"
#include "card_opening/Tools/BVKHttpsHelper.h"
#include "card_opening/Tools/BVKJSHandlerName.h"
#include "card_opening/Tools/BVKJSPayload.h"
#include "card_opening/Tools/BVKServiceAddress.h"
#include "card_opening/Tools/BVKStepCode.h"
#include "card_opening/Tools/BVKitString.h"
#include "card_opening/Tools/PMCrypt/PMCrypt.h"
#include "card_opening/Tools/UIImage+BrivanKit.h"
#include "card_opening/ViewControllers/IDCardImagePicker/BVKCardImagePickerController.h"
#include "card_opening/Views/BVKLoadingView.h"
#include "card_opening/Views/BVKWebView.h"
#include "verification/YVSDK.h"
#include "platform/core/DispatchQueue.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Settings.h"
#include "platform/foundation/Url.h"
#include "platform/ui/Application.h"
#include "platform/ui/BarButtonItem.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/NavigationItem.h"

#include <cstdio>
#include <random>

namespace brivan {

namespace {

constexpr const char* kTag = "BVKWebViewController";

// Read afresh at each call, so a changed setting takes effect at the next use; values derived from
// it and stored, such as the page address and the bridge's origins, stay as they were.
std::string setting(const char* name) { return platform::Settings::shared().get(name); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// An empty host setting names no host (it would otherwise be "contained" in every address).
bool containsHost(const std::string& text, const std::string& host) { return !host.empty() && contains(text, host); }

// An absent code equals nothing, so a negated test such as !is(code, "800") also holds for a page
// that sent no step code.
bool is(const std::optional<std::string>& code, const char* value) { return code && *code == value; }

// The page's data for a handler: the payload string decoded, or nothing.
std::optional<platform::Json> payloadOf(const platform::Json& data) {
  if (!data.is_string()) return std::nullopt;
  auto object = jsObject(data.get_ref<const std::string&>());
  // Handlers look values up by key, so a payload that decodes to an array such as [1] is dropped
  // just like one that does not decode.
  if (object && !object->is_object()) return std::nullopt;
  return object;
}

// Returns a reference into the payload, or to one shared null value when the payload or the key is
// missing. The payload must be a local that outlives the result; a temporary would leave the
// reference dangling.
const platform::Json& field(const std::optional<platform::Json>& payload, const char* key) {
  static const platform::Json absent;
  if (!payload) return absent;
  const platform::Json* value = platform::json::member(*payload, key);
  return value ? *value : absent;
}

// A page may open only the flow's own pages and the payment pages, over https: an address of any
// other kind would be loaded with the kit's bridge and fetched by its native connection. No address at
// all is accepted: such a page loads nothing.
bool acceptsPageAddress(const std::optional<std::string>& url, const char* handler) {
  if (!url || bvkIsFlowAddress(*url)) return true;
  platform::log::warning(kTag, std::string(handler) + ": refused the address " +
                                   (url ? "\"" + platform::log::excerpt(*url, 200) + "\"" : std::string("(none)")));
  return false;
}

// The review page is the service's own "cardAudit.html" (the Alipay gateway's address, which
// merely names it in its return address, or a page elsewhere of that name, is not).
bool isReviewPage(const std::string& url) {
  if (!bvkIsServiceAddress(url)) return false;
  auto u = platform::Url::parse(url);
  const std::string& path = u->path();
  const std::string page = "cardAudit.html";
  // The name must be the whole last path segment. "/web/cardAudit.html" has 19 characters and the
  // name 14, so the character at index 4 is checked and is a slash; "/mycardAudit.html" has a "y"
  // there and fails.
  return path.size() >= page.size() + 1 && path.compare(path.size() - page.size(), page.size(), page) == 0 &&
         path[path.size() - page.size() - 1] == '/';
}

// The payment app is opened for the payment host's pages and the service's own, and at most once a
// second: another page (or a frame that loops) must not launch apps or stack alerts at will.
bool mayHandOffToThePaymentApp(const std::string& shownPage) {
  // Static, so the limit is shared by the pages of the whole stack and not counted per controller.
  static platform::TimePoint last = platform::distantPast();
  if (!bvkIsPaymentAddress(shownPage) && !bvkIsServiceAddress(shownPage)) {
    platform::log::warning(kTag, "refused the payment app for the page " + platform::log::excerpt(shownPage, 200));
    return false;
  }
  platform::TimePoint now = platform::RunLoop::main().now();
  if (now - last < platform::seconds(1)) {
    platform::log::warning(kTag, "refused the payment app: asked again within a second");
    return false;
  }
  // Only a granted request moves the time on. With requests at 0, 0.6 and 1.1 seconds, the second
  // is refused and the third granted, as it is measured from the first.
  last = now;
  return true;
}

}  // namespace

// ---- making controllers ----

std::shared_ptr<BVKWebViewController> BVKWebViewController::bvkVC() {
  auto vc = std::shared_ptr<BVKWebViewController>(new BVKWebViewController());
  vc->init();
  vc->setNibName(std::string("BVKWebViewController"), bvkBundle());
  vc->setHidesBottomBarWhenPushed(true);
  return vc;
}

std::shared_ptr<BVKWebViewController> BVKWebViewController::webViewControllerWithStepCode_urlString(
    const std::optional<std::string>& stepCode, const std::optional<std::string>& urlString) {
  auto vc = bvkVC();
  // The address goes first because setURLString puts the step code back to "CARD_PANEL"; in the
  // other order a "PAY" page would lose its code.
  vc->setURLString(urlString);
  vc->setStepCode(stepCode);
  return vc;
}

// Works only while a shared_ptr owns the controller, so nothing that uses it, setURLString with a
// service address included, may run from the constructor.
std::shared_ptr<BVKWebViewController> BVKWebViewController::self() {
  return std::static_pointer_cast<BVKWebViewController>(shared_from_this());
}

// ---- properties ----

std::optional<std::string> BVKWebViewController::URLString() {
  if (!m_URLStringAssigned) setURLString(bvkServiceBaseURLString() + "/web/sdk/index.html");
  return m_URLString;
}

void BVKWebViewController::setURLString(std::optional<std::string> urlString) {
  m_URLStringAssigned = true;
  m_URLString = std::move(urlString);
  m_loadFailureLogged = false;  // another page: its failure is told again
  m_stepCode = "CARD_PANEL";
  m_URLRequest.reset();
  m_URLConnection.reset();
  if (!m_URLString) return;
  platform::URLRequest request(*m_URLString, platform::URLRequestCachePolicy::UseProtocolCachePolicy, 30);
  // WeChat Pay's web pages check that they are opened from the merchant's site.
  if (containsHost(*m_URLString, setting(platform::settings::kWeChatPayHost)))
    request.setValue_forHTTPHeaderField(bvkServiceBaseURLString() + "/", "Referer");
  m_URLRequest = request;
  // The connection meets the service's challenges with the kit's identity: only for its addresses.
  if (bvkIsServiceAddress(*m_URLString))
    m_URLConnection = platform::URLConnection::connectionWithRequest_delegate(request, self());
}

const std::optional<platform::URLRequest>& BVKWebViewController::URLRequest() {
  // Called for its side effect: it assigns the default address, which fills m_URLRequest.
  if (!m_URLStringAssigned) URLString();
  return m_URLRequest;
}

const std::shared_ptr<platform::URLConnection>& BVKWebViewController::URLConnection() {
  if (!m_URLStringAssigned) URLString();
  return m_URLConnection;
}

const std::shared_ptr<platform::WebViewJavascriptBridge>& BVKWebViewController::jsBridge() {
  if (!m_jsBridge) {
    m_jsBridge = platform::WebViewJavascriptBridge::bridgeForWebView(webView());
    m_jsBridge->setWebViewDelegate(self());
    // Only the card-opening service's pages may call the handlers: pageInit hands out the kit's
    // credentials, and payment pages of other hosts are shown in the same web view.
    if (auto base = bvkServiceBaseURL())
      m_jsBridge->setAllowedOrigins({base->origin()});
  }
  return m_jsBridge;
}

bool BVKWebViewController::setOutlet(const std::string& name, const std::shared_ptr<platform::View>& view) {
  if (name == "webView") {
    // The outlets are weak pointers, so the controller does not keep the views alive. A view of
    // another type casts to null, which leaves the pointer expired and reports the outlet as not
    // set.
    m_webView = std::dynamic_pointer_cast<BVKWebView>(view);
    return !m_webView.expired();
  }
  if (name == "loadingView") {
    m_loadingView = std::dynamic_pointer_cast<BVKLoadingView>(view);
    return !m_loadingView.expired();
  }
  return BVKViewController::setOutlet(name, view);
}

// ---- life cycle ----

void BVKWebViewController::viewDidLoad() {
  BVKViewController::viewDidLoad();
  // Any value but 0 makes the next navigation start the auxiliary connection, so this arms it for
  // the first page load.
  m_authenticate = 1;
  if (auto web = webView()) web->setBackgroundColor(platform::Color::clear());
  // Must come before loadRequest: it creates the bridge and makes this controller the web view's
  // delegate. A load begun earlier could miss the navigation check, and the page's first call
  // would find no handler.
  registerJSHandlers();
  loadRequest();
  // Tested after loadRequest, which assigns the default address and with it the step code when
  // none was set before.
  if (shouldAddGiveUpButton(m_stepCode)) addGiveUpButton();
  // loadRequest has just started the indicator for an "800" page, so it is stopped again here;
  // these two steps show their page without it from the beginning.
  if (is(m_stepCode, "PAY") || is(m_stepCode, "800")) {
    if (auto loading = loadingView()) loading->stopAnimating();
  }
}

// The swipe recognizer belongs to the navigation controller that the stacked pages share. Each
// page therefore sets it again on appearing, or the choice of the page shown before would carry
// over.
void BVKWebViewController::viewDidAppear(bool animated) {
  BVKViewController::viewDidAppear(animated);
  // Pages with a give-up button cannot be left by swiping back.
  if (auto nav = navigationController())
    nav->interactivePopGestureRecognizer()->setEnabled(!shouldAddGiveUpButton(m_stepCode));
}

// ---- actions ----

void BVKWebViewController::loadRequest() {
  if (!is(m_stepCode, "PAY")) {
    if (auto loading = loadingView()) loading->startAnimating();
  }
  const auto& request = URLRequest();
  // With an absent address there is no request, and the web view keeps what it shows.
  if (auto web = webView(); web && request) web->loadRequest(*request);
}

void BVKWebViewController::addGiveUpButton() {
  // The button is held by this controller's own navigation item; a strong pointer in its block
  // would form a cycle and keep the controller alive.
  std::weak_ptr<BVKWebViewController> weak = self();
  navigationItem()->setLeftBarButtonItem(platform::BarButtonItem::createWithTitle(
      std::string("放弃"), platform::BarButtonItemStyle::Plain, [weak](platform::BarButtonItem&) {
        if (auto vc = weak.lock()) vc->giveUp();
      }));
}

void BVKWebViewController::giveUp() {
  auto web = webView();
  if (!web) return;
  // The cancel is the service page's own function; another page shown here must not get the call.
  std::string shown = web->currentURL();
  // The test uses the address the web view shows now, not m_URLString, since the user may have
  // followed links to another host since the load.
  if (!bvkIsServiceAddress(shown)) {
    platform::log::warning(kTag, "giveUp: refused on the page " + platform::log::excerpt(shown, 200));
    return;
  }
  std::string result = web->stringByEvaluatingJavaScriptFromString("Viduved.orderCancel()");
  platform::log::debug(kTag, "giveUp: " + platform::log::excerpt(result));
}

// ---- bridge handlers ----

void BVKWebViewController::registerJSHandlers() {
  using Method = void (BVKWebViewController::*)(const platform::Json&, const ResponseCallback&);
  const std::pair<const char*, Method> handlers[] = {
      {BVKJSHandlerNamePageInit, &BVKWebViewController::webViewJSBrigePageInit_callBack},
      {BVKJSHandlerNamePageJump, &BVKWebViewController::webViewJSBrigePageJump_callBack},
      {BVKJSHandlerNamePageBack, &BVKWebViewController::webViewJSBrigePageBack_callBack},
      {BVKJSHandlerNameWebViewLoading, &BVKWebViewController::webViewJSBrigeWebViewLoading_callBack},
      {BVKJSHandlerNameCallPay, &BVKWebViewController::webViewJSBrigeCallPay_callBack},
      {BVKJSHandlerNameRegisterMethod, &BVKWebViewController::webViewJSBrigeRegisterMethod_callBack},
      {BVKJSHandlerNameFaceRecognition, &BVKWebViewController::webViewJSBrigeFaceRecognition_callBack},
      {BVKJSHandlerNameTakePhotos, &BVKWebViewController::webViewJSBrigeTakePhotos_callBack},
  };
  const auto& bridge = jsBridge();
  std::weak_ptr<BVKWebViewController> weak = self();
  for (const auto& [name, method] : handlers) {
    // The controller owns the bridge and the bridge keeps these blocks, hence the weak pointer.
    // The member pointer is copied by an init capture because C++17 does not let a lambda capture
    // a structured binding by name.
    bridge->registerHandler(name, [weak, method = method](const platform::Json& data, ResponseCallback respond) {
      if (auto vc = weak.lock()) ((*vc).*method)(data, respond);
    });
  }
}

void BVKWebViewController::webViewJSBrigePageInit_callBack(const platform::Json&, const ResponseCallback& callBack) {
  auto config = BVKConfig::defaultConfig();
  // Timestamp, token text and key are taken from this one item, so that they belong together; a
  // second item could differ in each of them.
  auto item = BVKEncryptItem::create();
  platform::Json answer = platform::Json::object();
  // An id the host has not configured is left out of the answer instead of being sent as null.
  if (config->appId()) answer["appId"] = *config->appId();
  if (config->userId()) answer["uid"] = *config->userId();
  answer["timestamp"] = item->timestamp();
  answer["token"] = PMCrypt::encryptStringWithSourceString_key(item->tokenValue(), item->key());
  // The order id goes only to pages inside an order. A "PAY" page gets it; the "CARD_PANEL" and
  // "999" pages, and a page without a step code, do not.
  if (m_stepCode && *m_stepCode != "CARD_PANEL" && *m_stepCode != "999" && config->currentOrderId())
    answer["sysOrderId"] = *config->currentOrderId();
  if (is(m_stepCode, "CARD_ACTIVE") && config->iccid()) answer["iccid"] = *config->iccid();
  if (callBack) callBack(bvkJSAnswerString(answer));
}

void BVKWebViewController::webViewJSBrigePageJump_callBack(const platform::Json& data, const ResponseCallback&) {
  auto payload = payloadOf(data);
  std::optional<std::string> code = platform::json::asString(field(payload, "stepCode"));
  const platform::Json& orderData = field(payload, "data");
  const platform::Json* sysOrderId = platform::json::member(orderData, "sysOrderId");
  auto nav = navigationController();

  // Goes back to the card panel instead of stacking another one. If the stack holds no panel, the
  // loop ends and the jump is handled below like any other, opening the given address.
  if (is(code, "2001") && nav) {
    const auto stack = nav->viewControllers();  // popping changes the navigation stack
    for (const auto& controller : stack) {
      // The host's own controllers share this stack and cast to null. The search runs from the
      // bottom, so the lowest panel wins when there are several.
      auto page = std::dynamic_pointer_cast<BVKWebViewController>(controller);
      if (page && is(page->stepCode(), "CARD_PANEL")) {
        nav->popToViewController_animated(page, true);
        // The panel was loaded before the later steps took place, so it is loaded again to show
        // their outcome.
        page->loadRequest();
        return;
      }
    }
  }
  if (is(code, "700")) return;
  // This step ends in the host app: the order is handed to the host's completion and no page is
  // opened. Without a completion the jump does nothing.
  if (is(code, "CARD_WRITING")) {
    auto config = BVKConfig::defaultConfig();
    if (!config->completion()) return;
    auto order = BVKOrder::create();
    if (sysOrderId && !sysOrderId->is_null()) order->setOrderId(*sysOrderId);
    auto completion = config->completion();  // the host may start another flow from inside it
    completion(order, std::nullopt);
    return;
  }
  auto url = platform::json::asString(field(payload, "url"));
  if (!acceptsPageAddress(url, "pageJump")) return;
  // Set before the next page exists, because that page's pageInit reads it. Any step other than
  // these two replaces the id, so a jump to "PAY" without sysOrderId clears the one kept from
  // before.
  if (!is(code, "CARD_PANEL") && !is(code, "800"))
    BVKConfig::defaultConfig()->setCurrentOrderId(sysOrderId ? platform::json::asString(*sysOrderId) : std::nullopt);
  auto next = webViewControllerWithStepCode_urlString(code, url);
  next->setTitle(platform::json::asString(field(payload, "depiction")));
  next->setStepCode(code);
  if (nav) nav->pushViewController_animated(next, true);
}

void BVKWebViewController::webViewJSBrigePageBack_callBack(const platform::Json& data, const ResponseCallback&) {
  auto payload = payloadOf(data);
  // A payload that could not be decoded counts as isLoad false: the page is still popped, without
  // a reload underneath.
  bool isLoad = payload && platform::json::boolForKey(*payload, "isLoad");
  auto url = platform::json::asString(field(payload, "url"));
  auto depiction = platform::json::asString(field(payload, "depiction"));
  auto nav = navigationController();
  if (!nav) return;
  const auto stack = nav->viewControllers();
  if (stack.size() >= 2) {
    // The page just below the top: with three controllers it is index 1. A host controller there
    // casts to null and is left untouched.
    if (auto previous = std::dynamic_pointer_cast<BVKWebViewController>(stack[stack.size() - 2])) {
      previous->setTitle(depiction);
      if (isLoad && acceptsPageAddress(url, "pageBack")) {
        // The setter also returns the previous page's step code to "CARD_PANEL", so its next
        // pageInit is answered without an order id.
        previous->setURLString(url);
        previous->loadRequest();
      }
    }
  }
  // Runs even when the address was refused, so the user still gets back, to the earlier page as it
  // was.
  nav->popViewControllerAnimated(true);
}

void BVKWebViewController::webViewJSBrigeWebViewLoading_callBack(const platform::Json& data,
                                                                 const ResponseCallback&) {
  auto payload = payloadOf(data);
  bool isLoad = payload && platform::json::boolForKey(*payload, "isLoad");
  // A missing or undecodable payload also reads as false and so stops the indicator. True needs no
  // action, as loadRequest has already started it.
  if (!isLoad) {
    if (auto loading = loadingView()) loading->stopAnimating();
  }
}

void BVKWebViewController::webViewJSBrigeCallPay_callBack(const platform::Json&, const ResponseCallback&) {}

void BVKWebViewController::webViewJSBrigeRegisterMethod_callBack(const platform::Json&, const ResponseCallback&) {}

void BVKWebViewController::webViewJSBrigeFaceRecognition_callBack(const platform::Json& data,
                                                                  const ResponseCallback& callBack) {
  auto payload = payloadOf(data);
  // Stored before the check for a running verification, which is what lets that verification
  // answer the latest call.
  m_didFaceRecognition = callBack;  // a later call replaces a pending one
  // Only text is a name or a number (a number the page sends as a JavaScript number has lost its
  // digits); without them the binding screens ask the user.
  auto text = [&](const char* key) -> std::optional<std::string> {
    const platform::Json& value = field(payload, key);
    // An empty string is treated as missing, so both cases reach the verification as an absent
    // value.
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
    return value.get<std::string>();
  };
  // One verification at a time: a call while one runs only takes over its answer (the binding
  // screens are on top; a second binding would be refused and answered as a failure).
  if (m_faceVerificationRunning) {
    platform::log::debug(kTag, "faceVerification: one is running; its answer goes to the latest call");
    return;
  }
  preFaceRecognitionWithName_iDCardNumber(text("name"), text("number"));
}

void BVKWebViewController::webViewJSBrigeTakePhotos_callBack(const platform::Json& data,
                                                             const ResponseCallback& callBack) {
  auto payload = payloadOf(data);
  m_didTakePhotos = callBack;
  takePhotoWithType_isMutiple(platform::json::asString(field(payload, "type")),
                              payload && platform::json::boolForKey(*payload, "multiple"));
}

// ---- native services ----

std::string BVKWebViewController::faceVerificationUid() {
  std::random_device random;
  const std::uint32_t number = random();
  char digits[16];
  // Pads to at least three digits: 7 becomes "007", and order "A1" then gives "A1007". The largest
  // 32-bit value, 4294967295, has ten digits, so with its terminator it fits the buffer.
  std::snprintf(digits, sizeof digits, "%03lu", static_cast<unsigned long>(number));
  // Without an order id the uid is the number alone.
  return BVKConfig::defaultConfig()->currentOrderId().value_or(std::string()) + digits;
}

void BVKWebViewController::preFaceRecognitionWithName_iDCardNumber(const std::optional<std::string>& name,
                                                                   const std::optional<std::string>& iDCardNumber) {
  platform::Application::shared().setStatusBarHidden_withAnimation(true, platform::StatusBarAnimation::Slide);
  // Formed once and captured by the block. A second call would draw another random number, and the
  // page would receive a livingId that does not match the verification.
  const std::string uid = faceVerificationUid();
  m_faceVerificationRunning = true;
  std::weak_ptr<BVKWebViewController> weak = self();
  YVSDK::bindForUid_withMobile_withName_withIDcardNumber_withCallback(
      uid, std::string(), name, iDCardNumber, [weak, uid](std::int32_t code, const std::optional<std::string>& message) {
        // Always a later turn: the facade's block may run while its screens are still being taken down.
        platform::DispatchQueue::main()->async([weak, uid, code, message] {
          // The controller may have been popped while the verification ran; its result is then
          // dropped.
          auto vc = weak.lock();
          if (!vc) return;
          // Cleared before the result is reported, so a page that calls again in response starts a
          // new verification instead of waiting on the finished one.
          vc->m_faceVerificationRunning = false;
          vc->faceRecognitionResult_message_uid(code, message, uid);
        });
      });
}

void BVKWebViewController::faceRecognitionResult_message_uid(std::int32_t code, const std::optional<std::string>& message,
                                                             const std::string& uid) {
  platform::Application::shared().setStatusBarHidden_withAnimation(false, platform::StatusBarAnimation::Slide);
  if (m_didFaceRecognition) {
    auto answer = m_didFaceRecognition;  // kept after answering, as the page may not call again
    answer(bvkJSAnswerString({{"status", code == 0 ? "1" : "0"}, {"livingId", uid}}));
  }
  if (code == 0) return;
  std::optional<std::string> text = code == 8   ? std::optional<std::string>("应用相机权限受限，请在设置中启用。")
                                    : code == 7 ? std::optional<std::string>("应用麦克风权限受限，请在设置中启用。")
                                                : message;
  // A failure the service gave no text for still tells the user that something went wrong.
  if (!text || text->empty()) text = "其它错误";
  showAlert_message(std::nullopt, text);
}

void BVKWebViewController::takePhotoWithType_isMutiple(const std::optional<std::string>& type, bool) {
  // Only the alert is shown for this type; the page's takePhotos call is not answered.
  if (type && *type == "2") {
    showAlert_message(std::nullopt, "未知type：" + *type);
    return;
  }
  // A call without a type counts as 0 and therefore opens the card picker, not the system camera.
  const long long n = type ? platform::json::asInteger(platform::Json(*type)) : 0;
  std::weak_ptr<BVKWebViewController> weak = self();
  if (n == 1) {
    pickInhandImage([weak](std::shared_ptr<platform::Image> image) {
      if (auto vc = weak.lock()) vc->didPickImage(image);
    });
    return;
  }
  auto picker = BVKCardImagePickerController::initWithType_didPickImage(
      static_cast<std::uint64_t>(n), [weak](platform::Image::Ptr picked) {
        auto vc = weak.lock();
        // Nothing is sent without pixels to send, and the page's call stays pending.
        if (!vc || !picked || !picked->bitmap()) return;
        // The card was shot in landscape with the phone upright: the same pixels shown a quarter
        // turn counter-clockwise stand the card upright.
        vc->didPickImage(platform::Image::create(picked->bitmap(), 1, platform::ImageOrientation::Left));
      });
  presentViewController_animated_completion(picker, true);
}

void BVKWebViewController::pickInhandImage(std::function<void(std::shared_ptr<platform::Image>)> block) {
  // Checked before the block is stored, so a device without a camera keeps the previous block and
  // presents no picker.
  if (!platform::ImagePickerController::isSourceTypeAvailable(platform::ImagePickerControllerSourceType::Camera)) {
    showAlert_message(std::nullopt, std::string("应用相机权限受限，请在设置中启用。"));
    return;
  }
  // The photo arrives later through the delegate method below, which has no other link to this
  // call, so the block waits in the member.
  m_didPickImage = std::move(block);
  auto picker = platform::ImagePickerController::create();
  picker->setSourceType(platform::ImagePickerControllerSourceType::Camera);
  picker->setAllowsEditing(false);
  picker->setDelegate(std::static_pointer_cast<platform::ImagePickerControllerDelegate>(self()));
  presentViewController_animated_completion(picker, true);
}

void BVKWebViewController::imagePickerController_didFinishPickingMediaWithInfo(
    platform::ImagePickerController& picker, const platform::ImagePickerMediaInfo& info) {
  picker.dismissViewControllerAnimated_completion(true);
  if (info.originalImage && m_didPickImage) {
    // Copied so that the block stays alive while it runs, even if it assigns a new one to the
    // member.
    auto block = m_didPickImage;
    block(info.originalImage);
  }
}

void BVKWebViewController::didPickImage(const std::shared_ptr<platform::Image>& image) {
  std::string photo = defaultCardImageBase64String(image);
  // A photo that cannot be encoded is not sent as an empty one: the page's call stays pending and
  // the user can take it again.
  if (photo.empty()) {
    platform::log::warning(kTag, "takePhotos: the photo could not be encoded");
    return;
  }
  if (m_didTakePhotos) {
    auto answer = m_didTakePhotos;
    // The answer is a list even though each one carries a single photo, whatever the page asked
    // for with "multiple".
    answer(bvkJSAnswerString({{"photoList", platform::Json::array({std::move(photo)})}}));
  }
}

// ---- web view delegate ----

void BVKWebViewController::webViewDidFinishLoad(platform::WebView& view) {
  // The navigation check reads this flag to tell a return to an entry page that has loaded from
  // one that has not.
  if (auto web = dynamic_cast<BVKWebView*>(&view)) web->setIsLoadSuccess(true);
  // Replaces the title that the page jump supplied, which is therefore seen only until the page
  // has loaded.
  setTitle(view.stringByEvaluatingJavaScriptFromString("document.title"));
}

bool BVKWebViewController::webView_shouldStartLoadWithRequest_navigationType(
    platform::WebView& view, const platform::URLRequest& request, platform::WebNavigationType navigationType) {
  // Cleared before starting, so later navigations do not start the connection again unless a
  // challenge sets the value anew. Addresses outside the service have no connection, and for them
  // only the value changes.
  if (m_authenticate != 0) {
    m_authenticate = 0;
    if (const auto& connection = URLConnection()) connection->start();
  }
  const std::string& u = request.URLString();
  if (navigationType == platform::WebNavigationType::BackForward) {
    auto* web = dynamic_cast<BVKWebView*>(&view);
    // Refuses going back to this controller's own entry address once a page has loaded in it.
    if (web && web->isLoadSuccess() && m_URLString && u == *m_URLString) return false;
    const std::string payHost = setting(platform::settings::kWeChatPayHost);
    if (!payHost.empty() && contains(u, "https://" + payHost)) return false;
  }
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // same text inside a query does not count.
  if (u.rfind("weixin://", 0) == 0) {
    // The navigation is still undecided, so currentURL() is the page that asked, not the link.
    // Whether or not the app opens, false is returned, as the web view is not meant to load this
    // scheme.
    if (mayHandOffToThePaymentApp(view.currentURL())) {
      auto url = platform::Url::parse(u);
      if (!url || !platform::Application::shared().openURL(*url))
        showAlert_message(std::nullopt, std::string("打开微信失败。"));
    }
    return false;
  }
  // The review page can be reached inside the same web view, after viewDidLoad and viewDidAppear
  // have run for an earlier step. The button and the swipe setting are therefore applied here, and
  // the new step code keeps later checks in line.
  if (isReviewPage(u)) {
    m_stepCode = "CARD_AUDIT";
    addGiveUpButton();
    if (auto nav = navigationController()) nav->interactivePopGestureRecognizer()->setEnabled(false);
  }
  return true;
}

void BVKWebViewController::webView_didReceiveAuthenticationChallenge(
    platform::WebView&, const platform::URLAuthenticationChallenge& challenge) {
  // Challenges of the page loads go straight to the helper and leave m_authenticate alone; only
  // the auxiliary connection changes it.
  BVKHttpsHelper::connectionwillSendRequestForAuthenticationChallenge(challenge);
}

void BVKWebViewController::webView_didFailLoadWithError(platform::WebView& view, const platform::Error& error) {
  logLoadFailure(view.currentURL().empty() ? m_URLString.value_or("") : view.currentURL(), error);
}

// A page that cannot be reached leaves the user with the loading indicator, and the host with no
// callback: the host's developer is told why, once per page. A cancelled load is no failure (a
// navigation replaced it, or the page went away).
void BVKWebViewController::logLoadFailure(const std::string& url, const platform::Error& error) {
  if (m_loadFailureLogged || (error.domain == platform::kURLErrorDomain && error.code == platform::kURLErrorCancelled))
    return;
  m_loadFailureLogged = true;
  // The address without its query, which may carry what the pages pass along.
  std::string page = url;
  if (auto u = platform::Url::parse(url)) page = u->origin() + u->path();
  std::string cause = error.reason.empty() ? error.description : error.reason;
  platform::log::warning(kTag, "the page " + platform::log::excerpt(page, 200) + " did not load: " +
                                   platform::log::excerpt(cause, 300));
}

// ---- auxiliary connection ----

void BVKWebViewController::answerChallenge(const platform::URLAuthenticationChallenge& challenge) {
  // A count of 0 means no credential has been refused yet. The value 2 is not 0, so the next
  // navigation calls start() on the connection again; repeated challenges after a failure do not
  // set it.
  if (challenge.previousFailureCount() == 0) m_authenticate = 2;
  BVKHttpsHelper::connectionwillSendRequestForAuthenticationChallenge(challenge);
}

void BVKWebViewController::connection_willSendRequestForAuthenticationChallenge(
    const std::shared_ptr<platform::URLConnection>&, const platform::URLAuthenticationChallenge& challenge) {
  answerChallenge(challenge);
}

void BVKWebViewController::connection_didFailWithError(const std::shared_ptr<platform::URLConnection>& connection,
                                                       const platform::Error& error) {
  logLoadFailure(connection ? connection->originalRequest().URLString() : m_URLString.value_or(""), error);
}

void BVKWebViewController::connection_didReceiveAuthenticationChallenge(
    const std::shared_ptr<platform::URLConnection>&, const platform::URLAuthenticationChallenge& challenge) {
  // Both delegate methods share one path, so a challenge is met in the same way whichever of them
  // the connection calls.
  answerChallenge(challenge);
}

}  // namespace brivan
