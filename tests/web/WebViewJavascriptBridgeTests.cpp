/*
 * Exercises the bridge that lets page script call named native handlers, first by handing it calls
 * directly and then with real pages in the engine. A direct call carries an origin, a handler
 * name, data and a reply function; it is refused unless the origin is on the allowed list, and
 * otherwise runs the handler or waits for one to be registered. The engine test serves an allowed
 * and a foreign origin from two loopback servers, then polls the page's own log, since pages and
 * answers arrive while the run loop turns.
 */
#include "platform/web/WebViewJavascriptBridge.h"

#include "platform/foundation/Json.h"
#include "platform/foundation/Log.h"

#include <gtest/gtest.h>

#include "BrowserTestSupport.h"
#include "LoopbackServer.h"

using platform::Json;
using platform::URLRequest;
using platform::WebView;
using platform::WebViewJavascriptBridge;
using webtest::waitUntil;

namespace {

// Without an engine: the origin rule and the queue of early calls.
TEST(WebViewJavascriptBridgeLogic, RefusesOtherOriginsAndKeepsCallsForLateHandlers) {
  // A static switch, not a property of one view, so the test turns it back on at its end for the
  // tests that need real pages.
  WebView::setEngineEnabled(false);
  auto view = WebView::create();
  auto bridge = WebViewJavascriptBridge::bridgeForWebView(view);
  EXPECT_EQ(view->delegate(), bridge);
  std::vector<std::string> answers;
  auto respond = [&](const Json& j) { answers.push_back(j.get<std::string>()); };

  // No allowed origins: everything is refused.
  bridge->registerHandler("echo", [](const Json& data, auto cb) { cb("native:" + data.get<std::string>()); });
  // The handler exists by now, so the refusal can only come from the empty origin list.
  EXPECT_FALSE(bridge->deliverCall("https://127.0.0.1:8443", "echo", "x", respond));

  bridge->setAllowedOrigins({"https://127.0.0.1:8443"});
  // The first three differ from the allowed origin in one part each: port, host, scheme.
  // "localhost" is refused although it usually names the same machine, so hosts are compared as
  // written. "null" is how browsers serialize an opaque origin.
  for (const char* foreign : {"https://127.0.0.1:8444", "https://localhost:8443", "http://127.0.0.1:8443", "null", ""})
    EXPECT_FALSE(bridge->deliverCall(foreign, "echo", "x", respond)) << foreign;
  // A false return alone would not show that the handler stayed idle; the empty list does.
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(bridge->deliverCall("https://127.0.0.1:8443", "echo", "x", respond));
  ASSERT_EQ(answers, std::vector<std::string>{"native:x"});

  // A page's handler name reaches the log as one short line, whatever it holds.
  std::vector<std::string> lines;
  // The sink holds a reference to the local list, so it is removed before the assertions below,
  // one of which can leave the test early.
  platform::log::setSinkForTesting([&](platform::log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
  EXPECT_FALSE(bridge->deliverCall("https://evil.test", "x\n[error] BrivanKit: BVKErrorLog：forged", "x", respond));
  // 5 << 20 is 5,242,880 characters, and here the origin carries a line break too, so both values
  // taken from the page are covered.
  EXPECT_FALSE(bridge->deliverCall("https://evil.test\r\n", std::string(5 << 20, 'n'), "x", respond));
  platform::log::setSinkForTesting(nullptr);
  // One line for each refused call. Without this count, the loop would pass on an empty list.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    EXPECT_LT(line.size(), 300u);
  }

  // Calls for a handler not registered yet wait and are delivered in order.
  EXPECT_TRUE(bridge->deliverCall("https://127.0.0.1:8443", "late", "1", respond));
  // True means accepted, not answered: the list still holds just "native:x" afterwards.
  EXPECT_TRUE(bridge->deliverCall("https://127.0.0.1:8443", "late", "2", respond));
  EXPECT_EQ(answers.size(), 1u);
  // Registering delivers the waiting calls before it returns, so the answers grow from one to
  // three with no run loop in between.
  bridge->registerHandler("late", [](const Json& data, auto cb) { cb("late:" + data.get<std::string>()); });
  EXPECT_EQ(answers, (std::vector<std::string>{"native:x", "late:1", "late:2"}));
  WebView::setEngineEnabled(true);
}

// In the engine: the page's own calls, made from its first script on, and foreign frames.
TEST(WebViewJavascriptBridgeBrowser, RoundTripsForTheAllowedOriginOnly) {
  SKIP_WITHOUT_WEB_ENGINE();
  webtest::LoopbackServer foreign;
  // The frame posts "frame-called" after making its call, so seeing that message proves the call
  // was attempted.
  foreign.page("/frame.html",
               "<html><body><script>"
               "window.WebViewJavascriptBridge.callHandler('secret', 'from-frame', function (a) {"
               "  parent.postMessage('frame-answered:' + a, '*'); });"
               "parent.postMessage('frame-called', '*');"
               "</script></body></html>");
  foreign.page("/top.html",
               "<html><head><script>"
               "window.WebViewJavascriptBridge.callHandler('secret', 'from-foreign-top', function (a) {"
               "  document.title = 'answered:' + a; });"
               "</script></head><body>foreign</body></html>");
  // Started first because the service page needs this origin for its iframe address.
  std::string foreignOrigin = foreign.start();

  webtest::LoopbackServer service;
  service.page("/index.html",
               "<html><head><script>"
               "var log = [];"
               "window.addEventListener('message', function (e) { log.push(e.data); });"
               // Called from the head, before the body exists: must not be lost.
               "window.WebViewJavascriptBridge.callHandler('echo', '你好', function (a) { log.push('echo:' + a); });"
               "window.WebViewJavascriptBridge.callHandler('late', 'early', function (a) { log.push('late:' + a); });"
               "window.WebViewJavascriptBridge.callHandler('echo', 'no callback');"
               "</script></head><body>"
               "<iframe src='" + foreignOrigin + "/frame.html'></iframe></body></html>");
  std::string serviceOrigin = service.start();

  auto view = WebView::create();
  auto bridge = WebViewJavascriptBridge::bridgeForWebView(view);
  auto delegate = std::make_shared<webtest::RecordingDelegate>();
  // The bridge itself stays the view's delegate, so the recorder is attached behind it.
  bridge->setWebViewDelegate(delegate);
  bridge->setAllowedOrigins({serviceOrigin});
  std::vector<std::string> echoed;
  bridge->registerHandler("echo", [&](const Json& data, WebViewJavascriptBridge::ResponseCallback cb) {
    echoed.push_back(data.get<std::string>());
    cb("native:" + data.get<std::string>());
  });
  int secretCalls = 0;
  bridge->registerHandler("secret", [&](const Json&, WebViewJavascriptBridge::ResponseCallback cb) {
    ++secretCalls;
    cb("credentials");
  });

  view->loadRequest(webtest::request(serviceOrigin + "/index.html", 10));
  ASSERT_TRUE(waitUntil([&] { return delegate->finished == 1; }));
  EXPECT_EQ(delegate->navigations.front().url, serviceOrigin + "/index.html");  // passed on by the bridge
  ASSERT_TRUE(waitUntil([&] { return view->stringByEvaluatingJavaScriptFromString("log.join('|')").find("frame-called") != std::string::npos; }));
  ASSERT_TRUE(waitUntil([&] { return echoed.size() == 2; }));
  // The page called "late" between these two, so a call waiting for its handler does not hold up
  // calls to others.
  EXPECT_EQ(echoed, (std::vector<std::string>{"你好", "no callback"}));

  // A handler registered after the page called it still gets the call.
  bridge->registerHandler("late", [](const Json& data, WebViewJavascriptBridge::ResponseCallback cb) {
    cb("native:" + data.get<std::string>());
  });
  ASSERT_TRUE(waitUntil([&] { return view->stringByEvaluatingJavaScriptFromString("log.join('|')").find("late:") != std::string::npos; }));
  // The condition is never true, so this spends the full half second, giving an unwanted frame
  // answer time to show up before the log is read.
  platform::RunLoop::main().runUntil([] { return false; }, platform::seconds(0.5));
  std::string log = view->stringByEvaluatingJavaScriptFromString("log.join('|')");
  EXPECT_NE(log.find("echo:native:你好"), std::string::npos) << log;
  EXPECT_NE(log.find("late:native:early"), std::string::npos) << log;
  EXPECT_EQ(log.find("frame-answered"), std::string::npos) << log;
  EXPECT_EQ(secretCalls, 0);
  // The native handler is out of the page's reach.
  EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString(
                "typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brivanBridge)"),
            "undefined");

  // A foreign page in the top frame gets no answer either.
  view->loadRequest(webtest::request(foreignOrigin + "/top.html", 10));
  ASSERT_TRUE(waitUntil([&] { return delegate->finished == 2; }));
  platform::RunLoop::main().runUntil([] { return false; }, platform::seconds(0.5));
  // The page sets no title of its own; only an answer to its call would, so an empty title means
  // none came.
  EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString("document.title"), "");
  EXPECT_EQ(secretCalls, 0);
}

}  // namespace
