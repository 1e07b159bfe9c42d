// A JavaScript bridge bound to a web view: pages call named native handlers with data and an
// optional callback, and the handler answers the callback with one value.
//
//   auto bridge = platform::WebViewJavascriptBridge::bridgeForWebView(webView);
//   bridge->setWebViewDelegate(controller);            // gets every navigation and load event
//   bridge->setAllowedOrigins({"https://127.0.0.1:8443"});
//   bridge->registerHandler("pageInit", [](const nlohmann::json& data, auto respond) { respond("…"); });
//
// Page side, installed in every frame before the page's own scripts run:
//   window.WebViewJavascriptBridge.callHandler(name, data, function (answer) { … });
// Calls made while the page is still loading are kept and delivered in order.
//
// Security: the native message handler lives in a private script world that page scripts cannot
// reach. A relay in that world forwards each call together with its own frame's origin, so a page
// cannot pretend to be another origin. Only the top document may call, and only when its origin is
// allowed and not relaxed through document.domain; other calls, and calls longer than four million
// characters of JSON text, are dropped by the relay before they leave the page and are never
// answered. With no allowed origins set, every call is refused. Set them before the first load.
//
// Threading: main thread only; handlers run on the main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/web/WebView.h"
#include "platform/web/WebViewDelegate.h"

namespace platform {

class WebViewJavascriptBridge final : public WebViewDelegate,
                                      public std::enable_shared_from_this<WebViewJavascriptBridge> {
 public:
  // Calling it answers the page's callback with `data` (first call only).
  using ResponseCallback = std::function<void(const nlohmann::json& data)>;
  using Handler = std::function<void(const nlohmann::json& data, ResponseCallback respond)>;

  // The bridge becomes the web view's delegate and installs its scripts for the next load.
  static std::shared_ptr<WebViewJavascriptBridge> bridgeForWebView(const std::shared_ptr<WebView>& webView);

  void setWebViewDelegate(std::weak_ptr<WebViewDelegate> delegate);
  // Origins in the form "scheme://host[:port]" (platform::Url::origin()).
  void setAllowedOrigins(std::set<std::string> origins);
  const std::set<std::string>& allowedOrigins() const { return m_allowedOrigins; }

  void registerHandler(const std::string& name, Handler handler);
  void removeHandler(const std::string& name);
  bool hasHandler(const std::string& name) const;

  // Delivers a call as the relay would (tests and the bridge's own transport): `origin` is the
  // sending frame's. Returns false when the call is refused.
  bool deliverCall(const std::string& origin, const std::string& handlerName, const nlohmann::json& data,
                   ResponseCallback respond);

  // The script world of the relay and the native handler.
  static const char* scriptWorldName();

  // WebViewDelegate: everything is passed on to the delegate set above.
  bool webView_shouldStartLoadWithRequest_navigationType(WebView& webView, const URLRequest& request,
                                                         WebNavigationType type) override;
  void webViewDidStartLoad(WebView& webView) override;
  void webViewDidFinishLoad(WebView& webView) override;
  void webView_didFailLoadWithError(WebView& webView, const Error& error) override;
  void webView_didReceiveAuthenticationChallenge(WebView& webView, const URLAuthenticationChallenge& challenge) override;

 private:
  WebViewJavascriptBridge() = default;
  void install(const std::shared_ptr<WebView>& webView);
  void receive(const nlohmann::json& call, std::shared_ptr<WebScriptReply> reply);

  std::weak_ptr<WebView> m_webView;
  std::weak_ptr<WebViewDelegate> m_delegate;
  std::set<std::string> m_allowedOrigins;
  std::map<std::string, Handler> m_handlers;
  // Calls that came before their handler was registered, in arrival order.
  struct PendingCall {
    std::string handlerName;
    nlohmann::json data;
    ResponseCallback respond;
  };
  std::vector<PendingCall> m_pending;
};

}  // namespace platform
