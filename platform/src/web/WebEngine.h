// The engine behind a platform::WebView (private to the platform library). One backend is built:
// WebKitGTK (WebViewWebKitGTK.cpp) or none (WebViewNoEngine.cpp).
#pragma once

#include <memory>
#include <string>

#include "platform/web/WebView.h"

namespace platform {

// What the backend reports to its view.
struct WebView::EngineEvents {
  explicit EngineEvents(WebView& view) : owner(view) {}
  WebView& owner;
  bool decidePolicy(const URLRequest& request, WebNavigationType type);
  void didStart();
  void didFinish();
  void didFail(const Error& error);
  void authenticationChallenge(const URLAuthenticationChallenge& challenge);
};

class WebEngine {
 public:
  virtual ~WebEngine() = default;
  virtual void load(const URLRequest& request) = 0;
  virtual void loadHTML(const std::string& html, const std::string& baseURL) = 0;
  virtual void reload() = 0;
  virtual void stop() = 0;
  virtual void goBack() = 0;
  virtual void goForward() = 0;
  virtual bool canGoBack() const = 0;
  virtual bool canGoForward() const = 0;
  virtual bool isLoading() const = 0;
  virtual std::string uri() const = 0;
  virtual Result<std::string> evaluate(const std::string& script, Duration timeout) = 0;
  virtual void addUserScript(const std::string& source, UserScriptFrames frames, const std::string& world) = 0;
  virtual void addScriptMessageHandler(const std::string& name, const std::string& world,
                                       WebView::ScriptMessageHandler handler) = 0;
  virtual void setViewportSize(int width, int height) = 0;
  virtual Result<WebSnapshot> snapshot(Duration timeout) = 0;
  // The toolkit widget that shows the page, for a desktop window to place (null without one).
  virtual void* nativeWidget() const { return nullptr; }
};

// Null when this process has no engine (see webEngineStatus()).
std::unique_ptr<WebEngine> makeWebEngine(WebView::EngineEvents& events);
Status webEngineStatus();

}  // namespace platform
