// One page of the open-card flow: a web view with the card-opening service's page, the loading
// indicator over it, the page's bridge handlers, and the navigation rules of the flow (payment
// pages, the payment app hand-off, the review page). The flow is a stack of these controllers in the
// host's navigation controller, one per page the service opens.
//
//   auto first = brivan::BVKWebViewController::bvkVC();          // the flow's first page
//   auto next = brivan::BVKWebViewController::webViewControllerWithStepCode_urlString("PAY", url);
//   navigationController->pushViewController_animated(next, true);
//
// The view comes from the interface file "BVKWebViewController" of the kit's bundle (a BVKWebView
// with a BVKLoadingView over it). Bridge calls are accepted only from pages of the card-opening
// service's origin (BVKServiceBaseURL), so payment pages of other hosts shown in the same web view
// cannot read the kit's credentials.
//
// An auxiliary URL connection for the same request meets the service's authentication challenges
// (server trust, the kit's client certificate); the page loads' own client-certificate requests are
// answered by the same helper.
// Threading: main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "card_opening/ViewControllers/BVKViewController.h"
#include "kit/BrivanKitExport.h"
#include "platform/foundation/Json.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLRequest.h"
#include "platform/ui/ImagePickerController.h"
#include "platform/web/WebViewDelegate.h"
#include "platform/web/WebViewJavascriptBridge.h"

namespace platform {
class Image;
}

namespace brivan {

class BVKWebView;
class BVKLoadingView;

class BRIVAN_EXPORT BVKWebViewController : public BVKViewController,
                                           public platform::WebViewDelegate,
                                           public platform::URLConnectionDelegate,
                                           public platform::ImagePickerControllerDelegate {
 public:
  using ResponseCallback = platform::WebViewJavascriptBridge::ResponseCallback;

  // --- Making controllers.
  // From the interface file, with hidesBottomBarWhenPushed; its address is the flow's first page
  // until one is set.
  static std::shared_ptr<BVKWebViewController> bvkVC();
  static std::shared_ptr<BVKWebViewController> webViewControllerWithStepCode_urlString(
      const std::optional<std::string>& stepCode, const std::optional<std::string>& urlString);
  std::string className() const override { return "BVKWebViewController"; }

  // --- Properties.
  // Never set: the first page "<BVKServiceBaseURL>/web/sdk/index.html" (stored through the setter).
  // Set to absent (a page jump or page back without "url"): stays absent, with no request.
  std::optional<std::string> URLString();
  // Stores the address, resets the step code to "CARD_PANEL" and rebuilds the request (30 s, with
  // the "Referer" header for WeChat Pay pages) and the auxiliary connection (started at once). An
  // absent address leaves no request and no connection: loadRequest then loads nothing.
  void setURLString(std::optional<std::string> urlString);
  const std::optional<std::string>& stepCode() const { return m_stepCode; }
  void setStepCode(std::optional<std::string> stepCode) { m_stepCode = std::move(stepCode); }
  const std::optional<platform::URLRequest>& URLRequest();
  const std::shared_ptr<platform::URLConnection>& URLConnection();
  std::int32_t authenticate() const { return m_authenticate; }
  void setAuthenticate(std::int32_t v) { m_authenticate = v; }
  std::shared_ptr<BVKWebView> webView() const { return m_webView.lock(); }
  std::shared_ptr<BVKLoadingView> loadingView() const { return m_loadingView.lock(); }
  // Made on first use, bound to webView(), with this controller as its web view delegate.
  const std::shared_ptr<platform::WebViewJavascriptBridge>& jsBridge();
  const ResponseCallback& didFaceRecognition() const { return m_didFaceRecognition; }
  void setDidFaceRecognition(ResponseCallback v) { m_didFaceRecognition = std::move(v); }
  const ResponseCallback& didTakePhotos() const { return m_didTakePhotos; }
  void setDidTakePhotos(ResponseCallback v) { m_didTakePhotos = std::move(v); }
  const std::function<void(std::shared_ptr<platform::Image>)>& didPickImage() const { return m_didPickImage; }
  void setDidPickImage(std::function<void(std::shared_ptr<platform::Image>)> v) { m_didPickImage = std::move(v); }

  // --- Life cycle.
  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  bool setOutlet(const std::string& name, const std::shared_ptr<platform::View>& view) override;

  // --- Actions.
  // Shows the loading indicator (not on "PAY" pages) and loads URLRequest() into the web view.
  void loadRequest();
  void addGiveUpButton();
  // Runs the page's "Viduved.orderCancel()" and logs what it returns.
  void giveUp();

  // --- Bridge handlers (payloads are Base64 JSON both ways).
  void registerJSHandlers();
  void webViewJSBrigePageInit_callBack(const platform::Json& data, const ResponseCallback& callBack);
  void webViewJSBrigePageJump_callBack(const platform::Json& data, const ResponseCallback& callBack);
  void webViewJSBrigePageBack_callBack(const platform::Json& data, const ResponseCallback& callBack);
  void webViewJSBrigeWebViewLoading_callBack(const platform::Json& data, const ResponseCallback& callBack);
  void webViewJSBrigeCallPay_callBack(const platform::Json& data, const ResponseCallback& callBack);
  void webViewJSBrigeRegisterMethod_callBack(const platform::Json& data, const ResponseCallback& callBack);
  void webViewJSBrigeFaceRecognition_callBack(const platform::Json& data, const ResponseCallback& callBack);
  void webViewJSBrigeTakePhotos_callBack(const platform::Json& data, const ResponseCallback& callBack);

  // --- Native services: face verification and photos.
  // Hides the status bar, forms the verification uid (the current order id and 3 to 10 digits) and
  // starts a binding with the verification facade (no mobile number); its result comes back on a
  // later turn of the main queue to faceRecognitionResult_message_uid, unless this controller is gone.
  void preFaceRecognitionWithName_iDCardNumber(const std::optional<std::string>& name,
                                               const std::optional<std::string>& iDCardNumber);
  // Shows the status bar, answers {"status", "livingId"} through didFaceRecognition and, for a
  // failure, shows the alert for the code.
  void faceRecognitionResult_message_uid(std::int32_t code, const std::optional<std::string>& message,
                                         const std::string& uid);
  // "2": an alert only; 1: the system camera; any other number: the card picker of that type.
  void takePhotoWithType_isMutiple(const std::optional<std::string>& type, bool isMutiple);
  // The system camera for a photo of the user holding the card (an alert on a device without one).
  void pickInhandImage(std::function<void(std::shared_ptr<platform::Image>)> block);
  void imagePickerController_didFinishPickingMediaWithInfo(platform::ImagePickerController& picker,
                                                           const platform::ImagePickerMediaInfo& info) override;
  // Answers a pending takePhotos call with {"photoList": [the photo as Base64 JPEG]}.
  void didPickImage(const std::shared_ptr<platform::Image>& image);
  // The verification uid for the current order: "<currentOrderId><random, at least 3 digits>".
  static std::string faceVerificationUid();

  // --- Web view delegate (reached through the bridge).
  void webViewDidFinishLoad(platform::WebView& webView) override;
  bool webView_shouldStartLoadWithRequest_navigationType(platform::WebView& webView,
                                                         const platform::URLRequest& request,
                                                         platform::WebNavigationType navigationType) override;
  void webView_didReceiveAuthenticationChallenge(platform::WebView& webView,
                                                 const platform::URLAuthenticationChallenge& challenge) override;
  // The loading indicator stays (the page decides when loading is over); the cause is logged once.
  void webView_didFailLoadWithError(platform::WebView& webView, const platform::Error& error) override;

  // --- Auxiliary connection delegate.
  void connection_willSendRequestForAuthenticationChallenge(const std::shared_ptr<platform::URLConnection>& connection,
                                                            const platform::URLAuthenticationChallenge& challenge) override;
  void connection_didReceiveAuthenticationChallenge(const std::shared_ptr<platform::URLConnection>& connection,
                                                    const platform::URLAuthenticationChallenge& challenge) override;
  // Logs the cause once, as a failed page load does: the connection meets the page's server first.
  void connection_didFailWithError(const std::shared_ptr<platform::URLConnection>& connection,
                                   const platform::Error& error) override;
  void connection_didReceiveResponse(const std::shared_ptr<platform::URLConnection>&,
                                     const platform::HTTPURLResponse&) override {}

 protected:
  BVKWebViewController() = default;

 private:
  std::shared_ptr<BVKWebViewController> self();
  void answerChallenge(const platform::URLAuthenticationChallenge& challenge);
  void logLoadFailure(const std::string& url, const platform::Error& error);

  std::optional<std::string> m_URLString;
  std::optional<std::string> m_stepCode;
  std::optional<platform::URLRequest> m_URLRequest;
  std::shared_ptr<platform::URLConnection> m_URLConnection;
  bool m_URLStringAssigned = false;  // the setter has run, even with an absent address
  std::int32_t m_authenticate = 0;
  std::weak_ptr<BVKWebView> m_webView;
  std::weak_ptr<BVKLoadingView> m_loadingView;
  std::shared_ptr<platform::WebViewJavascriptBridge> m_jsBridge;
  ResponseCallback m_didFaceRecognition;
  ResponseCallback m_didTakePhotos;
  std::function<void(std::shared_ptr<platform::Image>)> m_didPickImage;
  bool m_faceVerificationRunning = false;  // a binding started here has not reported yet
  bool m_loadFailureLogged = false;  // the page's failure has been told
};

}  // namespace brivan
