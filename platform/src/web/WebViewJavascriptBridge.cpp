#include "platform/web/WebViewJavascriptBridge.h"


#include "platform/core/RunLoop.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Log.h"

namespace platform {

namespace {

constexpr const char* kTag = "bridge";
constexpr const char* kWorld = "brivanbridge";
constexpr const char* kMessageHandler = "brivanBridge";

// Page side, in the page's own world of every frame. It only turns calls into DOM events and
// answers into callbacks; it has no access to the native side.
constexpr const char* kPageScript = R"JS(
(function () {
  if (window.WebViewJavascriptBridge) { return; }
  var SEND = '__brivanBridgeSend', REPLY = '__brivanBridgeReply';
  var callbacks = {};
  var nextId = 1;
  document.addEventListener(REPLY, function (e) {
    var r;
    try { r = JSON.parse(e.detail); } catch (x) { return; }
    var cb = callbacks[r.callbackId];
    if (!cb) { return; }
    delete callbacks[r.callbackId];
    cb(r.responseData);
  });
  function callHandler(handlerName, data, responseCallback) {
    if (arguments.length === 2 && typeof data === 'function') { responseCallback = data; data = null; }
    var message = { handlerName: String(handlerName), data: data === undefined ? null : data };
    if (typeof responseCallback === 'function') {
      var id = 'cb_' + (nextId++) + '_' + Date.now();
      callbacks[id] = responseCallback;
      message.callbackId = id;
    }
    document.dispatchEvent(new CustomEvent(SEND, { detail: JSON.stringify(message) }));
  }
  window.WebViewJavascriptBridge = {
    callHandler: callHandler,
    // The kit never calls page handlers; kept so that pages written for other bridges load.
    registerHandler: function () {}
  };
})();
)JS";

// Relay, in the bridge's private world of every frame: the only code that can reach the native
// handler. It adds its own frame's origin, which page scripts cannot change. A call travels as
// [origin, href, handlerName, callbackId, kind, data], all strings: kind "s" for string data (sent as
// it is), "j" for other data (its JSON text).
// Calls are dropped here, before anything is copied out of the page, unless they come from the top
// document of an allowed origin (set in this world by setAllowedOrigins) whose origin is not relaxed
// through document.domain, and are at most MAX characters long.
constexpr const char* kRelayScript = R"JS(
(function () {
  var SEND = '__brivanBridgeSend', REPLY = '__brivanBridgeReply';
  var MAX = @MAX@;
  var handler = window.webkit.messageHandlers.brivanBridge;
  function admitted(detail) {
    var allowed = window.__brivanAllowedOrigins;
    if (!Array.isArray(allowed)) { return false; }
    if (typeof detail !== 'string' || detail.length > MAX) { return false; }
    if (window.top !== window) { return false; }
    if (document.domain !== location.hostname) { return false; }
    if (String(self.origin) !== String(location.origin)) { return false; }
    return allowed.indexOf(String(location.origin)) >= 0;
  }
  document.addEventListener(SEND, function (e) {
    if (!admitted(e.detail)) { return; }
    var message;
    try { message = JSON.parse(e.detail); } catch (x) { return; }
    var data = message.data;
    var isText = typeof data === 'string';
    var call = [String(location.origin), String(location.href), String(message.handlerName),
                message.callbackId ? String(message.callbackId) : '', isText ? 's' : 'j',
                isText ? data : JSON.stringify(data === undefined ? null : data)];
    handler.postMessage(call).then(function (answer) {
      if (answer === undefined || !message.callbackId) { return; }
      var detail = JSON.stringify({ callbackId: message.callbackId, responseData: answer });
      document.dispatchEvent(new CustomEvent(REPLY, { detail: detail }));
    }, function () {});
  });
})();
)JS";

// Calls that arrive before their handler is registered wait, in order, up to this many.
constexpr size_t kMaxPendingCalls = 64;

// The longest call a page may make, in characters of its JSON text: the kit's pages send small
// payloads (a megabyte round trip is the largest measured), and anything much larger would only
// cost the main loop time and memory.
constexpr size_t kMaxMessageLength = 4 << 20;

std::string relayScript() {
  std::string script = kRelayScript;
  script.replace(script.find("@MAX@"), 5, std::to_string(kMaxMessageLength));
  return script;
}

}  // namespace

const char* WebViewJavascriptBridge::scriptWorldName() { return kWorld; }

std::shared_ptr<WebViewJavascriptBridge> WebViewJavascriptBridge::bridgeForWebView(
    const std::shared_ptr<WebView>& webView) {
  PLATFORM_ASSERT_MAIN_THREAD();
  std::shared_ptr<WebViewJavascriptBridge> bridge(new WebViewJavascriptBridge());
  bridge->install(webView);
  return bridge;
}

void WebViewJavascriptBridge::install(const std::shared_ptr<WebView>& webView) {
  m_webView = webView;
  if (!webView) return;
  webView->setDelegate(weak_from_this());
  webView->addUserScript(kPageScript, UserScriptFrames::AllFrames, "");
  webView->addUserScript(relayScript(), UserScriptFrames::AllFrames, kWorld);
  std::weak_ptr<WebViewJavascriptBridge> weak = weak_from_this();
  webView->addScriptMessageHandler(kMessageHandler, kWorld,
                                   [weak](const Json& body, std::shared_ptr<WebScriptReply> reply) {
                                     if (auto self = weak.lock()) self->receive(body, std::move(reply));
                                   });
}

void WebViewJavascriptBridge::setWebViewDelegate(std::weak_ptr<WebViewDelegate> delegate) {
  m_delegate = std::move(delegate);
}

void WebViewJavascriptBridge::setAllowedOrigins(std::set<std::string> origins) {
  m_allowedOrigins = std::move(origins);
  // The relay refuses other origins itself; it reads the list from its own world (a later list
  // replaces an earlier one for the loads that follow).
  if (auto view = m_webView.lock()) {
    Json list = Json::array();
    for (const auto& o : m_allowedOrigins) list.push_back(o);
    view->addUserScript("window.__brivanAllowedOrigins = " + json::write(list) + ";", UserScriptFrames::AllFrames, kWorld);
  }
}

void WebViewJavascriptBridge::registerHandler(const std::string& name, Handler handler) {
  m_handlers[name] = std::move(handler);
  // Deliver the calls that came before the handler, in their order.
  std::vector<PendingCall> ready, waiting;
  for (auto& call : m_pending) (call.handlerName == name ? ready : waiting).push_back(std::move(call));
  m_pending.swap(waiting);
  for (auto& call : ready) {
    Handler h = m_handlers[name];
    if (h) h(call.data, std::move(call.respond));
  }
}

void WebViewJavascriptBridge::removeHandler(const std::string& name) { m_handlers.erase(name); }

bool WebViewJavascriptBridge::hasHandler(const std::string& name) const { return m_handlers.count(name) != 0; }

bool WebViewJavascriptBridge::deliverCall(const std::string& origin, const std::string& handlerName,
                                          const Json& data, ResponseCallback respond) {
  PLATFORM_ASSERT_MAIN_THREAD();
  if (m_allowedOrigins.count(origin) == 0) {
    log::warning(kTag, "refused call to \"" + log::excerpt(handlerName, 64) + "\" from origin " + log::excerpt(origin, 100));
    return false;
  }
  auto it = m_handlers.find(handlerName);
  if (it == m_handlers.end() || !it->second) {
    if (m_pending.size() >= kMaxPendingCalls) {
      log::warning(kTag, "no handler \"" + log::excerpt(handlerName, 64) + "\"; call dropped");
      return false;
    }
    m_pending.push_back({handlerName, data, std::move(respond)});
    return true;
  }
  Handler h = it->second;  // the handler may remove itself
  h(data, std::move(respond));
  return true;
}

void WebViewJavascriptBridge::receive(const Json& call, std::shared_ptr<WebScriptReply> reply) {
  if (!call.is_array() || call.size() != 6) return;
  for (const auto& item : call)
    if (!item.is_string()) return;
  const std::string& origin = call[0].get_ref<const std::string&>();
  const std::string& name = call[2].get_ref<const std::string&>();
  bool wantsAnswer = !call[3].get_ref<const std::string&>().empty();
  // The relay checks both already; here they hold against anything else in its world.
  if (m_allowedOrigins.count(origin) == 0 || call[5].get_ref<const std::string&>().size() > 4 * kMaxMessageLength) {
    log::warning(kTag, "refused call to \"" + log::excerpt(name, 64) + "\" from origin " + log::excerpt(origin, 100));
    return;
  }
  Json data;
  if (call[4] == "s") {
    data = call[5];
  } else {
    auto parsed = json::parse(call[5].get_ref<const std::string&>(), true);
    if (parsed.ok()) data = std::move(parsed.value());
  }
  ResponseCallback respond = [](const Json&) {};
  // Without a callback the reply is released at once and the page hears nothing.
  if (wantsAnswer) respond = [reply](const Json& answer) { reply->send(answer); };
  deliverCall(origin, name, data, std::move(respond));
}

// ---- delegate: everything goes on to the bridge's own delegate ----

bool WebViewJavascriptBridge::webView_shouldStartLoadWithRequest_navigationType(WebView& webView,
                                                                                const URLRequest& request,
                                                                                WebNavigationType type) {
  auto d = m_delegate.lock();
  return d ? d->webView_shouldStartLoadWithRequest_navigationType(webView, request, type) : true;
}

void WebViewJavascriptBridge::webViewDidStartLoad(WebView& webView) {
  if (auto d = m_delegate.lock()) d->webViewDidStartLoad(webView);
}

void WebViewJavascriptBridge::webViewDidFinishLoad(WebView& webView) {
  if (auto d = m_delegate.lock()) d->webViewDidFinishLoad(webView);
}

void WebViewJavascriptBridge::webView_didFailLoadWithError(WebView& webView, const Error& error) {
  if (auto d = m_delegate.lock()) d->webView_didFailLoadWithError(webView, error);
}

void WebViewJavascriptBridge::webView_didReceiveAuthenticationChallenge(WebView& webView,
                                                                        const URLAuthenticationChallenge& challenge) {
  if (auto d = m_delegate.lock()) {
    d->webView_didReceiveAuthenticationChallenge(webView, challenge);
  } else {
    WebViewDelegate::webView_didReceiveAuthenticationChallenge(webView, challenge);
  }
}

}  // namespace platform
