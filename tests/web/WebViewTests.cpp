/*
 * Drives a WebView against pages from a loopback HTTP server and checks what reaches its delegate,
 * its script results and its drawn pixels. Loads complete asynchronously, so the tests start one,
 * run until the recording delegate's counters or lists change, and only then assert. The fixture
 * wires server, view and delegate together; the rendering test and the engine-less test build
 * their own view instead. The engine-less test flips a static switch, which has to be set before
 * its view is created and set back afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "BrowserTestSupport.h"
#include "LoopbackServer.h"
#include "platform/graphics/Image.h"
#include "platform/ui/Renderer.h"

using platform::WebNavigationType;
using platform::URLRequest;
using platform::WebView;
using webtest::RecordingDelegate;
using webtest::waitUntil;

namespace {

// GoogleTest builds a new fixture for each test, so counts start at zero and history is empty.
// Members are destroyed in reverse order, which drops the fixture's view reference while the
// server still exists.
struct WebViewBrowserTest : ::testing::Test {
  void SetUp() override {
    SKIP_WITHOUT_WEB_ENGINE();
    server.page("/a.html",
                "<html><head><title>A</title></head><body>"
                "<a id='link' href='/b.html'>b</a>"
                "<form id='form' action='/c.html' method='get'><input name='q' value='1'></form>"
                "</body></html>");
    server.page("/b.html", "<html><head><title>B</title></head><body>b</body></html>");
    server.page("/c.html", "<html><head><title>C</title></head><body>c</body></html>");
    origin = server.start();
    view = WebView::create();
    delegate = std::make_shared<RecordingDelegate>();
    view->setDelegate(delegate);
  }
  // Takes the finish count before starting the load, so an earlier page's finish cannot satisfy
  // the wait: with finished at 2, it waits for 3. The result is false when the wait gives up,
  // which callers turn into a test failure.
  bool loadAndWait(const std::string& path) {
    int before = delegate->finished;
    view->loadRequest(webtest::request(origin + path, 10));
    return waitUntil([&] { return delegate->finished > before; });
  }
  bool evalAndWaitForFinish(const std::string& script) {
    int before = delegate->finished;
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions need a function returning
    // void. The script text is added to the failure message.
    EXPECT_TRUE(view->evaluateScript(script).ok()) << script;
    return waitUntil([&] { return delegate->finished > before; });
  }

  webtest::LoopbackServer server;
  std::string origin;
  std::shared_ptr<WebView> view;
  std::shared_ptr<RecordingDelegate> delegate;
};

// The order of steps matters: going back needs the visit to /b.html, and the form exists only on
// /a.html, so it can be submitted only after going back. The reload then repeats /c.html?q=1, the
// page on which the refused navigations must leave the view.
TEST_F(WebViewBrowserTest, NavigationsReachTheDelegateWithTheirTypeBeforeTheyStart) {
  ASSERT_TRUE(view->hasEngine());
  ASSERT_TRUE(loadAndWait("/a.html"));
  EXPECT_EQ(delegate->navigations.back().type, WebNavigationType::Other);
  EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString("document.title"), "A");

  ASSERT_TRUE(evalAndWaitForFinish("document.getElementById('link').click()"));
  EXPECT_EQ(delegate->navigations.back().url, origin + "/b.html");
  EXPECT_EQ(delegate->navigations.back().type, WebNavigationType::LinkClicked);

  ASSERT_TRUE(evalAndWaitForFinish("history.back()"));
  EXPECT_EQ(delegate->navigations.back().url, origin + "/a.html");
  EXPECT_EQ(delegate->navigations.back().type, WebNavigationType::BackForward);

  ASSERT_TRUE(evalAndWaitForFinish("document.getElementById('form').submit()"));
  // A GET form puts its fields in the query, so action /c.html with q = 1 becomes /c.html?q=1.
  EXPECT_EQ(delegate->navigations.back().url, origin + "/c.html?q=1");
  EXPECT_EQ(delegate->navigations.back().type, WebNavigationType::FormSubmitted);

  int before = delegate->finished;
  view->reload();
  ASSERT_TRUE(waitUntil([&] { return delegate->finished > before; }));
  EXPECT_EQ(delegate->navigations.back().type, WebNavigationType::Reload);

  // A refused navigation leaves the page where it was; a custom scheme asks the delegate first.
  delegate->policy = [](const URLRequest& r, WebNavigationType) { return r.URLString().rfind("weixin://", 0) != 0 && r.URLString().find("b.html") == std::string::npos; };
  // Baselines for the refusals: the delegate's list must grow past asked while the server's
  // request count stays at served.
  size_t asked = delegate->navigations.size();
  size_t served = server.seen().size();
  ASSERT_TRUE(view->evaluateScript("location.href = 'weixin://pay?x=1'; 1").ok());
  ASSERT_TRUE(waitUntil([&] { return delegate->navigations.size() > asked; }));
  EXPECT_EQ(delegate->navigations.back().url, "weixin://pay?x=1");
  EXPECT_EQ(delegate->navigations.back().type, WebNavigationType::Other);
  // The current page has no link to /b.html, so the script adds one and clicks it. The wait below
  // uses asked + 1 because the custom-scheme navigation already added one entry.
  ASSERT_TRUE(view->evaluateScript("var a = document.createElement('a'); a.href = '/b.html'; document.body.appendChild(a); a.click(); 1").ok());
  ASSERT_TRUE(waitUntil([&] { return delegate->navigations.size() > asked + 1; }));
  // A predicate that is never true keeps the loop running for the full half second, so a
  // navigation that went ahead despite the refusal would have time to show in the checks below.
  platform::RunLoop::main().runUntil([] { return false; }, platform::seconds(0.5));
  EXPECT_EQ(view->currentURL(), origin + "/c.html?q=1");
  EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString("document.title"), "C");
  EXPECT_EQ(server.seen().size(), served);
  EXPECT_TRUE(delegate->failures.empty());
}

TEST_F(WebViewBrowserTest, OnlyCommittedLoadsFinishAndTimeOutsFail) {
  // Nothing listens on a port the server has just released.
  int closedPort = 0;
  {
    webtest::LoopbackServer other;
    other.start();
    // Read inside the block, since the server object is gone after it.
    closedPort = other.port();
  }
  view->loadRequest(webtest::request("http://127.0.0.1:" + std::to_string(closedPort) + "/", 10));
  ASSERT_TRUE(waitUntil([&] { return !delegate->failures.empty(); }));
  // Leaves time for a late finish, such as one for an error page, to be counted before the zero
  // checks.
  platform::RunLoop::main().runUntil([] { return false; }, platform::seconds(0.3));
  EXPECT_EQ(delegate->finished, 0);
  EXPECT_EQ(view->finishedLoadCount(), 0);

  server.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  // Drops the refused connection's entry; otherwise the next wait would end at once and front()
  // would describe the wrong load.
  delegate->failures.clear();
  // The request allows 0.5 s, the handler answers after 1.5 s and the wait lasts up to 2.5 s, so
  // the timeout comes well before the reply.
  view->loadRequest(webtest::request(origin + "/slow", 0.5));
  ASSERT_TRUE(waitUntil([&] { return !delegate->failures.empty(); }, 2.5));
  EXPECT_EQ(delegate->failures.front().domain, platform::kURLErrorDomain);
  EXPECT_EQ(delegate->failures.front().code, platform::kURLErrorTimedOut);
  EXPECT_EQ(delegate->finished, 0);
}

TEST_F(WebViewBrowserTest, ScriptResultsComeBackAsTextAndRequestHeadersAreSent) {
  URLRequest request = webtest::request(origin + "/b.html");
  request.setValue_forHTTPHeaderField("https://service.example/", "Referer");
  view->loadRequest(request);
  ASSERT_TRUE(waitUntil([&] { return delegate->finished == 1; }));
  auto seen = server.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().path, "/b.html");
  EXPECT_EQ(seen.back().referer, "https://service.example/");

  EXPECT_EQ(view->evaluateScript("6 * 7").value(), "42");
  EXPECT_EQ(view->evaluateScript("document.title").value(), "B");
  // An undefined result becomes empty text, not the word "undefined".
  EXPECT_EQ(view->evaluateScript("undefined").value(), "");
  EXPECT_EQ(view->evaluateScript("'中文'").value(), "中文");
  auto thrown = view->evaluateScript("throw new Error('boom')");
  ASSERT_FALSE(thrown.ok());
  EXPECT_NE(thrown.error().description.find("boom"), std::string::npos);
  // This call turns the same exception into an empty string, so its result cannot be told from
  // that of an undefined value; evaluateScript keeps the error and its message.
  EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString("throw new Error('boom')"), "");
}

TEST(WebViewRendering, TheEnginesSnapshotIsDrawnIntoTheRenderedView) {
  SKIP_WITHOUT_WEB_ENGINE();
  auto root = platform::View::create(platform::Rect::make(0, 0, 200, 160));
  root->setBackgroundColor(platform::Color::whiteColor());
  // The view covers rows 40 to 159 of the 160-row root, leaving a white strip above it.
  auto view = WebView::create(platform::Rect::make(0, 40, 200, 120));
  root->addSubview(view);
  auto delegate = std::make_shared<RecordingDelegate>();
  view->setDelegate(delegate);
  view->loadHTMLString("<html><body style='margin:0;background:#ff0000'></body></html>", "https://render.invalid/");
  ASSERT_TRUE(waitUntil([&] { return delegate->finished == 1; }));
  auto image = platform::renderView(root, 1);
  ASSERT_TRUE(image);
  // Row 20 lies in the root's strip and row 100 lies 60 rows into the page, so a snapshot drawn at
  // the wrong offset would show here.
  auto above = image->bitmap()->pixelAt(100, 20);
  auto page = image->bitmap()->pixelAt(100, 100);
  EXPECT_EQ(above.r, 255);
  EXPECT_EQ(above.g, 255);
  // The page's colour is checked with a tolerance, unlike the root's own white, because it passes
  // through the engine's snapshot.
  EXPECT_GT(page.r, 200);
  EXPECT_LT(page.g, 50);
  EXPECT_LT(page.b, 50);
}

TEST(WebViewWithoutEngine, KeepsItsRequestAndFailsScripts) {
  WebView::setEngineEnabled(false);
  auto view = WebView::create();
  EXPECT_FALSE(view->hasEngine());
  EXPECT_FALSE(WebView::engineStatus().ok());
  URLRequest r = webtest::request("https://127.0.0.1:1/x", 30);
  r.setValue_forHTTPHeaderField("b", "Referer");
  view->loadRequest(r);
  ASSERT_TRUE(view->request().has_value());
  // Stored as "Referer" and read as "REFERER": header names match regardless of case.
  EXPECT_EQ(view->request()->valueForHTTPHeaderField("REFERER"), "b");
  EXPECT_EQ(view->request()->timeoutInterval(), 30);
  EXPECT_EQ(view->currentURL(), "https://127.0.0.1:1/x");
  EXPECT_FALSE(view->evaluateScript("1").ok());
  EXPECT_EQ(view->stringByEvaluatingJavaScriptFromString("1"), "");
  // The switch is static and outlives this view, so later tests would otherwise run without an
  // engine.
  WebView::setEngineEnabled(true);
}

}  // namespace
