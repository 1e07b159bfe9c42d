/*
 * Passes a view's page commands to a web engine and the engine's reports back to the view's
 * delegate. The engine is made once, in the constructor, and may be null; then commands do
 * nothing, and calls that return a Result give an error. Reports arrive through EngineEvents,
 * which notes the work with the main run loop before it calls the delegate. The delegate is held
 * weakly, so each report has a fallback for when it is gone.
 */
#include "platform/web/WebView.h"

#include "WebEngine.h"
#include "platform/core/RunLoop.h"
#include "platform/graphics/Image.h"
#include "platform/ui/InterfaceFile.h"

namespace platform {

namespace {
// Read when a view is made and when the status is asked for. Views that already exist keep the
// engine they have.
bool g_engineEnabled = true;

// The backend's own error comes first; "turned off" is reported only when the backend itself is
// ready.
Error noEngineError() {
  Status s = webEngineStatus();
  if (!s.ok()) return s.error();
  return Error::make("PlatformWebErrorDomain", 2, "web engine turned off");
}
}  // namespace

// ---- names ----

const char* toString(WebNavigationType type) {
  switch (type) {
    case WebNavigationType::LinkClicked: return "LinkClicked";
    case WebNavigationType::FormSubmitted: return "FormSubmitted";
    case WebNavigationType::BackForward: return "BackForward";
    case WebNavigationType::Reload: return "Reload";
    case WebNavigationType::FormResubmitted: return "FormResubmitted";
    case WebNavigationType::Other: return "Other";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new enumerator is not handled.
  return "Other";
}

// ---- delegate defaults ----

bool WebViewDelegate::webView_shouldStartLoadWithRequest_navigationType(WebView&, const URLRequest&,
                                                                        WebNavigationType) {
  return true;
}
void WebViewDelegate::webViewDidStartLoad(WebView&) {}
void WebViewDelegate::webViewDidFinishLoad(WebView&) {}
void WebViewDelegate::webView_didFailLoadWithError(WebView&, const Error&) {}
void WebViewDelegate::webView_didReceiveAuthenticationChallenge(WebView&, const URLAuthenticationChallenge& challenge) {
  // The same answer as EngineEvents gives when there is no delegate, so a delegate that does not
  // override this changes nothing.
  if (challenge.sender()) challenge.sender()->performDefaultHandlingForAuthenticationChallenge(challenge);
}

// ---- engine events ----

// The engine's signals run the kit's work outside the run loop's queue: each notes it, so that a
// desktop window redraws what the work changed.
bool WebView::EngineEvents::decidePolicy(const URLRequest& request, WebNavigationType type) {
  RunLoop::main().noteExternalWork();
  // The locked pointer keeps the delegate alive during the call. Without a delegate the load is
  // allowed.
  auto d = owner.delegate();
  return d ? d->webView_shouldStartLoadWithRequest_navigationType(owner, request, type) : true;
}
void WebView::EngineEvents::didStart() {
  RunLoop::main().noteExternalWork();
  if (auto d = owner.delegate()) d->webViewDidStartLoad(owner);
}
void WebView::EngineEvents::didFinish() {
  RunLoop::main().noteExternalWork();
  // Counted before the delegate is told, so that a delegate asking for snapshotImage() during its
  // first finished load is not turned away by the zero check there.
  ++owner.m_finishedLoads;
  if (auto d = owner.delegate()) d->webViewDidFinishLoad(owner);
}
void WebView::EngineEvents::didFail(const Error& error) {
  RunLoop::main().noteExternalWork();
  // A failed load leaves the finished count as it was.
  if (auto d = owner.delegate()) d->webView_didFailLoadWithError(owner, error);
}
void WebView::EngineEvents::authenticationChallenge(const URLAuthenticationChallenge& challenge) {
  RunLoop::main().noteExternalWork();
  if (auto d = owner.delegate()) {
    // Once a delegate is set, the answer is left to it alone; the default below is not applied as
    // well.
    d->webView_didReceiveAuthenticationChallenge(owner, challenge);
  } else if (challenge.sender()) {
    challenge.sender()->performDefaultHandlingForAuthenticationChallenge(challenge);
  }
}

// ---- WebView ----

WebView::WebView(Rect frame) : View(frame), m_events(std::make_unique<EngineEvents>(*this)) {
  PLATFORM_ASSERT_MAIN_THREAD();
  // The events object is made in the initialiser list because the engine is given a reference to
  // it here.
  if (g_engineEnabled) m_engine = makeWebEngine(*m_events);
  // Gives the new engine its first viewport size, since the frame was set by the base class before
  // there was an engine.
  boundsDidChange();
}

void WebView::boundsDidChange() {
  if (!m_engine) return;
  Size s = bounds().size;
  // Sizes are cut to whole pixels, so 320.7 becomes 320. A view shrunk below 1 on either side
  // leaves the engine at its last size.
  if (s.width >= 1 && s.height >= 1) m_engine->setViewportSize(static_cast<int>(s.width), static_cast<int>(s.height));
}

// Registered during static initialisation, so that interface files can name this class without
// other set-up code.
static const InterfaceClassRegistration g_webViewClass("WebView", [] { return WebView::create(); });

WebView::~WebView() {
  // The engine goes first: it may still report to the events object while it shuts down.
  m_engine.reset();
}

std::shared_ptr<WebView> WebView::create(Rect frame) { return std::shared_ptr<WebView>(new WebView(frame)); }

Status WebView::engineStatus() {
  // With the engine turned off this still reports a backend error first, if there is one.
  if (!g_engineEnabled) return noEngineError();
  return webEngineStatus();
}
void WebView::setEngineEnabled(bool enabled) { g_engineEnabled = enabled; }
// The answer stays the same for the life of the view until destruction, as only the constructor
// sets the engine.
bool WebView::hasEngine() const { return m_engine != nullptr; }

// The caller must keep the delegate alive; once it is gone, delegate() returns null and events
// take their fallbacks.
void WebView::setDelegate(std::weak_ptr<WebViewDelegate> delegate) { m_delegate = std::move(delegate); }
std::shared_ptr<WebViewDelegate> WebView::delegate() const { return m_delegate.lock(); }

void WebView::loadRequest(const URLRequest& request) {
  PLATFORM_ASSERT_MAIN_THREAD();
  // Kept even without an engine, so that request() and currentURL() still answer.
  m_request = request;
  if (m_engine) m_engine->load(request);
}

void WebView::loadHTMLString(const std::string& html, const std::string& baseURL) {
  PLATFORM_ASSERT_MAIN_THREAD();
  // Only the base URL is remembered, not the HTML, so request() cannot be used to load the same
  // page again.
  m_request = URLRequest(baseURL);
  if (m_engine) m_engine->loadHTML(html, baseURL);
}

void WebView::reload() {
  if (m_engine) m_engine->reload();
}
void WebView::stopLoading() {
  if (m_engine) m_engine->stop();
}
void WebView::goBack() {
  if (m_engine) m_engine->goBack();
}
void WebView::goForward() {
  if (m_engine) m_engine->goForward();
}
bool WebView::canGoBack() const { return m_engine && m_engine->canGoBack(); }
bool WebView::canGoForward() const { return m_engine && m_engine->canGoForward(); }
bool WebView::isLoading() const { return m_engine && m_engine->isLoading(); }
std::optional<URLRequest> WebView::request() const { return m_request; }
std::string WebView::currentURL() const {
  // The engine's address is preferred because m_request changes only through the two load calls,
  // not when the page navigates by itself.
  if (m_engine) return m_engine->uri();
  return m_request ? m_request->URLString() : std::string();
}
int WebView::finishedLoadCount() const { return m_finishedLoads; }

Result<std::string> WebView::evaluateScript(const std::string& script, Duration timeout) {
  PLATFORM_ASSERT_MAIN_THREAD();
  if (!m_engine) return noEngineError();
  return m_engine->evaluate(script, timeout);
}

// An error becomes an empty string, which looks the same as a script that returned one. Use
// evaluateScript when the difference matters.
std::string WebView::stringByEvaluatingJavaScriptFromString(const std::string& script) {
  auto r = evaluateScript(script);
  return r.ok() ? r.value() : std::string();
}

void WebView::addUserScript(const std::string& source, UserScriptFrames frames, const std::string& world) {
  if (m_engine) m_engine->addUserScript(source, frames, world);
}

void WebView::addScriptMessageHandler(const std::string& name, const std::string& world,
                                      ScriptMessageHandler handler) {
  // Without an engine the handler is dropped, not stored for later.
  if (!m_engine) return;
  // The handler moves into a wrapper that notes the work first, because messages, like the engine
  // events above, arrive outside the run loop's queue.
  m_engine->addScriptMessageHandler(name, world, [h = std::move(handler)](const nlohmann::json& body,
                                                                           std::shared_ptr<WebScriptReply> reply) {
    RunLoop::main().noteExternalWork();
    h(body, std::move(reply));
  });
}

Result<WebSnapshot> WebView::takeSnapshot(Duration timeout) {
  if (!m_engine) return noEngineError();
  return m_engine->snapshot(timeout);
}

void* WebView::nativeWidget() const { return m_engine ? m_engine->nativeWidget() : nullptr; }

std::shared_ptr<Image> WebView::snapshotImage() const {
  // Until a load has finished there is no page to show, so null is returned without asking the
  // engine.
  if (!m_engine || m_finishedLoads == 0) return nullptr;
  auto shot = m_engine->snapshot(seconds(10));
  if (!shot.ok() || shot->width <= 0) return nullptr;
  double w = bounds().size.width;
  // Pixels per point of the view: a shot 750 wide on a view 375 wide gives 2.0. A view without
  // width falls back to 1.0 to avoid dividing by zero.
  double scale = w > 0 ? shot->width / w : 1.0;
  WebSnapshot& s = shot.value();
  // The pixel buffer is moved into the call, so the shot must not be used after this.
  return Image::createWithPixels(s.width, s.height, static_cast<std::size_t>(s.stride), PixelFormat::bgraPremultiplied(),
                                 std::move(s.pixels), scale);
}

}  // namespace platform
