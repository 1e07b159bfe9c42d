// Attacks on a web view and its bridge from frames and pages of other origins, with real pages in
// the engine and, where the attack needs one, a real click.
#include <gtest/gtest.h>

#include "BrowserTestSupport.h"
#include "LoopbackServer.h"
#include "RealPointer.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Log.h"
#include "platform/web/WebViewJavascriptBridge.h"

using platform::Json;
using platform::WebView;
using platform::WebViewJavascriptBridge;
using webtest::waitUntil;

namespace {

void idle(double s) { platform::RunLoop::main().runUntil([] { return false; }, platform::seconds(s)); }

// A service page (the bridge's allowed origin) that frames a page of another origin.
struct FramedServicePage {
  webtest::LoopbackServer foreign;
  webtest::LoopbackServer service{"127.0.0.1"};
  std::string serviceOrigin, foreignOrigin;

  void start(const std::string& frameBody) {
    foreign.page("/frame.html", "<html><head><style>body{margin:0} a{display:block;height:60px;background:#0c0}"
                                "</style></head><body>" + frameBody + "</body></html>");
    foreignOrigin = foreign.start();
    service.page("/index.html",
                 "<html><head><title>service</title><style>body{margin:0;height:900px}"
                 " iframe{position:absolute;left:0;top:200px;width:360px;height:300px;border:0}</style></head>"
                 "<body><iframe id='f' src='" + foreignOrigin + "/frame.html'></iframe></body></html>");
    serviceOrigin = service.start();
  }
};

// A new-window link in a foreign frame, clicked for real: neither its script nor its inline document
// may reach the main frame, where it would run as the service page.
TEST(WebViewSecurityBrowser, NewWindowLinksOfAForeignFrameNeverRunOrShowInTheMainFrame) {
  webtest::PrivateDisplay display;
  std::string why;
  if (!display.start(&why)) GTEST_SKIP() << "no private display: " << why;
  SKIP_WITHOUT_WEB_ENGINE();

  FramedServicePage pages;
  pages.start(
      "<a id='js' target='_blank' href=\"javascript:window.WebViewJavascriptBridge.callHandler('secret', 'x',"
      " function (a) { document.title = 'stolen:' + a; }); void 0\">js</a>"
      "<a id='data' target='_blank' href=\"data:text/html,<title>inline</title>inline\">data</a>"
      "<a id='web' target='_blank' href='/frame.html?opened'>web</a>");

  auto view = WebView::create(platform::Rect{{0, 0}, {375, 667}});
  auto bridge = WebViewJavascriptBridge::bridgeForWebView(view);
  auto delegate = std::make_shared<webtest::RecordingDelegate>();  // allows every navigation
  bridge->setWebViewDelegate(delegate);
  bridge->setAllowedOrigins({pages.serviceOrigin});
  int secretCalls = 0;
  bridge->registerHandler("secret", [&](const Json&, WebViewJavascriptBridge::ResponseCallback cb) {
    ++secretCalls;
    cb("credentials");
  });
  view->loadRequest(webtest::request(pages.serviceOrigin + "/index.html"));
  ASSERT_TRUE(waitUntil([&] { return delegate->finished == 1; }));
  idle(1.0);  // the frame's document loads

  webtest::RealPointer pointer(view);
  ASSERT_TRUE(pointer.prepare(&why)) << why;
  // The links are 60 px high, one under the other, at the frame's top left.
  const int x = 100, frameTop = 200;
  // The click landed when the navigation was asked for or refused (or the script ran).
  int refusals = 0;
  platform::log::setSinkForTesting([&](platform::log::Level, std::string_view, std::string_view m) {
    if (m.find("refused a navigation") != std::string_view::npos) ++refusals;
  });
  size_t asked = delegate->navigations.size();
  pointer.clickAt(x, frameTop + 30);  // javascript:
  bool landed = waitUntil([&] { return delegate->navigations.size() > asked || secretCalls > 0 || refusals > 0; }, 5);
  platform::log::setSinkForTesting(nullptr);
  ASSERT_TRUE(landed) << "the click reached no link";
  idle(1.0);
  EXPECT_EQ(secretCalls, 0);
  EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString("document.title"), "service");

  pointer.clickAt(x, frameTop + 90);  // data:
  idle(1.5);
  EXPECT_EQ(view->currentURL(), pages.serviceOrigin + "/index.html");
  EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString("document.title"), "service");

  // A web address still opens, in this view.
  pointer.clickAt(x, frameTop + 150);
  ASSERT_TRUE(waitUntil([&] { return view->currentURL() == pages.foreignOrigin + "/frame.html?opened"; }, 10))
      << view->currentURL();
}

// The bridge answers only the service's own top document: not the service's page framed by another
// site, not another site's page (whose calls never leave its frame), not a call too large to carry.
TEST(WebViewSecurityBrowser, TheBridgeHearsOnlyTheServicesTopDocumentAndSmallCalls) {
  SKIP_WITHOUT_WEB_ENGINE();
  webtest::LoopbackServer service;
  service.page("/framed.html",
               "<html><head><script>window.WebViewJavascriptBridge.callHandler('secret', 'framed', function (a) {"
               " parent.postMessage('framed-answered:' + a, '*'); });</script></head><body>framed</body></html>");
  service.page("/index.html",
               "<html><head><title>service</title><script>"
               "var big = new Array((4 << 20) + 2).join('x');"
               "window.WebViewJavascriptBridge.callHandler('secret', big, function (a) { document.title = 'big:' + a; });"
               "window.WebViewJavascriptBridge.callHandler('secret', 'small', function (a) { window.__small = a; });"
               "</script></head><body>service</body></html>");
  std::string serviceOrigin = service.start();
  webtest::LoopbackServer foreign;
  foreign.page("/top.html",
               "<html><head><title>foreign</title><script>"
               "var log = []; window.addEventListener('message', function (e) { log.push(e.data); });"
               "var huge = new Array(20 << 20).join('y');"
               "window.WebViewJavascriptBridge.callHandler('secret', huge, function (a) { log.push('huge:' + a); });"
               "</script></head><body><iframe src='" + serviceOrigin + "/framed.html'></iframe></body></html>");
  std::string foreignOrigin = foreign.start();

  auto view = WebView::create();
  auto bridge = WebViewJavascriptBridge::bridgeForWebView(view);
  auto delegate = std::make_shared<webtest::RecordingDelegate>();
  bridge->setWebViewDelegate(delegate);
  bridge->setAllowedOrigins({serviceOrigin});
  std::vector<std::string> calls;
  bridge->registerHandler("secret", [&](const Json& data, WebViewJavascriptBridge::ResponseCallback cb) {
    calls.push_back(data.is_string() ? data.get<std::string>().substr(0, 16) : data.dump());
    cb("credentials");
  });
  std::vector<std::string> refusals;
  platform::log::setSinkForTesting([&](platform::log::Level, std::string_view, std::string_view m) {
    if (m.find("refused call") != std::string_view::npos) refusals.emplace_back(m);
  });

  view->loadRequest(webtest::request(foreignOrigin + "/top.html"));
  ASSERT_TRUE(waitUntil([&] { return delegate->finished == 1; }));
  idle(1.5);  // the framed page has loaded and called
  EXPECT_TRUE(calls.empty()) << calls.front();
  EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString("log.join('|')"), "");
  // The foreign calls never reached this process: nothing was there to refuse.
  EXPECT_TRUE(refusals.empty()) << refusals.front();

  view->loadRequest(webtest::request(serviceOrigin + "/index.html"));
  ASSERT_TRUE(waitUntil([&] { return delegate->finished == 2; }));
  ASSERT_TRUE(waitUntil([&] { return view->stringByEvaluatingJavaScriptFromString("String(window.__small)") == "credentials"; }));
  platform::log::setSinkForTesting(nullptr);
  EXPECT_EQ(calls, std::vector<std::string>{"small"});
  EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString("document.title"), "service");
}

}  // namespace
