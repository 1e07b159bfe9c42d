// The kit's web view: loads requests, reloads, goes back, evaluates script text synchronously, and
// tells its delegate of every navigation (with its type, before it starts) and of every finished
// load. Backed by WebKitGTK where the build has it and a display is there; otherwise the view has
// no engine: loads do nothing and script evaluation fails, and the rest of the view still works.
//
//   auto view = platform::WebView::create();
//   view->setDelegate(controller);
//   view->loadRequest(platform::URLRequest("https://127.0.0.1:8443/web/sdk/index.html"));
//   std::string title = view->stringByEvaluatingJavaScriptFromString("document.title");
//
// Server trust: a page's certificate chain gets the standard evaluation of Security.h (the system's
// anchors plus those of the "TrustAnchorsFile" setting, for the page's host) and an untrusted
// server fails the load. Request header fields are sent; the time-out bounds the wait for the page's
// first answer (kURLErrorTimedOut).
// Each process uses its own ephemeral network session (no cookies or caches on disk), shared by all
// its web views.
//
// As a view, its frame sizes the engine's viewport, and rendering draws the engine's own snapshot
// of the page (the engine's window is shown, off any real screen under Xvfb, the first time). In a
// desktop window the engine's widget itself is placed at the view's frame and takes input directly.
//
// Threading: main thread only. A synchronous evaluation iterates the main context until its answer
// comes (or its deadline passes), so other main-thread work may run inside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/Error.h"
#include "platform/core/Time.h"
#include "platform/web/Forward.h"
#include "platform/net/URLRequest.h"
#include "platform/ui/View.h"
#include "platform/web/WebViewDelegate.h"

namespace platform {

// The answer to one script message. Send it once; a reply released unsent answers `undefined`, so
// the page's promise always settles.
class WebScriptReply {
 public:
  virtual ~WebScriptReply() = default;
  // The page receives the value as the JavaScript value of the same JSON (strings without any
  // JSON round trip).
  virtual void send(const nlohmann::json& value) = 0;
  virtual bool isSent() const = 0;
};

// A snapshot of what the engine shows: premultiplied 32-bit pixels in native-endian ARGB (cairo's
// ARGB32), rows of `stride` bytes.
struct WebSnapshot {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> pixels;
};

enum class UserScriptFrames { TopFrameOnly, AllFrames };

class WebEngine;

class WebView : public View {
 public:
  // The posted value as JSON. Arrays whose items are all strings are taken item by item without a
  // JSON round trip, so large texts stay cheap.
  using ScriptMessageHandler = std::function<void(const nlohmann::json& body, std::shared_ptr<WebScriptReply> reply)>;

  static std::shared_ptr<WebView> create(Rect frame = {});
  ~WebView() override;
  std::string className() const override { return "WebView"; }

  // Whether web views of this process get a real engine; when not, why (no WebKitGTK in the build,
  // no display). Checked once.
  static Status engineStatus();
  // Tests of controller logic turn the engine off to spare the browser's processes.
  static void setEngineEnabled(bool enabled);
  bool hasEngine() const;

  // Delegate (held weakly).
  void setDelegate(std::weak_ptr<WebViewDelegate> delegate);
  std::shared_ptr<WebViewDelegate> delegate() const;

  // Loading.
  void loadRequest(const URLRequest& request);
  void loadHTMLString(const std::string& html, const std::string& baseURL);
  virtual void reload();
  void stopLoading();
  void goBack();
  void goForward();
  bool canGoBack() const;
  bool canGoForward() const;
  bool isLoading() const;
  // The request of the page shown (or being loaded), absent before the first load.
  std::optional<URLRequest> request() const;
  // The main frame's current address, empty before the first load.
  std::string currentURL() const;
  // Loads that committed and finished since the view was made.
  int finishedLoadCount() const;

  // Script text, evaluated in the page's main frame. The result is the value's text form (absent and
  // null values give the empty string); a script error or the deadline gives an error.
  Result<std::string> evaluateScript(const std::string& script, Duration timeout = seconds(10));
  // The same, with the empty string for errors.
  std::string stringByEvaluatingJavaScriptFromString(const std::string& script);

  // User scripts and script messages, for components built on the view (the JavaScript bridge).
  // `world` names a private script world; empty means the page's own world. Both apply to loads
  // that start after the call.
  void addUserScript(const std::string& source, UserScriptFrames frames, const std::string& world);
  void addScriptMessageHandler(const std::string& name, const std::string& world, ScriptMessageHandler handler);

  // A snapshot of the visible part of the page.
  Result<WebSnapshot> takeSnapshot(Duration timeout = seconds(10));
  // View: the page as rendering draws it (null without an engine or a page).
  std::shared_ptr<Image> snapshotImage() const override;
  void* nativeWidget() const override;

  // Called by the engine backend.
  struct EngineEvents;
  EngineEvents& engineEvents() { return *m_events; }

 protected:
  explicit WebView(Rect frame);
  void boundsDidChange() override;

 private:
  friend struct EngineEvents;
  std::weak_ptr<WebViewDelegate> m_delegate;
  std::unique_ptr<EngineEvents> m_events;
  std::unique_ptr<WebEngine> m_engine;
  std::optional<URLRequest> m_request;
  int m_finishedLoads = 0;
};

}  // namespace platform
